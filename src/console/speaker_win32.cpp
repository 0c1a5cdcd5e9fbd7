// The speaker on Windows: a square wave played through the default audio device (waveOut).
//
// Beep would be the obvious call, but it blocks for the tone's whole length and cannot be cut
// off, and the end of the run must cut a tone off. A looping buffer of the wave plays until
// waveOutReset stops it at once. winmm is loaded by the first tone, so that a run without a
// tone never loads it; a machine without it or without an audio device has no speaker, and its
// tones are silent.
#include <windows.h>
// winmm's declarations build on windows.h's.
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "console/system_library_win32.h"
#include "console/tone_player.h"

namespace zanth::console {
namespace {

constexpr DWORD kSampleRate = 44'100;
// Unsigned 8-bit samples: silence at 128, the wave a third of the way to either end.
constexpr std::uint8_t kHigh = 128 + 42;
constexpr std::uint8_t kLow = 128 - 42;
// The buffer holds whole periods for about this long and loops: the join is at most half a
// sample off the wave.
constexpr double kBufferSeconds = 0.25;
constexpr DWORD kLoopForever = 0xFFFFFFFF;
// The longest buffer: the lowest frequency's periods round up by at most half a period.
constexpr std::size_t kMostSamples =
    static_cast<std::size_t>(kSampleRate * kBufferSeconds) + kSampleRate / (2 * 37) + 2;

// The calls of winmm the speaker makes.
struct WaveOut {
  decltype(&::waveOutGetNumDevs) device_count;
  decltype(&::waveOutOpen) open;
  decltype(&::waveOutPrepareHeader) prepare;
  decltype(&::waveOutWrite) write;
  decltype(&::waveOutReset) reset;
  decltype(&::waveOutUnprepareHeader) unprepare;
  decltype(&::waveOutClose) close;
};

std::optional<WaveOut> load_wave_out() {
  const HMODULE winmm = win32::load_system_library(L"winmm.dll");
  if (winmm == nullptr)
    return std::nullopt;
  bool complete = true;
  // GetProcAddress gives every function one type; going through void (*)() says that the cast
  // to the function's own type is meant.
  auto find = [&]<typename Function>(Function& function, const char* name) {
    const FARPROC address = ::GetProcAddress(winmm, name);
    complete = complete && address != nullptr;
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  };
  WaveOut calls{};
  find(calls.device_count, "waveOutGetNumDevs");
  find(calls.open, "waveOutOpen");
  find(calls.prepare, "waveOutPrepareHeader");
  find(calls.write, "waveOutWrite");
  find(calls.reset, "waveOutReset");
  find(calls.unprepare, "waveOutUnprepareHeader");
  find(calls.close, "waveOutClose");
  if (!complete) {
    ::FreeLibrary(winmm);
    return std::nullopt;
  }
  return calls;
}

// The open device and its reset call, for the control handler that ends the run while a tone
// sounds.
std::atomic<HWAVEOUT> open_device{nullptr};
std::atomic<decltype(&::waveOutReset)> reset_device{nullptr};

void speaker_off_before_exit() noexcept {
  const HWAVEOUT device = open_device.load();
  if (const auto reset = reset_device.load(); device != nullptr && reset != nullptr)
    reset(device);
}

class WaveSpeaker final : public Speaker {
 public:
  // The buffer's room is taken here, so that the player's thread never needs memory.
  WaveSpeaker(const WaveOut& calls, HWAVEOUT device) : calls_(calls), device_(device) {
    samples_.reserve(kMostSamples);
  }
  ~WaveSpeaker() override {
    open_device.store(nullptr);
    off();
    calls_.close(device_);
  }
  WaveSpeaker(const WaveSpeaker&) = delete;
  WaveSpeaker& operator=(const WaveSpeaker&) = delete;

  void sound(std::uint16_t divisor) override {
    off();
    fill(static_cast<double>(kTimerInputHz) / divisor);
    header_ = {};
    header_.lpData = reinterpret_cast<LPSTR>(samples_.data());
    header_.dwBufferLength = static_cast<DWORD>(samples_.size());
    header_.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    header_.dwLoops = kLoopForever;
    if (calls_.prepare(device_, &header_, sizeof header_) != MMSYSERR_NOERROR)
      return;
    prepared_ = true;
    calls_.write(device_, &header_, sizeof header_);
  }

  void off() override {
    if (!prepared_)
      return;
    // Stops the wave at once and hands the buffer back.
    calls_.reset(device_);
    calls_.unprepare(device_, &header_, sizeof header_);
    prepared_ = false;
  }

 private:
  void fill(double frequency) {
    const double periods =
        std::max(1.0, static_cast<double>(static_cast<long>(frequency * kBufferSeconds + 0.5)));
    const auto length = static_cast<std::size_t>(periods * kSampleRate / frequency + 0.5);
    samples_.assign(std::clamp<std::size_t>(length, 2, kMostSamples), kLow);
    for (std::size_t index = 0; index < samples_.size(); ++index) {
      // The first half of each period high, the second low.
      const double phase = static_cast<double>(index) * frequency / kSampleRate;
      if (phase - static_cast<double>(static_cast<long>(phase)) < 0.5)
        samples_[index] = kHigh;
    }
  }

  WaveOut calls_;
  HWAVEOUT device_;
  WAVEHDR header_{};
  bool prepared_ = false;
  std::vector<std::uint8_t> samples_;
};

}  // namespace

std::unique_ptr<Speaker> open_system_speaker() {
  const std::optional<WaveOut> calls = load_wave_out();
  if (!calls || calls->device_count() == 0)
    return nullptr;
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = kSampleRate;
  format.wBitsPerSample = 8;
  format.nBlockAlign = 1;
  format.nAvgBytesPerSec = kSampleRate;
  HWAVEOUT device = nullptr;
  if (calls->open(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
    return nullptr;
  auto speaker = std::make_unique<WaveSpeaker>(*calls, device);
  reset_device.store(calls->reset);
  open_device.store(device);
  runtime::set_speaker_off(speaker_off_before_exit);
  return speaker;
}

}  // namespace zanth::console
