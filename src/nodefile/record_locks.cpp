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
Locking lock(OpenFile& file, std::span<const NodeRange> ranges, LockWait& wait) {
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
      if (!wait.lasts(file.system))
        file.fail_locked(decided, offset, length, wait);
      wait.pause(file.system);
    }
  }
  return Locking::Locked;
}

}  // namespace

bool LockWait::lasts(System& system) {
  const std::int64_t now = system.now_milliseconds();
  if (began < 0)
    began = now;
  else
    last_call = now - call_began;
  waited = now - began;
  return waited < patience;
}

void LockWait::pause(System& system) {
  system.pause_milliseconds(kLockRetryMilliseconds);
  call_began = system.now_milliseconds();
}

// Another process may replace the file while this run waits, by renaming a new copy over it (or
// remove it): the old file is then one nobody reads again, so the name's file is opened and
// locked in turn. A handle that went stale at the lock is given up once for a fresh one.
std::optional<FileState> lock_records(OpenFile& file, std::span<const NodeRange> ranges) {
  LockWait wait{file.options.lock_patience_milliseconds};
  for (int replaced = 0;; ++replaced) {
    const Locking locking = lock(file, ranges, wait);
    if (locking == Locking::Unguarded)
      return std::nullopt;
    if (locking == Locking::Locked) {
      // When the system cannot tell, the file as opened is all there is to go on with.
      NamedFile named;
      if (file.system.names_open_file(file.name, file.identity, named).failed())
        return std::nullopt;
      if (named.is_open_file)
        return named.state;
      // A file replaced again and again is looked at once per retry of a lock.
      if (replaced > 0) {
        if (!wait.lasts(file.system)) {
          const Verdict decided = verdict(Site::LockRecord, Finding::KeptReplaced);
          runtime::raise(decided.number, decided.site, replaced_detail(file.name, wait.waited));
        }
        wait.pause(file.system);
      }
    } else {
      file.fresh_open_tried = true;
    }
    file.open_afresh();
  }
}

}  // namespace zanth::nodefile
