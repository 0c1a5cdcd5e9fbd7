// Placeholder until the tone player lands: tones are accepted and not sounded.
#include "console/console.h"

namespace zanth::console {

void sound_tone(int, float, runtime::Site) {}
void stop_tones() {}

}  // namespace zanth::console
