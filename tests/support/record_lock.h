// Test support: another process's lock on one node's record, as a second run of the tool holds
// it, on either platform.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zanth::testing {

/// An exclusive lock on node `node`'s record (1-based) of `file`, taken through a handle of its
/// own without waiting; held until release() or the end of the object.
class RecordLock {
 public:
  RecordLock(const std::filesystem::path& file, int node);
  ~RecordLock();
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  /// True when the file was opened and the lock granted.
  bool locked() const { return locked_; }
  /// Gives the lock up and closes the handle; nothing once done.
  void release();

 private:
  std::intptr_t handle_ = -1;  // the descriptor or the Windows handle; -1 when none
  int node_;
  bool locked_ = false;
};

}  // namespace zanth::testing
