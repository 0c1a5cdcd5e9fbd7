// The node file "nodes.dat": a packed array of 317-byte node records with no header, node n's
// record at byte offset (n - 1) * 317, and the changes the tool makes to them.
//
// The file has no header, trailer, stored count or separator. Its length need not be a multiple
// of 317: a partial last record of at least 159 bytes counts as a record, is read with its
// missing bytes taken as 0x00 and is written back whole. Words are little-endian, 16 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"

namespace zanth::nodefile {

inline constexpr std::size_t kRecordSize = 317;
using Record = std::array<std::uint8_t, kRecordSize>;

/// Offsets within a record of its two flags: the availability flag (0x01 available, any other
/// value not available) and its mirror.
namespace field {
inline constexpr std::size_t kAvailability = 0;
inline constexpr std::size_t kMirror = 225;
}  // namespace field

/// What a change makes of a byte of the record.
enum class Becomes : std::uint8_t {
  NewFlag,  ///< the record's new availability flag
  Zero,     ///< 0x00
  AllOnes,  ///< 0xFF
};

struct ChangeableByte {
  std::size_t offset;
  Becomes becomes;
};

/// The record layout: every byte a change sets, ascending. A word set to 0 or 0xFFFF is its two
/// bytes. Every other byte of the record (1-115, 117-152, 154-189, 191-220, 227-262, 271-316),
/// and every other record of the file, is written back exactly as it was read.
inline constexpr std::array<ChangeableByte, 18> kChangeableBytes = {{
    {field::kAvailability, Becomes::NewFlag},
    {116, Becomes::Zero},
    {153, Becomes::Zero},
    {190, Becomes::Zero},
    {221, Becomes::Zero},  // word 221
    {222, Becomes::Zero},
    {223, Becomes::Zero},  // word 223
    {224, Becomes::Zero},
    {field::kMirror, Becomes::NewFlag},
    {226, Becomes::Zero},
    {263, Becomes::Zero},  // word 263
    {264, Becomes::Zero},
    {265, Becomes::Zero},  // word 265
    {266, Becomes::Zero},
    {267, Becomes::AllOnes},  // word 267, 0xFFFF
    {268, Becomes::AllOnes},
    {269, Becomes::AllOnes},  // word 269, 0xFFFF
    {270, Becomes::AllOnes},
}};

/// The flag values that mean available and not available.
inline constexpr std::uint8_t kAvailable = 0x01;
inline constexpr std::uint8_t kUnavailable = 0x00;

/// The node file moves records 64 KiB at a time: one system call for 206 records.
inline constexpr std::size_t kRecordsPerBlock = 65536 / kRecordSize;

/// "Availible" for flag 0x01, "UnAvalible" for any other.
std::string_view status_text(std::uint8_t flag);

/// The changes the node file makes to a record. Each sets the changeable bytes from the new
/// availability flag, as kChangeableBytes says; no other byte changes.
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

/// How long a change waits, unless told otherwise, for another process to finish with the
/// records it wants.
inline constexpr std::int64_t kDefaultLockPatienceMilliseconds = 1000;

/// What a caller may set for a run in place of the defaults.
struct Options {
  /// The node file's path, used as given; empty: "nodes.dat" (or its differently-cased twin) in
  /// the current directory.
  std::string path;
  /// How long a change waits for another process's record locks; 0: one attempt, no wait.
  std::int64_t lock_patience_milliseconds = kDefaultLockPatienceMilliseconds;
};

/// Whether the run has already failed when the file is closed at its end.
enum class Ending : std::uint8_t {
  Clean,       ///< no error so far: a refused close is the run's error
  AfterError,  ///< an error was reported already: a refused close adds nothing to it
};

class System;
struct OpenFile;

/// The node file of this run, in the current directory unless the options name another path.
/// Every failing call raises its run-time error at its own site; refusals.cpp says which.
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

  /// Takes `options` for the opens and changes that follow.
  void set_options(Options options);

  /// Opens "nodes.dat" (or its differently-cased twin), creating it empty when missing; falls
  /// back to write-only, then read-only access when refused. What is not a regular file is
  /// error 75.
  void open();
  /// Opens it as open() does, but never creates it: error 53 when it is missing, so that a change
  /// of named nodes run in the wrong folder does not pass for done.
  void open_existing();
  /// Opens "nodes.dat" (or its differently-cased twin) for reading only: never creates it
  /// (error 53 when it is missing) and never locks it, so that a change in progress elsewhere
  /// holds nothing up. What is not a regular file is error 75. On a file shared with other
  /// machines, the record count and the records read come from the file system, not from what
  /// this machine cached.
  void open_to_read();
  /// The number of records, a partial last record of 159 bytes or more included; error 6 when
  /// above 32767.
  std::int16_t record_count();
  /// Reads the records of node `first_node` and the nodes after it into `records`, in one piece
  /// where the system allows, and returns how many of them the file holds; a partial last record
  /// of 159 bytes or more counts, its missing bytes 0x00. Takes no memory of its own.
  std::size_t read_records(std::int16_t first_node, std::span<Record> records);
  /// The name the open found the file by: "nodes.dat" or its differently-cased twin, or the
  /// path the options named.
  const std::string& name() const;

  /// Makes `change` to the records of the nodes of `ranges` (ascending, apart from one another)
  /// as one transaction: locks them in the file that the name names once the locks are taken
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
  /// Makes `change` to every record of the file as change_records does, the records counted
  /// under the locks, in the file the change is made to: one that another process lengthened,
  /// shortened or replaced since record_count() is changed to its new end. `named` holds the
  /// nodes named beside ALL (ascending); one of them beyond the file so counted gives
  /// NodeOutOfRange, nothing written. Error 6 when the file holds more than 32767 records.
  /// `flags` is resized to the count, one flag per record from node 1 on.
  ChangeResult change_all_records(FlagChange change, std::span<const NodeRange> named,
                                  std::vector<std::uint8_t>& flags);

  /// Closes the file once a listing has read what it wanted: nothing was written through the
  /// handle, so a refused close is no failure.
  void close_after_reading();
  /// Closes the file when it is open, without raising, for an end that cannot unwind: returns
  /// the number of the error a refused close raises (the file released all the same), or 0,
  /// also for a refusal that adds nothing to the error the run ended with (`ending`).
  int close_without_raising(Ending ending) noexcept;
  /// What the last refused close failed at, for its diagnostic line.
  const runtime::FailureDetail& close_failure() const noexcept;
  /// When the file is as it was before the run (nothing written, or a change put back), the
  /// signals held back since the change began are held no longer: one held back meanwhile ends
  /// the process now, and a later one at once. For the end steps, before a key prompt that may
  /// wait for a long time.
  void release_signals_if_unchanged() noexcept;
  bool is_open() const;

 private:
  // The handle, the name and the calls on them are the node file's own business (open_file.h);
  // taken once, as the run begins, before anything can be lost for want of memory.
  std::unique_ptr<OpenFile> file_;
};

}  // namespace zanth::nodefile
