// The number text: sixteen significant digits of the exact binary value.
//
// printf-style formatting rounds a tie in the binary value to even; the number text keeps an
// exact tie at the lower digit, so the digits are taken from the exact value instead.
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>

#include "console/console.h"
#include "exact/exact.h"

namespace zanth::console {
namespace {

using exact::BigUnsigned;

constexpr int kDigits = 16;
constexpr std::uint64_t kSmallestSixteenDigits = 1'000'000'000'000'000;  // 10^15
constexpr std::uint64_t kBeyondSixteenDigits = 10'000'000'000'000'000;   // 10^16

// |v| = significand x 2^exponent.
struct Binary {
  std::uint64_t significand;
  int exponent;
};

// |v| rounded to sixteen digits: |v| ~ digits x 10^(place - 16), 10^15 <= digits < 10^16.
struct Decimal {
  std::uint64_t digits;
  int place;
};

struct Scaled {
  std::uint64_t whole;  // the whole part of |v| x 10^scale, when it fits 63 bits
  bool too_large;
  bool above_half;  // the rest is more than one half
};

// The whole part of significand x 2^exponent x 10^scale and how its rest compares with one half.
Scaled scale(const Binary& value, int scale_exponent) {
  BigUnsigned numerator(value.significand);
  if (scale_exponent >= 0) {
    numerator.multiply_by_power_of_ten(scale_exponent);
  }
  if (value.exponent >= 0) {
    numerator.shift_left(value.exponent);
  }
  if (scale_exponent >= 0) {
    // Divided by a power of two at most: the rest is the bits shifted out.
    const int shift = value.exponent < 0 ? -value.exponent : 0;
    if (numerator.bit_length() - shift > 63) {
      return {0, true, false};
    }
    return {numerator.bits(shift, 63), false,
            numerator.bit(shift - 1) && numerator.any_bit_below(shift - 1)};
  }
  BigUnsigned denominator(1);
  denominator.multiply_by_power_of_ten(-scale_exponent);
  if (value.exponent < 0) {
    denominator.shift_left(-value.exponent);
  }
  BigUnsigned::Division division = BigUnsigned::divide(std::move(numerator), denominator);
  if (division.quotient.bit_length() > 63) {
    return {0, true, false};
  }
  division.remainder.shift_left(1);
  return {division.quotient.bits(0, 63), false, division.remainder > denominator};
}

// Integer floor(numerator / 2^shift) for a possibly negative numerator.
int floor_shift(int numerator, int shift) {
  return numerator >= 0 ? numerator >> shift : -((-numerator + (1 << shift) - 1) >> shift);
}

Decimal sixteen_digits(const Binary& value) {
  // floor(log2 |v|) x 1233 / 4096 is within one of floor(log10 |v|); the loop settles the rest.
  const int binary_place = std::bit_width(value.significand) - 1 + value.exponent;
  int place = floor_shift(binary_place * 1233, 12) + 1;
  for (;;) {
    const Scaled scaled = scale(value, kDigits - place);
    if (scaled.too_large || scaled.whole >= kBeyondSixteenDigits) {
      ++place;
    } else if (scaled.whole < kSmallestSixteenDigits) {
      --place;
    } else {
      // Up only when strictly more than half: an exact tie stays, towards zero.
      Decimal result{scaled.whole + (scaled.above_half ? 1 : 0), place};
      if (result.digits == kBeyondSixteenDigits) {
        result.digits = kSmallestSixteenDigits;
        ++result.place;
      }
      return result;
    }
  }
}

}  // namespace

void NumberText::append(char character) {
  characters_[length_++] = character;
}

void NumberText::append(std::string_view characters) {
  for (char character : characters)
    append(character);
}

void NumberText::append_zeros(int count) {
  for (int index = 0; index < count; ++index)
    append('0');
}

// The decimal digits of a whole number, without leading zeros ("0" for zero). A node number
// takes 32-bit arithmetic, cheaper than 64-bit division by ten.
template <typename Unsigned>
void NumberText::append_digits(Unsigned whole) {
  char* const end = characters_.data() + characters_.size();
  length_ = static_cast<std::size_t>(std::to_chars(characters_.data() + length_, end, whole).ptr -
                                     characters_.data());
}

// A whole number's text is its double's, taken without floating point or the exact arithmetic:
// a list writes one for every node, and the double's took 157 instructions a node where this
// takes 73 (113 with the digits taken one division by ten at a time in 64 bits).
NumberText::NumberText(std::int32_t value) {
  append(value < 0 ? '-' : ' ');
  append_digits(value < 0 ? 0U - static_cast<std::uint32_t>(value)
                          : static_cast<std::uint32_t>(value));
  append(' ');
}

// The digits lie between the blank in front and the blank behind. A list's node numbers follow
// one another, and counting up a digit takes a few instructions where a new text takes 73.
void NumberText::count_up() {
  const std::size_t last = length_ - 2;
  for (std::size_t at = last; at >= 1; --at) {
    if (characters_[at] != '9') {
      ++characters_[at];
      return;
    }
    characters_[at] = '0';
  }
  // 9...9 became 0...0: one digit more, a 1 in front.
  characters_[1] = '1';
  characters_[length_ - 1] = '0';
  characters_[length_] = ' ';
  ++length_;
}

NumberText::NumberText(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool sign = (bits >> 63) != 0;
  const auto exponent_field = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);

  // Zero, negative zero too, takes the blank.
  append(sign && (exponent_field != 0 || fraction != 0) ? '-' : ' ');
  if (exponent_field == 0x7FF) {
    // The tool's values are always finite; these are only named so that nothing odd is written.
    append(fraction == 0 ? "INF " : "NAN ");
    return;
  }
  if (exponent_field == 0 && fraction == 0) {
    append("0 ");
    return;
  }
  // A whole number of up to fifteen digits is its own sixteen-digit form, digits and blank;
  // taking it directly spares the exact arithmetic, which a list of 32767 nodes otherwise does
  // 32767 times (about 15 ms of a 26 ms run).
  if (const double magnitude = sign ? -value : value;
      magnitude < kSmallestSixteenDigits &&
      magnitude == static_cast<double>(static_cast<std::uint64_t>(magnitude))) {
    append_digits(static_cast<std::uint64_t>(magnitude));
    append(' ');
    return;
  }
  const Binary binary = exponent_field == 0
                            ? Binary{fraction, -1074}
                            : Binary{fraction | (std::uint64_t{1} << 52), exponent_field - 1075};
  const Decimal decimal = sixteen_digits(binary);

  std::array<char, kDigits> all_digits{};
  std::uint64_t rest = decimal.digits;
  for (int i = kDigits - 1; i >= 0; --i) {
    all_digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  std::size_t length = kDigits;
  while (all_digits[length - 1] == '0') {
    --length;
  }
  const std::string_view digits(all_digits.data(), length);
  const int count = static_cast<int>(length);
  const int exponent = decimal.place - count;  // |v| = digits x 10^exponent

  if (exponent >= -kDigits && exponent <= kDigits && count + exponent <= kDigits) {
    const int whole_digits = count + exponent;
    if (whole_digits <= 0) {
      append('.');
      append_zeros(-whole_digits);
      append(digits);
    } else if (whole_digits >= count) {
      append(digits);
      append_zeros(whole_digits - count);
    } else {
      append(digits.substr(0, static_cast<std::size_t>(whole_digits)));
      append('.');
      append(digits.substr(static_cast<std::size_t>(whole_digits)));
    }
  } else {
    append(digits[0]);
    if (count > 1) {
      append('.');
      append(digits.substr(1));
    }
    const int shown_exponent = exponent + count - 1;
    append('D');
    append(shown_exponent < 0 ? '-' : '+');
    const int magnitude = shown_exponent < 0 ? -shown_exponent : shown_exponent;
    if (magnitude >= 100) {
      append(static_cast<char>('0' + magnitude / 100));
    }
    append(static_cast<char>('0' + magnitude / 10 % 10));
    append(static_cast<char>('0' + magnitude % 10));
  }
  append(' ');
}

}  // namespace zanth::console
