// The sound tone service and the end-of-run stop, over one tone player and its thread.
#include <atomic>
#include <new>
#include <system_error>
#include <utility>

#include "console/console.h"
#include "console/tone_player.h"
#include "runtime/background_thread.h"

namespace zanth::console {

namespace {

// Made by the first tone; a run without one, most runs, never makes it, and has nothing to stop.
std::atomic<ToneService*> made_service{nullptr};

ToneService& tone_service() {
  static ToneService service(open_system_speaker);
  made_service.store(&service);
  return service;
}

}  // namespace

ToneService::ToneService(OpenSpeaker open_speaker) : open_speaker_(std::move(open_speaker)) {}

ToneService::~ToneService() {
  stop();
}

void ToneService::sound(int frequency, float duration, runtime::Site site) {
  const ToneLength length = tone_length(duration, site);
  if (length.action == ToneAction::Nothing) {
    return;
  }
  std::unique_lock lock(mutex_);
  if (length.action == ToneAction::Silence) {
    if (player_) {
      player_->silence();
    }
    return;
  }
  program_wake_.wait(lock, [this] { return !player_ || !player_->must_wait(); });
  const std::uint16_t divisor = tone_divisor(frequency, site);
  try {
    if (!thread_.joinable() && !start()) {
      return;
    }
    if (player_->hand_over(Tone{divisor, length.steps}, TonePlayer::Clock::now())) {
      player_wake_.notify_one();
    }
  } catch (const std::bad_alloc&) {
    // No memory for the speaker or the waiting tone: this tone is not heard, and that is all.
  }
}

// Called with the lock held; false when the tones are to be silent.
bool ToneService::start() {
  if (silent_) {
    return false;
  }
  if (!speaker_) {
    speaker_ = open_speaker_();
    if (!speaker_) {
      silent_ = true;
      return false;
    }
    player_.emplace(*speaker_);
  }
  stopping_ = false;
  try {
    // The handlers of the signals that end the run must run on the tool's own thread.
    thread_ = runtime::start_background_thread([this] { play(); });
  } catch (const std::system_error&) {
    // A process limit leaves no room for another thread.
    silent_ = true;
    return false;
  }
  return true;
}

void ToneService::play() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!player_->playing()) {
      player_wake_.wait(lock);
      continue;
    }
    player_wake_.wait_until(lock, player_->next_period());
    if (stopping_) {
      break;
    }
    player_->advance(TonePlayer::Clock::now());
    program_wake_.notify_all();
  }
}

void ToneService::stop() noexcept {
  std::unique_lock lock(mutex_);
  if (player_) {
    player_->silence();
  }
  if (!thread_.joinable()) {
    return;
  }
  stopping_ = true;
  lock.unlock();
  player_wake_.notify_all();
  program_wake_.notify_all();
  try {
    thread_.join();
  } catch (const std::system_error&) {
    // Joining fails only for a thread that cannot be joined; there is nothing left to stop.
  }
}

bool ToneService::started() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void sound_tone(int frequency, float duration, runtime::Site site) {
  tone_service().sound(frequency, duration, site);
}

void stop_tones() {
  if (ToneService* service = made_service.load())
    service->stop();
}

}  // namespace zanth::console
