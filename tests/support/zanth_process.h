// Test support: the real zanth binary run as a user runs it, in a temporary folder.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace zanth::testing {

struct RunOptions {
  /// Extra NAME=VALUE entries added to (or replacing in) the environment; a bare NAME is removed.
  std::vector<std::string> environment;
  /// Runs in the child after fork, before exec: limits, a changed user and the like.
  std::function<void()> before_exec;
  /// Bytes on standard input; standard input is a pipe either way.
  std::string input;
  /// The binary to run instead of the one under test (a copy another user may execute, such as
  /// binary_for_any_user()).
  std::filesystem::path binary;
  /// A command the binary runs under, such as strace with its options; none when empty.
  std::vector<std::string> wrapper;
};

struct RunResult {
  std::string output;    ///< everything written to standard output
  std::string errors;    ///< everything written to standard error
  int exit_status = -1;  ///< the exit status, or -1 when a signal ended the process
  int signal = 0;        ///< the signal that ended the process, or 0
};

/// How a child process ended: its exit status, or the signal that ended it.
struct ChildEnd {
  int exit_status = -1;  ///< -1 when a signal ended it
  int signal = 0;        ///< 0 when it exited
};

/// Waits for the child process `pid` to end and says how it did.
ChildEnd wait_for_child(int pid);

/// How a child ended, from the status waitpid gave for it.
ChildEnd child_end_of(int wait_status);

/// `words` as the null-terminated argument vector execv takes, pointing into `words`: made
/// before a fork, while `words` lives.
std::vector<char*> argument_vector(std::vector<std::string>& words);

/// Runs the zanth binary in `directory` with `arguments`, standard output and error captured.
RunResult run_zanth(const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments, const RunOptions& options = {});

/// Runs `body` in a child process, a fork of this one, captured as run_zanth captures the tool:
/// standard input an empty pipe, standard output and error read to their end. The child exits
/// with what `body` returns.
RunResult run_in_child(const std::function<int()>& body);

/// This process's environment for a child that runs the tool, made before the fork: without the
/// tool's own variables, with each NAME=VALUE of `changes` set and each bare NAME unset (a later
/// change of a name wins).
std::vector<std::string> child_environment(const std::vector<std::string>& changes);

/// The path of the zanth binary under test.
const char* zanth_binary();

/// A copy of that binary that every user may execute, in a folder of its own under the system's
/// temporary folder: a build in a clone under a 0700 home is out of an unprivileged user's reach.
const std::string& binary_for_any_user();

/// In a child before exec: run as the unprivileged user 65534 when running as root (where
/// permissions would refuse nothing), as the user it is otherwise. Exits 125 when it cannot.
void drop_root_privileges();

/// Options for a run as an unprivileged user, where permissions refuse what they refuse to a
/// user: as the user 65534 when the tests run as root (drop_root_privileges()), running the copy
/// binary_for_any_user(); `setup` runs in the child before the change of user.
RunOptions unprivileged(std::function<void()> setup = {});

/// In a child before exec: the soft and hard limit of `resource` (RLIMIT_FSIZE and the like)
/// set to `limit`. Exits 125 when the system refuses.
void set_limit(int resource, rlim_t limit);

}  // namespace zanth::testing
