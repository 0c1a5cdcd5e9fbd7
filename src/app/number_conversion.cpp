// The two conversions from the command text to the node number.
//
// The decimal value is computed exactly and rounded twice, first to a 64-bit significand and
// then to a double. A single correct rounding (strtod, from_chars) differs from that in rare
// cases, and long double has a 64-bit significand only on x86, so neither would do.
#include <bit>
#include <cstdint>
#include <limits>

#include "app/app.h"
#include "exact/exact.h"

namespace zanth::app {
namespace {

using exact::BigUnsigned;
using runtime::Site;

using runtime::error::kOverflow;
using runtime::error::kTypeMismatch;

// The mantissa keeps this many significant digits, filled up with zeros.
constexpr int kMantissaDigits = 18;
// With a full mantissa M (10^17 <= M < 10^18), M x 10^k is at least 10^309 for k above this,
// beyond every double, and below 10^-325 for k under the minimum, less than half the smallest
// subnormal. Between the two the value is computed exactly.
constexpr std::int64_t kMaxDecimalExponent = 291;
constexpr std::int64_t kMinDecimalExponent = -343;
// The exponent as written stops growing here: far beyond both limits above, yet small enough
// that adding the point's place to it cannot overflow.
constexpr std::int64_t kExponentCap = 100'000'000'000'000'000;

// A value of the 64-bit intermediate format: significand x 2^exponent, with the top bit of the
// significand set.
struct Extended {
  std::uint64_t significand;
  std::int64_t exponent;
};

// The double threshold: a magnitude of (2 - 2^-53) x 2^1023 or more, after the first rounding,
// overflows. With the top bit at 2^1023 that is a significand of 2^64 - 2^10 or more.
constexpr std::int64_t kLargestBinaryExponent = 1023;
constexpr std::uint64_t kOverflowSignificand = ~std::uint64_t{0} - 1023;
constexpr std::int64_t kSmallestNormalExponent = -1022;
constexpr int kDoubleFractionBits = 52;
constexpr std::int64_t kSubnormalQuantumExponent = -1074;
// Every whole number up to this one is a double.
constexpr std::uint64_t kLargestWholeDouble = std::uint64_t{1} << 53;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool is_blank_inside_number(char c) {
  return is_blank(c) || c == '\r';
}
bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of `c` as a digit of `base` (8 or 16), or -1.
int digit_value(char c, unsigned base) {
  c = runtime::ascii_upper(c);
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Reads a text without ever going past its end: past the end it sees NUL, which no rule of the
// number takes.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }
  void advance() { ++position_; }
  void skip_blanks_inside_number() {
    while (position_ < text_.size() && is_blank_inside_number(text_[position_])) {
      ++position_;
    }
  }
  void skip_leading_blanks() {
    while (position_ < text_.size() && is_blank(text_[position_])) {
      ++position_;
    }
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// Rounds value x 2^exponent, with `more_below` telling whether a non-zero part lies below the
// value's last bit, to a 64-bit significand, ties to even.
Extended round_to_extended(const BigUnsigned& value, std::int64_t exponent, bool more_below) {
  const int length = value.bit_length();
  if (length <= 64) {
    // Only exact values are this short: the division always yields more bits.
    return {value.bits(0, 64) << (64 - length), exponent - (64 - length)};
  }
  const int dropped = length - 64;
  Extended result{value.bits(dropped, 64), exponent + dropped};
  const bool half = value.bit(dropped - 1);
  const bool above_half = more_below || value.any_bit_below(dropped - 1);
  if (half && (above_half || (result.significand & 1) != 0)) {
    ++result.significand;
    if (result.significand == 0) {
      result.significand = std::uint64_t{1} << 63;
      ++result.exponent;
    }
  }
  return result;
}

// Rounds a 64-bit intermediate value to the nearest double, ties to even, gradually underflowing
// to subnormals and 0; raises error 6 at the overflow threshold.
double round_to_double(Extended value, bool negative, Site site) {
  const std::int64_t top_exponent = value.exponent + 63;
  if (top_exponent > kLargestBinaryExponent ||
      (top_exponent == kLargestBinaryExponent && value.significand >= kOverflowSignificand)) {
    runtime::raise(kOverflow, site);
  }
  // Bits dropped to reach the double's last place: 11 for a normal value, more below.
  std::int64_t dropped = 64 - (kDoubleFractionBits + 1);
  if (top_exponent < kSmallestNormalExponent) {
    dropped += kSmallestNormalExponent - top_exponent;
  }
  std::uint64_t kept = 0;
  if (dropped <= 64) {
    const std::uint64_t half = std::uint64_t{1} << (dropped - 1);
    kept = dropped == 64 ? 0 : value.significand >> dropped;
    const std::uint64_t rest = value.significand & (half | (half - 1));
    if (rest > half || (rest == half && (kept & 1) != 0)) {
      ++kept;
    }
  }
  // kept x 2^(exponent + dropped), laid out as a double: a carry into bit 52 moves the biased
  // exponent up by one, which is also how the largest subnormal rounds up to the smallest normal.
  std::uint64_t bits = kept;
  if (kept != 0) {
    const auto biased =
        static_cast<std::uint64_t>(value.exponent + dropped - kSubnormalQuantumExponent);
    bits += biased << kDoubleFractionBits;
  }
  if (negative) {
    bits |= std::uint64_t{1} << 63;
  }
  return std::bit_cast<double>(bits);
}

// The double of mantissa x 10^decimal_exponent, for a full 18-digit mantissa.
double decimal_value(std::uint64_t mantissa, std::int64_t decimal_exponent, bool negative,
                     Site site) {
  if (decimal_exponent > kMaxDecimalExponent) {
    runtime::raise(kOverflow, site);
  }
  if (decimal_exponent < kMinDecimalExponent) {
    return negative ? -0.0 : 0.0;
  }
  // Trailing zeros of the mantissa cancel against the divisor; a whole number needs none.
  while (decimal_exponent < 0 && mantissa % 10 == 0) {
    mantissa /= 10;
    ++decimal_exponent;
  }
  // A whole number up to 2^53 is a double as it stands, which is what both roundings make of it:
  // a node number takes this way, without the exact arithmetic and its memory.
  if (decimal_exponent == 0 && mantissa <= kLargestWholeDouble) {
    const auto whole = static_cast<double>(mantissa);
    return negative ? -whole : whole;
  }
  BigUnsigned numerator(mantissa);
  if (decimal_exponent >= 0) {
    numerator.multiply_by_power_of_ten(static_cast<int>(decimal_exponent));
    return round_to_double(round_to_extended(numerator, 0, false), negative, site);
  }
  BigUnsigned denominator(1);
  denominator.multiply_by_power_of_ten(static_cast<int>(-decimal_exponent));
  // Scaled so that the quotient has 65 or 66 bits: 64 to keep, one to round on, and the
  // remainder for whatever lies below.
  const int scale = 65 + denominator.bit_length() - numerator.bit_length();
  numerator.shift_left(scale);
  const BigUnsigned::Division division = BigUnsigned::divide(std::move(numerator), denominator);
  return round_to_double(
      round_to_extended(division.quotient, -scale, !division.remainder.is_zero()), negative, site);
}

// What the character after the number asks of it.
enum class TypeMark { None, Integer, Long };

TypeMark type_mark(char c) {
  switch (c) {
    case '%':
      return TypeMark::Integer;
    case '&':
      return TypeMark::Long;
    default:
      return TypeMark::None;
  }
}

bool fits_integer(std::int64_t value) {
  return value >= -32768 && value <= 32767;
}
bool fits_long(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

// "&H" hexadecimal, "&O" or a bare "&" octal; the reader stands after the "&".
double prefixed_value(Reader& reader, Site site) {
  unsigned base = 8;
  if (runtime::ascii_upper(reader.peek()) == 'H') {
    base = 16;
    reader.advance();
  } else if (runtime::ascii_upper(reader.peek()) == 'O') {
    reader.advance();
  }
  const bool negative = reader.peek() == '-';
  if (negative || reader.peek() == '+') {
    reader.advance();
  }
  // Digits that would carry the value past 32 bits are read but no longer counted.
  std::uint32_t accumulated = 0;
  bool too_wide = false;
  for (int digit = digit_value(reader.peek(), base); digit >= 0;
       digit = digit_value(reader.peek(), base)) {
    const std::uint64_t next = std::uint64_t{accumulated} * base + static_cast<unsigned>(digit);
    if (next > std::numeric_limits<std::uint32_t>::max()) {
      too_wide = true;
    }
    if (!too_wide) {
      accumulated = static_cast<std::uint32_t>(next);
    }
    reader.advance();
  }
  const std::uint32_t bits = negative ? 0U - accumulated : accumulated;
  const TypeMark mark = type_mark(reader.peek());
  // Sixteen bits are read as a signed 16-bit value unless a "&" asks for 32.
  const std::int32_t value = (bits >> 16) == 0 && mark != TypeMark::Long
                                 ? std::int32_t{static_cast<std::int16_t>(bits)}
                                 : static_cast<std::int32_t>(bits);
  const std::int64_t as_written = negative ? -std::int64_t{accumulated} : std::int64_t{accumulated};
  if ((mark == TypeMark::Integer && (too_wide || !fits_integer(value))) ||
      (mark == TypeMark::Long && (too_wide || !fits_long(as_written)))) {
    runtime::raise(kTypeMismatch, site);
  }
  return value;
}

double decimal_form_value(Reader& reader, Site site) {
  reader.skip_blanks_inside_number();
  const bool negative = reader.peek() == '-';
  if (negative || reader.peek() == '+') {
    reader.advance();
  }
  std::uint64_t mantissa = 0;
  int significant_digits = 0;
  // Where the point stands, counted in digits from the first significant digit.
  std::int64_t point_place = 0;
  bool has_point = false;
  for (;;) {
    reader.skip_blanks_inside_number();
    const char c = reader.peek();
    if (is_decimal_digit(c)) {
      if (c == '0' && significant_digits == 0) {
        if (has_point) {
          --point_place;
        }
      } else {
        // Digits past the eighteenth are dropped unrounded, but still move the point.
        if (significant_digits < kMantissaDigits) {
          mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
          ++significant_digits;
        }
        if (!has_point) {
          ++point_place;
        }
      }
    } else if (c == '.' && !has_point) {
      has_point = true;
    } else {
      break;
    }
    reader.advance();
  }

  bool has_exponent = false;
  std::int64_t exponent = 0;
  if (const char letter = runtime::ascii_upper(reader.peek()); letter == 'E' || letter == 'D') {
    has_exponent = true;
    reader.advance();
    reader.skip_blanks_inside_number();
    const bool exponent_negative = reader.peek() == '-';
    if (exponent_negative || reader.peek() == '+') {
      reader.advance();
    }
    for (reader.skip_blanks_inside_number(); is_decimal_digit(reader.peek());
         reader.skip_blanks_inside_number()) {
      if (exponent < kExponentCap) {
        exponent = exponent * 10 + (reader.peek() - '0');
      }
      reader.advance();
    }
    if (exponent_negative) {
      exponent = -exponent;
    }
  }

  double value = 0.0;
  if (mantissa != 0) {
    for (int filled = significant_digits; filled < kMantissaDigits; ++filled) {
      mantissa *= 10;
    }
    value = decimal_value(mantissa, point_place - kMantissaDigits + exponent, negative, site);
  }

  reader.skip_blanks_inside_number();
  const TypeMark mark = type_mark(reader.peek());
  if (mark != TypeMark::None) {
    const bool written_as_integer = !has_point && !has_exponent;
    // An integer written with no point and no exponent is exact here as long as it could
    // possibly fit: it has at most ten digits.
    const bool fits = mark == TypeMark::Integer ? value >= -32768.0 && value <= 32767.0
                                                : value >= -2147483648.0 && value <= 2147483647.0;
    if (!written_as_integer || !fits) {
      runtime::raise(kTypeMismatch, site);
    }
  }
  return value;
}

}  // namespace

double text_to_number(std::string_view text, Site site) {
  Reader reader(text);
  reader.skip_leading_blanks();
  if (reader.peek() == '&') {
    reader.advance();
    return prefixed_value(reader, site);
  }
  return decimal_form_value(reader, site);
}

std::int16_t integer_conversion(double value, Site site) {
  // The checks are written so that NaN fails them too: an invalid value overflows.
  if (!(value > -32769.0 && value < 32768.0)) {
    runtime::raise(kOverflow, site);
  }
  // Rounded exactly, so the result does not depend on the floating-point unit's rounding mode.
  const auto rounded = static_cast<std::int32_t>(exact::round_half_even(value));
  if (!fits_integer(rounded)) {
    runtime::raise(kOverflow, site);
  }
  return static_cast<std::int16_t>(rounded);
}

}  // namespace zanth::app
