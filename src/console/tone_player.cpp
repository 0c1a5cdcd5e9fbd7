// The length and divisor of a tone, and the player that counts tones down step by step.
#include "console/tone_player.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact/exact.h"

namespace zanth::console {

namespace {

constexpr double kLongestDuration = 65535;
constexpr double kMostCounts = 65535;
constexpr unsigned kMostSteps = 65535;
// The counts a clock tick of the sound tone service is worth.
constexpr double kCountsPerTick = 22;
constexpr int kLowestFrequency = 37;
constexpr int kHighestFrequency = 32767;

}  // namespace

ToneLength tone_length(float duration, runtime::Site site) {
  // A negative zero counts as negative: it is the sign bit that is tested.
  if (std::signbit(duration)) {
    runtime::raise(runtime::error::kIllegalFunctionCall, site);
  }
  if (duration == 0) {
    return {ToneAction::Silence, 0};
  }
  // Rounded by hand (exact::round_half_even), not by the maths library, which the tool would
  // otherwise load at every start for this one rounding.
  const double ticks = exact::round_half_even(duration);
  // Also true for NaN, which no integer holds.
  if (!(ticks >= std::numeric_limits<std::int32_t>::min() &&
        ticks <= std::numeric_limits<std::int32_t>::max())) {
    runtime::raise(runtime::error::kOverflow, site);
  }
  if (ticks > kLongestDuration) {
    runtime::raise(runtime::error::kIllegalFunctionCall, site);
  }
  // A float times 22 is exact in a double, so only the final rounding rounds.
  const double counts =
      std::min(exact::round_half_even(double{duration} * kCountsPerTick), kMostCounts);
  if (counts == 0) {
    return {ToneAction::Nothing, 0};
  }
  const auto count = static_cast<unsigned>(counts);
  const unsigned steps = std::min(count + count / 2, kMostSteps);
  return {ToneAction::Play, static_cast<std::uint16_t>(steps)};
}

std::uint16_t tone_divisor(int frequency, runtime::Site site) {
  if (frequency == 0) {
    return kSilentPause;
  }
  if (frequency < kLowestFrequency || frequency > kHighestFrequency) {
    runtime::raise(runtime::error::kIllegalFunctionCall, site);
  }
  return static_cast<std::uint16_t>(kTimerInputHz / frequency);
}

bool TonePlayer::hand_over(Tone tone, Clock::time_point now) {
  waiting_.push_back(tone);
  if (playing_) {
    return false;
  }
  playing_ = true;
  started_ = now;
  periods_run_ = 0;
  return true;
}

void TonePlayer::advance(Clock::time_point now) {
  if (!playing_ || now < started_) {
    return;
  }
  // Periods are counted from the start on the steady clock, so a late wake-up catches up
  // instead of stretching the tones.
  const std::int64_t due = std::chrono::duration_cast<Steps>(now - started_).count();
  while (playing_ && periods_run_ < due) {
    ++periods_run_;
    period();
  }
}

TonePlayer::Clock::time_point TonePlayer::next_period() const {
  return started_ + std::chrono::ceil<Clock::duration>(Steps{periods_run_ + 1});
}

void TonePlayer::period() {
  if (steps_left_ > 0) {
    --steps_left_;
  }
  if (steps_left_ > 0) {
    return;
  }
  if (waiting_.empty()) {
    speaker_.off();
    playing_ = false;
    return;
  }
  const Tone next = waiting_.front();
  waiting_.pop_front();
  if (next.divisor == kSilentPause) {
    speaker_.off();
  } else {
    speaker_.sound(next.divisor);
  }
  steps_left_ = next.steps;
}

void TonePlayer::silence() {
  speaker_.off();
  waiting_.clear();
  steps_left_ = 0;
  playing_ = false;
}

}  // namespace zanth::console
