// The console: text, line ends, colours and numbers on the terminal or on redirected output,
// and the tones of the PC speaker.
//
// Text goes one of two ways, chosen once at start: to the screen when standard output is a
// terminal (with colour sequences where the terminal takes them), or as plain bytes with CR LF
// line ends when it is redirected. Both follow the same item rule, so a line breaks in the same
// place on either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace zanth::console {

/// The number text of a value: a sign position (blank or "-"), at most 16 significant digits in
/// fixed or "D" exponent form, and one trailing blank. Exact for every double. It is held in the
/// object itself, so that forming one needs no memory, as the report lines after a change must.
class NumberText {
 public:
  explicit NumberText(double value);
  /// The same text for a whole number, taken without floating point.
  explicit NumberText(std::int32_t value);
  /// For the text of a whole number from 0 up: becomes the text of the next, counted up in
  /// place.
  void count_up();
  std::string_view view() const { return {characters_.data(), length_}; }

 private:
  void append(char character);
  void append(std::string_view characters);
  void append_zeros(int count);
  template <typename Unsigned>
  void append_digits(Unsigned whole);

  // The longest text, sixteen digits with a three-digit exponent ("-4.940656458412465D-324 "),
  // is 24 characters.
  std::array<char, 24> characters_{};
  std::size_t length_ = 0;
};

/// Where the console's bytes go.
class Output {
 public:
  virtual ~Output() = default;
  /// Writes `bytes` in full, or loses what the system refuses and keeps why (loss()); never
  /// raises.
  virtual void write(std::string_view bytes) = 0;
  /// The first loss of bytes written so far; none while every byte went out.
  const runtime::OutputResult& loss() const { return loss_; }
  /// For a console that keeps its colours as attributes of its cells (Colouring::Attributes):
  /// what is written from now on shows in `attribute`, the PC's attribute byte, and the cursor
  /// is hidden. The console calls it only after writing out everything before it.
  virtual void set_attribute(std::uint8_t /*attribute*/) {}
  /// For such a console: its attributes, cursor and modes back as they were at start.
  virtual void restore_display() {}

 protected:
  /// Keeps `result` when it is the first loss.
  void note(const runtime::OutputResult& result) {
    if (!loss_.lost())
      loss_ = result;
  }

 private:
  runtime::OutputResult loss_;
};

/// Standard output, written with the platform's own call (write(2), WriteFile), never through
/// a text mode; refused or short writes lose their bytes, and its loss() says why. On a Windows
/// console it also takes the attributes.
Output& standard_output();

enum class Destination { Screen, Redirected };
/// How the screen is coloured: by sequences in the text, not at all, or by attributes handed
/// to the output.
enum class Colouring { Ansi, Plain, Attributes };

/// What the console was given at start.
struct Setup {
  Destination destination = Destination::Redirected;
  /// Ansi: colour sequences and a hidden cursor on the screen; Attributes: the same through
  /// Output::set_attribute; Plain: characters and line ends only. Redirected output is always
  /// plain.
  Colouring colouring = Colouring::Plain;
  int columns = 80;  ///< W, at least 1: the width the item rule and the screen's wrap work to
  bool input_redirected = true;
  /// Standard error is a terminal: with the screen, diagnostics would only repeat the report.
  bool error_is_terminal = false;
};

/// The setup of this process: standard output and input tested for a terminal, the width from
/// the terminal (80 when it reports none), colours unless TERM is unset, empty
/// or "dumb" or NO_COLOR is set and not empty (on a Windows console only NO_COLOR counts).
/// Redirected output works to 80 columns.
Setup detect_setup();

/// The console state and its services. One instance lives for the whole run.
///
/// Every item (a text or a number text) follows one rule: when it does not start at column 1
/// and does not fit in what is left of the row, a line end comes first. On the screen a
/// character that would go past column W is preceded by a line end, so after a character in
/// the last column a line end moves down one row only. Line ends are CR LF. In colour, the
/// first character or line end on the screen, or the first colour call, hides the cursor, and
/// a colour sequence (or attribute) goes out only in front of a character whose attribute
/// differs from the one last sent. Nothing is written until flush(), or with attributes until
/// the attribute changes.
class Console {
 public:
  /// Starts at column 1 in foreground 7 on background 0; `output` must outlive the console.
  Console(const Setup& setup, Output& output);
  /// Puts the display back if that has not been done and writes what is still buffered.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Writes `text` as one item, with no line end.
  void write_text(std::string_view text);
  /// Writes `text` as one item, then a line end.
  void write_line(std::string_view text);
  /// Writes each of `items` as one item, then a line end: the same bytes as write_text for all
  /// but the last and write_line for that, in one call.
  void write_line(std::initializer_list<std::string_view> items);
  /// Sets either colour or both (foreground 0-31, 16-31 blinking; background 0-15, 8-15 shown
  /// as 0-7); raises error 5 at `site` for no argument or a value out of range, leaving the
  /// colours as they were.
  void set_colours(std::optional<int> foreground, std::optional<int> background,
                   runtime::Site site);

  /// Takes room now for `bytes` written between two flushes, so that writing that much later
  /// needs no memory (the console takes 4 KiB at the start).
  void take_room(std::size_t bytes);
  /// Writes what is buffered when less than `bytes` of the room taken is left.
  void flush_unless_room_for(std::size_t bytes);
  /// Writes what is buffered; called before any wait, before the error report and at the end.
  void flush();
  /// Puts the display back when the screen was activated in colour (attributes reset, or put
  /// back as found, and the cursor shown); output after it activates the screen again.
  void restore_display();

  bool output_redirected() const;
  bool input_redirected() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Hands a tone of `frequency` Hz lasting `duration` clock ticks to the tone player and returns
/// at once (after waiting while two tones are queued). Raises error 5 or 6 at `site` for values
/// out of range.
void sound_tone(int frequency, float duration, runtime::Site site);

/// Stops the tone player at once: the speaker off, waiting tones dropped, its thread joined.
void stop_tones();

}  // namespace zanth::console
