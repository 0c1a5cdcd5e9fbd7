// Test support: names of generated test cases that say what each case is, short, the same in
// every build, and made only of the letters, digits and underscores a test name may hold.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zanth::testing {

/// `text` as a test name: letters, digits and underscores as they are, every other character as
/// a short word ("1.5E-3" is "1Dot5EMinus3", "&H1F %" is "AmpH1FBlankPercent"), the empty text
/// "Empty". A name longer than 32 characters keeps its first 20 and its last 11, joined by "_".
std::string case_name(std::string_view text);

/// `value` as a test name: its shortest decimal form that reads back as the same double, spelt
/// as above (2.5 is "2Dot5", -0 is "Minus0", 1e300 is "1ePlus300").
std::string case_name(double value);

/// A name generator for INSTANTIATE_TEST_SUITE_P: each case named by the case_name() of its
/// parameter, which for a structure of the test's own is declared beside it.
struct CaseNames {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param);
  }
};

}  // namespace zanth::testing
