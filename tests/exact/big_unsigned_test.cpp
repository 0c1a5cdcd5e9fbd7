// Long division of BigUnsigned, one case for each path through it. The quotients and remainders
// were worked out independently with Python's integers (divmod); which path a case takes was
// found by following the division limb by limb and confirmed with a coverage build.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "exact/exact.h"

namespace zanth::exact {
namespace {

// significand x 10^power_of_ten x 2^shift: the form in which the conversions and the number
// text build their operands.
struct Operand {
  std::uint64_t significand;
  int power_of_ten;
  int shift;
};

BigUnsigned value_of(const Operand& operand) {
  BigUnsigned value(operand.significand);
  value.multiply_by_power_of_ten(operand.power_of_ten);
  value.shift_left(operand.shift);
  return value;
}

// Lower-case hexadecimal digits without leading zeros, "0" for zero.
std::string hexadecimal(const BigUnsigned& value) {
  std::string text;
  for (int low = (value.bit_length() + 3) / 4 * 4 - 4; low >= 0; low -= 4) {
    text += "0123456789abcdef"[value.bits(low, 4)];
  }
  return text.empty() ? "0" : text;
}

struct DivisionCase {
  const char* name;
  Operand dividend;
  Operand divisor;
  std::string quotient;
  std::string remainder;
};

TEST(BigUnsignedDivide, GivesTheQuotientAndRemainderOnEveryPath) {
  const DivisionCase cases[] = {
      // The dividend below the divisor: no division at all.
      {"below, one limb", {5, 0, 0}, {7, 0, 0}, "0", "5"},
      {"zero dividend", {0, 0, 0}, {1, 0, 0}, "0", "0"},
      {"below, same length", {3, 0, 98}, {1, 30, 0}, "0", "c000000000000000000000000"},
      // A one-limb divisor: division limb by limb.
      {"one-limb divisor", {1, 30, 0}, {7, 0, 0}, "1cd98a8b00a10b44609249249", "1"},
      {"one-limb divisor, wide dividend",
       {0xFFFF'FFFF'FFFF'FFFF, 0, 64},
       {0xFFFF'FFFB, 0, 0},
       "1000000050000001800000078",
       "258"},
      // Long division with an estimated quotient limb.
      {"equal", {1, 30, 0}, {1, 30, 0}, "1", "0"},
      {"divisor's top bit already set, estimates of a limb and more corrected",
       {13337218821677467602U, 0, 64},
       {13337218821677467603U, 0, 32},
       "ffffffff",
       "b91751d9cdbd47d300000000"},
      {"estimate corrected once",
       {15980147581712207808U, 0, 35},
       {10499958131665514997U, 0, 4},
       "c2ce6f45",
       "91b75849c547cdf70"},
      {"estimate corrected twice",
       {10144359242718228197U, 0, 57},
       {11701422480480616287U, 0, 25},
       "ddef6075",
       "144c79b7e69d2d32a000000"},
      {"estimate beyond a limb",
       {15921556852572072306U, 0, 35},
       {15921556852572072307U, 0, 3},
       "ffffffff",
       "6e7a5dcc7a5f54b98"},
      // The estimate from the top limbs is one too large: the divisor is added back.
      {"add back", {13969838619232177734U, 0, 31}, {1, 28, 0}, "2", "204fce5e3e250260e0000000"},
      {"exact quotient", {1, 60, 0}, {1, 25, 0}, "13426172c74d822b878fe800000000", "0"},
      {"many quotient limbs",
       {123456789012345678, 0, 300},
       {1, 60, 0},
       "2c0d04c9db0a65b76048ffbb6ba23329feb7ca0d",
       "58e4ef196e411d3a0beb850b5ed981ee5a3000000000000000"},
      // As the conversion of "1E-20" divides: 2^131 / 10^20.
      {"conversion of 1E-20", {1, 0, 131}, {1, 20, 0}, "179ca10c9242235d5", "6119d69a43b00000"},
  };
  for (const DivisionCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    const BigUnsigned::Division division =
        BigUnsigned::divide(value_of(entry.dividend), value_of(entry.divisor));
    EXPECT_EQ(hexadecimal(division.quotient), entry.quotient);
    EXPECT_EQ(hexadecimal(division.remainder), entry.remainder);
    // A zero with a limb of 0 left in it would be neither zero nor equal to zero.
    EXPECT_EQ(division.quotient.is_zero(), entry.quotient == "0");
    EXPECT_EQ(division.remainder.is_zero(), entry.remainder == "0");
  }
}

}  // namespace
}  // namespace zanth::exact
