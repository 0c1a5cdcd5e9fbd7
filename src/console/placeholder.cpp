// Placeholder until the console lands: plain output, item rule at W.
#include <unistd.h>

#include <cstdio>

#include "console/console.h"

namespace zanth::console {

namespace {
class StandardOutput final : public Output {
 public:
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t written = ::write(1, bytes.data(), bytes.size());
      if (written <= 0)
        return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
};
}  // namespace

Output& standard_output() {
  static StandardOutput output;
  return output;
}

Setup detect_setup() {
  Setup setup;
  setup.destination = ::isatty(1) ? Destination::Screen : Destination::Redirected;
  setup.input_redirected = !::isatty(0);
  return setup;
}

struct Console::State {
  Setup setup;
  Output* output;
  int column = 1;
  std::string buffer;
  void item(std::string_view text) {
    int length = static_cast<int>(text.size());
    if (column != 1 && (column - 1 > setup.columns || length > setup.columns - column + 1)) {
      line_end();
    }
    buffer += text;
    column += length;
  }
  void line_end() {
    buffer += "\r\n";
    column = 1;
  }
};

Console::Console(const Setup& setup, Output& output) : state_(new State{setup, &output, 1, {}}) {}
Console::~Console() = default;
void Console::write_text(std::string_view text) {
  state_->item(text);
}
void Console::write_line(std::string_view text) {
  state_->item(text);
  state_->line_end();
}
void Console::set_colours(std::optional<int>, std::optional<int>, runtime::Site) {}
void Console::write_number(double value) {
  state_->item(number_text(value));
}
void Console::flush() {
  state_->output->write(state_->buffer);
  state_->buffer.clear();
}
void Console::restore_display() {}
bool Console::output_redirected() const {
  return state_->setup.destination == Destination::Redirected;
}
bool Console::input_redirected() const {
  return state_->setup.input_redirected;
}

}  // namespace zanth::console
