#include "support/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "support/zanth_process.h"

namespace zanth::testing {

PtyProcess::PtyProcess(const std::filesystem::path& directory,
                       const std::vector<std::string>& arguments, const PtyOptions& options) {
  std::vector<std::string> argument_storage{options.program.empty() ? zanth_binary()
                                                                    : options.program};
  argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argument_vector(argument_storage);
  // A terminal that takes colours, whatever the tests were started from; the rest as the test
  // asks. Made before the fork, in which the child must not allocate.
  std::vector<std::string> changes = {"NO_COLOR", "TERM=xterm"};
  changes.insert(changes.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> environment_storage = child_environment(changes);
  std::vector<char*> environment = argument_vector(environment_storage);

  winsize size{};
  size.ws_col = static_cast<unsigned short>(options.columns);
  size.ws_row = static_cast<unsigned short>(options.rows);
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) {
    throw std::system_error(errno, std::generic_category(), "forkpty");
  }
  if (pid_ == 0) {
    if (options.raw_output) {
      termios settings{};
      ::tcgetattr(1, &settings);
      settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      ::tcsetattr(1, TCSANOW, &settings);
    }
    if (!options.input_on_terminal) {
      int null_input = ::open("/dev/null", O_RDONLY);
      ::dup2(null_input, 0);
      ::close(null_input);
    }
    if (::chdir(directory.c_str()) != 0)
      ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.job_control)
      run_as_foreground_job();
    if (options.before_exec)
      options.before_exec();
    ::execve(argv[0], argv.data(), environment.data());
    ::_exit(127);
  }
}

// In the child, the session's leader: forks the program's process into a group of its own, in
// the terminal's foreground, and waits for it to end as it ended. Returns in that process.
void PtyProcess::run_as_foreground_job() {
  const pid_t job = ::fork();
  if (job < 0)
    ::_exit(125);
  if (job == 0) {
    ::setpgid(0, 0);
    // Still in the background until this call, which would stop it.
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(STDOUT_FILENO, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    return;
  }
  ::setpgid(job, job);
  int status = 0;
  while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

pid_t PtyProcess::foreground_group() const {
  return ::tcgetpgrp(master_);
}

PtyProcess::~PtyProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (master_ >= 0)
    ::close(master_);
}

bool PtyProcess::read_some(std::chrono::milliseconds timeout) {
  if (closed_)
    return false;
  pollfd poll_entry{master_, POLLIN, 0};
  int ready = ::poll(&poll_entry, 1, static_cast<int>(timeout.count()));
  if (ready <= 0)
    return false;
  char buffer[4096];
  ssize_t count = ::read(master_, buffer, sizeof buffer);
  if (count > 0) {
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }
  if (count < 0 && errno == EINTR)
    return true;
  // EIO: every slave descriptor is closed.
  closed_ = true;
  return false;
}

const std::string& PtyProcess::read_until(std::string_view needle,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    read_some(left);
  }
  return output_;
}

const std::string& PtyProcess::read_to_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    // The slave side may stay open in no process once ours has ended and been reaped.
    if (!read_some(std::min(left, std::chrono::milliseconds(50))) && has_ended()) {
      while (read_some(std::chrono::milliseconds(0))) {
      }
      break;
    }
  }
  return output_;
}

void PtyProcess::type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(master_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "write to terminal");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

termios PtyProcess::settings() const {
  termios settings{};
  if (::tcgetattr(master_, &settings) != 0) {
    throw std::system_error(errno, std::generic_category(), "tcgetattr");
  }
  return settings;
}

bool PtyProcess::has_ended() {
  if (reaped_)
    return true;
  pid_t result = ::waitpid(pid_, &status_, WNOHANG);
  if (result == pid_)
    reaped_ = true;
  return reaped_;
}

bool PtyProcess::ends_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has_ended()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int PtyProcess::wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  const ChildEnd end = child_end_of(status_);
  return end.signal != 0 ? -end.signal : end.exit_status;
}

}  // namespace zanth::testing
