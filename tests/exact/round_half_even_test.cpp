// Rounding to a whole number, ties to even, without the maths library.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact/exact.h"

namespace zanth::exact {
namespace {

struct RoundingCase {
  double value;
  double expected;
};

TEST(RoundHalfEven, RoundsToTheNearestWholeNumberAndTiesToTheEvenOne) {
  constexpr double kTwoTo52 = 4503599627370496.0;
  const RoundingCase cases[] = {
      {0.5, 0.0},
      {1.5, 2.0},
      {2.5, 2.0},
      {3.5, 4.0},
      {-0.5, -0.0},
      {-1.5, -2.0},
      {-2.5, -2.0},
      {-3.5, -4.0},
      {-0.25, -0.0},
      {-0.0, -0.0},
      {2.4999999999999996, 2.0},  // the double just below the tie
      {2.5000000000000004, 3.0},  // and just above it
      {0.49999999999999994, 0.0},
      {-7.75, -8.0},
      {-7.25, -7.0},
      {32767.5, 32768.0},
      {-32768.5, -32768.0},
      {65534.5, 65534.0},
      {kTwoTo52 - 0.5, kTwoTo52},  // the largest tie, up to an even number
      {kTwoTo52 - 1.5, kTwoTo52 - 2.0},
      {-(kTwoTo52 - 0.5), -kTwoTo52},
      {kTwoTo52 + 1.0, kTwoTo52 + 1.0},  // every double from 2^52 up is whole
      {-1e300, -1e300},
  };
  for (const RoundingCase& entry : cases) {
    SCOPED_TRACE(entry.value);
    // Compared bit for bit, so that the sign of a zero counts.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(round_half_even(entry.value)),
              std::bit_cast<std::uint64_t>(entry.expected))
        << round_half_even(entry.value);
  }
}

TEST(RoundHalfEven, AgreesWithTheProcessorsRoundingInQuarterSteps) {
  for (int quarters = -64; quarters <= 64; ++quarters) {
    const double value = quarters / 4.0;
    SCOPED_TRACE(value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(round_half_even(value)),
              std::bit_cast<std::uint64_t>(std::nearbyint(value)));
  }
}

TEST(RoundHalfEven, PassesInfinitiesAndNaNThrough) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(round_half_even(kInfinity), kInfinity);
  EXPECT_EQ(round_half_even(-kInfinity), -kInfinity);
  EXPECT_TRUE(std::isnan(round_half_even(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace zanth::exact
