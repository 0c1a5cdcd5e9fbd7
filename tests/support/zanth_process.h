// Test support: real temporary folders and the real zanth binary run as a user runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zanth::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  void write_file(std::string_view name, std::string_view bytes) const;
  std::string read_file(std::string_view name) const;
  bool exists(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  /// Extra NAME=VALUE entries added to (or replacing in) the environment.
  std::vector<std::string> environment;
  /// Runs in the child after fork, before exec: limits, a changed user and the like.
  std::function<void()> before_exec;
  /// Bytes on standard input; standard input is a pipe either way.
  std::string input;
  /// The binary to run instead of the one under test (a copy another user may execute).
  std::filesystem::path binary;
};

struct RunResult {
  std::string output;    ///< everything written to standard output
  std::string errors;    ///< everything written to standard error
  int exit_status = -1;  ///< the exit status, or -1 when a signal ended the process
  int signal = 0;        ///< the signal that ended the process, or 0
};

/// Runs the zanth binary in `directory` with `arguments`, standard output and error captured.
RunResult run_zanth(const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments, const RunOptions& options = {});

/// The path of the zanth binary under test.
const char* zanth_binary();

}  // namespace zanth::testing
