// The number text of a double: sign position, sixteen digits in fixed or "D" form, one blank;
// and of a whole number, which is its double's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <vector>

#include "console/console.h"
#include "support/case_names.h"

namespace zanth::console {
namespace {

struct NumberTextCase {
  double value;
  std::string_view expected;
};

void PrintTo(const NumberTextCase& number_case, std::ostream* out) {
  *out << std::hexfloat << number_case.value;
}

std::string case_name(const NumberTextCase& number_case) {
  return testing::case_name(number_case.value);
}

class NumberTextOf : public ::testing::TestWithParam<NumberTextCase> {};

TEST_P(NumberTextOf, IsExact) {
  EXPECT_EQ(NumberText(GetParam().value).view(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberTextOf,
    ::testing::Values(NumberTextCase{1, " 1 "}, NumberTextCase{12, " 12 "},
                      NumberTextCase{2.5, " 2.5 "}, NumberTextCase{0.1, " .1 "},
                      NumberTextCase{-2, "-2 "}, NumberTextCase{0, " 0 "},
                      NumberTextCase{1.0 / 3.0, " .3333333333333333 "},
                      NumberTextCase{1e15, " 1000000000000000 "}, NumberTextCase{1e16, " 1D+16 "},
                      NumberTextCase{123456789012345678.0, " 1.234567890123457D+17 "},
                      NumberTextCase{1e-16, " .0000000000000001 "},
                      NumberTextCase{1.5e-16, " 1.5D-16 "}, NumberTextCase{1e100, " 1D+100 "},
                      // 1 + 3 x 2^-16 exactly: a tie at the sixteenth digit stays.
                      NumberTextCase{1.0000457763671875, " 1.000045776367187 "}),
    testing::CaseNames());

INSTANTIATE_TEST_SUITE_P(
    Forms, NumberTextOf,
    ::testing::Values(
        NumberTextCase{-0.0, " 0 "}, NumberTextCase{34, " 34 "}, NumberTextCase{-2.5, "-2.5 "},
        NumberTextCase{2.6, " 2.6 "}, NumberTextCase{123.456, " 123.456 "},
        NumberTextCase{-32768, "-32768 "}, NumberTextCase{65535, " 65535 "},
        NumberTextCase{1234567890123456.0, " 1234567890123456 "},
        // The largest whole numbers written straight from their digits, and one just beside.
        NumberTextCase{999999999999999.0, " 999999999999999 "},
        NumberTextCase{-999999999999999.0, "-999999999999999 "},
        NumberTextCase{999999999999999.5, " 999999999999999.5 "},
        NumberTextCase{12345678901234567.0, " 1.234567890123457D+16 "},
        NumberTextCase{1e16 + 2, " 1D+16 "}, NumberTextCase{1.5e16, " 1.5D+16 "},
        NumberTextCase{0.001, " .001 "}, NumberTextCase{1.5e-15, " .0000000000000015 "},
        NumberTextCase{1.25e-15, " 1.25D-15 "}, NumberTextCase{1.2345e-13, " 1.2345D-13 "},
        NumberTextCase{1.23456789e-10, " 1.23456789D-10 "}, NumberTextCase{1e-17, " 1D-17 "},
        NumberTextCase{-1e-100, "-1D-100 "}, NumberTextCase{1e99, " 1D+99 "},
        NumberTextCase{std::numeric_limits<double>::max(), " 1.797693134862316D+308 "},
        NumberTextCase{std::numeric_limits<double>::min(), " 2.225073858507201D-308 "},
        NumberTextCase{std::numeric_limits<double>::denorm_min(), " 4.940656458412465D-324 "},
        NumberTextCase{-std::numeric_limits<double>::denorm_min(), "-4.940656458412465D-324 "}),
    testing::CaseNames());

INSTANTIATE_TEST_SUITE_P(Rounding, NumberTextOf,
                         ::testing::Values(
                             // Exact ties stay at the lower digit on either sign, also where the
                             // lower digit is odd and rounding the tie to even would have gone up.
                             NumberTextCase{-1.0000457763671875, "-1.000045776367187 "},
                             NumberTextCase{1125899906842624.5, " 1125899906842624 "},
                             NumberTextCase{1125899906842625.5, " 1125899906842625 "},
                             // Just above the tie it goes up.
                             NumberTextCase{0x1.0003000000001p+0, " 1.000045776367188 "},
                             // The rounding carries through every digit.
                             NumberTextCase{0x1.fffffffffffffp+0, " 2 "},
                             NumberTextCase{0x1.fffffffffffffp-1, " .9999999999999999 "},
                             NumberTextCase{0x1.52d02c7e14af6p+76, " 9.999999999999999D+22 "}),
                         testing::CaseNames());

// Every value a node number can have, and each side of every power of ten up to the limits.
TEST(NumberTextOfAWholeNumber, IsItsDoublesText) {
  std::vector<std::int32_t> values;
  for (std::int32_t value = -32768; value <= 65535; ++value)
    values.push_back(value);
  for (std::int64_t power = 10; power <= std::numeric_limits<std::int32_t>::max(); power *= 10) {
    for (const std::int64_t near : {power - 1, power, power + 1}) {
      values.push_back(static_cast<std::int32_t>(near));
      values.push_back(static_cast<std::int32_t>(-near));
    }
  }
  values.push_back(std::numeric_limits<std::int32_t>::max());
  values.push_back(std::numeric_limits<std::int32_t>::min());
  for (const std::int32_t value : values) {
    ASSERT_EQ(NumberText(value).view(), NumberText(static_cast<double>(value)).view())
        << "for " << value;
  }
  EXPECT_EQ(NumberText(std::int32_t{0}).view(), " 0 ");
  EXPECT_EQ(NumberText(std::numeric_limits<std::int32_t>::min()).view(), "-2147483648 ");
}

// Counted up, a whole number's text is the next number's, through every carry a node number
// meets and those of the longest numbers.
TEST(NumberText, CountedUpIsTheNextNumbersText) {
  std::vector<std::int32_t> starts;
  for (std::int32_t value = 0; value <= 100'000; ++value)
    starts.push_back(value);
  starts.push_back(999'999'999);
  starts.push_back(std::numeric_limits<std::int32_t>::max() - 1);
  for (const std::int32_t value : starts) {
    NumberText text(value);
    text.count_up();
    ASSERT_EQ(text.view(), NumberText(value + 1).view()) << value;
  }
  NumberText twice(98);
  twice.count_up();
  twice.count_up();
  EXPECT_EQ(twice.view(), " 100 ");
}

}  // namespace
}  // namespace zanth::console
