// What tones cost a run: a run without a tone starts no thread, and the end of a run stops a
// sounding tone at once rather than waiting for it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "app/app.h"
#include "console/console.h"

namespace {

std::atomic<int> threads_created{0};

}  // namespace

// Every thread the process starts goes through here, so the runs below can count them.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  threads_created.fetch_add(1);
  return create(thread, attributes, start, argument);
}

namespace {

// The tool's screens go to /dev/null while a run is measured.
class OutputDiscarded {
 public:
  OutputDiscarded() : saved_(::dup(STDOUT_FILENO)) {
    const int null_output = ::open("/dev/null", O_WRONLY);
    ::dup2(null_output, STDOUT_FILENO);
    ::close(null_output);
  }
  ~OutputDiscarded() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  OutputDiscarded(const OutputDiscarded&) = delete;
  OutputDiscarded& operator=(const OutputDiscarded&) = delete;

 private:
  int saved_;
};

// A whole run of the tool; the empty command text sounds the 300 Hz tone, "/VER" none.
void run_tool(benchmark::State& state, std::span<const char* const> arguments) {
  const int before = threads_created.load();
  {
    OutputDiscarded discarded;
    for (auto _ : state) {
      benchmark::DoNotOptimize(zanth::app::run(zanth::app::command_tail(arguments)));
    }
  }
  state.counters["threads_per_run"] =
      benchmark::Counter(threads_created.load() - before, benchmark::Counter::kAvgIterations);
}

void BM_RunWithoutTone(benchmark::State& state) {
  const char* const arguments[] = {"/VER"};
  run_tool(state, arguments);
}
BENCHMARK(BM_RunWithoutTone);

void BM_RunWithTone(benchmark::State& state) {
  run_tool(state, {});
}
BENCHMARK(BM_RunWithTone);

// From the end-of-run stop being called, with a tone of about a second sounding, to its return.
void BM_StopWithToneSounding(benchmark::State& state) {
  std::vector<double> taken;
  for (auto _ : state) {
    zanth::console::sound_tone(800, 18.2f, zanth::runtime::Site::InvalidNodeTone);
    // Two periods: the player has taken the tone and is between periods.
    std::this_thread::sleep_for(std::chrono::microseconds(3500));
    const auto stopping = std::chrono::steady_clock::now();
    zanth::console::stop_tones();
    const std::chrono::duration<double> stop_time = std::chrono::steady_clock::now() - stopping;
    state.SetIterationTime(stop_time.count());
    taken.push_back(stop_time.count());
  }
  std::sort(taken.begin(), taken.end());
  const auto at_fraction = [&](double fraction) {
    return taken[static_cast<std::size_t>(fraction * static_cast<double>(taken.size() - 1))] * 1000;
  };
  state.counters["median_ms"] = at_fraction(0.5);
  state.counters["p99_ms"] = at_fraction(0.99);
  state.counters["slowest_ms"] = taken.back() * 1000;
  state.counters["over_2ms"] =
      static_cast<double>(taken.end() - std::upper_bound(taken.begin(), taken.end(), 0.002));
}
BENCHMARK(BM_StopWithToneSounding)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
