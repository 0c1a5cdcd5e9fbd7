// The tone player: the list of waiting tones, counted down one step at a time on a steady clock,
// and the thread that drives it in the background while the tool goes on.
//
// The logic (TonePlayer) takes the time from its caller and talks to a Speaker, so tests drive
// it with a clock of their own and a recording speaker. ToneService adds the lock, the thread
// and the wait of the sound tone service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <thread>

#include "runtime/runtime.h"

namespace zanth::console {

/// The input clock of the PC's interval timer; a tone's divisor is this over its frequency.
inline constexpr int kTimerInputHz = 1'193'180;

/// One step of the player: 2048 cycles of the timer's input clock, about 1.716 ms.
using Steps = std::chrono::duration<std::int64_t, std::ratio<2048, kTimerInputHz>>;

/// The divisor that marks a silent pause: the speaker is off for the tone's length.
inline constexpr std::uint16_t kSilentPause = 0;

struct Tone {
  std::uint16_t divisor = kSilentPause;  ///< timer divisor, or kSilentPause
  std::uint16_t steps = 0;               ///< length in steps, at least 1
  bool operator==(const Tone&) const = default;
};

/// What a duration asks of the player.
enum class ToneAction {
  Silence,  ///< a duration of 0: the sounding tone stops, waiting tones are dropped
  Nothing,  ///< a duration too short to count: nothing sounds and the frequency is not looked at
  Play,     ///< a tone of `steps` steps
};

struct ToneLength {
  ToneAction action = ToneAction::Nothing;
  std::uint16_t steps = 0;
  bool operator==(const ToneLength&) const = default;
};

/// The length of a tone of `duration` clock ticks; raises error 5 for a negative duration or
/// one that rounds above 65535, error 6 for one beyond the 32-bit integer range.
ToneLength tone_length(float duration, runtime::Site site);

/// The timer divisor of `frequency` Hz, kSilentPause for 0; raises error 5 for 1 to 36, a
/// negative frequency or one above 32767.
std::uint16_t tone_divisor(int frequency, runtime::Site site);

/// Where tones are heard. Both calls are made with the player's lock held.
class Speaker {
 public:
  virtual ~Speaker() = default;
  /// Sounds a square wave of kTimerInputHz / `divisor` Hz until told otherwise.
  virtual void sound(std::uint16_t divisor) = 0;
  virtual void off() = 0;
};

/// The speaker of this system: the PC-speaker input device, else the virtual console's
/// speaker; nullptr when neither can be opened (most machines: remote sessions, containers).
std::unique_ptr<Speaker> open_system_speaker();

/// The tones waiting and the one sounding, advanced period by period. Not locked: the caller
/// serialises every call.
class TonePlayer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TonePlayer(Speaker& speaker) : speaker_(speaker) {}

  /// Appends `tone`. When the player is idle it starts, with its first period one step after
  /// `now`; returns true then.
  bool hand_over(Tone tone, Clock::time_point now);
  /// True while two tones wait, or while the sounding tone has two steps or more left.
  bool must_wait() const { return waiting_.size() >= 2 || steps_left_ >= 2; }
  /// Runs every period that has come due by `now`, each once.
  void advance(Clock::time_point now);
  /// The time of the next period; only meaningful while playing.
  Clock::time_point next_period() const;
  /// The speaker off, the sounding tone cut short, the waiting ones dropped; the player idles.
  void silence();

  bool playing() const { return playing_; }
  std::size_t waiting() const { return waiting_.size(); }
  unsigned steps_left() const { return steps_left_; }

 private:
  void period();

  Speaker& speaker_;
  std::deque<Tone> waiting_;
  unsigned steps_left_ = 0;
  bool playing_ = false;
  Clock::time_point started_{};
  std::int64_t periods_run_ = 0;
};

/// The sound tone service: a TonePlayer under a mutex, driven by its own thread. The speaker is
/// opened and the thread started by the first tone, so a run without a tone has neither. A tone
/// never fails the run: where no speaker can be opened, or no thread started, the tones are
/// silent for the rest of the run and no thread runs.
class ToneService {
 public:
  using OpenSpeaker = std::function<std::unique_ptr<Speaker>()>;

  explicit ToneService(OpenSpeaker open_speaker);
  ~ToneService();
  ToneService(const ToneService&) = delete;
  ToneService& operator=(const ToneService&) = delete;

  /// Hands a tone to the player and returns without waiting for it to sound, after waiting
  /// while the player's list is full. Raises error 5 or 6 at `site` for values out of range.
  void sound(int frequency, float duration, runtime::Site site);
  /// The speaker off, every tone dropped and the thread joined; safe when nothing ever sounded.
  void stop() noexcept;
  /// True while the player's thread exists.
  bool started() const;

 private:
  bool start();
  void play();

  OpenSpeaker open_speaker_;
  mutable std::mutex mutex_;
  std::condition_variable player_wake_;   // a tone handed over, or stop
  std::condition_variable program_wake_;  // the player moved on, or stop
  std::unique_ptr<Speaker> speaker_;
  std::optional<TonePlayer> player_;
  std::thread thread_;
  bool stopping_ = false;
  bool silent_ = false;  // no speaker, or no thread for it
};

}  // namespace zanth::console
