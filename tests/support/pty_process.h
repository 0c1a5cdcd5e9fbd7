// Test support: the real zanth binary on a pseudo-terminal, as a person at a terminal runs it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zanth::testing {

struct PtyOptions {
  int columns = 80;
  int rows = 25;
  /// Extra NAME=VALUE entries; TERM is "xterm" and NO_COLOR unset unless given here.
  std::vector<std::string> environment;
  /// Standard input on the terminal too; otherwise it is /dev/null.
  bool input_on_terminal = true;
  /// The terminal's output processing is off, so the bytes read are the bytes the tool wrote
  /// (with it on, every LF would come back as CR LF).
  bool raw_output = true;
  /// The program run, with the arguments; the zanth binary when empty.
  std::string program;
  /// Runs the program in a process group of its own in the terminal's foreground, its parent in
  /// the terminal's session, as a shell with job control does: only then does a stop signal
  /// stop it (a group no shell controls ignores it). Its process id is foreground_group().
  bool job_control = false;
  /// Runs in the child just before exec, after the rest of the set-up: limits and the like.
  std::function<void()> before_exec;
};

/// A zanth process whose standard output (and input) is the slave side of a pseudo-terminal.
class PtyProcess {
 public:
  PtyProcess(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
             const PtyOptions& options = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  /// Reads until the output so far contains `needle` or `timeout` passes; returns all output.
  const std::string& read_until(std::string_view needle,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Reads until the terminal closes (the process and its children ended) or `timeout` passes.
  const std::string& read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Everything read so far.
  const std::string& output() const { return output_; }

  /// Types `bytes` on the terminal.
  void type(std::string_view bytes);
  /// The terminal's current settings, read from the master side.
  termios settings() const;
  /// Waits for the process; returns its exit status, or -signal when a signal ended it.
  int wait();
  /// True when the process has ended, without waiting.
  bool has_ended();
  /// True when the process ends within `timeout`; it is left running otherwise.
  bool ends_within(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  /// The terminal's foreground process group.
  pid_t foreground_group() const;

 private:
  bool read_some(std::chrono::milliseconds timeout);
  static void run_as_foreground_job();

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool closed_ = false;
  std::string output_;
};

}  // namespace zanth::testing
