// The speaker and display actions that the signal handlers run, for every platform.
#include "runtime/restore_actions.h"

#include <atomic>

#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

// Read by the signal handlers, so atomic: a handler sees an action whole or not at all.
std::atomic<void (*)() noexcept> speaker_off_action{nullptr};
std::atomic<void (*)() noexcept> display_restore_action{nullptr};

static_assert(std::atomic<void (*)() noexcept>::is_always_lock_free,
              "a signal handler may only read a lock-free atomic");

}  // namespace

void set_speaker_off(void (*speaker_off)() noexcept) noexcept {
  restore_actions::prepare_handlers();
  speaker_off_action.store(speaker_off);
}

void set_display_restore(void (*restore_display)() noexcept) noexcept {
  restore_actions::prepare_handlers();
  display_restore_action.store(restore_display);
}

namespace restore_actions {

void silence_speaker() noexcept {
  if (void (*speaker_off)() noexcept = speaker_off_action.load())
    speaker_off();
}

void restore_display() noexcept {
  if (void (*restore)() noexcept = display_restore_action.load())
    restore();
}

}  // namespace restore_actions
}  // namespace zanth::runtime
