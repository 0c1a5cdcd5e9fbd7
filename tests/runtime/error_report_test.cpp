// The error report's exact text for numbers with and without a message, and the diagnostic
// line of standard error.
#include <gtest/gtest.h>

#include <cerrno>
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

TEST(DiagnosticLine, NamesWhatFailedTheSystemsReasonAndTheError) {
  struct Case {
    RunTimeError error;
    std::string expected;
  };
  const std::string long_name(200, 'N');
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
