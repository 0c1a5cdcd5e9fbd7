// The key prompt after an error report, as a person at a terminal meets it: the real binary on
// a pseudo-terminal, answered with a key or Ctrl-C, and the signals that end or stop it there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/node_file_bytes.h"
#include "support/pty_process.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using namespace std::chrono_literals;

// Node 0 of a file of five records: error 63 at the record read.
constexpr std::string_view kReport =
    "\r\nBad record number in module ZANTH    at address 15A3:01B3\r\n";
constexpr std::string_view kPrompt = "\r\nHit any key to return to system";
constexpr std::string_view kAnswered = "Hit any key to return to system\r\n";

class KeyPromptTest : public ::testing::Test {
 protected:
  KeyPromptTest() { folder.write_file("nodes.dat", std::string(5 * 317, '\0')); }

  // The prompt reads single keys once the terminal has left line mode; a key typed before is
  // discarded by design, so the test types only then.
  static bool wait_for_single_keys(testing::PtyProcess& process) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((process.settings().c_lflag & ICANON) == 0) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The key prompt's own settings, which neither a shell's line editor (ISIG on) nor a stopped
  // run (ICANON on) has.
  static bool wait_for_prompt_keys(testing::PtyProcess& process) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((process.settings().c_lflag & (ICANON | ECHO | ISIG)) == 0)
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The settings of a new pseudo-terminal, which nobody but the tool changes, so that they are
  // what the tool found before its run.
  static termios fresh_terminal_settings() {
    int master = -1;
    int terminal = -1;
    termios settings{};
    if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) == 0) {
      ::tcgetattr(terminal, &settings);
      ::close(terminal);
      ::close(master);
    }
    return settings;
  }

  static void expect_same_settings(const termios& after, const termios& before) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    EXPECT_EQ(::cfgetispeed(&after), ::cfgetispeed(&before));
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  }

  // The state letter of process `pid` in /proc: 'T' while it is stopped.
  static char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
  }

  static bool wait_for_state(pid_t pid, char state) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process_state(pid) != state) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  testing::TempDir folder;
};

TEST_F(KeyPromptTest, WaitsForAKey) {
  testing::PtyProcess process(folder.path(), {"0"});
  const std::string& output = process.read_until(kPrompt);
  ASSERT_NE(output.find(std::string(kReport) + std::string(kPrompt)), std::string::npos) << output;
  ASSERT_TRUE(wait_for_single_keys(process));
  EXPECT_EQ(process.settings().c_lflag & (ECHO | ISIG), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(process.has_ended());
  process.type("x");
  EXPECT_NE(process.read_to_end().find(kAnswered), std::string::npos) << process.output();
  EXPECT_EQ(process.wait(), 63);
}

// Ctrl-C answers the prompt like any key; once the terminal is back, the run ends as
// interrupted, so that the shell sees an interrupt.
TEST_F(KeyPromptTest, CtrlCAnswersThePromptAndThenEndsTheRunAsInterrupted) {
  const termios before = fresh_terminal_settings();
  testing::PtyOptions options;
  options.raw_output = false;
  testing::PtyProcess process(folder.path(), {"0"}, options);
  process.read_until(kPrompt);
  ASSERT_TRUE(wait_for_single_keys(process));
  process.type("\x03");
  EXPECT_EQ(process.wait(), -SIGINT);
  // The terminal's output processing makes the line end CR CR LF.
  EXPECT_NE(process.read_to_end().find("Hit any key to return to system\r\r\n\x1b[0m\x1b[?25h"),
            std::string::npos)
      << process.output();
  expect_same_settings(process.settings(), before);
}

// A shell loop over nodes stops at the first prompt answered with Ctrl-C instead of going on
// to toggle the next node. "set -m" gives the shell the job control an interactive one has;
// without it bash breaks a loop only for an interrupt it received itself.
TEST_F(KeyPromptTest, CtrlCAtThePromptStopsAShellLoop) {
  if (::access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "needs /bin/bash";
  const std::string before = folder.read_file("nodes.dat");
  testing::PtyOptions options;
  options.program = "/bin/bash";
  testing::PtyProcess process(
      folder.path(), {"-c", "set -m; for n in 0 1; do \"$0\" $n; done", testing::zanth_binary()},
      options);
  process.read_until(kPrompt);
  ASSERT_TRUE(wait_for_single_keys(process));
  process.type("\x03");
  EXPECT_NE(process.wait(), 0);
  EXPECT_EQ(process.read_to_end().find("Node 1"), std::string::npos) << process.output();
  EXPECT_TRUE(testing::SameBytes(folder.read_file("nodes.dat"), before));
}

TEST_F(KeyPromptTest, AnArrowKeyLeavesNothingForTheShell) {
  testing::PtyProcess process(folder.path(), {"0"});
  process.read_until(kPrompt);
  // A second reader on the terminal, which outlives the tool and then reads what is left.
  const int reader = ::open(::ptsname(process.master()), O_RDWR | O_NOCTTY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(wait_for_single_keys(process));
  // The rest of the key's sequence a moment after its first byte, as over a slow line.
  process.type("\x1b");
  std::this_thread::sleep_for(10ms);
  process.type("[A");
  process.read_until(kAnswered);
  EXPECT_EQ(process.wait(), 63);

  // Out of line mode, so that a partial line would be readable too.
  termios settings{};
  ASSERT_EQ(::tcgetattr(reader, &settings), 0);
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  ASSERT_EQ(::tcsetattr(reader, TCSANOW, &settings), 0);
  char left[16];
  EXPECT_EQ(::read(reader, left, sizeof left), 0);

  // The reader does see a key typed now.
  process.type("Z");
  pollfd entry{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  EXPECT_EQ(::read(reader, left, sizeof left), 1);
  EXPECT_EQ(left[0], 'Z');
  ::close(reader);
}

TEST_F(KeyPromptTest, NoPromptWhenInputIsNotATerminal) {
  testing::PtyOptions options;
  options.input_on_terminal = false;
  testing::PtyProcess process(folder.path(), {"0"}, options);
  const std::string& output = process.read_to_end();
  EXPECT_NE(output.find(kReport), std::string::npos) << output;
  EXPECT_EQ(output.find("Hit any key"), std::string::npos) << output;
  EXPECT_EQ(process.wait(), 63);
}

TEST_F(KeyPromptTest, NoPromptWhenOutputIsRedirected) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  testing::RunOptions options;
  options.before_exec = [terminal] { ::dup2(terminal, STDIN_FILENO); };
  const testing::RunResult result = testing::run_zanth(folder.path(), {"0"}, options);
  ::close(terminal);
  ::close(master);
  EXPECT_NE(result.output.find(kReport), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Hit any key"), std::string::npos) << result.output;
  EXPECT_EQ(result.exit_status, 63);
}

// Every signal that ends the run puts the terminal back first, not only the interrupt and
// termination signals: the settings, the colours and the cursor, right after the prompt.
TEST_F(KeyPromptTest, ASignalThatEndsTheRunAtThePromptPutsTheTerminalBack) {
  const termios before = fresh_terminal_settings();
  for (int signal_number : {SIGTERM, SIGUSR1, SIGALRM, SIGXCPU, SIGSEGV, SIGRTMIN + 1}) {
    SCOPED_TRACE(signal_number);
    testing::PtyOptions options;
    options.raw_output = false;
    testing::PtyProcess process(folder.path(), {"0"}, options);
    process.read_until("Hit any key to return to system");
    ASSERT_TRUE(wait_for_single_keys(process));
    ASSERT_EQ(::kill(process.pid(), signal_number), 0);
    EXPECT_EQ(process.wait(), -signal_number);
    EXPECT_NE(process.read_to_end().find("Hit any key to return to system\x1b[0m\x1b[?25h"),
              std::string::npos)
        << process.output();
    expect_same_settings(process.settings(), before);
  }
}

// A change that was put back left the file as it was, so the signals that end a run are no
// longer held back: one sent at the prompt ends the run at once, as before the change began.
// The file-size limit lets the first record's write through and refuses the growth of the
// partial last record, so the first record is written and then put back.
TEST_F(KeyPromptTest, ASignalAtThePromptAfterAChangePutBackEndsTheRunAtOnce) {
  const std::string before = testing::node_file(2 * testing::kRecord + 200, {0x00, 0x01, 0x00});
  folder.write_file("nodes.dat", before);
  testing::PtyOptions options;
  options.before_exec = [] { testing::set_limit(RLIMIT_FSIZE, 2 * testing::kRecord + 200); };
  testing::PtyProcess process(folder.path(), {"/ON ALL"}, options);
  ASSERT_NE(process.read_until(kPrompt).find("Disk full"), std::string::npos) << process.output();
  ASSERT_TRUE(wait_for_single_keys(process));
  ASSERT_TRUE(testing::SameBytes(folder.read_file("nodes.dat"), before));
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  const bool ended = process.ends_within(2s);
  if (!ended)
    process.type("x");  // the key that a held signal waits for
  EXPECT_TRUE(ended) << "the signal waited for the key";
  EXPECT_EQ(process.wait(), -SIGTERM);
  EXPECT_TRUE(testing::SameBytes(folder.read_file("nodes.dat"), before));
}

// Stopped at the prompt, by the suspend key (Ctrl-Z) or by a stop signal, the tool leaves the
// terminal as it found it to the shell; continued, it takes the prompt's settings again and still
// waits for its key.
TEST_F(KeyPromptTest, StopAndContinueAtThePrompt) {
  const termios before = fresh_terminal_settings();
  for (const bool by_the_suspend_key : {true, false}) {
    SCOPED_TRACE(by_the_suspend_key ? "Ctrl-Z" : "kill -TSTP");
    testing::PtyOptions options;
    options.raw_output = false;
    options.job_control = true;
    testing::PtyProcess process(folder.path(), {"0"}, options);
    process.read_until("Hit any key to return to system");
    ASSERT_TRUE(wait_for_single_keys(process));
    const pid_t tool = process.foreground_group();
    ASSERT_NE(tool, process.pid());

    if (by_the_suspend_key)
      process.type("\x1a");
    else
      ASSERT_EQ(::kill(tool, SIGTSTP), 0);
    ASSERT_TRUE(wait_for_state(tool, 'T'));
    expect_same_settings(process.settings(), before);
    EXPECT_NE(
        process.read_until("\x1b[?25h").find("Hit any key to return to system\x1b[0m\x1b[?25h"),
        std::string::npos)
        << process.output();

    ASSERT_EQ(::kill(tool, SIGCONT), 0);
    ASSERT_TRUE(wait_for_single_keys(process));
    EXPECT_EQ(process.settings().c_lflag & (ECHO | ISIG), 0u);
    process.type("x");
    EXPECT_EQ(process.wait(), 63);
    expect_same_settings(process.settings(), before);
  }
}

// As a person meets it: Ctrl-Z at the prompt gives the terminal back to an interactive shell
// with job control, and fg brings the prompt back, which then takes its key. The shell's
// prompt counts its commands, so that each one is awaited by its own text.
TEST_F(KeyPromptTest, CtrlZStopsTheRunAsAJobAndFgBringsThePromptBack) {
  if (::access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "needs /bin/bash";
  testing::PtyOptions options;
  options.raw_output = false;
  options.program = "/bin/bash";
  options.environment = {"PS1=shell\\#> ", "HISTFILE=/dev/null"};
  testing::PtyProcess shell(folder.path(), {"--norc", "--noprofile", "-i"}, options);
  shell.read_until("shell1> ");
  shell.type("'" + std::string(testing::zanth_binary()) + "' 0\n");
  shell.read_until("Hit any key to return to system");
  ASSERT_TRUE(wait_for_prompt_keys(shell));

  shell.type("\x1a");
  EXPECT_NE(shell.read_until("shell2> ").find("Stopped"), std::string::npos) << shell.output();
  shell.type("fg\n");
  // The shell names the job it continues on a line of its own; the prompt's text follows.
  shell.read_until("' 0\r\nHit any key to return to system");
  EXPECT_NE(shell.output().find("' 0\r\nHit any key to return to system"), std::string::npos)
      << shell.output();
  // The prompt's own settings, not those of the shell's line editor.
  ASSERT_TRUE(wait_for_prompt_keys(shell));
  shell.type("x");
  shell.read_until("shell3> ");
  shell.type("echo status=$?\n");
  EXPECT_NE(shell.read_until("shell4> ").find("status=63"), std::string::npos) << shell.output();
  shell.type("exit\n");
  EXPECT_EQ(shell.wait(), 0);
}

}  // namespace
}  // namespace zanth
