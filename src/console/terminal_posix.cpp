// The terminal facts on POSIX (isatty, TIOCGWINSZ and getenv) and standard output.
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console/terminal.h"

namespace zanth::console {
namespace {

std::optional<std::string> environment_value(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

int terminal_columns(int descriptor) {
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0)
    return 0;
  return size.ws_col;
}

// A terminal takes its colours as sequences in the text, so the bytes are all there is.
class StandardOutput final : public Output {
 public:
  void write(std::string_view bytes) override { runtime::write_standard_output(bytes); }
};

}  // namespace

Output& standard_output() {
  static StandardOutput output;
  return output;
}

TerminalFacts detect_terminal_facts() {
  TerminalFacts facts;
  facts.output_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  facts.input_is_terminal = ::isatty(STDIN_FILENO) == 1;
  facts.error_is_terminal = ::isatty(STDERR_FILENO) == 1;
  if (facts.output_is_terminal)
    facts.columns = terminal_columns(STDOUT_FILENO);
  facts.term = environment_value("TERM");
  facts.no_color = environment_value("NO_COLOR");
  return facts;
}

}  // namespace zanth::console
