// Placeholder until the terminal work lands: signal set-up without terminal restore, no prompt.
#include <signal.h>
#include <unistd.h>

#include "runtime/runtime.h"

namespace zanth::runtime {

void write_standard_output(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t written = ::write(1, bytes.data(), bytes.size());
    if (written <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void install_signal_handlers() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void set_display_restore(std::string_view) noexcept {}
void set_speaker_off(void (*)() noexcept) noexcept {}
void key_prompt() {}

}  // namespace zanth::runtime
