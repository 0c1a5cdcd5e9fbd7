// The terminal facts on POSIX (isatty and TIOCGWINSZ) and standard output.
#include <sys/ioctl.h>
#include <unistd.h>

#include "console/terminal.h"

namespace zanth::console {
namespace {

int terminal_columns(int descriptor) {
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0)
    return 0;
  return size.ws_col;
}

// A terminal takes its colours as sequences in the text, so the bytes are all there is.
class StandardOutput final : public Output {
 public:
  void write(std::string_view bytes) override { note(runtime::write_standard_output(bytes)); }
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
  return facts;
}

}  // namespace zanth::console
