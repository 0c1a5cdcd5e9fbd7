// The text of ZANTH_LOCK_WAIT read as the milliseconds of a lock patience.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app.h"

namespace zanth {
namespace {

struct LockWaitCase {
  std::string text;
  std::optional<std::int64_t> milliseconds;  // nothing: refused
};

TEST(LockWait, SecondsFromZeroToAnHourToTheMillisecond) {
  const LockWaitCase cases[] = {
      {"0", 0},
      {"2", 2000},
      {"0.25", 250},
      {"10.5", 10'500},
      {"007", 7000},
      {"0.001", 1},
      {"0.0004", 0},  // below the millisecond, rounded: no wait
      {"0.0005", 1},
      {"1.2345", 1235},
      {"3599.9995", 3'600'000},
      {"3600", 3'600'000},
      {"3600.000", 3'600'000},
      {"3600.0001", std::nullopt},
      {"3601", std::nullopt},
      {"1000000000000000000000", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"abc", std::nullopt},
      {"1s", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e3", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const LockWaitCase& test_case : cases)
    EXPECT_EQ(app::lock_wait_milliseconds(test_case.text), test_case.milliseconds)
        << '"' << test_case.text << '"';
}

}  // namespace
}  // namespace zanth
