// How the arguments become the command text.
#include <gtest/gtest.h>

#include <vector>

#include "app/app.h"

namespace zanth::app {
namespace {

struct CommandTextCase {
  std::vector<const char*> arguments;
  std::string expected;
};

TEST(CommandText, DerivesTheTextFromTheArguments) {
  const std::vector<CommandTextCase> cases = {
      {{}, ""},
      {{""}, ""},
      {{"3"}, "3"},
      {{"3", "4"}, "3 4"},
      {{"  ", "7 "}, "7 "},           // only leading blanks go; trailing ones stay
      {{"\t5"}, "\t5"},               // a leading tab is part of the text
      {{"&hff", "abc"}, "&HFF ABC"},  // a-z upper-cased
      {{"5\r9"}, "5"},                // cut at the first CR
      {{"x\xE4y"}, "X\xE4Y"},         // bytes above 7Fh stay
      {{"ab", "", "cd"}, "AB  CD"},   // empty arguments still add their blank
  };
  for (const CommandTextCase& test_case : cases) {
    EXPECT_EQ(command_text(command_tail(test_case.arguments)), test_case.expected)
        << "arguments joined: " << ::testing::PrintToString(test_case.expected);
  }
}

}  // namespace
}  // namespace zanth::app
