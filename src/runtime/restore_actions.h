// The actions that put back what the console changed (the speaker, the display), kept once for
// every platform: the console sets them through set_speaker_off and set_display_restore, and
// each platform's handler of the signals (on Windows, the control events) that end a run calls
// them before the end.
#pragma once

namespace zanth::runtime::restore_actions {

/// Silences the speaker, when the console has set how; nothing otherwise. As safe in a signal
/// handler as that action is.
void silence_speaker() noexcept;

/// Puts the display back, when the console has set how; nothing otherwise. Likewise.
void restore_display() noexcept;

/// The platform's part of setting either action, called just before it is set: the handlers
/// that run the actions must be in place by then.
void prepare_handlers() noexcept;

}  // namespace zanth::runtime::restore_actions
