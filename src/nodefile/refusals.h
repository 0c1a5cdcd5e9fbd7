// Inside the node file: what a failed call leads to. The rules in refusals.cpp choose, from what
// went wrong and where, the run-time error a script sees and the words of the diagnostic line;
// no error number is chosen anywhere else in the node file.
#pragma once

#include <cstdint>
#include <string_view>

#include "nodefile/system.h"
#include "runtime/runtime.h"

namespace zanth::nodefile {

/// What a failure leads to.
enum class Response : std::uint8_t {
  Raise,             ///< the run-time error, at the verdict's site
  RaiseClosed,       ///< the same once what was written is put back and the file closed
  CreateFile,        ///< the open's missing file is made, unless that open may not create
  LowerAccess,       ///< the open tries the next lower access, unless none is left
  TakeAsCreated,     ///< the create found the file, made by another run a moment earlier: open that
                     ///< one as if this run had made it
  WaitForLock,       ///< another process has the records locked: try again until the patience is
                     ///< spent
  GoOnUnlocked,      ///< the file system offers no record locks: go on without, with a warning
  RenewStaleHandle,  ///< the handle went stale (another machine replaced the file): give it up
                     ///< once for a fresh open of the name, before anything is read
  GoOn,              ///< nothing is lost by the refusal: go on without what the call would have
                     ///< done (a put-back ends there)
};

/// What the node file finds wrong itself, beside the system's refusals.
enum class Finding : std::uint8_t {
  Refused,         ///< the system refused the call: its kind of refusal decides
  NothingWritten,  ///< a write accepted no byte and gave no reason
  TooManyRecords,  ///< a file of more than 32767 records
  BeforeTheFile,   ///< a node at or below 0, whose record would start before the file
  NoRoomToCopy,    ///< a copy-on-write disk has less free space than a change and its put-back
  KeptReplaced,    ///< the file was replaced again and again while the run waited to lock it
};

/// What went wrong at a call: a kind of refusal, or a finding of the node file.
// Implicit from either, so that a rule and a call name what went wrong alike.
struct Failure {
  constexpr Failure(Refusal refused) : refusal(refused) {}
  constexpr Failure(Finding found) : finding(found) {}
  Refusal refusal = Refusal::None;
  Finding finding = Finding::Refused;
};

/// Whether the handle is read-only because the medium takes no writes.
enum class Medium : std::uint8_t { Writable, WriteProtected };

/// What a call comes after, where that decides whether its refusal loses anything.
enum class Moment : std::uint8_t {
  Midway,        ///< anything but the moments below
  Committed,     ///< the change it ends is durable
  OnlyRead,      ///< nothing was written through the handle
  UntakenBytes,  ///< it puts back bytes that refused writes were given and never took
  AfterError,    ///< the run has already failed and reported its error
};

/// What the rules make of a failure.
struct Verdict {
  Response response;
  /// The run-time error: raised for Raise and RaiseClosed, and for any other response whose way
  /// on is closed (no lower access left, an open that may not create, the patience spent).
  int number;
  runtime::Site site;  ///< the site the report names
};

/// The verdict on `failure` at `site`, on a handle of `medium`, at `moment`.
Verdict verdict(runtime::Site site, Failure failure, Medium medium = Medium::Writable,
                Moment moment = Moment::Midway);

/// What failed, for the diagnostic line: the file named `name`, the call at `site`, `node` (0:
/// none) and the platform's reason `code`.
runtime::FailureDetail failure_detail(std::string_view name, runtime::Site site, int node,
                                      int code) noexcept;
/// The same for a name that is `kind` rather than a regular file.
runtime::FailureDetail not_a_file_detail(std::string_view name, FileKind kind) noexcept;
/// The same for a change from `node` on that a copy-on-write disk has no room for: it needs
/// `needed` bytes free, and `free` are.
runtime::FailureDetail no_room_to_copy_detail(std::string_view name, int node, std::int64_t needed,
                                              std::int64_t free) noexcept;
/// The same for node `node`, whose record another process kept locked for the whole patience of
/// `patience` milliseconds: the process `process` where the lock tells (0: it does not).
runtime::FailureDetail locked_detail(std::string_view name, int node, std::int64_t process,
                                     std::int64_t patience) noexcept;
/// The same for node `node`, whose lock the file system refused for `waited` milliseconds with
/// no holder found, or (`slow_call`) refused in a call that alone took longer than the patience.
runtime::FailureDetail late_lock_detail(std::string_view name, int node, std::int64_t waited,
                                        bool slow_call) noexcept;
/// The same for a file that other processes kept replacing for `waited` milliseconds.
runtime::FailureDetail replaced_detail(std::string_view name, std::int64_t waited) noexcept;
/// The same for a node file that is not there: the path the options named (`named`), or
/// "nodes.dat" looked for in `folder` (the current folder's absolute path; empty when it cannot
/// be told).
runtime::FailureDetail missing_file_detail(std::string_view name, bool named,
                                           std::string_view folder) noexcept;
/// The same for a name that is a symbolic link whose target is missing.
runtime::FailureDetail dangling_link_detail(std::string_view name) noexcept;

/// Raises the error of a node at or below 0, whose record would start before the file.
[[noreturn]] void raise_before_the_file(int node);

}  // namespace zanth::nodefile
