// Rounding to a whole number by hand. The maths library's nearbyint would do the same, but the
// tool would load that library at every start for this one call, and its result follows the
// rounding mode of the moment; here every step is exact, so neither matters.
#include <cmath>
#include <cstdint>

#include "exact/exact.h"

namespace zanth::exact {

double round_half_even(double value) {
  // 2^52: every double of this magnitude or more is whole.
  constexpr double kAllWhole = 4503599627370496.0;
  if (!(value > -kAllWhole && value < kAllWhole)) {
    return value;  // whole already, an infinity or NaN
  }
  const auto whole = static_cast<std::int64_t>(value);         // towards zero
  const double fraction = value - static_cast<double>(whole);  // exact below 2^52
  std::int64_t rounded = whole;
  if (fraction > 0.5 || (fraction == 0.5 && whole % 2 != 0)) {
    ++rounded;
  } else if (fraction < -0.5 || (fraction == -0.5 && whole % 2 != 0)) {
    --rounded;
  }
  if (rounded == 0) {
    return std::signbit(value) ? -0.0 : 0.0;
  }
  return static_cast<double>(rounded);
}

}  // namespace zanth::exact
