// The console input mode the key prompt changes, shared with the console control handler that
// must put it back when Ctrl-Break or closing the console ends the run in the middle of the
// prompt; and that handler itself.
#pragma once

#include <windows.h>

namespace zanth::runtime::win32 {

/// From now on a control event that ends the run puts `mode` back on standard input first.
void remember_input_mode(DWORD mode) noexcept;

/// The mode is back as it was: the handler leaves the input alone again.
void forget_input_mode() noexcept;

/// The console control handler that install_signal_handlers installs, run by the system on a
/// thread of its own for each control event. Declared for a test that hands it the events no
/// program can raise: a logoff and a shutdown.
BOOL WINAPI on_control_event(DWORD event);

}  // namespace zanth::runtime::win32
