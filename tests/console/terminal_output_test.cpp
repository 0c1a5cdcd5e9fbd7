// The real binary on a pseudo-terminal: exact bytes with colour sequences, the item rule and the
// wrap at the terminal's width, the colour-less terminal, and plain bytes when redirected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pty_process.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::PtyOptions;
using testing::PtyProcess;
using testing::TempDir;

// Activation hides the cursor and sets the console's starting colours, 7 on 0.
constexpr std::string_view kActivate = "\x1b[?25l\x1b[0;37;40m";
constexpr std::string_view kRestore = "\x1b[0m\x1b[?25h";
constexpr std::string_view kYellow = "\x1b[0;93;40m";
constexpr std::string_view kLightGrey = "\x1b[0;37;40m";
constexpr std::string_view kDarkGrey = "\x1b[0;90;40m";

constexpr std::string_view kUsageFirstLine =
    "You must enter the number of the node that you wish to toggle on the";
constexpr std::string_view kUsageSecondLine = "command line in the following format;";
constexpr std::string_view kUsageRest = "\r\nZANTH 1    <- Toggle node one\r\n\r\n";

constexpr std::string_view kPlainBanner = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";
constexpr std::string_view kReportLine = "Node 3 Availible\r\n";

std::string operator+(std::string_view left, std::string_view right) {
  std::string joined(left);
  joined += right;
  return joined;
}

std::string usage_lines() {
  return kUsageFirstLine + "\r\n" + kUsageSecondLine + "\r\n" + kUsageRest;
}

// The banner as an 80-column colour terminal gets it.
std::string coloured_banner() {
  return kActivate + "\r\n" + kYellow + "ZANTH " + kLightGrey + "v1.10" + kDarkGrey + " / " +
         kYellow + "F" + kLightGrey + "errowind " + kDarkGrey + "/ " + kLightGrey +
         "10/26/1997\r\n\r\n";
}

void make_node_file(const TempDir& folder) {
  folder.write_file("nodes.dat", std::string(5 * 317, '\0'));
}

struct Finished {
  std::string output;
  int status;
};

Finished run_on_terminal(const TempDir& folder, const std::vector<std::string>& arguments,
                         const PtyOptions& options = {}) {
  PtyProcess process(folder.path(), arguments, options);
  std::string output = process.read_to_end();
  return {output, process.wait()};
}

PtyOptions terminal_of(int columns) {
  PtyOptions options;
  options.columns = columns;
  return options;
}

struct TerminalCase {
  std::string_view name;
  std::vector<std::string> arguments;
  int columns;  // the width the terminal reports; 0 for none
  std::vector<std::string> environment;
  std::string expected;
  int status;
};

// Whole runs on a terminal of a given width: the colour sequences, the wrap character by
// character at column 1, the pending wrap, items moved whole to the next row, and a terminal
// that reports no size or takes no colour.
TEST(TerminalOutput, WritesTheExactBytesForItsWidth) {
  ASSERT_EQ(kUsageSecondLine.size(), 37u);
  const TerminalCase cases[] = {
      {"banner and usage in colour", {}, 80, {}, coloured_banner() + usage_lines() + kRestore, 2},
      {"toggle report in colour", {"3"}, 80, {}, coloured_banner() + kReportLine + kRestore, 0},
      {"text at column one wraps character by character",
       {"/?"},
       40,
       {},
       kActivate + kUsageFirstLine.substr(0, 40) + "\r\n" + kUsageFirstLine.substr(40) + "\r\n" +
           kUsageSecondLine + "\r\n" + kUsageRest + kRestore,
       0},
      // After the 37th character the cursor waits at the pending wrap, and the line end then
      // moves one row down: the only empty row is the usage screen's own.
      {"line ending in the last column leaves no empty row",
       {"/?"},
       37,
       {},
       kActivate + kUsageFirstLine.substr(0, 37) + "\r\n" + kUsageFirstLine.substr(37) + "\r\n" +
           kUsageSecondLine + "\r\n" + kUsageRest + kRestore,
       0},
      {"item that does not fit moves whole to the next row",
       {"3"},
       12,
       {},
       kActivate + "\r\n" + kYellow + "ZANTH " + kLightGrey + "v1.10" + "\r\n" + kDarkGrey + " / " +
           kYellow + "F" + "\r\n" + kLightGrey + "errowind " + kDarkGrey + "/ " + "\r\n" +
           kLightGrey + "10/26/1997\r\n\r\n" + "Node 3 \r\nAvailible\r\n" + kRestore,
       0},
      {"size of zero means eighty columns", {"/?"}, 0, {}, kActivate + usage_lines() + kRestore, 0},
      {"empty NO_COLOR keeps the colours",
       {},
       80,
       {"NO_COLOR="},
       coloured_banner() + usage_lines() + kRestore,
       2},
      {"colourless terminal still wraps at its width",
       {"/?"},
       40,
       {"TERM=dumb"},
       kUsageFirstLine.substr(0, 40) + "\r\n" + kUsageFirstLine.substr(40) + "\r\n" +
           kUsageSecondLine + "\r\n" + kUsageRest,
       0},
  };
  for (const TerminalCase& test_case : cases) {
    TempDir folder;
    make_node_file(folder);
    PtyOptions options = terminal_of(test_case.columns);
    if (test_case.columns == 0)
      options.rows = 0;
    options.environment = test_case.environment;
    Finished run = run_on_terminal(folder, test_case.arguments, options);
    EXPECT_EQ(run.output, test_case.expected) << test_case.name;
    EXPECT_EQ(run.status, test_case.status) << test_case.name;
  }
}

struct ColourlessCase {
  const char* name;
  std::vector<std::string> environment;
};

class ColourlessTerminal : public ::testing::TestWithParam<ColourlessCase> {};

TEST_P(ColourlessTerminal, GetsTheSameCharactersWithNoEscape) {
  TempDir folder;
  make_node_file(folder);
  PtyOptions options;
  options.environment = GetParam().environment;
  Finished run = run_on_terminal(folder, {"3"}, options);
  EXPECT_EQ(run.output, kPlainBanner + kReportLine);
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Environments, ColourlessTerminal,
                         ::testing::Values(ColourlessCase{"NoColour", {"NO_COLOR=1"}},
                                           ColourlessCase{"DumbTerminal", {"TERM=dumb"}},
                                           ColourlessCase{"NoTerminalType", {"TERM"}},
                                           ColourlessCase{"NoColourOnXterm",
                                                          {"TERM=xterm", "NO_COLOR=yes"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RedirectedOutput, PlainBytesWhateverTheTerminalType) {
  TempDir folder;
  make_node_file(folder);
  testing::RunOptions options;
  options.environment = {"TERM=xterm", "COLUMNS=12"};
  testing::RunResult result = testing::run_zanth(folder.path(), {"3"}, options);
  EXPECT_EQ(result.output, kPlainBanner + kReportLine);
  EXPECT_EQ(result.exit_status, 0);
}

TEST(TerminalOutput, ErrorReportFollowsTheBufferedTextAndTheDisplayComesBack) {
  TempDir folder;
  make_node_file(folder);
  PtyOptions options;
  options.input_on_terminal = false;  // no key prompt
  Finished run = run_on_terminal(folder, {"0"}, options);
  const std::string report_start = "\r\nBad record number in module ZANTH    at address 15A3:";
  ASSERT_EQ(run.output.substr(0, coloured_banner().size()), coloured_banner()) << run.output;
  EXPECT_EQ(run.output.find(report_start), coloured_banner().size()) << run.output;
  ASSERT_GE(run.output.size(), kRestore.size());
  EXPECT_EQ(run.output.substr(run.output.size() - kRestore.size() - 2), "\r\n" + kRestore)
      << run.output;
  EXPECT_EQ(run.status, 63);
}

}  // namespace
}  // namespace zanth
