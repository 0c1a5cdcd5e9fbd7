// Test names spelt from a case's own text or number, so that a name says what the case is and
// stays the same from build to build.
#include "support/case_names.h"

#include <array>
#include <charconv>

namespace zanth::testing {

namespace {

struct CharacterWord {
  char character;
  std::string_view word;
};

constexpr CharacterWord kCharacterWords[] = {
    {' ', "Blank"},   {'\t', "Tab"},  {'\n', "Newline"}, {'\r', "Return"},
    {'.', "Dot"},     {'-', "Minus"}, {'+', "Plus"},     {'&', "Amp"},
    {'%', "Percent"}, {'!', "Bang"},  {'#', "Hash"},     {',', "Comma"},
    {'=', "Is"},      {'/', "Slash"}, {'?', "Query"},    {'"', "Quote"},
};

constexpr std::size_t kLongestName = 32;
constexpr std::size_t kKeptHead = 20;
constexpr std::size_t kKeptTail = kLongestName - kKeptHead - 1;

void append_spelt(std::string& name, char character) {
  const bool letter_or_digit = (character >= 'a' && character <= 'z') ||
                               (character >= 'A' && character <= 'Z') ||
                               (character >= '0' && character <= '9');
  if (letter_or_digit || character == '_') {
    name += character;
    return;
  }
  for (const CharacterWord& entry : kCharacterWords) {
    if (entry.character == character) {
      name += entry.word;
      return;
    }
  }
  constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  name += 'X';
  const auto byte = static_cast<unsigned char>(character);
  name += kHexDigits[byte >> 4];
  name += kHexDigits[byte & 0x0F];
}

}  // namespace

std::string case_name(std::string_view text) {
  if (text.empty())
    return "Empty";
  std::string name;
  for (char character : text)
    append_spelt(name, character);
  if (name.size() > kLongestName)
    name = name.substr(0, kKeptHead) + "_" + name.substr(name.size() - kKeptTail);
  return name;
}

std::string case_name(double value) {
  std::array<char, 32> digits{};
  const std::to_chars_result written =
      std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return case_name(
      std::string_view(digits.data(), static_cast<std::size_t>(written.ptr - digits.data())));
}

}  // namespace zanth::testing
