// Schoolbook arithmetic on 32-bit limbs, with 64-bit intermediates.
#include <algorithm>
#include <bit>

#include "exact/exact.h"

namespace zanth::exact {
namespace {

constexpr int kLimbBits = 32;
// The largest power of ten that fits a limb, so that scaling by 10^n takes n / 9 passes.
constexpr std::uint32_t kLimbPowerOfTen = 1'000'000'000;
constexpr int kLimbPowerOfTenDigits = 9;

}  // namespace

BigUnsigned::BigUnsigned(std::uint64_t value) {
  while (value != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(value));
    value >>= kLimbBits;
  }
}

int BigUnsigned::bit_length() const {
  if (limbs_.empty()) {
    return 0;
  }
  return static_cast<int>(limbs_.size() - 1) * kLimbBits + std::bit_width(limbs_.back());
}

bool BigUnsigned::bit(int index) const {
  const auto limb = static_cast<std::size_t>(index / kLimbBits);
  if (index < 0 || limb >= limbs_.size()) {
    return false;
  }
  return ((limbs_[limb] >> (index % kLimbBits)) & 1U) != 0;
}

bool BigUnsigned::any_bit_below(int count) const {
  if (count <= 0) {
    return false;
  }
  const auto whole_limbs = std::min(static_cast<std::size_t>(count / kLimbBits), limbs_.size());
  for (std::size_t i = 0; i < whole_limbs; ++i) {
    if (limbs_[i] != 0) {
      return true;
    }
  }
  const int rest = count % kLimbBits;
  if (rest == 0 || whole_limbs == limbs_.size()) {
    return false;
  }
  return (limbs_[whole_limbs] & ((std::uint32_t{1} << rest) - 1)) != 0;
}

std::uint64_t BigUnsigned::bits(int low, int count) const {
  std::uint64_t result = 0;
  // Gathered from the top down, a limb's worth at a time; at most three limbs are touched.
  for (int index = low + count - 1; index >= low;) {
    const int in_limb = index % kLimbBits;
    const int take = std::min(in_limb + 1, index - low + 1);
    const auto limb = static_cast<std::size_t>(index / kLimbBits);
    const std::uint64_t word = limb < limbs_.size() ? limbs_[limb] : 0;
    const std::uint64_t piece = (word >> (in_limb + 1 - take)) & ((std::uint64_t{1} << take) - 1);
    result = (result << take) | piece;
    index -= take;
  }
  return result;
}

BigUnsigned& BigUnsigned::multiply(std::uint32_t factor) {
  std::uint64_t carry = 0;
  for (std::uint32_t& limb : limbs_) {
    const std::uint64_t product = std::uint64_t{limb} * factor + carry;
    limb = static_cast<std::uint32_t>(product);
    carry = product >> kLimbBits;
  }
  if (carry != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  trim();
  return *this;
}

BigUnsigned& BigUnsigned::multiply_by_power_of_ten(int exponent) {
  for (; exponent >= kLimbPowerOfTenDigits; exponent -= kLimbPowerOfTenDigits) {
    multiply(kLimbPowerOfTen);
  }
  std::uint32_t factor = 1;
  for (; exponent > 0; --exponent) {
    factor *= 10;
  }
  return multiply(factor);
}

BigUnsigned& BigUnsigned::shift_left(int count) {
  if (limbs_.empty() || count <= 0) {
    return *this;
  }
  const auto whole_limbs = static_cast<std::size_t>(count / kLimbBits);
  const int rest = count % kLimbBits;
  if (rest != 0) {
    std::uint32_t carry = 0;
    for (std::uint32_t& limb : limbs_) {
      const std::uint32_t next_carry = limb >> (kLimbBits - rest);
      limb = (limb << rest) | carry;
      carry = next_carry;
    }
    if (carry != 0) {
      limbs_.push_back(carry);
    }
  }
  limbs_.insert(limbs_.begin(), whole_limbs, 0);
  return *this;
}

BigUnsigned& BigUnsigned::shift_right(int count) {
  if (count <= 0) {
    return *this;
  }
  const auto whole_limbs = static_cast<std::size_t>(count / kLimbBits);
  if (whole_limbs >= limbs_.size()) {
    limbs_.clear();
    return *this;
  }
  limbs_.erase(limbs_.begin(), limbs_.begin() + static_cast<std::ptrdiff_t>(whole_limbs));
  const int rest = count % kLimbBits;
  if (rest != 0) {
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint32_t high = i + 1 < limbs_.size() ? limbs_[i + 1] << (kLimbBits - rest) : 0;
      limbs_[i] = (limbs_[i] >> rest) | high;
    }
  }
  trim();
  return *this;
}

std::strong_ordering operator<=>(const BigUnsigned& left, const BigUnsigned& right) {
  if (left.limbs_.size() != right.limbs_.size()) {
    return left.limbs_.size() <=> right.limbs_.size();
  }
  for (std::size_t i = left.limbs_.size(); i-- > 0;) {
    if (left.limbs_[i] != right.limbs_[i]) {
      return left.limbs_[i] <=> right.limbs_[i];
    }
  }
  return std::strong_ordering::equal;
}

BigUnsigned::Division BigUnsigned::divide(BigUnsigned dividend, const BigUnsigned& divisor) {
  Division result;
  if (dividend < divisor) {
    result.remainder = std::move(dividend);
    return result;
  }
  const std::size_t divisor_limbs = divisor.limbs_.size();
  const std::size_t quotient_limbs = dividend.limbs_.size() - divisor_limbs + 1;
  result.quotient.limbs_.assign(quotient_limbs, 0);

  if (divisor_limbs == 1) {
    const std::uint64_t single = divisor.limbs_[0];
    std::uint64_t rest = 0;
    for (std::size_t i = dividend.limbs_.size(); i-- > 0;) {
      const std::uint64_t current = (rest << kLimbBits) | dividend.limbs_[i];
      result.quotient.limbs_[i] = static_cast<std::uint32_t>(current / single);
      rest = current % single;
    }
    result.quotient.trim();
    result.remainder = BigUnsigned(rest);
    return result;
  }

  // Long division one limb at a time (Knuth's algorithm D). With the divisor shifted so that its
  // top bit is set, the estimate from the top two limbs is at most two too large.
  const int normalising_shift = std::countl_zero(divisor.limbs_.back());
  BigUnsigned normalised_divisor = divisor;
  normalised_divisor.shift_left(normalising_shift);
  const std::vector<std::uint32_t>& v = normalised_divisor.limbs_;
  std::vector<std::uint32_t>& u = dividend.shift_left(normalising_shift).limbs_;
  u.resize(quotient_limbs + divisor_limbs, 0);

  constexpr std::uint64_t kBase = std::uint64_t{1} << kLimbBits;
  const std::uint64_t top = v[divisor_limbs - 1];
  const std::uint64_t second = v[divisor_limbs - 2];
  for (std::size_t j = quotient_limbs; j-- > 0;) {
    const std::uint64_t leading =
        (std::uint64_t{u[j + divisor_limbs]} << kLimbBits) | u[j + divisor_limbs - 1];
    std::uint64_t estimate = leading / top;
    std::uint64_t estimate_rest = leading % top;
    while (estimate >= kBase ||
           estimate * second > ((estimate_rest << kLimbBits) | u[j + divisor_limbs - 2])) {
      --estimate;
      estimate_rest += top;
      if (estimate_rest >= kBase) {
        break;
      }
    }
    // Subtract estimate x divisor from the current window of the dividend.
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < divisor_limbs; ++i) {
      const std::uint64_t product = estimate * v[i];
      const std::int64_t difference =
          std::int64_t{u[i + j]} - borrow - static_cast<std::int64_t>(product & (kBase - 1));
      u[i + j] = static_cast<std::uint32_t>(difference);
      borrow = static_cast<std::int64_t>(product >> kLimbBits) - (difference >> kLimbBits);
    }
    const std::int64_t last = std::int64_t{u[j + divisor_limbs]} - borrow;
    u[j + divisor_limbs] = static_cast<std::uint32_t>(last);
    if (last < 0) {
      // The estimate was one too large: add the divisor back.
      --estimate;
      std::uint64_t carry = 0;
      for (std::size_t i = 0; i < divisor_limbs; ++i) {
        const std::uint64_t sum = std::uint64_t{u[i + j]} + v[i] + carry;
        u[i + j] = static_cast<std::uint32_t>(sum);
        carry = sum >> kLimbBits;
      }
      u[j + divisor_limbs] = static_cast<std::uint32_t>(u[j + divisor_limbs] + carry);
    }
    result.quotient.limbs_[j] = static_cast<std::uint32_t>(estimate);
  }
  result.quotient.trim();
  dividend.trim();
  dividend.shift_right(normalising_shift);
  result.remainder = std::move(dividend);
  return result;
}

void BigUnsigned::trim() {
  while (!limbs_.empty() && limbs_.back() == 0) {
    limbs_.pop_back();
  }
}

}  // namespace zanth::exact
