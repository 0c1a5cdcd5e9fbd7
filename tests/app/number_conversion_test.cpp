// The conversions from the command text to the node number.
//
// Expected doubles are written as hexadecimal literals where the exact bits matter; the ones
// for rounding cases were worked out independently with exact rational arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

#include "app/app.h"
#include "support/case_names.h"

namespace zanth::app {
namespace {

using runtime::RunTimeError;
using runtime::Site;

// Converts a copy of `text` held in a buffer of exactly its size, so that the sanitizer catches
// any read past the end of the text.
double convert(std::string_view text, Site site = Site::NodeNumberValue) {
  auto buffer = std::make_unique<char[]>(text.size());
  if (!text.empty()) {
    std::memcpy(buffer.get(), text.data(), text.size());
  }
  return text_to_number(std::string_view(buffer.get(), text.size()), site);
}

// A text made of three pieces; one helper, as "x" + std::string makes g++ 12 warn falsely
// (-Wrestrict) in these tests.
std::string joined(std::string_view before, std::string_view middle, std::string_view after) {
  std::string text(before);
  text += middle;
  text += after;
  return text;
}

std::string describe(double value) {
  std::ostringstream out;
  out << std::hexfloat << value << " (" << std::defaultfloat << std::setprecision(17) << value
      << ")";
  return out.str();
}

struct ValueCase {
  std::string_view text;
  double expected;
};

void PrintTo(const ValueCase& value_case, std::ostream* out) {
  *out << std::quoted(value_case.text);
}

std::string case_name(const ValueCase& value_case) {
  return testing::case_name(value_case.text);
}

class TextToNumber : public ::testing::TestWithParam<ValueCase> {};

TEST_P(TextToNumber, GivesTheExactDouble) {
  const double value = convert(GetParam().text);
  // Bits, not values: +0 and -0 differ, and every rounding case must hit the exact double.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(GetParam().expected))
      << "got " << describe(value) << ", want " << describe(GetParam().expected);
}

constexpr double kLargestDouble = std::numeric_limits<double>::max();
constexpr double kSmallestSubnormal = std::numeric_limits<double>::denorm_min();

INSTANTIATE_TEST_SUITE_P(
    DecimalForm, TextToNumber,
    ::testing::Values(
        ValueCase{"3", 3}, ValueCase{"2.5", 2.5}, ValueCase{"3.5", 3.5}, ValueCase{"2.6", 2.6},
        ValueCase{"  3", 3}, ValueCase{"\t\n3", 3}, ValueCase{"+7", 7}, ValueCase{"007", 7},
        ValueCase{".5", 0.5}, ValueCase{"5.", 5}, ValueCase{"0.001", 0.001},
        // Blanks, tabs, line feeds and carriage returns inside the number are skipped.
        ValueCase{"3 4", 34}, ValueCase{"3\t4", 34}, ValueCase{"3\r\n4", 34}, ValueCase{"- 5", -5},
        ValueCase{"1 . 5 E 1", 15},
        // The number ends at the first character that does not continue it.
        ValueCase{"3,4", 3}, ValueCase{"3-4", 3}, ValueCase{"1.2.3", 1.2}, ValueCase{"12AB", 12},
        ValueCase{"1E1", 10}, ValueCase{"1D1", 10}, ValueCase{"1e1", 10}, ValueCase{"1d1", 10},
        ValueCase{"2E-1", 0.2}, ValueCase{"5D+2", 500}, ValueCase{"1E", 1}, ValueCase{"1E-", 1},
        ValueCase{"1E-5-3", 1e-5},
        // Nothing with a non-zero digit is +0, whatever its sign and exponent.
        ValueCase{"", 0.0}, ValueCase{"ABC", 0.0}, ValueCase{"abc", 0.0}, ValueCase{"-", 0.0},
        ValueCase{".", 0.0}, ValueCase{"E5", 0.0}, ValueCase{"-0", 0.0},
        ValueCase{"-0.000E-99999", 0.0}, ValueCase{"\t", 0.0},
        // A type mark that the number satisfies changes nothing.
        ValueCase{"5%", 5}, ValueCase{"5!", 5}, ValueCase{"5#", 5}, ValueCase{"5 %", 5},
        ValueCase{"-32768%", -32768}, ValueCase{"32767%", 32767}, ValueCase{"%", 0.0},
        ValueCase{"2147483647&", 2147483647}, ValueCase{"-2147483648&", -2147483648.0},
        ValueCase{"2.5!", 2.5}, ValueCase{"1E3#", 1000},
        // Far below the range: 0, keeping the sign the rounding of a negative value gives.
        ValueCase{"1E-400", 0.0}, ValueCase{"-1E-400", -0.0},
        ValueCase{"1E-99999999999999999999", 0.0},
        ValueCase{"1e-99999999999999999999999999999999999999", 0.0}),
    testing::CaseNames());

INSTANTIATE_TEST_SUITE_P(
    PrefixedForm, TextToNumber,
    ::testing::Values(
        ValueCase{"&H1F", 31}, ValueCase{"&h1f", 31}, ValueCase{"  &H1F", 31},
        ValueCase{"&O17", 15}, ValueCase{"&o17", 15}, ValueCase{"&17", 15}, ValueCase{"&+17", 15},
        ValueCase{"&H1F!", 31}, ValueCase{"&H1FG", 31}, ValueCase{"&18", 1},
        // Sixteen bits read as a signed 16-bit value, unless a "&" follows.
        ValueCase{"&HFFFF", -1}, ValueCase{"&H8000", -32768}, ValueCase{"&H7FFF", 32767},
        ValueCase{"&HFFFF%", -1}, ValueCase{"&HFFFF&", 65535}, ValueCase{"&O177777", -1},
        // Otherwise 32 bits read as a signed 32-bit value.
        ValueCase{"&H10000", 65536}, ValueCase{"&H-1", -1}, ValueCase{"&H-8000", -32768},
        ValueCase{"&HFFFFFFFF", -1}, ValueCase{"&H80000000", -2147483648.0},
        ValueCase{"&H-80000000&", -2147483648.0}, ValueCase{"&O37777777777", -1},
        ValueCase{"&H-0", 0.0},
        // No digit of the base: 0. No blanks are skipped in this form.
        ValueCase{"&", 0.0}, ValueCase{"&H", 0.0}, ValueCase{"&O", 0.0}, ValueCase{"&HZ", 0.0},
        ValueCase{"&9", 0.0}, ValueCase{"&-", 0.0}, ValueCase{"& 5", 0.0}, ValueCase{"&H 1F", 0.0},
        ValueCase{"&H%", 0.0}, ValueCase{"&H&", 0.0},
        // Digits beyond 32 bits stop the value at the digit that would overflow.
        ValueCase{"&H123456789", 0x12345678}, ValueCase{"&H-123456789", -0x12345678},
        ValueCase{"&HFFFFFFFFF", -1}, ValueCase{"&O77777777777", 1073741823},
        ValueCase{"&H123456789ABCDEF0123!", 0x12345678}),
    testing::CaseNames());

INSTANTIATE_TEST_SUITE_P(
    Exactness, TextToNumber,
    ::testing::Values(
        // Rounding to 64 bits lands on a midpoint of two doubles, which then goes to the even
        // one; a single correct rounding gives the other neighbour.
        ValueCase{"9.23425018613875275E-15", 0x1.4cb2ecc966f46p-47},
        ValueCase{"1.74095978491694340E-17", 0x1.4126805955fbap-56},
        ValueCase{"1.57753767667344391E289", 0x1.9e676823209b6p+960},
        ValueCase{"116371257592429965E270", 0x1.874a7cfc31602p+953},
        ValueCase{"1.14456395479830518e-300", 0x1.8873848ca54b6p-997},
        // An exact tie at 64 bits goes to the even neighbour, which is a midpoint of doubles.
        ValueCase{"84804810273283989500", 0x1.2639cd6837df6p+66},
        // The same in the subnormal range, where the second rounding keeps fewer bits.
        ValueCase{"8.59834795098667392E-319", 0x0.000000002a7d0p-1022},
        ValueCase{"3.68548021482454939E-318", 0x0.00000000b61dep-1022},
        // Around the overflow threshold (2 - 2^-53) x 2^1023 = 1.7976931348623158079...E308.
        ValueCase{"1.7976931348623157E308", kLargestDouble},
        ValueCase{"179769313486231580E291", kLargestDouble},
        // Only the first 18 digits count: the full value is beyond the threshold.
        ValueCase{"1.797693134862315807937289714053035E308", kLargestDouble},
        ValueCase{"-179769313486231580E291", -kLargestDouble},
        // A dropped 19th digit does not round: 2^53 + 1 is a midpoint, the digit beyond would
        // have lifted the value above it.
        ValueCase{"9007199254740993.001", 0x1p53},
        // Whole numbers up to 2^53 are doubles as written; past it they round, ties to even.
        ValueCase{"9007199254740992", 0x1p53}, ValueCase{"-9007199254740992", -0x1p53},
        ValueCase{"9007199254740993", 0x1p53}, ValueCase{"9007199254740995", 0x1.0000000000002p53},
        ValueCase{"900719925474099.3E1", 0x1p53},
        ValueCase{"9007199254740991", 0x1.fffffffffffffp52},
        ValueCase{"9007199254740993.01", 0x1.0000000000001p53},
        ValueCase{"12345678901234567890", 0x1.56a95319d63e1p+63},
        ValueCase{"1234567890123456789012345678901234567890", 0x1.d064903ae06e0p+129},
        ValueCase{"0.0000000000000000000000000000001234567890123456789", 0x1.40831c305489cp-103},
        // Gradual underflow: the smallest subnormal, half of it (2^-1075 = 2.4703282292062327208...
        // E-324) on either side, and both sides of the smallest normal.
        ValueCase{"4.9406564584124654E-324", kSmallestSubnormal},
        ValueCase{"2.47032822920623272E-324", 0.0},
        ValueCase{"2.47032822920623273E-324", kSmallestSubnormal},
        ValueCase{"-2.47032822920623273E-324", -kSmallestSubnormal},
        ValueCase{"2.2250738585072011E-308", 0x0.fffffffffffffp-1022},
        ValueCase{"2.2250738585072014E-308", 0x1p-1022}),
    testing::CaseNames());

struct ErrorCase {
  std::string_view text;
  int number;
};

void PrintTo(const ErrorCase& error_case, std::ostream* out) {
  *out << std::quoted(error_case.text) << " -> " << error_case.number;
}

std::string case_name(const ErrorCase& error_case) {
  return testing::case_name(error_case.text);
}

class TextToNumberError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TextToNumberError, RaisesAtTheGivenSite) {
  try {
    const double value = convert(GetParam().text, Site::NodeNumberValue);
    ADD_FAILURE() << "no error, got " << describe(value);
  } catch (const RunTimeError& error) {
    EXPECT_EQ(error.number(), GetParam().number);
    EXPECT_EQ(error.site(), Site::NodeNumberValue);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TypeMismatch, TextToNumberError,
    ::testing::Values(ErrorCase{"5.0%", 13}, ErrorCase{"5.%", 13}, ErrorCase{"5E0%", 13},
                      ErrorCase{"5D0%", 13}, ErrorCase{"E%", 13}, ErrorCase{"40000%", 13},
                      ErrorCase{"-32769%", 13}, ErrorCase{"5 . 0 %", 13},
                      ErrorCase{"2147483648&", 13}, ErrorCase{"-2147483649&", 13},
                      ErrorCase{"1.5&", 13}, ErrorCase{"&H10000%", 13}, ErrorCase{"&h10000%", 13},
                      ErrorCase{"&HFFFFFFFF&", 13}, ErrorCase{"&H-80000001&", 13},
                      ErrorCase{"&H123456789%", 13}, ErrorCase{"&H123456789&", 13},
                      ErrorCase{"&O77777777777%", 13}),
    testing::CaseNames());

INSTANTIATE_TEST_SUITE_P(Overflow, TextToNumberError,
                         ::testing::Values(ErrorCase{"1E400", 6}, ErrorCase{"-1E400", 6},
                                           ErrorCase{"1e400", 6}, ErrorCase{"1E309", 6},
                                           ErrorCase{"1.79769313486231581E308", 6},
                                           ErrorCase{"179769313486231581E291", 6},
                                           ErrorCase{"1E99999999999999999999", 6},
                                           ErrorCase{"1D99999999999999999999999999999999999999", 6},
                                           // The value overflows before the type mark is looked at.
                                           ErrorCase{"1E400%", 6}),
                         testing::CaseNames());

TEST(TextToNumber, EveryNodeNumberInEveryWholeFormIsItsValue) {
  for (int number = 0; number <= 100'000; ++number) {
    const std::string digits = std::to_string(number);
    const std::string length = std::to_string(digits.size());
    const auto value = static_cast<double>(number);
    for (const std::string& text :
         {digits, joined("", digits, "."), joined("", digits, ".000"), joined("+", digits, ""),
          joined(" 0", digits, ""), joined("", digits, "E0"), joined("", digits, "0E-1"),
          joined(".", digits, "E" + length)}) {
      ASSERT_EQ(convert(text), value) << text;
    }
    ASSERT_EQ(convert(joined("-", digits, "")), -value) << digits;
  }
}

TEST(TextToNumber, ReadsNothingPastTheEndOfTheText) {
  // Views that end inside a longer buffer: what follows must not count.
  constexpr std::string_view kBuffer = "129&H1F1E5%";
  EXPECT_EQ(text_to_number(kBuffer.substr(0, 2), Site::NodeNumberValue), 12);
  EXPECT_EQ(text_to_number(kBuffer.substr(3, 3), Site::NodeNumberValue), 1);
  EXPECT_EQ(text_to_number(kBuffer.substr(7, 2), Site::NodeNumberValue), 1);
  EXPECT_EQ(text_to_number(kBuffer.substr(7, 3), Site::NodeNumberValue), 100000);
}

TEST(TextToNumber, HugeExponentsAndDigitRunsAreBounded) {
  // A mantissa's worth of digits followed by thousands more: the point still moves.
  EXPECT_EQ(convert(joined("1", std::string(5000, '0'), "E-5000")), 1);
  EXPECT_EQ(convert(joined(".", std::string(5000, '0'), "1E5001")), 1);
  EXPECT_EQ(convert(joined("1", std::string(1000, '9'), "E-1000")), 2);
  EXPECT_EQ(convert(joined("1E-", std::string(10000, '9'), "")), 0);
}

struct IntegerCase {
  double value;
  std::int16_t expected;
};

void PrintTo(const IntegerCase& integer_case, std::ostream* out) {
  *out << describe(integer_case.value);
}

std::string case_name(const IntegerCase& integer_case) {
  return testing::case_name(integer_case.value);
}

class IntegerConversion : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerConversion, RoundsHalvesToEven) {
  EXPECT_EQ(integer_conversion(GetParam().value, Site::NodeNumberInteger), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IntegerConversion,
    ::testing::Values(IntegerCase{2.5, 2}, IntegerCase{3.5, 4}, IntegerCase{-2.5, -2},
                      IntegerCase{-3.5, -4}, IntegerCase{0.5, 0}, IntegerCase{-0.5, 0},
                      IntegerCase{1.5, 2}, IntegerCase{2.6, 3}, IntegerCase{2.4, 2},
                      IntegerCase{-2.6, -3}, IntegerCase{0.49999999999999994, 0},
                      IntegerCase{-0.0, 0}, IntegerCase{kSmallestSubnormal, 0},
                      IntegerCase{32767.0, 32767}, IntegerCase{32767.499999999996, 32767},
                      IntegerCase{-32768.0, -32768}, IntegerCase{-32768.5, -32768},
                      IntegerCase{-32767.5, -32768}, IntegerCase{-1, -1}, IntegerCase{34, 34}),
    testing::CaseNames());

class IntegerConversionOverflow : public ::testing::TestWithParam<double> {};

TEST_P(IntegerConversionOverflow, RaisesErrorSix) {
  try {
    const std::int16_t result = integer_conversion(GetParam(), Site::NodeNumberInteger);
    ADD_FAILURE() << "no error, got " << result;
  } catch (const RunTimeError& error) {
    EXPECT_EQ(error.number(), 6);
    EXPECT_EQ(error.site(), Site::NodeNumberInteger);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, IntegerConversionOverflow,
                         ::testing::Values(32767.5, 32768.0, 40000.0, -32768.500000000007, -32769.0,
                                           65536.0, 1e300, -1e300,
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()),
                         testing::CaseNames());

}  // namespace
}  // namespace zanth::app
