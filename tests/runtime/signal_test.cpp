// The handlers of the signals that end a run, in a child process that receives each of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "support/zanth_process.h"

namespace zanth::runtime {
namespace {

constexpr std::string_view kDisplayRestore = "\x1b[0m\x1b[?25h";
constexpr std::string_view kSpeakerOff = "<speaker off>";

// Runs the handlers' set-up in a child, sends it `signal_number` (after `before` has run) and
// reports what it wrote and how it ended.
testing::RunResult receive_signal(int signal_number, void (*before)() = nullptr) {
  return testing::run_in_child([&] {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (before != nullptr) {
      before();
    }
    install_signal_handlers();
    set_display_restore(+[]() noexcept { write_standard_output(kDisplayRestore); });
    set_speaker_off(+[]() noexcept { write_standard_output(kSpeakerOff); });
    ::kill(::getpid(), signal_number);
    return 0;
  });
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
    const testing::RunResult end = receive_signal(signal_number);
    EXPECT_EQ(end.signal, signal_number);
    EXPECT_EQ(end.output, std::string(kSpeakerOff) + std::string(kDisplayRestore));
  }
}

TEST(TerminalSignals, ASignalIgnoredFromTheStartStaysIgnored) {
  const testing::RunResult end = receive_signal(SIGHUP, [] { ::signal(SIGHUP, SIG_IGN); });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_EQ(end.output, "");
}

TEST(TerminalSignals, ABrokenPipeIsAWriteResultNotTheEnd) {
  const testing::RunResult end = receive_signal(SIGPIPE);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exit_status, 0);
}

}  // namespace
}  // namespace zanth::runtime
