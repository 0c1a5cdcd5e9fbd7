// The console's view of the system on Windows, and standard output with the console's colours.
//
// A standard handle is the console when it has a console mode: GetFileType says "character"
// for the NUL device as well. The console keeps the PC's 16 colours as the same attribute byte
// per cell, so the attributes are set straight through SetConsoleTextAttribute; what the
// console had at start (attributes, cursor, output mode) is put back at the end, also when a
// control event ends the run.
#include <windows.h>

#include <mutex>

#include "console/terminal.h"

namespace zanth::console {
namespace {

bool is_console(DWORD standard_handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(standard_handle), &mode) != 0;
}

void restore_console_before_exit() noexcept;

class StandardOutput final : public Output {
 public:
  StandardOutput() : handle_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    console_ = ::GetConsoleScreenBufferInfo(handle_, &screen) &&
               ::GetConsoleCursorInfo(handle_, &cursor_) && ::GetConsoleMode(handle_, &mode_);
    attributes_ = screen.wAttributes;
    if (console_)
      runtime::set_display_restore(restore_console_before_exit);
  }

  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (!console_) {
      note(runtime::write_standard_output(bytes));
      return;
    }
    if (ending_)
      return;
    // The console wraps as soon as a character fills the last column; the console state wraps
    // only before the next character, and a line end after the last column moves down one row.
    // The console's own wrapping is off while the state's text goes out, so that such a line end
    // adds no empty row, and on again for everything else (the error report, the prompt).
    ::SetConsoleMode(handle_, mode_ & ~static_cast<DWORD>(ENABLE_WRAP_AT_EOL_OUTPUT));
    note(runtime::write_standard_output(bytes));
    ::SetConsoleMode(handle_, mode_);
  }

  void set_attribute(std::uint8_t attribute) override {
    std::lock_guard lock(mutex_);
    if (!console_ || ending_)
      return;
    if (!changed_) {
      changed_ = true;
      CONSOLE_CURSOR_INFO hidden = cursor_;
      hidden.bVisible = FALSE;
      ::SetConsoleCursorInfo(handle_, &hidden);
    }
    // The attribute byte as it stands: the console's own 16 colours, with bit 7 its bright
    // background where the PC blinked.
    ::SetConsoleTextAttribute(handle_, attribute);
  }

  void restore_display() override {
    std::lock_guard lock(mutex_);
    put_back();
  }

  // For the control handler, on the system's thread: the console as found, and nothing more
  // from the tool's thread before the process ends.
  void restore_for_exit() noexcept {
    std::lock_guard lock(mutex_);
    put_back();
    ::SetConsoleMode(handle_, mode_);
    ending_ = true;
  }

 private:
  void put_back() {
    if (!changed_)
      return;
    changed_ = false;
    ::SetConsoleTextAttribute(handle_, attributes_);
    ::SetConsoleCursorInfo(handle_, &cursor_);
  }

  HANDLE handle_;
  bool console_ = false;
  WORD attributes_ = 0;
  CONSOLE_CURSOR_INFO cursor_{};
  DWORD mode_ = 0;
  std::mutex mutex_;
  bool changed_ = false;
  bool ending_ = false;
};

StandardOutput& the_standard_output() {
  static StandardOutput output;
  return output;
}

void restore_console_before_exit() noexcept {
  the_standard_output().restore_for_exit();
}

}  // namespace

Output& standard_output() {
  return the_standard_output();
}

TerminalFacts detect_terminal_facts() {
  TerminalFacts facts;
  facts.output_is_terminal = is_console(STD_OUTPUT_HANDLE);
  facts.input_is_terminal = is_console(STD_INPUT_HANDLE);
  facts.error_is_terminal = is_console(STD_ERROR_HANDLE);
  facts.console_takes_attributes = facts.output_is_terminal;
  if (facts.output_is_terminal) {
    // The buffer's width: that is where the console's rows end and the cursor wraps.
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &screen))
      facts.columns = screen.dwSize.X;
  }
  return facts;
}

}  // namespace zanth::console
