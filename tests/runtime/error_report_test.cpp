// The error report's exact text for numbers with and without a message, and the diagnostic
// line of standard error.
#include <gtest/gtest.h>

#include <cerrno>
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

// A script may key on the address a failure reports, so every call site's is written out here
// rather than read from the code's own table: moving a site to another address fails this test.
TEST(ErrorReport, EveryCallSiteReportsItsOwnFixedAddress) {
  struct Case {
    Site site;
    std::string address;
  };
  const Case cases[] = {
      {Site::NodeNumberValue, "15A3:0043"},
      {Site::NodeNumberInteger, "15A3:004E"},
      {Site::EmptyTextTone, "15A3:0062"},
      {Site::BannerNameColours, "15A3:0077"},
      {Site::BannerVersionColours, "15A3:008C"},
      {Site::BannerSlashColours, "15A3:00A1"},
      {Site::BannerInitialColours, "15A3:00B6"},
      {Site::BannerRestColours, "15A3:00CB"},
      {Site::BannerSecondSlashColours, "15A3:00E0"},
      {Site::BannerDateColours, "15A3:00F5"},
      {Site::InvalidNodeTone, "15A3:00FA"},
      {Site::OpenNodeFile, "15A3:0135"},
      {Site::CreateNodeFile, "15A3:014A"},
      {Site::ReopenNodeFile, "15A3:015F"},
      {Site::FileLength, "15A3:0174"},
      {Site::RecordCount, "15A3:0189"},
      {Site::LockRecord, "15A3:019E"},
      {Site::ReadPosition, "15A3:01B3"},
      {Site::ReadRecord, "15A3:01C8"},
      {Site::WritePosition, "15A3:01DD"},
      {Site::WriteRecord, "15A3:01F2"},
      {Site::SyncRecord, "15A3:0207"},
      {Site::CloseAtEnd, "15A3:0231"},
      {Site::OutOfMemory, "15A3:0246"},
      {Site::PutBackRecord, "15A3:025B"},
      {Site::CloseCreatedFile, "15A3:0270"},
      {Site::ReserveRecords, "15A3:0285"},
      {Site::WriteOutput, "15A3:029A"},
  };
  std::set<Site> listed;
  for (const Case& test_case : cases) {
    EXPECT_EQ(
        error_report(75, test_case.site),
        "\r\nPath/File access error in module ZANTH    at address " + test_case.address + "\r\n")
        << static_cast<int>(test_case.site);
    listed.insert(test_case.site);
  }
  // A site added to the enumeration needs its row here.
  EXPECT_EQ(listed.size(), kSiteCount);
}

TEST(DiagnosticLine, NamesWhatFailedTheSystemsReasonAndTheError) {
  struct Case {
    RunTimeError error;
    std::string expected;
  };
  const std::string long_name(FailureDetail::kCapacity + 80, 'N');
  const Case cases[] = {
      {RunTimeError(75, Site::CreateNodeFile,
                    FailureDetail({"nodes.dat", ": ", "cannot create"}, EACCES)),
       "zanth: nodes.dat: cannot create: Permission denied (error 75)\n"},
      // No reason from the system: the message says it.
      {RunTimeError(63, Site::ReadPosition, FailureDetail({"node ", "0"}, 0)),
       "zanth: node 0: Bad record number (error 63)\n"},
      {RunTimeError(61, Site::WriteRecord, FailureDetail({"nodes.dat: cannot write"}, 999999)),
       "zanth: nodes.dat: cannot write: Disk full (error 61)\n"},
      // Nothing said about what failed: memory, wherever it ran out.
      {RunTimeError(7, Site::OutOfMemory), "zanth: Out of memory (error 7)\n"},
      {RunTimeError(60, Site::OutOfMemory), "zanth: Unprintable error (error 60)\n"},
      // One line whatever the detail holds, cut to fit.
      {RunTimeError(13, Site::NodeNumberValue, FailureDetail({"a\nb\r\x1b\x7f"}, 0)),
       "zanth: a?b???: Type mismatch (error 13)\n"},
      {RunTimeError(53, Site::OpenNodeFile, FailureDetail({long_name}, ENOENT)),
       "zanth: " + std::string(FailureDetail::kCapacity, 'N') +
           ": No such file or directory (error 53)\n"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(diagnostic_line(test_case.error), test_case.expected);
  }
}

TEST(DiagnosticLine, SystemReasonIsEmptyWithoutOne) {
  EXPECT_EQ(system_reason(0), "");
  EXPECT_EQ(system_reason(999999), "");
  EXPECT_EQ(system_reason(ENOSPC), "No space left on device");
}

}  // namespace
}  // namespace zanth::runtime
