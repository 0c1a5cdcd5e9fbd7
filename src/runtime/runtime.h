// The run-time error: how every failing operation of the tool reports itself.
//
// An operation that fails raises a RunTimeError carrying the error number and the call site of
// the failing operation. The entry catches it in one place, writes the error report and ends the
// run. Nothing else exits.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zanth::runtime {

/// Code segment printed in front of every call site: all call sites share it.
inline constexpr std::uint16_t kCodeSegment = 0x15A3;

/// The call site of every operation that can fail, as the offset the report prints after the
/// segment. The values are fixed so that a report names the same place in every build.
enum class Site : std::uint16_t {
  // The command text and the node number.
  NodeNumberValue = 0x0043,    ///< text-to-number conversion of the command text
  NodeNumberInteger = 0x004E,  ///< integer conversion of the command value
  ReportValue = 0x0117,        ///< text-to-number conversion for the report line
  // Colours of the banner, one site per call.
  BannerNameColours = 0x0077,
  BannerVersionColours = 0x008C,
  BannerSlashColours = 0x00A1,
  BannerInitialColours = 0x00B6,
  BannerRestColours = 0x00CB,
  BannerSecondSlashColours = 0x00E0,
  BannerDateColours = 0x00F5,
  // Tones.
  EmptyTextTone = 0x0062,
  InvalidNodeTone = 0x00FA,
  // The node file.
  OpenNodeFile = 0x0135,
  CreateNodeFile = 0x014A,
  ReopenNodeFile = 0x015F,
  FileLength = 0x0174,
  RecordCount = 0x0189,
  LockRecord = 0x019E,
  ReadPosition = 0x01B3,
  ReadRecord = 0x01C8,
  WritePosition = 0x01DD,
  WriteRecord = 0x01F2,
  SyncRecord = 0x0207,
  CloseAfterToggle = 0x021C,
  CloseAtEnd = 0x0231,
  RestoreRecord = 0x025B,     ///< putting back the bytes of a write cut short
  CloseCreatedFile = 0x0270,  ///< the close of the empty node file just created
  // Memory, wherever it runs out.
  OutOfMemory = 0x0246,
};

/// The numbers of the run-time errors that the tool's own code raises by name. The node file's
/// table of system refusals gives the rest as data.
namespace error {
inline constexpr int kIllegalFunctionCall = 5;
inline constexpr int kOverflow = 6;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kTypeMismatch = 13;
inline constexpr int kDiskFull = 61;
inline constexpr int kBadRecordNumber = 63;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kPathFileAccessError = 75;
}  // namespace error

/// A raised run-time error: its number (1 to 255) and where it was raised.
class RunTimeError : public std::exception {
 public:
  RunTimeError(int number, Site site) noexcept : number_(number), site_(site) {}
  int number() const noexcept { return number_; }
  Site site() const noexcept { return site_; }
  const char* what() const noexcept override;

 private:
  int number_;
  Site site_;
};

/// Raises run-time error `number` at `site`; never returns.
[[noreturn]] void raise(int number, Site site);

/// The message text of error `number`, or "Unprintable error" when it has none.
std::string_view message_text(int number);

/// The module name printed in every report: the short name padded to eight characters.
inline constexpr std::string_view kModuleName = "ZANTH   ";

/// The whole error report: CR LF, the message, the location part, CR LF.
std::string error_report(int number, Site site);

/// Writes the error report straight to standard output. It allocates nothing, so it also
/// reports a run that ran out of memory.
void write_error_report(int number, Site site) noexcept;

/// Writes `bytes` straight to standard output, as the report and the key prompt are written;
/// failures lose the bytes.
void write_standard_output(std::string_view bytes) noexcept;

/// Opens /dev/null on whichever of standard input, output and error is closed, so that the node
/// file can never take one of their places and receive what is written there.
void open_missing_standard_descriptors() noexcept;

/// Ignores SIGPIPE and SIGXFSZ, so that a closed pipe or a file-size limit is a write result, and
/// installs the handlers that put the terminal back on SIGINT, SIGTERM, SIGHUP and SIGQUIT before
/// the process ends by the same signal.
void install_signal_handlers();

/// Bytes that put the display back, written by those handlers; the console sets them when the
/// screen is activated. `bytes` must stay valid for the whole run.
void set_display_restore(std::string_view bytes) noexcept;

/// An async-signal-safe action that silences the speaker, called by those handlers.
void set_speaker_off(void (*speaker_off)() noexcept) noexcept;

/// After an error report, when standard input and output are both terminals: "Hit any key to
/// return to system", then one key read with the terminal settings restored exactly afterwards.
void key_prompt();

}  // namespace zanth::runtime
