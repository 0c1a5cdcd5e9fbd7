// The error report's exact text for numbers with and without a message.
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

TEST(ErrorReport, HasTheMessageModuleAndAddress) {
  struct Case {
    int number;
    Site site;
    std::string expected;
  };
  const Case cases[] = {
      {63, Site::ReadPosition, "\r\nBad record number in module ZANTH    at address 15A3:01B3\r\n"},
      {6, Site::NodeNumberInteger, "\r\nOverflow in module ZANTH    at address 15A3:004E\r\n"},
      {69, Site::OpenNodeFile,
       "\r\nCommunication-buffer overflow in module ZANTH    at address 15A3:0135\r\n"},
      // Numbers without a text of their own, and 255 whose text is this one.
      {1, Site::OutOfMemory, "\r\nUnprintable error in module ZANTH    at address 15A3:0246\r\n"},
      {60, Site::WriteRecord, "\r\nUnprintable error in module ZANTH    at address 15A3:01F2\r\n"},
      {255, Site::CloseAtEnd, "\r\nUnprintable error in module ZANTH    at address 15A3:0231\r\n"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(error_report(test_case.number, test_case.site), test_case.expected);
  }
}

TEST(ErrorReport, RaiseCarriesNumberAndSite) {
  try {
    raise(75, Site::CloseAfterToggle);
    FAIL() << "raise returned";
  } catch (const RunTimeError& error) {
    EXPECT_EQ(error.number(), 75);
    EXPECT_EQ(error.site(), Site::CloseAfterToggle);
    EXPECT_STREQ(error.what(), "Path/File access error");
  }
}

TEST(ErrorReport, EveryCallSiteHasItsOwnAddress) {
  const Site sites[] = {
      Site::NodeNumberValue,      Site::NodeNumberInteger,    Site::ReportValue,
      Site::BannerNameColours,    Site::BannerVersionColours, Site::BannerSlashColours,
      Site::BannerInitialColours, Site::BannerRestColours,    Site::BannerSecondSlashColours,
      Site::BannerDateColours,    Site::EmptyTextTone,        Site::InvalidNodeTone,
      Site::OpenNodeFile,         Site::CreateNodeFile,       Site::ReopenNodeFile,
      Site::FileLength,           Site::RecordCount,          Site::LockRecord,
      Site::ReadPosition,         Site::ReadRecord,           Site::WritePosition,
      Site::WriteRecord,          Site::SyncRecord,           Site::CloseAfterToggle,
      Site::CloseAtEnd,           Site::OutOfMemory,          Site::RestoreRecord,
      Site::CloseCreatedFile,
  };
  for (std::size_t first = 0; first < std::size(sites); ++first) {
    for (std::size_t second = first + 1; second < std::size(sites); ++second) {
      EXPECT_NE(sites[first], sites[second]) << first << " and " << second;
    }
  }
}

}  // namespace
}  // namespace zanth::runtime
