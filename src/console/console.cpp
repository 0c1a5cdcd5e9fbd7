// The console state and its text services: the item rule, the screen with its pending wrap and
// colour sequences, and the plain redirected stream.
#include "console/console.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console/terminal.h"

namespace zanth::console {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kRestoreDisplay = "\x1b[0m\x1b[?25h";

// A toggle's report line takes 16 to 40 bytes, the usage screen 1,300 (written out in pieces at
// each flush); 512 keeps the console's state and the node file's within the heap's first page,
// one page fault fewer at every start.
constexpr std::size_t kFirstRoom = 512;
constexpr int kRedirectedColumns = 80;
constexpr int kDefaultColumns = 80;

constexpr int kStartForeground = 7;
constexpr int kStartBackground = 0;
constexpr int kMaximumForeground = 31;
constexpr int kMaximumBackground = 15;
using runtime::error::kIllegalFunctionCall;

// The PC palette numbers its first eight colours with blue as bit 0 and red as bit 2; ANSI has
// them the other way round. Index: palette colour 0-7; value: ANSI colour 0-7.
constexpr std::array<int, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kAnsiForeground = 30;
constexpr int kAnsiBrightForeground = 90;
constexpr int kAnsiBackground = 40;
constexpr int kAnsiBlink = 5;

constexpr std::uint8_t kBlinkBit = 0x80;

constexpr std::uint8_t attribute_of(int foreground, int background) {
  return static_cast<std::uint8_t>((foreground % 16) | ((background % 8) << 4) |
                                   (foreground >= 16 ? kBlinkBit : 0));
}

// One stable form for every attribute: reset, foreground, background, then blink when set, so
// that no state of the terminal's own survives a change.
std::string sgr_sequence(std::uint8_t attribute) {
  const int foreground = attribute & 0x0F;
  const int background = (attribute >> 4) & 0x07;
  const int foreground_base = foreground < 8 ? kAnsiForeground : kAnsiBrightForeground;
  std::string sequence = "\x1b[0;";
  sequence += std::to_string(foreground_base + kAnsiColour[foreground % 8]);
  sequence += ';';
  sequence += std::to_string(kAnsiBackground + kAnsiColour[background]);
  if ((attribute & kBlinkBit) != 0) {
    sequence += ';';
    sequence += std::to_string(kAnsiBlink);
  }
  sequence += 'm';
  return sequence;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

bool within(std::optional<int> value, int maximum) {
  return !value || (*value >= 0 && *value <= maximum);
}

// For the signal handlers, which put the display back when a signal ends or stops the run.
void restore_display_from_handler() noexcept {
  runtime::write_standard_output(kRestoreDisplay);
}

// Copies a short text with fixed-size moves that the compiler writes out in place, where
// memcpy's call takes longer than the copy for the few bytes of a report line's items (a list of
// 32767 nodes took 8.3 million instructions this way, against 9.3 with memcpy and a first pass
// over the items for their length). Overlapping moves cover every length between two sizes.
void copy_short(char* to, std::string_view text) {
  const std::size_t size = text.size();
  const char* const from = text.data();
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// The bytes not yet handed to the output, appended in place: std::string's append is a call into
// the C++ runtime, made three times for every line of a list. The first bytes go into room of
// its own, which holds a toggle's report line and the lines of most runs; a run that writes more
// between two flushes takes room from the heap.
class PendingBytes {
 public:
  PendingBytes() = default;
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;

  void reserve(std::size_t bytes) {
    if (bytes <= capacity_)
      return;
    std::unique_ptr<char[]> larger(new char[bytes]);
    if (size_ > 0)
      std::memcpy(larger.get(), bytes_, size_);
    heap_room_ = std::move(larger);
    bytes_ = heap_room_.get();
    capacity_ = bytes;
  }
  void append(std::string_view text) {
    if (text.empty())
      return;
    if (text.size() > capacity_ - size_)
      reserve(std::max(2 * capacity_, size_ + text.size()));
    std::memcpy(bytes_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void append(char character) { append(std::string_view(&character, 1)); }
  // Where the next bytes go, for a caller that writes at most room() of them there and then
  // counts them in.
  char* tail() { return bytes_ + size_; }
  void count_in(std::size_t bytes) { size_ += bytes; }
  std::string_view view() const { return {bytes_, size_}; }
  bool empty() const { return size_ == 0; }
  std::size_t room() const { return capacity_ - size_; }
  void clear() { size_ = 0; }

 private:
  std::array<char, kFirstRoom> first_room_;
  std::unique_ptr<char[]> heap_room_;
  char* bytes_ = first_room_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = kFirstRoom;
};

}  // namespace

Setup choose_setup(const TerminalFacts& facts) {
  Setup setup;
  setup.input_redirected = !facts.input_is_terminal;
  setup.error_is_terminal = facts.error_is_terminal;
  if (!facts.output_is_terminal) {
    setup.destination = Destination::Redirected;
    setup.colouring = Colouring::Plain;
    setup.columns = kRedirectedColumns;
    return setup;
  }
  setup.destination = Destination::Screen;
  setup.columns = facts.columns > 0 ? facts.columns : kDefaultColumns;
  // An empty TERM names no terminal, so it is taken as unset.
  const bool terminal_takes_colour = facts.term && !facts.term->empty() && *facts.term != "dumb";
  const bool user_wants_none = facts.no_color && !facts.no_color->empty();
  // A console that takes its colours as attributes has them whatever TERM says, which is
  // usually unset there.
  if (facts.console_takes_attributes) {
    setup.colouring = user_wants_none ? Colouring::Plain : Colouring::Attributes;
    return setup;
  }
  setup.colouring = terminal_takes_colour && !user_wants_none ? Colouring::Ansi : Colouring::Plain;
  return setup;
}

Setup detect_setup() {
  TerminalFacts facts = detect_terminal_facts();
  // Redirected output is plain whatever the variables say; a run from a script or cron does
  // not look them up.
  if (facts.output_is_terminal) {
    facts.term = environment_value("TERM");
    facts.no_color = environment_value("NO_COLOR");
  }
  return choose_setup(facts);
}

struct Console::State {
  // The pending bytes' first room comes with the state, so that writing the report line after
  // the toggle never needs memory.
  State(const Setup& given, Output& destination) : setup(given), output(destination) {}

  Setup setup;
  Output& output;
  PendingBytes pending;
  /// The cursor column on the screen (1 to W + 1, W + 1 being the pending wrap), or the column
  /// reached on the redirected stream, which has no upper bound.
  int column = 1;
  int foreground = kStartForeground;
  int background = kStartBackground;
  std::uint8_t attribute = attribute_of(kStartForeground, kStartBackground);
  /// The attribute the terminal was last told, none before the first character.
  std::optional<std::uint8_t> attribute_sent;
  bool activated = false;

  bool on_screen() const { return setup.destination == Destination::Screen; }
  bool coloured() const { return on_screen() && setup.colouring == Colouring::Ansi; }
  bool attributed() const { return on_screen() && setup.colouring == Colouring::Attributes; }

  // What is pending goes out first, in the attribute it was written in.
  void send_attribute() {
    flush();
    output.set_attribute(attribute);
    attribute_sent = attribute;
  }

  void activate() {
    if (activated) {
      return;
    }
    activated = true;
    if (attributed()) {
      send_attribute();
    }
    if (coloured()) {
      // The terminal starts in the console's colours too, so that a line end that scrolls
      // before the first character clears its new row in them, not in the shell's.
      pending.append(kHideCursor);
      pending.append(sgr_sequence(attribute));
      attribute_sent = attribute;
      runtime::set_display_restore(restore_display_from_handler);
    }
  }

  void line_end() {
    if (on_screen()) {
      activate();
    }
    pending.append(kLineEnd);
    column = 1;
  }

  void screen_character(char character) {
    if (column == setup.columns + 1) {
      line_end();
    }
    activate();
    if (coloured() && attribute_sent != attribute) {
      pending.append(sgr_sequence(attribute));
      attribute_sent = attribute;
    }
    if (attributed() && attribute_sent != attribute) {
      send_attribute();
    }
    pending.append(character);
    ++column;
  }

  void item(std::string_view text) {
    const long long length = static_cast<long long>(text.size());
    const int width = setup.columns;
    if (column != 1 && (column - 1 > width || length > width - column + 1)) {
      line_end();
    }
    if (on_screen()) {
      for (char character : text) {
        screen_character(character);
      }
    } else {
      pending.append(text);
      column += static_cast<int>(text.size());
    }
  }

  // Items that end on the redirected stream's row before its width wrap nowhere, so the line's
  // bytes go straight in, where the room taken holds them: a list's report lines take this way,
  // and any other line the item rule then.
  bool unwrapped_line(std::initializer_list<std::string_view> items) {
    const auto used = static_cast<std::size_t>(column - 1);
    const auto width = static_cast<std::size_t>(setup.columns);
    if (on_screen() || used >= width || pending.room() < kLineEnd.size())
      return false;
    const std::size_t most = std::min(width - used, pending.room() - kLineEnd.size());
    char* const start = pending.tail();
    std::size_t length = 0;
    for (std::string_view item : items) {
      if (item.size() > most - length)
        return false;
      copy_short(start + length, item);
      length += item.size();
    }
    std::memcpy(start + length, kLineEnd.data(), kLineEnd.size());
    pending.count_in(length + kLineEnd.size());
    column = 1;
    return true;
  }

  // Written straight after what is pending rather than appended to it: the end of a run that
  // ran out of memory comes here too, and must not need memory to get the terminal back.
  void restore() {
    if (activated && coloured()) {
      flush();
      output.write(kRestoreDisplay);
    }
    if (activated && attributed()) {
      flush();
      output.restore_display();
    }
    activated = false;
    attribute_sent.reset();
  }

  void flush() {
    if (pending.empty()) {
      return;
    }
    output.write(pending.view());
    pending.clear();
  }
};

Console::Console(const Setup& setup, Output& output)
    : state_(std::make_unique<State>(setup, output)) {}

Console::~Console() {
  // A run that unwinds past the end steps still gets its terminal back, and what is buffered
  // still belongs in front of any error report that follows.
  try {
    state_->restore();
    state_->flush();
  } catch (...) {
  }
}

void Console::take_room(std::size_t bytes) {
  state_->pending.reserve(bytes);
}

void Console::flush_unless_room_for(std::size_t bytes) {
  if (state_->pending.room() < bytes)
    state_->flush();
}

void Console::write_text(std::string_view text) {
  state_->item(text);
}

void Console::write_line(std::string_view text) {
  state_->item(text);
  state_->line_end();
}

// A list's report lines come here, one call a line where three took 60% of its instructions.
void Console::write_line(std::initializer_list<std::string_view> items) {
  State& state = *state_;
  if (state.unwrapped_line(items))
    return;
  for (std::string_view item : items)
    state.item(item);
  state.line_end();
}

void Console::set_colours(std::optional<int> foreground, std::optional<int> background,
                          runtime::Site site) {
  // The call activates the screen even when it is then refused.
  state_->activate();
  if (!foreground && !background) {
    runtime::raise(kIllegalFunctionCall, site);
  }
  if (!within(foreground, kMaximumForeground) || !within(background, kMaximumBackground)) {
    runtime::raise(kIllegalFunctionCall, site);
  }
  state_->foreground = foreground.value_or(state_->foreground);
  state_->background = background.value_or(state_->background);
  state_->attribute = attribute_of(state_->foreground, state_->background);
}

void Console::flush() {
  state_->flush();
}

void Console::restore_display() {
  state_->restore();
}

bool Console::output_redirected() const {
  return state_->setup.destination == Destination::Redirected;
}

bool Console::input_redirected() const {
  return state_->setup.input_redirected;
}

}  // namespace zanth::console
