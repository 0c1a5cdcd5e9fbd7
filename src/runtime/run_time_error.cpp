// The message table, the report text and the raise.
#include <array>
#include <cstdio>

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

void raise(int number, Site site) {
  throw RunTimeError(number, site);
}

std::string_view message_text(int number) {
  for (const Message& message : kMessages) {
    if (message.number == number) {
      return message.text;
    }
  }
  return "Unprintable error";
}

std::string error_report(int number, Site site) {
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", unsigned{kCodeSegment},
                static_cast<unsigned>(site));
  std::string report = "\r\n";
  report += message_text(number);
  report += " in module ";
  report += kModuleName;
  report += " at address ";
  report += address;
  report += "\r\n";
  return report;
}

}  // namespace zanth::runtime
