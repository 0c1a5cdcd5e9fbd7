// The message table, the report text, the raise and the diagnostic line on standard error.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

struct Message {
  int number;
  std::string_view text;
};

constexpr std::array kMessages = {
    Message{2, "Syntax error"},
    Message{3, "RETURN without GOSUB"},
    Message{4, "Out of DATA"},
    Message{5, "Illegal function call"},
    Message{6, "Overflow"},
    Message{7, "Out of memory"},
    Message{9, "Subscript out of range"},
    Message{10, "Duplicate definition"},
    Message{11, "Division by zero"},
    Message{13, "Type mismatch"},
    Message{14, "Out of string space"},
    Message{16, "String formula too complex"},
    Message{19, "No RESUME"},
    Message{20, "RESUME without error"},
    Message{24, "Device timeout"},
    Message{25, "Device fault"},
    Message{27, "Out of paper"},
    Message{39, "CASE ELSE expected"},
    Message{40, "Variable required"},
    Message{50, "FIELD overflow"},
    Message{51, "Internal error"},
    Message{52, "Bad file name or number"},
    Message{53, "File not found"},
    Message{54, "Bad file mode"},
    Message{55, "File already open"},
    Message{56, "FIELD statement active"},
    Message{57, "Device I/O error"},
    Message{58, "File already exists"},
    Message{59, "Bad record length"},
    Message{61, "Disk full"},
    Message{62, "Input past end of file"},
    Message{63, "Bad record number"},
    Message{64, "Bad file name"},
    Message{67, "Too many files"},
    Message{68, "Device unavailable"},
    Message{69, "Communication-buffer overflow"},
    Message{70, "Permission denied"},
    Message{71, "Disk not ready"},
    Message{72, "Disk-media error"},
    Message{73, "Advanced feature unavailable"},
    Message{74, "Rename across disks"},
    Message{75, "Path/File access error"},
    Message{76, "Path not found"},
    Message{255, "Unprintable error"},
};

}  // namespace

const char* RunTimeError::what() const noexcept {
  return message_text(number_).data();
}

FailureDetail::FailureDetail(std::initializer_list<std::string_view> parts, int code) noexcept
    : code_(code) {
  for (std::string_view part : parts) {
    for (char character : part) {
      if (length_ == text_.size())
        return;
      const auto byte = static_cast<unsigned char>(character);
      text_[length_++] = byte < 0x20 || byte == 0x7F ? '?' : character;
    }
  }
}

FailureDetail::FailureDetail(SaysWhy, std::initializer_list<std::string_view> parts) noexcept
    : FailureDetail(parts, 0) {
  says_why_ = true;
}

void raise(int number, Site site) {
  throw RunTimeError(number, site);
}

void raise(int number, Site site, const FailureDetail& detail) {
  throw RunTimeError(number, site, detail);
}

std::string_view message_text(int number) {
  for (const Message& message : kMessages) {
    if (message.number == number) {
      return message.text;
    }
  }
  return "Unprintable error";
}

namespace {

// The report's longest form fits easily: the longest message is under 40 characters.
struct ReportText {
  char bytes[128];
  std::size_t length;
};

ReportText format_report(int number, Site site) noexcept {
  ReportText text{};
  std::string_view message = message_text(number);
  int length = std::snprintf(
      text.bytes, sizeof text.bytes, "\r\n%.*s in module %.*s at address %04X:%04X\r\n",
      static_cast<int>(message.size()), message.data(), static_cast<int>(kModuleName.size()),
      kModuleName.data(), unsigned{kCodeSegment}, unsigned{offset_of(site)});
  text.length = length < 0 ? 0 : static_cast<std::size_t>(length);
  return text;
}

}  // namespace

std::string error_report(int number, Site site) {
  ReportText text = format_report(number, site);
  return std::string(text.bytes, text.length);
}

void write_error_report(int number, Site site) noexcept {
  ReportText text = format_report(number, site);
  write_standard_output(std::string_view(text.bytes, text.length));
}

namespace {

std::atomic<Diagnostics> diagnostics_mode{Diagnostics::On};

// Room for "zanth: ", the detail, the longest reason a system gives and the rest.
struct DiagnosticText {
  char bytes[FailureDetail::kCapacity + 256];
  std::size_t length;
};

// The system's reason for `code`, or nothing when there is none or no memory to ask for it.
std::string reason_of(int code) noexcept {
  if (code == 0)
    return {};
  try {
    return system_reason(code);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// "zanth: ", what failed, ": " between it and the reason, the reason, then `ending`; one line,
// its line end kept when a long reason has to be cut.
DiagnosticText format_diagnostic(std::string_view what_failed, std::string_view reason,
                                 std::string_view ending) noexcept {
  DiagnosticText text{};
  const std::string_view line_end = error_line_end();
  const std::size_t room = sizeof text.bytes - line_end.size();
  const bool both = !what_failed.empty() && !reason.empty();
  const int length =
      std::snprintf(text.bytes, room, "zanth: %.*s%s%.*s%.*s", static_cast<int>(what_failed.size()),
                    what_failed.data(), both ? ": " : "", static_cast<int>(reason.size()),
                    reason.data(), static_cast<int>(ending.size()), ending.data());
  if (length <= 0)
    return text;
  // snprintf keeps the last byte of its room for the terminating NUL.
  text.length = std::min(static_cast<std::size_t>(length), room - 1);
  std::memcpy(text.bytes + text.length, line_end.data(), line_end.size());
  text.length += line_end.size();
  return text;
}

DiagnosticText format_error(const RunTimeError& error) noexcept {
  char ending[24];
  std::snprintf(ending, sizeof ending, " (error %d)", error.number());
  if (error.detail().says_why())
    return format_diagnostic(error.detail().what_failed(), "", ending);
  const std::string reason = reason_of(error.detail().code());
  return format_diagnostic(error.detail().what_failed(),
                           reason.empty() ? message_text(error.number()) : reason, ending);
}

}  // namespace

void set_diagnostics(Diagnostics diagnostics) noexcept {
  diagnostics_mode.store(diagnostics);
}

std::string diagnostic_line(const RunTimeError& error) {
  const DiagnosticText text = format_error(error);
  return std::string(text.bytes, text.length);
}

void write_diagnostic(const RunTimeError& error) noexcept {
  if (diagnostics_mode.load() == Diagnostics::Off)
    return;
  const DiagnosticText text = format_error(error);
  write_standard_error(std::string_view(text.bytes, text.length));
}

void write_diagnostic(const FailureDetail& detail) noexcept {
  if (diagnostics_mode.load() == Diagnostics::Off)
    return;
  const DiagnosticText text = format_diagnostic(detail.what_failed(), reason_of(detail.code()), "");
  write_standard_error(std::string_view(text.bytes, text.length));
}

void write_refusal(const FailureDetail& detail) noexcept {
  const DiagnosticText text = format_diagnostic(detail.what_failed(), "", "");
  write_standard_error(std::string_view(text.bytes, text.length));
}

void write_warning(const FailureDetail& detail, std::string_view consequence) noexcept {
  if (diagnostics_mode.load() == Diagnostics::Off)
    return;
  const std::string reason = reason_of(detail.code());
  char ending[64];
  std::snprintf(ending, sizeof ending, " (%.*s)", static_cast<int>(consequence.size()),
                consequence.data());
  const DiagnosticText text = format_diagnostic(detail.what_failed(), reason, ending);
  write_standard_error(std::string_view(text.bytes, text.length));
}

}  // namespace zanth::runtime
