// The record locks of a change, and the check that they were taken in the file the name still
// names.
#include "nodefile/record_locks.h"

#include "nodefile/record.h"
#include "nodefile/refusals.h"
#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::Site;

enum class Locking : std::uint8_t { Locked, Unguarded, Stale };

// A read-only handle cannot write, so it needs no lock.
Locking lock(OpenFile& file, std::span<const NodeRange> ranges, std::int64_t deadline) {
  if (!file.writable)
    return Locking::Unguarded;
  for (const NodeRange& range : ranges) {
    const std::int64_t offset = record_offset(range.first);
    const auto length = static_cast<std::int64_t>(nodes_in(range) * kRecordSize);
    for (;;) {
      SystemResult locked = file.system.lock_range(file.handle, offset, length);
      if (!locked.failed())
        break;
      const Verdict decided = verdict(Site::LockRecord, locked.refusal);
      if (decided.response == Response::GoOnUnlocked) {
        // The file system offers no locks at all (NFS without a lock manager); the change must
        // still be possible there, but not without saying that it is unguarded.
        runtime::write_warning(
            failure_detail(file.name, Site::LockRecord, range.first, locked.code),
            "going on without a lock");
        return Locking::Unguarded;
      }
      if (decided.response == Response::RenewStaleHandle && !file.fresh_open_tried)
        return Locking::Stale;
      if (decided.response != Response::WaitForLock)
        file.fail(decided, locked, range.first);
      if (file.system.now_milliseconds() >= deadline)
        file.fail_locked(decided, offset, length);
      file.system.pause_milliseconds(kLockRetryMilliseconds);
    }
  }
  return Locking::Locked;
}

}  // namespace

// Another process may replace the file while this run waits, by renaming a new copy over it (or
// remove it): the old file is then one nobody reads again, so the name's file is opened and
// locked in turn. A handle that went stale at the lock is given up once for a fresh one.
void lock_records(OpenFile& file, std::span<const NodeRange> ranges) {
  const std::int64_t deadline = file.system.now_milliseconds() + kLockPatienceMilliseconds;
  for (int replaced = 0;; ++replaced) {
    const Locking locking = lock(file, ranges, deadline);
    if (locking == Locking::Unguarded)
      return;
    if (locking == Locking::Locked) {
      // When the system cannot tell, the file as opened is all there is to go on with.
      const SystemResult named = file.system.names_open_file(file.name, file.handle);
      if (named.failed() || named.value == 1)
        return;
      // A file replaced again and again is looked at once per retry of a lock.
      if (replaced > 0) {
        if (file.system.now_milliseconds() >= deadline) {
          const Verdict decided = verdict(Site::LockRecord, Finding::KeptReplaced);
          runtime::raise(decided.number, decided.site, replaced_detail(file.name));
        }
        file.system.pause_milliseconds(kLockRetryMilliseconds);
      }
    } else {
      file.fresh_open_tried = true;
    }
    file.open_afresh();
  }
}

}  // namespace zanth::nodefile
