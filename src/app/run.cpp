// The tool's run from the command text to the report line, and the end of every run.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "app/app.h"
#include "console/console.h"
#include "nodefile/nodefile.h"

namespace zanth::app {
namespace {

using runtime::Site;
using runtime::error::kOutOfMemory;

constexpr std::string_view kCompileDate = "10/26/1997";
constexpr std::string_view kTitle = "Orvendale";
constexpr std::string_view kVersion = "1.10";
constexpr std::string_view kMaker = "Ferrowind";

enum class Screen { Usage, Version };

struct Switch {
  std::string_view text;
  Screen screen;
};

// Tested in this order: the first row found anywhere in the text decides.
constexpr std::array kSwitches = {
    Switch{"/?", Screen::Usage}, Switch{"/H", Screen::Usage}, Switch{"/VER", Screen::Version},
    Switch{"-?", Screen::Usage}, Switch{"-H", Screen::Usage}, Switch{"-VER", Screen::Version},
};

struct Month {
  std::string_view field;
  std::string_view text;
};

constexpr std::array kMonths = {
    Month{"01", "January "}, Month{"02", "Febuary "},  Month{"03", "March "},
    Month{"04", "April "},   Month{"05", "May "},      Month{"06", "June "},
    Month{"07", "July "},    Month{"08", "August "},   Month{"09", "September "},
    Month{"10", "October "}, Month{"11", "November "}, Month{"12", "December "},
};

// How a run that did not fail ended; the invalid-node path is the one that reports a failure.
enum class Outcome { Toggled, ScreenShown, InvalidNode };

constexpr int exit_status(Outcome outcome) {
  return outcome == Outcome::InvalidNode ? 1 : 0;
}

std::size_t contains(std::string_view text, std::string_view pattern) {
  std::size_t found = text.find(pattern);
  return found == std::string_view::npos ? 0 : found + 1;
}

bool texts_equal(std::string_view a, std::string_view b) {
  return a == b;
}

std::string long_date() {
  std::string_view month_field = kCompileDate.substr(0, 2);
  std::string_view month_text;
  for (const Month& month : kMonths) {
    if (texts_equal(month_field, month.field)) {
      month_text = month.text;
      break;
    }
  }
  std::string date(month_text);
  date += kCompileDate.substr(3, 2);
  date += ", ";
  date += kCompileDate.substr(6);
  return date;
}

void show_banner(console::Console& console) {
  console.write_line("");
  console.set_colours(14, 0, Site::BannerNameColours);
  console.write_text("ZANTH ");
  console.set_colours(7, 0, Site::BannerVersionColours);
  console.write_text("v");
  console.write_text(kVersion);
  console.set_colours(8, 0, Site::BannerSlashColours);
  console.write_text(" / ");
  std::string_view maker = kMaker;
  while (!maker.empty()) {
    std::size_t end = std::min(maker.find(' '), maker.size());
    std::string_view word = maker.substr(0, end);
    maker.remove_prefix(std::min(end + 1, maker.size()));
    console.set_colours(14, 0, Site::BannerInitialColours);
    console.write_text(word.substr(0, 1));
    console.set_colours(7, 0, Site::BannerRestColours);
    console.write_text(std::string(word.substr(1)) + " ");
  }
  console.set_colours(8, 0, Site::BannerSecondSlashColours);
  console.write_text("/ ");
  console.set_colours(7, 0, Site::BannerDateColours);
  console.write_line(kCompileDate);
  console.write_line("");
}

void show_usage(console::Console& console) {
  console.write_line("You must enter the number of the node that you wish to toggle on the");
  console.write_line("command line in the following format;");
  console.write_line("");
  console.write_line("ZANTH 1    <- Toggle node one");
  console.write_line("");
}

void show_version(console::Console& console) {
  console.write_line("");
  console.write_line(std::string(kTitle) + " v" + std::string(kVersion));
  console.write_line("Copyright (C) 1997, 2026 the Orvendale authors");
  console.write_line("Written by the Orvendale authors");
  console.write_line(kMaker);
  console.write_line("Compiled on " + long_date());
  console.write_line("Distributed under the MIT License.");
}

// The tone plays while the program goes on, from here until the end of the run cuts it off; what
// is written so far is shown first, as the tone may have to wait for one already queued.
void sound_tone(console::Console& console, int frequency, float duration, Site site) {
  console.flush();
  console::sound_tone(frequency, duration, site);
}

void show_screen(Screen screen, console::Console& console) {
  if (screen == Screen::Usage) {
    show_usage(console);
  } else {
    show_version(console);
  }
}

Outcome toggle(std::span<const char* const> arguments, console::Console& console,
               nodefile::NodeFile& node_file) {
  const std::string text = command_text(arguments);
  for (const Switch& entry : kSwitches) {
    if (contains(text, entry.text) != 0) {
      show_screen(entry.screen, console);
      return Outcome::ScreenShown;
    }
  }
  show_banner(console);
  if (texts_equal(text, "")) {
    sound_tone(console, 300, 0.5f, Site::EmptyTextTone);
    show_usage(console);
    return Outcome::ScreenShown;
  }
  const std::int16_t node_number =
      integer_conversion(text_to_number(text, Site::NodeNumberValue), Site::NodeNumberInteger);
  // The node file may keep the run waiting for another process's record lock; what is written
  // so far is shown before that.
  console.flush();
  node_file.open();
  const std::int16_t record_count = node_file.record_count();
  // No lower bound: node 0 and below pass here and are refused by the record read.
  if (record_count < node_number) {
    sound_tone(console, 800, 1.0f, Site::InvalidNodeTone);
    console.write_line("");
    console.write_line("Invalid node number.");
    console.write_line("");
    return Outcome::InvalidNode;
  }
  // The report shows the command value, not the node number: 2.6 toggles node 3 and shows 2.6.
  // It is formed before the record is written, so that once the toggle is done nothing can fail
  // for want of memory and tell a script that retries that it was not.
  const std::string report_number = console::number_text(text_to_number(text, Site::ReportValue));
  const std::uint8_t flag = node_file.toggle_node(node_number);
  console.write_text("Node");
  console.write_text(report_number);
  console.write_line(nodefile::status_text(flag));
  return Outcome::Toggled;
}

void report(console::Console* console, int number, Site site) {
  if (console != nullptr) {
    console->flush();
  }
  runtime::write_error_report(number, site);
}

// Runs `step`; when it raises a run-time error (running out of memory included), writes the
// error report and returns the error's number. Returns 0 when the step completes.
template <typename Step>
int reported_error(console::Console& console, Step&& step) {
  try {
    step();
    return 0;
  } catch (const runtime::RunTimeError& error) {
    report(&console, error.number(), error.site());
    return error.number();
  } catch (const std::bad_alloc&) {
    report(&console, kOutOfMemory, Site::OutOfMemory);
    return kOutOfMemory;
  }
}

// Closes what is still open, stops the tones, prompts after an error and puts the display back.
// A close that fails reports its own error and the steps start again with that error; the file
// is released by then, so they start again only once. Nothing here allocates or raises, so the
// end of a run that ran out of memory takes the same steps.
int end_steps(console::Console& console, nodefile::NodeFile& node_file, int current_error,
              int status) noexcept {
  while (const int close_error = node_file.close_without_raising()) {
    report(&console, close_error, Site::CloseAtEnd);
    current_error = close_error;
  }
  // What the run wrote is on the screen before its tone is cut off.
  console.flush();
  console::stop_tones();
  if (current_error != 0 && !console.input_redirected() && !console.output_redirected()) {
    runtime::key_prompt();
  }
  console.restore_display();
  console.flush();
  return current_error != 0 ? current_error : status;
}

// The console and the node file of the run under way, for an end that cannot unwind to them.
struct RunInProgress {
  console::Console* console = nullptr;
  nodefile::NodeFile* node_file = nullptr;
};
RunInProgress run_in_progress;

// Throwing an error needs memory of its own. When memory has run out so far that not even that
// is left, the C++ runtime terminates the process instead; this ends the run there as out of
// memory, with the same report and end steps, rather than letting it abort.
[[noreturn]] void end_out_of_memory() noexcept {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true) || run_in_progress.console == nullptr) {
    console::stop_tones();
    runtime::write_error_report(kOutOfMemory, Site::OutOfMemory);
    std::_Exit(kOutOfMemory);
  }
  report(run_in_progress.console, kOutOfMemory, Site::OutOfMemory);
  std::_Exit(end_steps(*run_in_progress.console, *run_in_progress.node_file, kOutOfMemory, 0));
}

}  // namespace

std::string command_text(std::span<const char* const> arguments) {
  std::string text;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0) {
      text += ' ';
    }
    text += arguments[index];
  }
  std::size_t start = text.find_first_not_of(' ');
  text.erase(0, start == std::string::npos ? text.size() : start);
  std::size_t cut = text.find_first_of(std::string_view("\r\0", 2));
  if (cut != std::string::npos) {
    text.resize(cut);
  }
  for (char& character : text) {
    if (character >= 'a' && character <= 'z') {
      character = static_cast<char>(character - 'a' + 'A');
    }
  }
  return text;
}

int run(std::span<const char* const> arguments) {
  std::set_terminate(end_out_of_memory);
  runtime::open_missing_standard_descriptors();
  try {
    runtime::install_signal_handlers();
    console::Console console(console::detect_setup(), console::standard_output());
    nodefile::NodeFile node_file;
    run_in_progress = {&console, &node_file};
    int status = 0;
    const int current_error = reported_error(
        console, [&] { status = exit_status(toggle(arguments, console, node_file)); });
    const int ending_status = end_steps(console, node_file, current_error, status);
    run_in_progress = {};
    return ending_status;
  } catch (const std::bad_alloc&) {
    // Memory ran out before the console existed.
    console::stop_tones();
    report(nullptr, kOutOfMemory, Site::OutOfMemory);
    return kOutOfMemory;
  }
}

}  // namespace zanth::app
