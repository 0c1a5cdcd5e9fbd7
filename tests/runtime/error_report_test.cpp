// The error report's exact text for numbers with and without a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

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
    raise(75, Site::CloseAtEnd);
    FAIL() << "raise returned";
  } catch (const RunTimeError& error) {
    EXPECT_EQ(error.number(), 75);
    EXPECT_EQ(error.site(), Site::CloseAtEnd);
    EXPECT_STREQ(error.what(), "Path/File access error");
  }
}

// The report prints the offset the table gives each site, so no two sites share an address.
TEST(ErrorReport, EveryCallSiteHasItsOwnAddress) {
  std::set<std::string> reports;
  for (const SiteAddress& entry : kSiteAddresses) {
    char address[16];
    std::snprintf(address, sizeof address, "15A3:%04X", unsigned{entry.offset});
    const std::string text = error_report(75, entry.site);
    EXPECT_NE(text.find(address), std::string::npos) << text;
    EXPECT_TRUE(reports.insert(text).second) << text;
  }
  EXPECT_EQ(reports.size(), kSiteCount);
}

}  // namespace
}  // namespace zanth::runtime
