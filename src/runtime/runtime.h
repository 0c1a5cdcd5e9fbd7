// The run-time support every module builds on: the run-time error with its call sites, messages
// and report, the kinds of refusal that the system's error codes are sorted into, and the
// process services of the platform (standard output, signals, the key prompt, background
// threads).
//
// An operation that fails raises a RunTimeError carrying the error number and the call site of
// the failing operation. The entry catches it in one place, writes the error report and ends the
// run. Nothing else exits.
//
// The process services are declared here and implemented once per platform, in
// process_posix.cpp, signals_posix.cpp and key_prompt_posix.cpp (or their _win32 twins); the
// key prompt's steps and the actions the signal handlers run are portable, in key_prompt.cpp and
// restore_actions.cpp. Background threads have a header of their own, background_thread.h, so
// that what includes this one does not read the thread library.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zanth::runtime {

/// Code segment printed in front of every call site: all call sites share it.
inline constexpr std::uint16_t kCodeSegment = 0x15A3;

/// Every operation that can fail, by name; kSiteAddresses gives the offset the report prints.
enum class Site : std::uint8_t {
  // The command text and the node number.
  NodeNumberValue,    ///< text-to-number conversion of the command text
  NodeNumberInteger,  ///< integer conversion of the command value
  EmptyTextTone,
  // Colours of the banner, one site per call.
  BannerNameColours,
  BannerVersionColours,
  BannerSlashColours,
  BannerInitialColours,
  BannerRestColours,
  BannerSecondSlashColours,
  BannerDateColours,
  InvalidNodeTone,
  // The node file.
  OpenNodeFile,
  CreateNodeFile,
  ReopenNodeFile,
  FileLength,
  RecordCount,
  LockRecord,
  ReadPosition,
  ReadRecord,
  WritePosition,
  WriteRecord,
  SyncRecord,
  CloseAtEnd,
  OutOfMemory,       ///< memory, wherever it runs out
  PutBackRecord,     ///< putting back the bytes a failed change had written
  CloseCreatedFile,  ///< the close of the empty node file just created
  ReserveRecords,    ///< setting aside the disk space of the records about to be written
  WriteOutput,       ///< standard output, where a listing's bytes are lost
  Count,             ///< not a site: how many there are
};

inline constexpr std::size_t kSiteCount = static_cast<std::size_t>(Site::Count);

struct SiteAddress {
  Site site;
  std::uint16_t offset;
};

/// The offset of every site, in the order of the enumeration. The values are fixed so that a
/// report names the same place in every build.
inline constexpr std::array<SiteAddress, kSiteCount> kSiteAddresses = {{
    {Site::NodeNumberValue, 0x0043},
    {Site::NodeNumberInteger, 0x004E},
    {Site::EmptyTextTone, 0x0062},
    {Site::BannerNameColours, 0x0077},
    {Site::BannerVersionColours, 0x008C},
    {Site::BannerSlashColours, 0x00A1},
    {Site::BannerInitialColours, 0x00B6},
    {Site::BannerRestColours, 0x00CB},
    {Site::BannerSecondSlashColours, 0x00E0},
    {Site::BannerDateColours, 0x00F5},
    {Site::InvalidNodeTone, 0x00FA},
    {Site::OpenNodeFile, 0x0135},
    {Site::CreateNodeFile, 0x014A},
    {Site::ReopenNodeFile, 0x015F},
    {Site::FileLength, 0x0174},
    {Site::RecordCount, 0x0189},
    {Site::LockRecord, 0x019E},
    {Site::ReadPosition, 0x01B3},
    {Site::ReadRecord, 0x01C8},
    {Site::WritePosition, 0x01DD},
    {Site::WriteRecord, 0x01F2},
    {Site::SyncRecord, 0x0207},
    {Site::CloseAtEnd, 0x0231},
    {Site::OutOfMemory, 0x0246},
    {Site::PutBackRecord, 0x025B},
    {Site::CloseCreatedFile, 0x0270},
    {Site::ReserveRecords, 0x0285},
    {Site::WriteOutput, 0x029A},
}};

/// True when the table lists every site once, in order, each at an offset of its own.
constexpr bool site_addresses_are_sound() {
  for (std::size_t index = 0; index < kSiteCount; ++index) {
    if (static_cast<std::size_t>(kSiteAddresses[index].site) != index ||
        kSiteAddresses[index].offset == 0)
      return false;
    for (std::size_t other = index + 1; other < kSiteCount; ++other) {
      if (kSiteAddresses[index].offset == kSiteAddresses[other].offset)
        return false;
    }
  }
  return true;
}
static_assert(site_addresses_are_sound(), "every site needs its own offset, in enumeration order");

constexpr std::uint16_t offset_of(Site site) {
  return kSiteAddresses[static_cast<std::size_t>(site)].offset;
}

/// The numbers of the run-time errors that the tool raises. The message table in
/// run_time_error.cpp gives their texts.
namespace error {
inline constexpr int kIllegalFunctionCall = 5;
inline constexpr int kOverflow = 6;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kTypeMismatch = 13;
inline constexpr int kDeviceFault = 25;
inline constexpr int kFileNotFound = 53;
inline constexpr int kDeviceIoError = 57;
inline constexpr int kDiskFull = 61;
inline constexpr int kBadRecordNumber = 63;
inline constexpr int kTooManyFiles = 67;
inline constexpr int kDeviceUnavailable = 68;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kDiskNotReady = 71;
inline constexpr int kDiskMediaError = 72;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;
}  // namespace error

/// What a failed operation was doing, in a person's words ("nodes.dat: cannot write node 3"),
/// and the platform's error code behind it (0 when the system gave none), for the diagnostic
/// line on standard error. Held in fixed storage and cut to fit, so that an error carries it
/// where memory has run out.
class FailureDetail {
 public:
  // Room for a path named from outside and a folder's absolute path as well as the words around
  // them: a cron job's folder or a mount point runs to a few hundred bytes at most.
  static constexpr std::size_t kCapacity = 1024;

  /// Marks a detail that says why itself: neither the system's reason nor the error's message
  /// follows it on the line.
  struct SaysWhy {};

  FailureDetail() noexcept = default;
  /// `parts` joined; a byte that would break the line (a control character) is shown as '?'.
  FailureDetail(std::initializer_list<std::string_view> parts, int code) noexcept;
  FailureDetail(SaysWhy, std::initializer_list<std::string_view> parts) noexcept;

  std::string_view what_failed() const noexcept { return {text_.data(), length_}; }
  int code() const noexcept { return code_; }
  bool says_why() const noexcept { return says_why_; }

 private:
  std::array<char, kCapacity> text_{};
  std::size_t length_ = 0;
  int code_ = 0;
  bool says_why_ = false;
};

/// An integer's decimal digits, held in the object itself, so that a detail or a document can
/// be formed without memory.
class DecimalText {
 public:
  explicit DecimalText(std::int64_t value) noexcept
      : length_(static_cast<std::size_t>(
            std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr -
            digits_.data())) {}
  std::string_view view() const noexcept { return {digits_.data(), length_}; }

 private:
  // INT64_MIN's sign and 19 digits.
  std::array<char, 20> digits_{};
  std::size_t length_;
};

/// A raised run-time error: its number (1 to 255), where it was raised and, where the raise
/// said so, what failed and why.
class RunTimeError : public std::exception {
 public:
  RunTimeError(int number, Site site, const FailureDetail& detail = {}) noexcept
      : number_(number), site_(site), detail_(detail) {}
  int number() const noexcept { return number_; }
  Site site() const noexcept { return site_; }
  const FailureDetail& detail() const noexcept { return detail_; }
  const char* what() const noexcept override;

 private:
  int number_;
  Site site_;
  FailureDetail detail_;
};

/// Raises run-time error `number` at `site`; never returns.
[[noreturn]] void raise(int number, Site site);
/// The same, saying what failed and why.
[[noreturn]] void raise(int number, Site site, const FailureDetail& detail);

/// The message text of error `number`, or "Unprintable error" when it has none.
std::string_view message_text(int number);

/// The module name printed in every report: the short name padded to eight characters.
inline constexpr std::string_view kModuleName = "ZANTH   ";

/// The whole error report: CR LF, the message, the location part, CR LF.
std::string error_report(int number, Site site);

/// Writes the error report straight to standard output. It allocates nothing, so it also
/// reports a run that ran out of memory.
void write_error_report(int number, Site site) noexcept;

/// Whether run-time errors and warnings also say on standard error what failed. Off where
/// standard output and standard error are both terminals: there the screen shows the report.
enum class Diagnostics { On, Off };

/// Sets it for the rest of the run; it is On until then.
void set_diagnostics(Diagnostics diagnostics) noexcept;

/// The one line a run-time error writes to standard error: "zanth: ", what failed, the
/// system's reason for its code (else the error's message text) and "(error N)", e.g.
/// "zanth: nodes.dat: cannot create: Permission denied (error 75)".
std::string diagnostic_line(const RunTimeError& error);

/// Writes that line when diagnostics are on. An error raised without a detail names no
/// operation ("zanth: Out of memory (error 7)"); the line needs no memory then.
void write_diagnostic(const RunTimeError& error) noexcept;

/// Writes the line of a run that ends with a status other than 0 without a run-time error, when
/// diagnostics are on: "zanth: " and what failed, e.g. "zanth: node 9: not in nodes.dat (8
/// records)".
void write_diagnostic(const FailureDetail& detail) noexcept;

/// Writes the line of a run refused before it began, such as for a setting of the environment
/// that is not valid: "zanth: " and what is wrong. Written whether or not diagnostics are on,
/// since nothing else tells of it.
void write_refusal(const FailureDetail& detail) noexcept;

/// Writes a warning of the same form when diagnostics are on: "zanth: ", what failed, the
/// system's reason and, in brackets, what the run does about it.
void write_warning(const FailureDetail& detail, std::string_view consequence) noexcept;

/// `character` with a to z made upper case; every other byte as it is.
constexpr char ascii_upper(char character) {
  return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A')
                                              : character;
}

// The system's refusals, in the tool's own words.

/// Why the system refused a call. A refusal crosses from a platform's files to the portable code
/// as one of these kinds, never as the platform's error code; the rules that choose a run-time
/// error read only the kind.
enum class Refusal : std::uint8_t {
  None,               ///< not refused
  NotFound,           ///< no such file
  PathNotFound,       ///< the folder the name lies in is not there
  AccessRefused,      ///< not allowed this kind of access
  WriteProtected,     ///< the medium or file system takes no writes
  AlreadyExists,      ///< a create found the file there
  SharingConflict,    ///< another process holds the file or the range (a lock, a busy file)
  Unsupported,        ///< the file system does not offer the call (record locks, reserving)
  TooManyFiles,       ///< no handle left, in the process or the system
  DirectoryFull,      ///< no new entry can be made in the folder
  DiskFull,           ///< no space, or the user's quota is used up
  FileTooLarge,       ///< beyond the largest file the system or a limit allows
  DeviceUnavailable,  ///< no such device, or it has gone
  DeviceNotReady,     ///< no medium, or a network file system that cannot be reached
  StaleHandle,        ///< the file a handle or a remembered name stood for is gone from its
                      ///< server: another machine replaced or removed it
  MediaError,         ///< the medium is of a kind the system cannot read
  WriteFault,         ///< the device failed to write
  DeviceError,        ///< the device failed otherwise
  IoError,            ///< an input/output error with no more said
  BadPosition,        ///< an offset the file cannot take
  BadHandle,          ///< the handle does not allow the call (a write on a read-only handle)
  OutOfMemory,
  NotAFile,    ///< the name is a directory, a FIFO, a device or a socket, not a regular file
  ClosedPipe,  ///< nothing reads the pipe any more
  Other,
};

/// The kind of the platform's error code `code` (an errno on Linux, a GetLastError code on
/// Windows), from the platform's one table of them (refusal_kinds_linux.cpp,
/// refusal_kinds_win32.cpp): None for 0, Other for a code it has no row for.
Refusal refusal_of(int code) noexcept;

// The process services of the platform.

/// What became of bytes written to standard output.
struct OutputResult {
  Refusal refusal = Refusal::None;  ///< why bytes were lost; None while every byte went out
  int code = 0;                     ///< the platform's error code, for the reason on standard error
  bool lost() const noexcept { return refusal != Refusal::None; }
};

/// Writes `bytes` straight to standard output, as the report and the key prompt are written;
/// what the system refuses is lost, and the result says why.
OutputResult write_standard_output(std::string_view bytes) noexcept;

/// Writes `bytes` straight to standard error, losing what the system refuses.
void write_standard_error(std::string_view bytes) noexcept;

/// How a line on standard error ends: as the lines of the platform's own programs do (LF on
/// POSIX, CR LF on Windows).
std::string_view error_line_end() noexcept;

/// The system's own wording for the platform error code `code` (an errno on POSIX, a
/// GetLastError code on Windows, without a trailing line end or period); empty when it has none.
std::string system_reason(int code);

/// The value of the environment variable `name`, read the platform's way (as UTF-8 on
/// Windows); empty when it is not set.
std::string environment_value(const char* name);

/// Opens the null device on whichever of standard input, output and error is closed, so that
/// the node file can never take one of their places and receive what is written there. What is
/// written to standard output from then on is lost (a BadHandle or Other refusal), as a listing
/// must not pass for one that was read.
void open_missing_standard_descriptors() noexcept;

/// Makes a closed pipe or a file-size limit a write result rather than the end of the process,
/// and installs the handlers that put the terminal back (key prompt settings, display, speaker)
/// when a signal ends the run, for every catchable signal whose default action ends the
/// process, before the process ends by that same signal. A stop signal puts the terminal back
/// before the stop, and the prompt's settings return when the process is continued. A signal
/// the caller chose to ignore stays ignored. The handlers may wait until there is first
/// something to put back (the display restore, the key prompt's settings, the speaker).
/// On Windows the one handler is the console control handler, for Ctrl-C, Ctrl-Break and the
/// closing of the console, and ends the process with the exit code of an interrupted program.
void install_signal_handlers();

/// The action that puts the display back, called by those handlers after the speaker's and
/// the key prompt's settings; the console sets it once it has changed the display. On POSIX it
/// runs in a signal handler, so it may make async-signal-safe calls only.
void set_display_restore(void (*restore_display)() noexcept) noexcept;

/// The action that silences the speaker, called by those handlers first; the same rules.
void set_speaker_off(void (*speaker_off)() noexcept) noexcept;

/// Whether a closed pipe on standard output ends this process as it ends a shell tool: always on
/// Windows; on POSIX unless the caller started the run with SIGPIPE ignored, asking to be told of
/// a closed pipe as of any other failed write. Known once install_signal_handlers has run.
bool closed_pipe_ends_the_run() noexcept;

/// From the first write of a change of the node file, the signals sent to end the process (on
/// Windows, the control events) are held back on the calling thread until the process ends, so
/// that the run completes (the change durable or put back, its report, the end steps) and its
/// exit status says what it did; a signal held back is then dropped. Stop signals are not held:
/// a stop ends nothing. (A kill that nothing can hold back still ends the process at once.)
/// Holding twice holds once. Only in a process whose signal handling install_signal_handlers
/// has set up: elsewhere (a test of the node file alone) the signals keep their own course.
void hold_ending_signals() noexcept;

/// Once the node file is as it was before the run (nothing written, or its change put back),
/// before the key prompt and at the end: the hold ends, and a signal held back meanwhile ends
/// the process now, as it would have at once. Nothing when nothing is held.
void release_ending_signals() noexcept;

/// How the key prompt was answered.
enum class PromptAnswer {
  AnyKey,     ///< a key, or no prompt at all
  Interrupt,  ///< the interrupt key (Ctrl-C): the run is to end as interrupted
};

/// After an error report, when standard input and output are both terminals: "Hit any key to
/// return to system", then one key read with the terminal settings restored exactly afterwards.
/// Says whether that key was the terminal's interrupt key.
PromptAnswer key_prompt();

/// Ends the process as an interrupt ends it on this platform (POSIX: SIGINT with its default
/// action, which a shell sees as status 130). For the entry, after the end steps, when the
/// key prompt was answered with the interrupt key.
[[noreturn]] void end_as_interrupted();

/// Ends the process as a closed pipe ends a shell tool on this platform (POSIX: SIGPIPE with its
/// default action, status 141 in a shell; Windows: exit code STATUS_PIPE_BROKEN). For the entry,
/// after the end steps, when a listing lost its output to a closed pipe.
[[noreturn]] void end_as_closed_pipe();

}  // namespace zanth::runtime
