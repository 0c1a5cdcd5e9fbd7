// The node file "nodes.dat": a packed array of 317-byte node records with no header, node n's
// record at byte offset (n - 1) * 317, and the one change the tool makes to it.
//
// The file has no header, trailer, stored count or separator. Its length need not be a multiple
// of 317: a partial last record of at least 159 bytes counts as a record, is read with its
// missing bytes taken as 0x00 and is written back whole. Words are little-endian, 16 bits.
//
// A node record is 317 bytes (offsets 0-based within the record):
//     0  availability flag: 0x01 available, any other value not available
//   1-115  unchanged
//   116  byte, set to 0x00
//   117-152  unchanged
//   153  byte, set to 0x00
//   154-189  unchanged
//   190  byte, set to 0x00
//   191-220  unchanged
//   221  word, set to 0
//   223  word, set to 0
//   225  mirror flag, set to the new availability flag
//   226  byte, set to 0x00
//   227-262  unchanged
//   263  word, set to 0
//   265  word, set to 0
//   267  word, set to 0xFFFF
//   269  word, set to 0xFFFF
//   271-316  unchanged
// A toggle makes flag 0x00 into 0x01 and any other flag into 0x00. Every byte not listed with
// an action, and every other record of the file, is written back exactly as it was read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace zanth::nodefile {

inline constexpr std::size_t kRecordSize = 317;
using Record = std::array<std::uint8_t, kRecordSize>;

/// Offsets of the fields a toggle changes.
namespace field {
inline constexpr std::size_t kAvailability = 0;
inline constexpr std::array<std::size_t, 3> kClearedBytesBefore = {116, 153, 190};
inline constexpr std::array<std::size_t, 2> kClearedWordsBefore = {221, 223};
inline constexpr std::size_t kMirror = 225;
inline constexpr std::size_t kClearedByteAfter = 226;
inline constexpr std::array<std::size_t, 2> kClearedWordsAfter = {263, 265};
inline constexpr std::array<std::size_t, 2> kFilledWords = {267, 269};
}  // namespace field

/// The flag values that mean available and not available.
inline constexpr std::uint8_t kAvailable = 0x01;
inline constexpr std::uint8_t kUnavailable = 0x00;

/// The node file moves records 64 KiB at a time: one system call for 206 records.
inline constexpr std::size_t kRecordsPerBlock = 65536 / kRecordSize;

/// "Availible" for flag 0x01, "UnAvalible" for any other.
std::string_view status_text(std::uint8_t flag);

/// The changes the node file makes to a record. Each sets the availability flag and the mirror
/// flag to the new flag and applies the field resets; no other byte changes.
enum class FlagChange : std::uint8_t {
  Toggle,  ///< flag 0x00 becomes 0x01, any other 0x00; always written
  On,      ///< flag 0x01; a record already on (0x01) is left exactly as it is, not written
  Off,     ///< flag 0x00; a record already off (any flag but 0x01) is left exactly as it is
};

/// Nodes `first` to `last`, both included, 1 <= first <= last <= 32767.
struct NodeRange {
  std::int16_t first;
  std::int16_t last;
  friend bool operator==(const NodeRange&, const NodeRange&) = default;
};

/// What a change of records gave, when it raised no error.
enum class ChangeResult {
  Committed,       ///< every changed record written and made durable, the file closed
  NodeOutOfRange,  ///< the file had shrunk below a node by the time it was locked; nothing written
};

class System;
struct SystemResult;
struct FileSystemFacts;
struct Verdict;
enum class Access;
enum class Medium : std::uint8_t;
enum class Storage : std::uint8_t;

/// The node file of this run, in the current directory. Every failing step raises its run-time
/// error at its own site; refusals.cpp says which.
class NodeFile {
 public:
  /// A node file reached through the real system calls.
  NodeFile();
  /// A node file reached through `system`, which must outlive it.
  explicit NodeFile(System& system);
  /// Releases the handle without reporting (the end steps close it properly). A signal sent to
  /// end the run and held back since its change began to be written ends the process here
  /// when the file is left unchanged; otherwise it stays held until the process ends.
  ~NodeFile();
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;

  /// Opens "nodes.dat" (or its differently-cased twin), creating it empty when missing; falls
  /// back to write-only, then read-only access when refused. What is not a regular file is
  /// error 75.
  void open();
  /// Opens it as open() does, but never creates it: error 53 when it is missing, so that a change
  /// of named nodes run in the wrong folder does not pass for done.
  void open_existing();
  /// Opens "nodes.dat" (or its differently-cased twin) for reading only: never creates it
  /// (error 53 when it is missing) and never locks it, so that a change in progress elsewhere
  /// holds nothing up. What is not a regular file is error 75.
  void open_to_read();
  /// The number of records, a partial last record of 159 bytes or more included; error 6 when
  /// above 32767.
  std::int16_t record_count();
  /// Reads the records of node `first_node` and the nodes after it into `records`, in one piece
  /// where the system allows, and returns how many of them the file holds; a partial last record
  /// of 159 bytes or more counts, its missing bytes 0x00. Takes no memory of its own.
  std::size_t read_records(std::int16_t first_node, std::span<Record> records);
  /// The name the open found the file by: "nodes.dat" or its differently-cased twin.
  const std::string& name() const { return name_; }

  /// Makes `change` to the records of the nodes of `ranges` (ascending, apart from one another)
  /// as one transaction: locks them in the file that the name names once the locks are held
  /// (a file replaced meanwhile is opened again), takes the file's length again, reads them,
  /// writes those that change, makes them durable and closes the file; from its first write,
  /// the signals sent to end the run are held back (see the destructor). On a file shared with
  /// other machines, what is read and the length come from the file system, not from what this
  /// machine cached. A range that starts below node 1 is
  /// error 63. `flags` (one per node, in order) receives each record's availability flag after
  /// the change. Until the change is durable, any failure puts every record already written back
  /// as it was, the file's length too, before its error is raised; a refused close after that is
  /// no failure.
  ChangeResult change_records(FlagChange change, std::span<const NodeRange> ranges,
                              std::span<std::uint8_t> flags);

  /// Closes the file when it is open, without raising, for an end that cannot unwind: returns
  /// the number of the error a refused close raises (the file released all the same), or 0.
  int close_without_raising() noexcept;
  /// What the last refused close failed at, for its diagnostic line.
  const runtime::FailureDetail& close_failure() const noexcept;
  /// When the file is as it was before the run (nothing written, or a change put back), the
  /// signals held back since the change began are held no longer: one held back meanwhile ends
  /// the process now, and a later one at once. For the end steps, before a key prompt that may
  /// wait for a long time.
  void release_signals_if_unchanged() noexcept;
  bool is_open() const;

 private:
  enum class Missing { Create, Refuse };
  enum class Locking : std::uint8_t { Held, Unguarded, Stale };
  // How long a run waits for another process to finish with the records it wants, and how
  // often it looks again meanwhile.
  static constexpr std::int64_t kLockPatienceMilliseconds = 1000;
  static constexpr int kLockRetryMilliseconds = 10;
  struct Transfer;
  struct Workspace;
  struct Unread;

  // nodefile.cpp: finding and opening the file, its length, the reads, the close.
  void open_with(Access first_access, Missing missing);
  void open_afresh();
  void create_empty(Access access);
  std::int64_t file_length();
  std::size_t read_bytes(std::int64_t offset, std::span<std::uint8_t> bytes, runtime::Site site);
  std::size_t read_block(std::int64_t offset, std::span<Record> records);
  // change.cpp: the transaction.
  void hold_records(std::span<const NodeRange> ranges);
  Locking lock(std::span<const NodeRange> ranges, std::int64_t deadline);
  std::int64_t length_under_lock(Storage storage);
  FileSystemFacts file_system_facts();
  void make_room(std::span<const Transfer> transfers, const Unread& unread, FlagChange change,
                 std::int64_t length, const FileSystemFacts& disk, Workspace& work);
  bool reserve(std::int64_t offset, std::int64_t end);
  void reserve_changing(std::int64_t offset, std::int64_t end, FlagChange change,
                        std::int64_t length, const FileSystemFacts& disk, Workspace& work);
  void refuse_unless_room_to_copy(std::span<const Transfer> transfers, const Unread& unread,
                                  const FileSystemFacts& disk);
  void reserve_without_blocks(std::int64_t offset, std::int64_t end, std::int64_t length,
                              std::int64_t block_size);
  std::int64_t first_new_block_past_end(std::int64_t end, std::int64_t length,
                                        std::int64_t block_size);
  std::int64_t next_without_blocks(std::int64_t offset, std::int64_t length, std::int64_t past_end,
                                   std::int64_t& hole_end);
  void write_transfer(std::size_t index, std::int64_t block_offset, Workspace& work,
                      std::int64_t old_length);
  // How much of each transfer a put-back sets back: what the system accepted, or all it was
  // asked to take.
  enum class Reach { Accepted, Asked };
  void put_back(std::span<const Transfer> transfers, Workspace& work, std::int64_t old_length,
                Reach reach);
  void put_back_asked(std::span<const Transfer> transfers, Workspace& work,
                      std::int64_t old_length);
  // Raising the error that refusals.cpp chose, with the diagnostic line's detail.
  [[noreturn]] void fail(const Verdict& decided, const SystemResult& result, int node) const;
  [[noreturn]] void fail_refused(runtime::Site site, const SystemResult& result, int node) const;
  // Raising the error of a range at `offset` that another process kept locked past the
  // patience, naming its held node and holder where the system finds them.
  [[noreturn]] void fail_locked(const Verdict& decided, std::int64_t offset,
                                std::int64_t length) const;
  int reason_code(runtime::Site site, const SystemResult& result) const noexcept;
  Medium medium() const noexcept;

  System& system_;
  int handle_ = -1;
  bool writable_handle_ = false;
  // A read-only file system behaves as a write-protected disk, whose refused write the refusal
  // rules tell from a read-only file's.
  bool write_protected_medium_ = false;
  // Records of this run's change are in the file: written and not put back.
  bool left_changed_ = false;
  std::string name_;                 // the name the file was found by
  std::int64_t read_deadline_ = -1;  // until when a read refused by a lock is tried again
  int lowered_code_ = 0;  // why the access fallback lowered the access, 0 when it did not
  // How the file was first opened, for opening it afresh.
  Access first_access_{};
  Missing missing_ = Missing::Create;
  bool fresh_open_tried_ = false;  // a stale handle has been given up once already
  runtime::FailureDetail close_failure_;
};

}  // namespace zanth::nodefile
