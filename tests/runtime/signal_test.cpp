// The handlers of the signals that end a run, in a child process that receives each of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "support/zanth_process.h"

namespace zanth::runtime {
namespace {

constexpr std::string_view kDisplayRestore = "\x1b[0m\x1b[?25h";
constexpr std::string_view kSpeakerOff = "<speaker off>";

struct ChildEnd {
  std::string output;
  int signal = 0;  // the signal that ended the child, or 0
  int exit_status = -1;
};

// Runs the handlers' set-up in a child whose standard output is a pipe, sends it `signal`
// (after `before` has run) and reports how it ended.
ChildEnd receive_signal(int signal_number, void (*before)() = nullptr) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (before != nullptr) {
      before();
    }
    install_signal_handlers();
    set_display_restore(+[]() noexcept { write_standard_output(kDisplayRestore); });
    set_speaker_off(+[]() noexcept { write_standard_output(kSpeakerOff); });
    ::kill(::getpid(), signal_number);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ChildEnd end;
  char buffer[256];
  ssize_t count;
  while ((count = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0) {
    if (count > 0) {
      end.output.append(buffer, static_cast<std::size_t>(count));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(pipe_ends[0]);
  const testing::ChildEnd ended = testing::wait_for_child(child);
  end.signal = ended.signal;
  end.exit_status = ended.exit_status;
  return end;
}

// Every catchable signal whose default action ends the process, the faults and the real-time
// signals included.
TEST(TerminalSignals, PutTheDisplayAndSpeakerBackThenEndByTheSameSignal) {
  std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,  SIGXCPU, SIGSTKFLT,
                              SIGSEGV,   SIGBUS,  SIGFPE, SIGILL,  SIGABRT, SIGTRAP};
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    signals.push_back(signal_number);
  for (int signal_number : signals) {
    SCOPED_TRACE(signal_number);
    const ChildEnd end = receive_signal(signal_number);
    EXPECT_EQ(end.signal, signal_number);
    EXPECT_EQ(end.output, std::string(kSpeakerOff) + std::string(kDisplayRestore));
  }
}

TEST(TerminalSignals, ASignalIgnoredFromTheStartStaysIgnored) {
  const ChildEnd end = receive_signal(SIGHUP, [] { ::signal(SIGHUP, SIG_IGN); });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_EQ(end.output, "");
}

TEST(TerminalSignals, ABrokenPipeIsAWriteResultNotTheEnd) {
  const ChildEnd end = receive_signal(SIGPIPE);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exit_status, 0);
}

}  // namespace
}  // namespace zanth::runtime
