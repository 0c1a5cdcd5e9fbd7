#include "support/zanth_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zanth::testing {

const char* zanth_binary() {
  return ZANTH_BINARY;
}

namespace {

// Made once per test process, removed with it.
class SharedBinaryCopy {
 public:
  SharedBinaryCopy() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "zanth-binary-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    path_ = (folder_ / "zanth").string();
    fs::copy_file(zanth_binary(), path_);
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder_, everyone);
    fs::permissions(path_, everyone);
  }
  ~SharedBinaryCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

}  // namespace

const std::string& binary_for_any_user() {
  static SharedBinaryCopy copy;
  return copy.path();
}

void drop_root_privileges() {
  if (::geteuid() != 0)
    return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
    ::_exit(125);
}

RunOptions unprivileged(std::function<void()> setup) {
  RunOptions options;
  options.binary = binary_for_any_user();
  options.before_exec = [setup = std::move(setup)] {
    if (setup)
      setup();
    drop_root_privileges();
  };
  return options;
}

void set_limit(int resource, rlim_t limit) {
  const rlimit both{limit, limit};
  if (::setrlimit(resource, &both) != 0)
    ::_exit(125);
}

namespace {

void drain(int output_fd, int error_fd, RunResult& result) {
  pollfd fds[2] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int index = 0; index < 2; ++index) {
      if (fds[index].fd < 0 || fds[index].revents == 0)
        continue;
      char buffer[4096];
      ssize_t count = ::read(fds[index].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[index]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        fds[index].fd = -1;
        --open_count;
      }
    }
  }
}

// Runs `start` in a child whose standard input is a pipe holding `input` and whose standard
// output and error are captured; `start` executes a program or ends the child itself.
RunResult capture_child(const std::function<void()>& start, std::string_view input) {
  int output_pipe[2], error_pipe[2], input_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(input_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  pid_t child = ::fork();
  if (child < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (child == 0) {
    ::dup2(input_pipe[0], 0);
    ::dup2(output_pipe[1], 1);
    ::dup2(error_pipe[1], 2);
    // A child that does not execute keeps no end of the pipes but its own standard ones.
    for (int descriptor : {input_pipe[0], input_pipe[1], output_pipe[0], output_pipe[1],
                           error_pipe[0], error_pipe[1]}) {
      if (descriptor > 2)
        ::close(descriptor);
    }
    // The parent ignores it while it writes the input.
    ::signal(SIGPIPE, SIG_DFL);
    start();
    ::_exit(127);
  }
  ::close(input_pipe[0]);
  ::close(output_pipe[1]);
  ::close(error_pipe[1]);
  // The tool reads no input of its own; anything offered is written before waiting.
  if (!input.empty()) {
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t ignored = ::write(input_pipe[1], input.data(), input.size());
  }
  ::close(input_pipe[1]);

  RunResult result;
  drain(output_pipe[0], error_pipe[0], result);
  ::close(output_pipe[0]);
  ::close(error_pipe[0]);
  const ChildEnd end = wait_for_child(child);
  result.exit_status = end.exit_status;
  result.signal = end.signal;
  return result;
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  // The tool's own settings come from the test alone, not from whoever runs the tests.
  std::vector<std::string> names = {"ZANTH_NODE_FILE", "ZANTH_LOCK_WAIT"};
  for (const std::string& change : changes)
    names.push_back(name_of(change));
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::find(names.begin(), names.end(), name_of(*entry)) == names.end())
      entries.emplace_back(*entry);
  }
  // A later change of a name wins over an earlier one, as setenv after setenv does.
  for (auto change = changes.begin(); change != changes.end(); ++change) {
    const bool changed_later =
        std::any_of(change + 1, changes.end(),
                    [&](const std::string& later) { return name_of(later) == name_of(*change); });
    if (!changed_later && change->find('=') != std::string::npos)
      entries.push_back(*change);
  }
  return entries;
}

RunResult run_zanth(const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> argument_storage = options.wrapper;
  argument_storage.push_back(options.binary.empty() ? zanth_binary() : options.binary.string());
  argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argument_vector(argument_storage);
  // Made before the fork: a child of a process with threads must not allocate, as another
  // thread may have held the allocator's lock at the fork (seen as a child spinning for ever
  // under AddressSanitizer, one run in five of 40 toggles side by side).
  std::vector<std::string> environment_storage = child_environment(options.environment);
  std::vector<char*> environment = argument_vector(environment_storage);

  const auto start = [&] {
    if (::chdir(directory.c_str()) != 0)
      ::_exit(126);
    if (options.before_exec)
      options.before_exec();
    ::execve(argv[0], argv.data(), environment.data());
    // Say why, or a test sees only an empty output and status 127.
    const std::string message =
        std::string("cannot execute ") + argv[0] + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(2, message.data(), message.size());
  };
  return capture_child(start, options.input);
}

RunResult run_in_child(const std::function<int()>& body) {
  return capture_child([&] { ::_exit(body()); }, {});
}

ChildEnd wait_for_child(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return child_end_of(status);
}

ChildEnd child_end_of(int wait_status) {
  ChildEnd end;
  if (WIFEXITED(wait_status))
    end.exit_status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status))
    end.signal = WTERMSIG(wait_status);
  return end;
}

std::vector<char*> argument_vector(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace zanth::testing
