// Standard output that cannot be written. A listing makes nothing but its output, so losing it
// fails the run, and a closed pipe ends it as it ends a shell tool; a change is made all the same
// and keeps its status, and a line on standard error says that its report was lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kRecord;
using testing::node_file;
using testing::run_zanth;
using testing::RunOptions;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::with_node_flag;

// In the child, before the binary starts: standard output replaced.
void to_full_device() {
  const int device = ::open("/dev/full", O_WRONLY);
  if (device < 0 || ::dup2(device, STDOUT_FILENO) < 0)
    ::_exit(125);
}

void to_closed_pipe() {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
    ::_exit(125);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A caller that ignores SIGPIPE asks for a closed pipe to be a write error like any other.
void to_closed_pipe_ignoring_its_signal() {
  to_closed_pipe();
  ::signal(SIGPIPE, SIG_IGN);
}

// `zanth ... >&-`: the run starts with standard output closed.
void closed_output() {
  ::close(STDOUT_FILENO);
}

// A file in the run's folder that may not grow beyond 4 KiB.
constexpr rlim_t kOutputLimit = 4096;
void to_limited_file() {
  const int file = ::open("output", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const rlimit size{kOutputLimit, kOutputLimit};
  if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0 || ::setrlimit(RLIMIT_FSIZE, &size) != 0)
    ::_exit(125);
}

RunOptions in_child(void (*redirect)()) {
  RunOptions options;
  options.before_exec = redirect;
  return options;
}

struct ListCase {
  std::string text;
  void (*redirect)();
  int signal;  // that ended the run, 0 when it exited
  int exit_status;
  std::string errors;
};

// 1000 records list as about 20 KB of lines or 45 KB of JSON, beyond the file's limit.
TEST(LostOutput, ListingFailsAndAClosedPipeEndsItQuietly) {
  const std::string no_room =
      "zanth: standard output: cannot write the list: No space left on device (error 61)\n";
  const std::string too_large =
      "zanth: standard output: cannot write the list: File too large (error 61)\n";
  const ListCase cases[] = {
      {"/LIST", to_closed_pipe, SIGPIPE, -1, ""},
      {"/LIST /JSON", to_closed_pipe, SIGPIPE, -1, ""},
      {"/LIST", to_closed_pipe_ignoring_its_signal, 0, 57,
       "zanth: standard output: cannot write the list: Broken pipe (error 57)\n"},
      {"/LIST", to_full_device, 0, 61, no_room},
      {"/LIST 2-9 /JSON", to_full_device, 0, 61, no_room},
      {"/LIST", to_limited_file, 0, 61, too_large},
      {"/LIST /JSON", to_limited_file, 0, 61, too_large},
      {"/LIST", closed_output, 0, 57,
       "zanth: standard output: cannot write the list: Bad file descriptor (error 57)\n"},
      {"/LIST 1 /JSON", closed_output, 0, 57,
       "zanth: standard output: cannot write the list: Bad file descriptor (error 57)\n"},
  };
  for (const ListCase& test_case : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", node_file(1000 * kRecord, {0x01}));
    const RunResult result =
        run_zanth(folder.path(), {test_case.text}, in_child(test_case.redirect));
    EXPECT_EQ(result.signal, test_case.signal) << test_case.text;
    EXPECT_EQ(result.exit_status, test_case.exit_status) << test_case.text;
    EXPECT_EQ(result.errors, test_case.errors) << test_case.text;
  }
}

// `zanth /LIST | head -1`: the reader takes its line and goes; the run ends by SIGPIPE, which the
// shell shows as 141, and says nothing.
TEST(LostOutput, ListIntoHeadStaysQuiet) {
  TempDir folder;
  folder.write_file("nodes.dat", node_file(32767 * kRecord, {0x01}));
  RunOptions options;
  options.wrapper = {"/bin/bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -1"};
  const RunResult result = run_zanth(folder.path(), {"/LIST"}, options);
  EXPECT_EQ(result.output, "\r\n");
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.exit_status, 128 + SIGPIPE);
}

struct ChangeCase {
  std::string text;
  void (*redirect)();
  std::string reason;
  std::size_t node;   // the one node the change switches
  std::uint8_t flag;  // and its flag after it
};

// The change was made, so its status stays 0; only the report is lost, and the line says so.
TEST(LostOutput, ChangeIsMadeAndItsLostReportSaidOnStandardError) {
  const ChangeCase cases[] = {
      {"2", to_full_device, "No space left on device", 2, 0x01},
      {"/ON 2", to_closed_pipe, "Broken pipe", 2, 0x01},
      {"/ON 1-2", to_full_device, "No space left on device", 2, 0x01},
      {"/OFF ALL", to_closed_pipe, "Broken pipe", 1, 0x00},
      {"/OFF 1", to_full_device, "No space left on device", 1, 0x00},
      {"2", closed_output, "Bad file descriptor", 2, 0x01},
      {"/ON 2", closed_output, "Bad file descriptor", 2, 0x01},
      {"/OFF ALL", closed_output, "Bad file descriptor", 1, 0x00},
  };
  const std::string before = node_file(2 * kRecord, {0x01, 0x00});
  for (const ChangeCase& test_case : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    const RunResult result =
        run_zanth(folder.path(), {test_case.text}, in_child(test_case.redirect));
    EXPECT_EQ(result.signal, 0) << test_case.text;
    EXPECT_EQ(result.exit_status, 0) << test_case.text;
    EXPECT_EQ(result.errors, "zanth: standard output: cannot write the report: " +
                                 test_case.reason + " (the change is made)\n")
        << test_case.text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"),
                          with_node_flag(before, test_case.node, test_case.flag)))
        << test_case.text;
  }
}

}  // namespace
}  // namespace zanth
