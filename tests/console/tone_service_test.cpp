// The sound tone service with its real thread and clock, heard through a recording speaker.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "console/tone_player.h"
#include "support/zanth_process.h"

namespace zanth::console {
namespace {

using namespace std::chrono_literals;
using runtime::Site;

constexpr int kOff = 0;

// Heard from the player's thread, read from the test's.
class SharedSpeaker final : public Speaker {
 public:
  void sound(std::uint16_t divisor) override { record(divisor); }
  void off() override { record(kOff); }

  std::vector<int> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(int event, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return !events_.empty() && events_.back() == event; });
  }

 private:
  void record(int event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> events_;
};

class ToneServiceTest : public ::testing::Test {
 protected:
  SharedSpeaker* speaker = nullptr;
  int speakers_opened = 0;
  ToneService service{[this] {
    ++speakers_opened;
    auto opened = std::make_unique<SharedSpeaker>();
    speaker = opened.get();
    return opened;
  }};
};

int raised_number(auto&& call) {
  try {
    call();
  } catch (const runtime::RunTimeError& error) {
    return error.number();
  }
  return 0;
}

TEST_F(ToneServiceTest, CallsThatSoundNothingStartNoThreadAndOpenNoSpeaker) {
  service.stop();  // before any tone
  EXPECT_EQ(raised_number([&] { service.sound(36, 0.02f, Site::EmptyTextTone); }), 0);
  EXPECT_EQ(raised_number([&] { service.sound(-7, 0.0f, Site::EmptyTextTone); }), 0);
  EXPECT_EQ(raised_number([&] { service.sound(36, 1.0f, Site::EmptyTextTone); }), 5);
  EXPECT_EQ(raised_number([&] { service.sound(800, -1.0f, Site::EmptyTextTone); }), 5);
  EXPECT_EQ(raised_number([&] { service.sound(800, 3e9f, Site::EmptyTextTone); }), 6);
  EXPECT_FALSE(service.started());
  EXPECT_EQ(speakers_opened, 0);
}

TEST_F(ToneServiceTest, ReturnsBeforeTheToneEndsAndStopCutsItOffAtOnce) {
  // 18.2 ticks: 600 steps, about a second.
  const auto handed_over = std::chrono::steady_clock::now();
  service.sound(300, 18.2f, Site::EmptyTextTone);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_LT(returned - handed_over, 500ms);
  EXPECT_TRUE(service.started());
  ASSERT_TRUE(speaker->wait_for(3977, 2s));
  EXPECT_EQ(speaker->events(), (std::vector<int>{3977}));  // still sounding

  const auto stopping = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 200ms);
  EXPECT_FALSE(service.started());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(speaker->events(), (std::vector<int>{3977, kOff}));
  EXPECT_EQ(speakers_opened, 1);
}

TEST_F(ToneServiceTest, ADurationOfZeroSilencesTheSoundingToneAndLaterTonesStillPlay) {
  service.sound(800, 18.2f, Site::InvalidNodeTone);
  ASSERT_TRUE(speaker->wait_for(1491, 2s));
  service.sound(800, 0.0f, Site::InvalidNodeTone);
  EXPECT_EQ(speaker->events(), (std::vector<int>{1491, kOff}));
  // A silent pause of one tick, then a short tone: both heard in turn.
  service.sound(0, 1.0f, Site::InvalidNodeTone);
  service.sound(300, 0.5f, Site::InvalidNodeTone);
  ASSERT_TRUE(speaker->wait_for(3977, 2s));
  ASSERT_TRUE(speaker->wait_for(kOff, 2s));
  EXPECT_EQ(speaker->events(), (std::vector<int>{1491, kOff, kOff, 3977, kOff}));
  service.stop();
  EXPECT_EQ(speakers_opened, 1);
}

// Most machines have no speaker the tool may open: no thread is started for a tone that nobody
// can hear, then or later.
TEST(ToneServiceWithoutSpeaker, StartsNoThreadAndRaisesNothing) {
  int speakers_sought = 0;
  ToneService service([&]() -> std::unique_ptr<Speaker> {
    ++speakers_sought;
    return nullptr;
  });
  EXPECT_EQ(raised_number([&] { service.sound(300, 0.5f, Site::EmptyTextTone); }), 0);
  EXPECT_EQ(raised_number([&] { service.sound(800, 1.0f, Site::InvalidNodeTone); }), 0);
  EXPECT_FALSE(service.started());
  EXPECT_EQ(speakers_sought, 1);
  service.stop();
}

// Under a process limit that leaves no room for another thread, the tone is silent instead of
// failing the run. Shown in a child with the real limit, as an unprivileged user (the limit
// does not hold for root).
TEST(ToneServiceWithoutSpeaker, AThreadTheSystemRefusesLeavesTheToneSilent) {
  enum Outcome { Silent = 0, Raised = 1, Threaded = 2, NoSpeaker = 3 };
  const testing::RunResult child = testing::run_in_child([] {
    testing::drop_root_privileges();
    testing::set_limit(RLIMIT_NPROC, 0);
    bool opened = false;
    ToneService service([&] {
      opened = true;
      return std::make_unique<SharedSpeaker>();
    });
    if (raised_number([&] { service.sound(800, 1.0f, Site::InvalidNodeTone); }) != 0)
      return Raised;
    if (!opened)
      return NoSpeaker;
    return service.started() ? Threaded : Silent;
  });
  ASSERT_EQ(child.signal, 0);
  EXPECT_EQ(child.exit_status, Silent);
}

}  // namespace
}  // namespace zanth::console
