// The screens as a script sees them: exact bytes on redirected output and the exit status, 0
// for a switch and 2, the usage error, for an empty command text, which says so on standard
// error.
#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kUsage;
using testing::kVersion;
using testing::run_zanth;
using testing::TempDir;

struct ScreenCase {
  std::vector<std::string> arguments;
  std::string expected;
  int status = 0;
  std::string errors{};
};

constexpr std::string_view kNothingGiven = "zanth: no node number or action given\n";

// The arguments, each spelt as a name and joined by "_"; "NoArguments" for none.
std::string case_name(const ScreenCase& screen_case) {
  if (screen_case.arguments.empty())
    return "NoArguments";
  std::string name;
  for (const std::string& argument : screen_case.arguments) {
    if (!name.empty())
      name += '_';
    name += testing::case_name(argument);
  }
  return name;
}

class ScreenTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTest, WritesExactBytesAndTouchesNoFile) {
  TempDir folder;
  testing::RunResult result = run_zanth(folder.path(), GetParam().arguments);
  EXPECT_EQ(result.output, GetParam().expected);
  EXPECT_EQ(result.exit_status, GetParam().status);
  EXPECT_EQ(result.errors, GetParam().errors);
  EXPECT_FALSE(folder.exists("nodes.dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ScreenTest,
    ::testing::Values(
        ScreenCase{{}, std::string(kBanner) + std::string(kUsage), 2, std::string(kNothingGiven)},
        ScreenCase{{""}, std::string(kBanner) + std::string(kUsage), 2, std::string(kNothingGiven)},
        ScreenCase{
            {"  ", " "}, std::string(kBanner) + std::string(kUsage), 2, std::string(kNothingGiven)},
        ScreenCase{
            {"\r3"}, std::string(kBanner) + std::string(kUsage), 2, std::string(kNothingGiven)},
        ScreenCase{{"/?"}, std::string(kUsage)}, ScreenCase{{"/h"}, std::string(kUsage)},
        ScreenCase{{"-H"}, std::string(kUsage)}, ScreenCase{{"-?"}, std::string(kUsage)},
        ScreenCase{{"5/H"}, std::string(kUsage)}, ScreenCase{{"--help"}, std::string(kUsage)},
        ScreenCase{{"/ver"}, std::string(kVersion)}, ScreenCase{{"-VER"}, std::string(kVersion)},
        ScreenCase{{"-verbose"}, std::string(kVersion)},
        ScreenCase{{"--version"}, std::string(kVersion)},
        // "/VER" is tested before "-H", and "/H" before "/VER".
        ScreenCase{{"-H/VER"}, std::string(kVersion)}, ScreenCase{{"/H/VER"}, std::string(kUsage)},
        ScreenCase{{"3", "/ver"}, std::string(kVersion)}),
    testing::CaseNames());

}  // namespace
}  // namespace zanth
