// The cost of the conversions on what the tool meets: short command texts and their values,
// and the widest decimal texts at both ends of the double range.
#include <benchmark/benchmark.h>

#include <limits>
#include <string_view>

#include "app/app.h"
#include "console/console.h"

namespace {

using zanth::runtime::Site;

void text_to_number(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zanth::app::text_to_number(text, Site::NodeNumberValue));
  }
}

// For texts whose conversion raises a run-time error: the raise and the catch are measured too.
void text_to_number_raising(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(zanth::app::text_to_number(text, Site::NodeNumberValue));
      state.SkipWithError("no run-time error");
    } catch (const zanth::runtime::RunTimeError& error) {
      benchmark::DoNotOptimize(error.number());
    }
  }
}

void number_text(benchmark::State& state, double value) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zanth::console::NumberText(value));
  }
}

void integer_conversion(benchmark::State& state, double value) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zanth::app::integer_conversion(value, Site::NodeNumberInteger));
  }
}

}  // namespace

// Typical command texts, one to six characters.
BENCHMARK_CAPTURE(text_to_number, one_digit, "3");
BENCHMARK_CAPTURE(text_to_number, two_digits, "12");
BENCHMARK_CAPTURE(text_to_number, half, "2.5");
BENCHMARK_CAPTURE(text_to_number, hexadecimal, "&H1F");
BENCHMARK_CAPTURE(text_to_number, five_digits, "32767");
BENCHMARK_CAPTURE(text_to_number, six_characters, "1234.5");
BENCHMARK_CAPTURE(text_to_number, exponent, "1E1");
// Eighteen digits with an exponent near either end of the range.
BENCHMARK_CAPTURE(text_to_number, widest_large, "123456789012345678E290");
BENCHMARK_CAPTURE(text_to_number, widest_small, "123456789012345678E-325");
BENCHMARK_CAPTURE(text_to_number, widest_subnormal, "123456789012345678E-340");
BENCHMARK_CAPTURE(text_to_number, underflow_beyond_range, "1E-99999999999999999999");
BENCHMARK_CAPTURE(text_to_number_raising, overflow_beyond_range, "1E99999999999999999999");

// Typical values of the report line.
BENCHMARK_CAPTURE(number_text, one, 1.0);
BENCHMARK_CAPTURE(number_text, thirty_four, 34.0);
BENCHMARK_CAPTURE(number_text, half, 2.5);
BENCHMARK_CAPTURE(number_text, tenth, 0.1);
BENCHMARK_CAPTURE(number_text, minus_thirty_two_thousand, -32768.0);
BENCHMARK_CAPTURE(number_text, third, 1.0 / 3.0);
// The extremes, for comparison.
BENCHMARK_CAPTURE(number_text, largest, std::numeric_limits<double>::max());
BENCHMARK_CAPTURE(number_text, smallest_subnormal, std::numeric_limits<double>::denorm_min());

BENCHMARK_CAPTURE(integer_conversion, half, 2.5);
