// The tone player's logic with a clock the test drives, and the sound tone service's checks.
#include "console/tone_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zanth::console {
namespace {

using runtime::Site;
using Clock = TonePlayer::Clock;

// What the speaker was told, in order: a divisor, or 0 for off.
struct RecordingSpeaker final : Speaker {
  std::vector<int> events;
  void sound(std::uint16_t divisor) override { events.push_back(divisor); }
  void off() override { events.push_back(0); }
};

constexpr int kOff = 0;

// A clock the test moves: whole and fractional steps from a fixed start.
struct DrivenClock {
  Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point at(double steps) const {
    return start +
           std::chrono::ceil<Clock::duration>(std::chrono::duration<double, Steps::period>(steps));
  }
};

int raised_number(auto&& call) {
  try {
    call();
  } catch (const runtime::RunTimeError& error) {
    EXPECT_EQ(error.site(), Site::EmptyTextTone);
    return error.number();
  }
  return 0;
}

struct LengthCase {
  float duration;
  ToneLength expected;
  int error;
};

TEST(ToneLength, CountsStepsAndRefusesDurationsOutOfRange) {
  const float beyond_32_bits = 2147483648.0f;
  const LengthCase cases[] = {
      {0.5f, {ToneAction::Play, 16}, 0},     // c = 11
      {1.0f, {ToneAction::Play, 33}, 0},     // c = 22, about 56.6 ms
      {0.02f, {ToneAction::Nothing, 0}, 0},  // c rounds to 0
      {0.03f, {ToneAction::Play, 1}, 0},     // c = 1: no rounding up to a whole tick
      {0.25f, {ToneAction::Play, 9}, 0},     // c = 5.5 rounds to even, 6
      {0.75f, {ToneAction::Play, 24}, 0},    // c = 16.5 rounds to even, 16
      {0.0f, {ToneAction::Silence, 0}, 0},
      {65535.4f, {ToneAction::Play, 65535}, 0},  // counts and steps both capped
      {65534.5f, {ToneAction::Play, 65535}, 0},  // rounds to even, 65534
      {65535.5f, {}, 5},                         // rounds to even, 65536
      {-1.0f, {}, 5},
      {-0.0f, {}, 5},  // the sign bit decides
      {-std::numeric_limits<float>::infinity(), {}, 5},
      {2147483520.0f, {}, 5},  // the largest float within 32 bits
      {beyond_32_bits, {}, 6},
      {std::numeric_limits<float>::infinity(), {}, 6},
      {std::numeric_limits<float>::quiet_NaN(), {}, 6},
  };
  for (const LengthCase& entry : cases) {
    SCOPED_TRACE(entry.duration);
    ToneLength length;
    EXPECT_EQ(raised_number([&] { length = tone_length(entry.duration, Site::EmptyTextTone); }),
              entry.error);
    if (entry.error == 0) {
      EXPECT_EQ(length, entry.expected);
    }
  }
}

TEST(ToneDivisor, TruncatesTheTimerDivisorAndRefusesUnplayableFrequencies) {
  const struct {
    int frequency;
    int divisor;
    int error;
  } cases[] = {
      {300, 3977, 0}, {800, 1491, 0}, {37, 32248, 0}, {32767, 36, 0}, {0, kSilentPause, 0},
      {36, 0, 5},     {1, 0, 5},      {-1, 0, 5},     {32768, 0, 5},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.frequency);
    int divisor = -1;
    EXPECT_EQ(raised_number([&] { divisor = tone_divisor(entry.frequency, Site::EmptyTextTone); }),
              entry.error);
    if (entry.error == 0) {
      EXPECT_EQ(divisor, entry.divisor);
    }
  }
}

class TonePlayerTest : public ::testing::Test {
 protected:
  RecordingSpeaker speaker;
  TonePlayer player{speaker};
  DrivenClock clock;
};

TEST_F(TonePlayerTest, SoundsAHandedOverToneFromTheNextPeriodForItsSteps) {
  EXPECT_TRUE(player.hand_over({3977, 16}, clock.at(0)));
  player.advance(clock.at(0.99));
  EXPECT_TRUE(speaker.events.empty());
  player.advance(clock.at(1));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977}));
  EXPECT_EQ(player.steps_left(), 16u);
  player.advance(clock.at(16.5));
  EXPECT_EQ(player.steps_left(), 1u);
  EXPECT_TRUE(player.playing());
  player.advance(clock.at(17));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff}));
  EXPECT_FALSE(player.playing());
}

TEST_F(TonePlayerTest, TakesTheNextToneInThePeriodTheLastOneEnds) {
  player.hand_over({3977, 16}, clock.at(0));
  EXPECT_FALSE(player.hand_over({1491, 33}, clock.at(0.5)));
  player.advance(clock.at(16));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977}));
  player.advance(clock.at(17));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, 1491}));
  player.advance(clock.at(49));
  EXPECT_EQ(player.steps_left(), 1u);
  player.advance(clock.at(50));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, 1491, kOff}));
}

TEST_F(TonePlayerTest, ASilentPauseSwitchesTheSpeakerOffForItsLength) {
  player.hand_over({3977, 2}, clock.at(0));
  player.hand_over({kSilentPause, 33}, clock.at(0));
  player.hand_over({1491, 1}, clock.at(0));
  player.advance(clock.at(3));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff}));
  player.advance(clock.at(35));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff}));
  player.advance(clock.at(36));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff, 1491}));
}

TEST_F(TonePlayerTest, CatchesUpOnPeriodsMissedByALateWakeUp) {
  player.hand_over({3977, 16}, clock.at(0));
  player.hand_over({1491, 33}, clock.at(0));
  player.advance(clock.at(20.7));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, 1491}));
  EXPECT_EQ(player.steps_left(), 30u);
  EXPECT_GE(player.next_period(), clock.at(21) - std::chrono::nanoseconds(1));
  EXPECT_LE(player.next_period(), clock.at(21) + std::chrono::nanoseconds(1));
}

TEST_F(TonePlayerTest, TheProgramWaitsWhileTwoTonesWaitOrTheSoundingOneHasTwoStepsLeft) {
  EXPECT_FALSE(player.must_wait());  // before the first tone
  player.hand_over({3977, 16}, clock.at(0));
  EXPECT_FALSE(player.must_wait());  // one waiting, none sounding
  player.hand_over({1491, 3}, clock.at(0));
  EXPECT_TRUE(player.must_wait());  // two waiting
  player.advance(clock.at(1));
  EXPECT_TRUE(player.must_wait());  // one waiting, 16 steps left
  player.advance(clock.at(15));
  EXPECT_EQ(player.steps_left(), 2u);
  EXPECT_TRUE(player.must_wait());
  player.advance(clock.at(16));
  EXPECT_FALSE(player.must_wait());  // one waiting, one step left
}

TEST_F(TonePlayerTest, SilenceCutsTheSoundingToneAndDropsTheWaitingOnes) {
  player.hand_over({3977, 16}, clock.at(0));
  player.hand_over({1491, 33}, clock.at(0));
  player.advance(clock.at(5));
  player.silence();
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff}));
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(player.waiting(), 0u);
  EXPECT_FALSE(player.must_wait());
  player.advance(clock.at(100));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff}));
  // A later tone starts the player again on a clock of its own.
  EXPECT_TRUE(player.hand_over({1491, 1}, clock.at(100.3)));
  player.advance(clock.at(101.1));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff}));
  player.advance(clock.at(101.4));
  EXPECT_EQ(speaker.events, (std::vector<int>{3977, kOff, 1491}));
}

}  // namespace
}  // namespace zanth::console
