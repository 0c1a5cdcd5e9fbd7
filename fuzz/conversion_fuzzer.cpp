// Feeds arbitrary bytes to the text-to-number conversion and checks what holds for every text:
// the only errors are 6 and 13, raised at the given site; every value is finite; the integer
// conversion rounds it to a neighbour; its number text reads back close to it; and a plain
// decimal of at most 18 digits, the number texts included, lands on the double that the C
// library's single rounding gives or on one of its two neighbours.
//
// Reading a number text back need not give the same text again: the text of the double just
// above 10^23 is 1D+23, which reads back as the double just below it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "app/app.h"
#include "console/console.h"

namespace {

using zanth::runtime::RunTimeError;
using zanth::runtime::Site;

constexpr Site kSite = Site::NodeNumberValue;

void require(bool holds, const char* what, std::string_view text) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s, for the text \"%.*s\"\n", what,
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Sign, digits with at most one point, an optional "E" exponent of one to four digits, and
// nothing else: the texts on which the C library and the conversion read the same number.
bool is_plain_decimal(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    ++at;
  }
  int significant = 0;
  bool any_digit = false;
  bool point = false;
  for (; at < text.size(); ++at) {
    if (is_digit(text[at])) {
      any_digit = true;
      if (significant > 0 || text[at] != '0') {
        ++significant;
      }
    } else if (text[at] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit || significant > 18) {
    return false;
  }
  if (at < text.size() && text[at] == 'E') {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      ++at;
    }
    const std::size_t digits_start = at;
    while (at < text.size() && is_digit(text[at])) {
      ++at;
    }
    if (at == digits_start || at - digits_start > 4) {
      return false;
    }
  }
  return at == text.size();
}

// `value` is what the conversion gave for `text`, or null when it overflowed; `for_library` is
// the same number as the C library writes it.
void check_against_single_rounding(std::string_view text, const std::string& for_library,
                                   const double* value) {
  const double reference = std::strtod(for_library.c_str(), nullptr);
  if (value == nullptr) {
    require(std::fabs(reference) >= std::numeric_limits<double>::max(),
            "overflow only where the C library reaches the largest double", text);
    return;
  }
  require(!std::isinf(reference), "no value where the C library overflows", text);
  const double magnitude = std::fabs(*value);
  const double reference_magnitude = std::fabs(reference);
  require(magnitude == reference_magnitude ||
              magnitude == std::nextafter(reference_magnitude, 0.0) ||
              magnitude == std::nextafter(reference_magnitude, HUGE_VAL),
          "the C library's double or a neighbour", text);
}

void check_integer_conversion(double value, std::string_view text) {
  try {
    const std::int16_t integer = zanth::app::integer_conversion(value, Site::NodeNumberInteger);
    const double distance = std::fabs(value - integer);
    require(distance < 0.5 || (distance == 0.5 && integer % 2 == 0),
            "the integer conversion rounds to the nearest, halves to even", text);
  } catch (const RunTimeError& error) {
    require(error.number() == 6 && error.site() == Site::NodeNumberInteger,
            "the integer conversion raises only error 6 at its site", text);
    require(value >= 32767.5 || value < -32768.5,
            "the integer conversion overflows only outside -32768.5..32767.5", text);
  }
}

void check_number_text(double value, std::string_view text) {
  const zanth::console::NumberText number(value);
  const std::string_view shown = number.view();
  require(
      shown.size() >= 3 && (shown.front() == ' ' || shown.front() == '-') && shown.back() == ' ',
      "a number text is a sign position, the number and a blank", text);
  double again = 0;
  try {
    again = zanth::app::text_to_number(shown, kSite);
  } catch (const RunTimeError& error) {
    // Sixteen digits of the largest doubles read back beyond the overflow threshold.
    require(error.number() == 6 && std::fabs(value) > 1.797693134862315e308,
            "a number text reads back without error below the largest doubles", text);
    return;
  }
  // Sixteen digits are within 5e-16 of the value, and the double read back from them within
  // one step of the digits: 2.2e-16, or the smallest subnormal.
  require(std::fabs(again - value) <=
              8e-16 * std::fabs(value) + std::numeric_limits<double>::denorm_min(),
          "a number text reads back close to its value", text);
  // The same digits with the C library's exponent letter.
  std::string for_library(shown);
  for (char& c : for_library) {
    if (c == 'D') {
      c = 'E';
    }
  }
  check_against_single_rounding(shown, for_library, &again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool plain = is_plain_decimal(text);
  double value = 0;
  try {
    value = zanth::app::text_to_number(text, kSite);
  } catch (const RunTimeError& error) {
    require((error.number() == 6 || error.number() == 13) && error.site() == kSite,
            "the conversion raises only errors 6 and 13 at its site", text);
    if (plain) {
      require(error.number() == 6, "no type mismatch without a type mark", text);
      check_against_single_rounding(text, std::string(text), nullptr);
    }
    return 0;
  }
  require(std::isfinite(value), "every value is finite", text);
  if (plain) {
    check_against_single_rounding(text, std::string(text), &value);
  }
  check_integer_conversion(value, text);
  check_number_text(value, text);
  return 0;
}
