// Inside the node file: the file as this run has it open, and the calls that every part of the
// node file makes on it (opening it afresh, its length, the reads, the close) and the raising of
// the error the refusal rules chose. open_file.cpp defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "nodefile/nodefile.h"
#include "nodefile/refusals.h"
#include "nodefile/system.h"

namespace zanth::nodefile {

// How often a run waiting for another process's lock looks again.
inline constexpr int kLockRetryMilliseconds = 10;

// A wait for another process's lock, begun at its first refusal: a run whose locks are granted
// at once never reads the clock (on Linux, the first read costs a page fault of its own).
struct LockWait {
  std::int64_t patience = kDefaultLockPatienceMilliseconds;
  std::int64_t began = -1;       // when the first refusal came; -1 before it
  std::int64_t call_began = -1;  // when the call just refused began, once the wait has begun
  std::int64_t waited = 0;       // from the first refusal to the last
  std::int64_t last_call = 0;    // how long the last refused call took, once known

  /// After a refusal: whether the patience lasts, so that the caller pauses and tries again.
  bool lasts(System& system);
  /// The pause before the next try.
  void pause(System& system);
};

struct OpenFile {
  enum class Missing { Create, Refuse };

  explicit OpenFile(System& calls) : system(calls) {}

  /// Opens the file by its name with `first_access`, falling back to lower access when refused,
  /// creating it when missing unless `missing` refuses that.
  void open_with(Access first_access, Missing missing);
  /// Gives up the handle for one opened by the same name as the first was.
  void open_afresh();
  /// The file's length; a refusal raises at its site.
  std::int64_t file_length();
  /// What the file system under the file tells of itself, asked once; one that cannot tell is
  /// taken to overwrite in place and to keep the file shared. Sets `storage`.
  FileSystemFacts file_system_facts();
  /// Reads `bytes` at `offset` as far as the file reaches and returns how many arrived; a
  /// refusal raises at `site`, after waiting out another process's lock where the rules say so.
  std::size_t read_bytes(std::int64_t offset, std::span<std::uint8_t> bytes, runtime::Site site);
  /// Reads on into `bytes` at `offset` from `filled` bytes on, through partial transfers, until
  /// all arrived or the file ends; returns a refused read's result as it is, `filled` counting
  /// what arrived before it.
  SystemResult read_on(std::int64_t offset, std::span<std::uint8_t> bytes, std::size_t& filled);
  /// Reads the records at `offset` into `records`, what the file does not hold taken as 0x00;
  /// returns how many bytes arrived.
  std::size_t read_block(std::int64_t offset, std::span<Record> records);
  /// Closes the handle at the end of an action; a refusal raises at the close's site unless the
  /// rules find nothing lost by it at `moment`.
  void close(Moment moment);
  /// Closes the handle when one is open, without raising: returns the number of the error a
  /// refused close raises (the handle released all the same), or 0, also when the rules find
  /// nothing lost by it at `moment`.
  int close_without_raising(Moment moment = Moment::Midway) noexcept;
  Medium medium() const noexcept;

  // Raising the error the rules chose, with the diagnostic line's detail.
  [[noreturn]] void fail(const Verdict& decided, const SystemResult& result, int node) const;
  [[noreturn]] void fail_refused(runtime::Site site, const SystemResult& result, int node) const;
  /// Raises `decided` unless it lets the run go on (Response::GoOn).
  void fail_unless_going_on(const Verdict& decided, const SystemResult& result, int node) const;
  // Raising the error of a range at `offset` that could not be locked (or read, where locks bind
  // reads) for the whole patience of `wait`: naming its locked node and its holder where the
  // system finds them, or telling of a file system that answered late, when no holder is found
  // or the last call alone took longer than the patience.
  [[noreturn]] void fail_locked(const Verdict& decided, std::int64_t offset, std::int64_t length,
                                const LockWait& wait) const;

  System& system;
  int handle = -1;
  FileIdentity identity;  // which file the handle has open, as the open told it
  bool writable = false;
  // A read-only file system behaves as a write-protected disk, whose refused write the refusal
  // rules tell from a read-only file's.
  bool write_protected_medium = false;
  // Records of this run's change are in the file: written and not put back.
  bool left_changed = false;
  // Where the file is kept, once file_system_facts() has asked: a shared file's record count
  // and the records a listing reads come from its file system, not from this machine's cache.
  Storage storage = Storage::Local;
  Options options;
  std::string name;      // the name the file was found by
  LockWait read_wait;    // a read refused by another process's lock
  int lowered_code = 0;  // why the access fallback lowered the access, 0 when it did not
  // How the file was first opened, for opening it afresh.
  Access first_access{};
  Missing missing = Missing::Create;
  bool fresh_open_tried = false;  // a stale handle has been given up once already
  runtime::FailureDetail close_failure;

 private:
  void create_empty(Access access);
  runtime::FailureDetail missing_here_detail() const;
  int reason_code(runtime::Site site, const SystemResult& result) const noexcept;
};

}  // namespace zanth::nodefile
