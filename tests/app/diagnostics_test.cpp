// The one line on standard error that says what failed, as a script's log and a person at a
// terminal with redirected output see it; none where the screen shows the report, and none
// after a run that succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/pty_process.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kRecord;
using testing::run_zanth;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

struct DiagnosticCase {
  std::vector<std::string> arguments;
  std::size_t file_length;  // of the node file made for the run
  std::string_view line;    // what standard error receives, "" for nothing
  std::string_view file_name = "nodes.dat";
};

// Every run that ends with a status other than 0 says why in one line, the invalid node which
// node and why included; a run that succeeds says nothing.
TEST(Diagnostics, OneLineForAFailureAndNoneOtherwise) {
  const DiagnosticCase cases[] = {
      {{"0"}, 5 * kRecord, "zanth: node 0: Bad record number (error 63)\n"},
      {{"-7"}, 5 * kRecord, "zanth: node -7: Bad record number (error 63)\n"},
      {{"40000"}, 5 * kRecord, "zanth: node number \"40000\": Overflow (error 6)\n"},
      {{"1e400"}, 5 * kRecord, "zanth: node number \"1E400\": Overflow (error 6)\n"},
      {{"5.5%"}, 5 * kRecord, "zanth: node number \"5.5%\": Type mismatch (error 13)\n"},
      // What the command text holds cannot break the line.
      {{"5.5%\n\x1b[2J"},
       5 * kRecord,
       "zanth: node number \"5.5%??[2J\": Type mismatch (error 13)\n"},
      {{"1"}, 10'387'298, "zanth: nodes.dat: more than 32767 records: Overflow (error 6)\n"},
      {{"9"}, 5 * kRecord, "zanth: node 9: not in nodes.dat (5 records)\n"},
      {{"&H1F"}, 5 * kRecord, "zanth: node 31: not in nodes.dat (5 records)\n"},
      {{"2"}, kRecord, "zanth: node 2: not in nodes.dat (1 record)\n"},
      {{"1"}, 0, "zanth: node 1: not in nodes.dat (0 records)\n"},
      {{"7"}, 2 * kRecord, "zanth: node 7: not in NODES.DAT (2 records)\n", "NODES.DAT"},
      {{"/OFF", "2,4,9"}, 5 * kRecord, "zanth: node 9: not in nodes.dat (5 records)\n"},
      {{"/LIST", "3-8", "/JSON"}, 5 * kRecord, "zanth: node 6: not in nodes.dat (5 records)\n"},
      {{"/OFF", "2,4X,9"},
       5 * kRecord,
       "zanth: node list item \"4X\": not a node number, a range or ALL\n"},
      {{"/ON"}, 5 * kRecord, "zanth: no node listed for /ON\n"},
      {{}, 5 * kRecord, "zanth: no node number or action given\n"},
      {{"3"}, 5 * kRecord, ""},
      {{"/OFF", "ALL"}, 5 * kRecord, ""},
      {{"/ver"}, 5 * kRecord, ""},
  };
  for (const DiagnosticCase& test_case : cases) {
    TempDir folder;
    folder.write_file(test_case.file_name, "");
    std::filesystem::resize_file(folder.file(test_case.file_name), test_case.file_length);
    RunResult result = run_zanth(folder.path(), test_case.arguments);
    EXPECT_EQ(result.errors, test_case.line) << ::testing::PrintToString(test_case.arguments);
  }
}

// Reads what a pseudo-terminal's other side has received so far.
std::string received(int master) {
  std::string bytes;
  pollfd entry{master, POLLIN, 0};
  while (::poll(&entry, 1, 100) == 1 && (entry.revents & POLLIN) != 0) {
    char buffer[4096];
    const ssize_t count = ::read(master, buffer, sizeof buffer);
    if (count <= 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

constexpr std::string_view kLine = "zanth: node 0: Bad record number (error 63)\n";

// With output redirected (`zanth 0 > log`) the person at the terminal learns what failed; with
// only standard error redirected, the log does.
TEST(Diagnostics, WrittenUnlessOutputAndErrorAreBothTerminals) {
  for (int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(descriptor);
    TempDir folder;
    folder.write_file("nodes.dat", std::string(5 * kRecord, '\0'));
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    RunOptions options;
    options.before_exec = [terminal, descriptor] { ::dup2(terminal, descriptor); };
    const RunResult result = run_zanth(folder.path(), {"0"}, options);
    ::close(terminal);
    const std::string on_terminal = received(master);
    ::close(master);
    EXPECT_EQ(result.exit_status, 63);
    if (descriptor == STDOUT_FILENO) {
      EXPECT_EQ(result.errors, kLine);
    } else {
      // The terminal's output processing makes the line end CR LF.
      EXPECT_NE(on_terminal.find(std::string(kLine.substr(0, kLine.size() - 1)) + "\r\n"),
                std::string::npos)
          << on_terminal;
    }
  }
}

// On the console the screen says it all, the invalid node's screen included.
TEST(Diagnostics, NoneWhereTheScreenShowsTheReport) {
  const std::tuple<std::string, int, std::string_view> cases[] = {
      {"0", 63, "Bad record number in module ZANTH"},
      {"9", 1, "Invalid node number."},
  };
  for (const auto& [node, status, shown] : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", std::string(5 * kRecord, '\0'));
    testing::PtyOptions options;
    options.input_on_terminal = false;  // no prompt to answer
    testing::PtyProcess process(folder.path(), {node}, options);
    const std::string& output = process.read_to_end();
    EXPECT_EQ(process.wait(), status) << node;
    EXPECT_NE(output.find(shown), std::string::npos) << output;
    EXPECT_EQ(output.find("zanth:"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace zanth
