// The PC speaker on Linux: the kernel's PC-speaker input device, or the virtual console's
// sound ioctl, or nothing at all where neither is there.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "console/tone_player.h"
#include "runtime/system_calls_posix.h"

namespace zanth::console {

namespace {

enum class Backend { None, InputDevice, VirtualConsole };

constexpr std::string_view kInputDevices = "/dev/input/by-path/";
constexpr std::string_view kSpeakerDeviceSuffix = "pcspkr-event-spkr";

// Read by the signal handler as well as by the player, hence atomics.
std::atomic<int> speaker_descriptor{-1};
std::atomic<Backend> speaker_backend{Backend::None};
// The handler mutes the speaker for good and waits out a tone being switched on in the player's
// thread at that moment, so that the tone cannot start again after the handler's switch-off.
std::atomic<bool> muted_for_exit{false};
std::atomic<bool> player_switching_on{false};

// One request to the speaker: a frequency of 0 switches it off. Async-signal-safe.
void send_frequency(int frequency) noexcept {
  const int descriptor = speaker_descriptor.load();
  switch (speaker_backend.load()) {
    case Backend::InputDevice: {
      input_event event{};
      event.type = EV_SND;
      event.code = SND_TONE;
      event.value = frequency;
      runtime::posix::retry_interrupted([&] { return ::write(descriptor, &event, sizeof event); });
      break;
    }
    case Backend::VirtualConsole: {
      // The console's ioctl takes the timer divisor itself.
      const unsigned long divisor = frequency == 0 ? 0 : kTimerInputHz / frequency;
      runtime::posix::retry_interrupted([&] { return ::ioctl(descriptor, KIOCSOUND, divisor); });
      break;
    }
    case Backend::None:
      break;
  }
}

void speaker_off_before_exit() noexcept {
  const int saved_errno = errno;
  muted_for_exit.store(true);
  while (player_switching_on.load()) {
    // A single system call in the other thread; it finishes without us.
  }
  send_frequency(0);
  errno = saved_errno;
}

class SystemSpeaker final : public Speaker {
 public:
  void sound(std::uint16_t divisor) override {
    player_switching_on.store(true);
    if (!muted_for_exit.load()) {
      send_frequency(kTimerInputHz / divisor);
    }
    player_switching_on.store(false);
  }
  void off() override { send_frequency(0); }
};

// Never with privileges the user does not have: a setuid or setgid run opens no device.
bool running_with_raised_privileges() {
  return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

bool is_character_device(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISCHR(status.st_mode);
}

int open_input_device() {
  DIR* directory = ::opendir(std::string(kInputDevices).c_str());
  if (directory == nullptr) {
    return -1;
  }
  int descriptor = -1;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(kSpeakerDeviceSuffix)) {
      continue;
    }
    const std::string path = std::string(kInputDevices) + std::string(name);
    descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor >= 0 && !is_character_device(descriptor)) {
      ::close(descriptor);
      descriptor = -1;
    }
    if (descriptor >= 0) {
      break;
    }
  }
  ::closedir(directory);
  return descriptor;
}

// The controlling terminal, when it is a Linux virtual console that lets us sound its speaker.
int open_virtual_console() {
  const int descriptor = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return -1;
  }
  char keyboard_type = 0;
  if (::ioctl(descriptor, KDGKBTYPE, &keyboard_type) != 0 ||
      ::ioctl(descriptor, KIOCSOUND, 0UL) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

std::unique_ptr<Speaker> open_system_speaker() {
  if (running_with_raised_privileges()) {
    return nullptr;
  }
  Backend backend = Backend::InputDevice;
  int descriptor = open_input_device();
  if (descriptor < 0) {
    backend = Backend::VirtualConsole;
    descriptor = open_virtual_console();
  }
  if (descriptor < 0) {
    return nullptr;
  }
  auto speaker = std::make_unique<SystemSpeaker>();
  speaker_descriptor.store(descriptor);
  speaker_backend.store(backend);
  runtime::set_speaker_off(speaker_off_before_exit);
  return speaker;
}

}  // namespace zanth::console
