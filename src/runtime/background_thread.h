// Threads of the tool beside its main one, apart from runtime.h because the thread library is
// large: a file that includes runtime.h alone preprocesses to 30,700 lines without it and to
// 72,400 with it (g++ 12, C++20).
#pragma once

#include <functional>
#include <thread>

namespace zanth::runtime {

/// Starts `body` on a thread of its own that never runs the signal handlers (see
/// install_signal_handlers) for a signal sent to the process, so that they run on the tool's
/// main thread (a fault of the thread's own still runs them there); throws std::system_error
/// when no thread can be made.
std::thread start_background_thread(std::function<void()> body);

}  // namespace zanth::runtime
