// Exact arithmetic: results that are the same on every machine and compiler, whatever the
// floating-point unit does and whichever rounding mode it is in.
//
// The number conversions and the number text compare and round decimal and binary values as
// exact integers (BigUnsigned); the conversions and the tone lengths round to a whole number
// with ties to even (round_half_even).
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace zanth::exact {

/// A small arbitrary-precision unsigned integer. Only what the conversions and the number text
/// need is here. Their numbers stay below about 2^2600, so a plain vector of 32-bit limbs and
/// schoolbook algorithms are fast enough.
class BigUnsigned {
 public:
  BigUnsigned() = default;
  explicit BigUnsigned(std::uint64_t value);

  bool is_zero() const { return limbs_.empty(); }
  /// The number of bits up to and including the highest set bit; 0 for zero.
  int bit_length() const;
  /// Bit `index` (0 is the lowest); bits above the highest set bit are 0.
  bool bit(int index) const;
  /// Whether any of the bits 0 to `count` - 1 is set.
  bool any_bit_below(int count) const;
  /// The `count` (at most 64) bits starting at bit `low`, as an integer.
  std::uint64_t bits(int low, int count) const;

  BigUnsigned& multiply(std::uint32_t factor);
  BigUnsigned& multiply_by_power_of_ten(int exponent);
  BigUnsigned& shift_left(int count);
  BigUnsigned& shift_right(int count);

  friend std::strong_ordering operator<=>(const BigUnsigned& left, const BigUnsigned& right);
  friend bool operator==(const BigUnsigned& left, const BigUnsigned& right) = default;

  struct Division;
  /// `dividend` divided by the non-zero `divisor`.
  static Division divide(BigUnsigned dividend, const BigUnsigned& divisor);

 private:
  void trim();

  std::vector<std::uint32_t> limbs_;  // lowest limb first, no high zero limbs
};

struct BigUnsigned::Division {
  BigUnsigned quotient;
  BigUnsigned remainder;
};

/// `value` rounded to the nearest whole number, a tie to the even one, as the processor's
/// default rounding does (a negative value that rounds to zero gives -0). Infinities and NaN
/// come back as they are. Needs neither the maths library nor a particular rounding mode.
double round_half_even(double value);

}  // namespace zanth::exact
