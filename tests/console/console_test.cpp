// The console's text services with a recording output: the item rule, the screen's pending wrap,
// colour sequences and the plain redirected stream.
#include "console/console.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/terminal.h"

namespace zanth::console {
namespace {

using runtime::Site;

// Activation hides the cursor and sets the console's starting colours, 7 on 0.
constexpr std::string_view kActivate = "\x1b[?25l\x1b[0;37;40m";
constexpr std::string_view kRestore = "\x1b[0m\x1b[?25h";
constexpr std::string_view kLightGrey = "\x1b[0;37;40m";

class RecordingOutput final : public Output {
 public:
  void write(std::string_view bytes) override { bytes_ += bytes; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

Setup screen_setup(int columns, Colouring colouring) {
  Setup setup;
  setup.destination = Destination::Screen;
  setup.colouring = colouring;
  setup.columns = columns;
  setup.input_redirected = false;
  return setup;
}

Setup redirected_setup() {
  return choose_setup(TerminalFacts{});
}

// Runs `calls` on a fresh console and returns everything it wrote, flushed, before the console
// goes away.
std::string written(const Setup& setup, const std::function<void(Console&)>& calls) {
  RecordingOutput output;
  Console console(setup, output);
  calls(console);
  console.flush();
  return output.bytes();
}

std::string repeated(char character, std::size_t count) {
  return std::string(count, character);
}

// One call of a layout case: a text item, or a text item and a line end.
struct Call {
  enum Kind { Text, Line } kind;
  std::string text;
};

struct LayoutCase {
  const char* name;
  int columns;
  std::vector<Call> calls;
  std::string expected;
};

std::string laid_out(const Setup& setup, const std::vector<Call>& calls) {
  return written(setup, [&](Console& console) {
    for (const Call& call : calls) {
      if (call.kind == Call::Text) {
        console.write_text(call.text);
      } else {
        console.write_line(call.text);
      }
    }
  });
}

class ScreenLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ScreenLayout, PlacesLineEndsByTheItemRuleAndTheWrap) {
  const LayoutCase& layout = GetParam();
  EXPECT_EQ(laid_out(screen_setup(layout.columns, Colouring::Plain), layout.calls),
            layout.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Items, ScreenLayout,
    ::testing::Values(
        LayoutCase{"EmptyLineAtColumnOne", 10, {{Call::Line, ""}}, "\r\n"},
        LayoutCase{"EmptyLineAfterText", 10, {{Call::Text, "ab"}, {Call::Line, ""}}, "ab\r\n"},
        LayoutCase{"FitsExactly", 10, {{Call::Text, "abc"}, {Call::Text, "1234567"}}, "abc1234567"},
        LayoutCase{"MovedWholeToTheNextRow",
                   10,
                   {{Call::Text, "abc"}, {Call::Text, "12345678"}},
                   "abc\r\n12345678"},
        LayoutCase{"LongerThanTheRowAfterColumnOne",
                   10,
                   {{Call::Text, "ab"}, {Call::Text, "0123456789ABC"}},
                   "ab\r\n0123456789\r\nABC"},
        LayoutCase{"WrapsCharacterByCharacterAtColumnOne",
                   10,
                   {{Call::Text, "0123456789ABCDEFGHIJK"}},
                   "0123456789\r\nABCDEFGHIJ\r\nK"},
        // After the last column a line end moves down one row only, with no empty row.
        LayoutCase{"LastColumnThenLineEnd",
                   10,
                   {{Call::Line, "0123456789"}, {Call::Line, "x"}},
                   "0123456789\r\nx\r\n"},
        LayoutCase{"WrappedToTheLastColumnThenLineEnd",
                   10,
                   {{Call::Line, "0123456789ABCDEFGHIJ"}, {Call::Line, ""}},
                   "0123456789\r\nABCDEFGHIJ\r\n\r\n"},
        LayoutCase{"LastColumnThenNextItem",
                   10,
                   {{Call::Text, "0123456789"}, {Call::Text, "x"}},
                   "0123456789\r\nx"},
        // An empty item never brings a line end on the screen, even at the pending wrap.
        LayoutCase{"EmptyItemAtThePendingWrap",
                   10,
                   {{Call::Text, "0123456789"}, {Call::Text, ""}, {Call::Text, ""}},
                   "0123456789"},
        LayoutCase{"ItemAsWideAsTheRowAtColumnTwo",
                   10,
                   {{Call::Text, "a"}, {Call::Text, "0123456789"}},
                   "a\r\n0123456789"},
        LayoutCase{
            "OneColumnScreen", 1, {{Call::Text, "ab"}, {Call::Line, "c"}}, "a\r\nb\r\nc\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class RedirectedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RedirectedLayout, NeverWrapsAndCountsEveryByte) {
  const LayoutCase& layout = GetParam();
  ASSERT_EQ(layout.columns, 80);
  EXPECT_EQ(laid_out(redirected_setup(), layout.calls), layout.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Items, RedirectedLayout,
    ::testing::Values(
        LayoutCase{"EmptyLine", 80, {{Call::Line, ""}, {Call::Line, ""}}, "\r\n\r\n"},
        LayoutCase{"LongTextUnbroken", 80, {{Call::Text, repeated('a', 100)}}, repeated('a', 100)},
        LayoutCase{"FullRowThenLineEnd",
                   80,
                   {{Call::Line, repeated('a', 80)}},
                   repeated('a', 80) + "\r\n"},
        LayoutCase{"FullRowThenEmptyItem",
                   80,
                   {{Call::Text, repeated('a', 80)}, {Call::Text, ""}},
                   repeated('a', 80)},
        // Past column W + 1 even an empty item is preceded by a line end.
        LayoutCase{"PastTheRowThenEmptyItem",
                   80,
                   {{Call::Text, repeated('a', 81)}, {Call::Text, ""}},
                   repeated('a', 81) + "\r\n"},
        LayoutCase{"MovedWhole",
                   80,
                   {{Call::Text, repeated('a', 79)}, {Call::Text, "bc"}},
                   repeated('a', 79) + "\r\nbc"},
        LayoutCase{"FitsExactly",
                   80,
                   {{Call::Text, repeated('a', 78)}, {Call::Text, "bc"}},
                   repeated('a', 78) + "bc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Console, WritesTheReportLineWithItsNumberAsOneItem) {
  auto report = [](Console& console) {
    console.write_text("Node");
    console.write_text(NumberText(3).view());
    console.write_line("Availible");
  };
  EXPECT_EQ(written(redirected_setup(), report), "Node 3 Availible\r\n");
  EXPECT_EQ(written(screen_setup(12, Colouring::Plain), report), "Node 3 \r\nAvailible\r\n");
}

// A line of items in one call writes what its items written one call each write, wherever the
// line starts: at column one, mid-row, where it just fits before the width and just does not.
TEST(Console, WritesALineOfItemsAsItsItemsOneByOne) {
  const std::vector<std::array<std::string, 3>> lines = {{"Node", " 32767 ", "UnAvalible"},
                                                         {"", "", ""},
                                                         {"ab", "", "c"},
                                                         {repeated('x', 30), "y", ""}};
  const std::vector<console::Setup> setups = {
      redirected_setup(), screen_setup(80, Colouring::Plain), screen_setup(80, Colouring::Ansi),
      screen_setup(12, Colouring::Plain)};
  for (const console::Setup& setup : setups) {
    for (const std::array<std::string, 3>& items : lines) {
      for (const std::size_t lead : {0U, 1U, 50U, 58U, 59U, 60U, 61U, 79U, 80U, 81U, 120U}) {
        const std::string before = repeated('a', lead);
        const std::string one_by_one = written(setup, [&](Console& console) {
          console.write_text(before);
          console.write_text(items[0]);
          console.write_text(items[1]);
          console.write_line(items[2]);
          console.write_line("z");
        });
        const std::string in_one_call = written(setup, [&](Console& console) {
          console.write_text(before);
          console.write_line({items[0], items[1], items[2]});
          console.write_line("z");
        });
        EXPECT_EQ(in_one_call, one_by_one)
            << "columns " << setup.columns << ", after " << lead << ", " << items[0];
      }
    }
  }
}

TEST(Console, HoldsEverythingUntilFlush) {
  RecordingOutput output;
  Console console(screen_setup(80, Colouring::Ansi), output);
  console.write_line("abc");
  EXPECT_EQ(output.bytes(), "");
  console.flush();
  const std::string expected = std::string(kActivate) + "abc\r\n";
  EXPECT_EQ(output.bytes(), expected);
  console.flush();
  EXPECT_EQ(output.bytes(), expected);
}

TEST(Console, PutsTheDisplayBackWhenItGoesAway) {
  RecordingOutput output;
  {
    Console console(screen_setup(80, Colouring::Ansi), output);
    console.write_text("abc");
  }
  EXPECT_EQ(output.bytes(), std::string(kActivate) + "abc" + std::string(kRestore));
}

struct ColourCase {
  int foreground;
  int background;
  std::string sequence;
};

class ColourMapping : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourMapping, SendsTheAttributeAsOneSequence) {
  const ColourCase& colour = GetParam();
  std::string bytes = written(screen_setup(80, Colouring::Ansi), [&](Console& console) {
    console.set_colours(colour.foreground, colour.background, Site::BannerNameColours);
    console.write_text("x");
  });
  // Light grey on black is what activation already sent.
  const std::string sequence = colour.sequence == kLightGrey ? "" : colour.sequence;
  EXPECT_EQ(bytes, std::string(kActivate) + sequence + "x");
}

INSTANTIATE_TEST_SUITE_P(
    Palette, ColourMapping,
    ::testing::Values(ColourCase{0, 0, "\x1b[0;30;40m"}, ColourCase{1, 0, "\x1b[0;34;40m"},
                      ColourCase{2, 0, "\x1b[0;32;40m"}, ColourCase{3, 0, "\x1b[0;36;40m"},
                      ColourCase{4, 0, "\x1b[0;31;40m"}, ColourCase{5, 0, "\x1b[0;35;40m"},
                      ColourCase{6, 0, "\x1b[0;33;40m"}, ColourCase{7, 0, "\x1b[0;37;40m"},
                      ColourCase{8, 0, "\x1b[0;90;40m"}, ColourCase{9, 0, "\x1b[0;94;40m"},
                      ColourCase{10, 0, "\x1b[0;92;40m"}, ColourCase{11, 0, "\x1b[0;96;40m"},
                      ColourCase{12, 0, "\x1b[0;91;40m"}, ColourCase{13, 0, "\x1b[0;95;40m"},
                      ColourCase{14, 0, "\x1b[0;93;40m"}, ColourCase{15, 0, "\x1b[0;97;40m"},
                      // 16 to 31 blink.
                      ColourCase{16, 0, "\x1b[0;30;40;5m"}, ColourCase{20, 0, "\x1b[0;31;40;5m"},
                      ColourCase{31, 0, "\x1b[0;97;40;5m"}, ColourCase{7, 1, "\x1b[0;37;44m"},
                      ColourCase{7, 2, "\x1b[0;37;42m"}, ColourCase{7, 3, "\x1b[0;37;46m"},
                      ColourCase{7, 4, "\x1b[0;37;41m"}, ColourCase{7, 5, "\x1b[0;37;45m"},
                      ColourCase{7, 6, "\x1b[0;37;43m"}, ColourCase{7, 7, "\x1b[0;37;47m"},
                      // Backgrounds 8 to 15 show as 0 to 7.
                      ColourCase{7, 8, "\x1b[0;37;40m"}, ColourCase{7, 9, "\x1b[0;37;44m"},
                      ColourCase{15, 15, "\x1b[0;97;47m"}, ColourCase{29, 12, "\x1b[0;95;41;5m"}),
    [](const auto& info) {
      return "Foreground" + std::to_string(info.param.foreground) + "Background" +
             std::to_string(info.param.background);
    });

TEST(Console, SendsASequenceOnlyWhenTheAttributeChanges) {
  std::string bytes = written(screen_setup(80, Colouring::Ansi), [](Console& console) {
    console.write_text("a");
    console.set_colours(7, 0, Site::BannerNameColours);  // the colours it started with
    console.write_text("b");
    console.set_colours(14, 0, Site::BannerNameColours);
    console.set_colours(8, 0, Site::BannerNameColours);  // replaced before any character
    console.write_line("");                              // a line end carries no attribute
    console.write_text("cd");
    console.set_colours(8, 8, Site::BannerNameColours);  // same attribute as 8 on 0
    console.write_text("e");
    console.set_colours(24, 0, Site::BannerNameColours);
    console.write_text("f");
    console.restore_display();
  });
  EXPECT_EQ(bytes, std::string(kActivate) + "ab\r\n\x1b[0;90;40mcde\x1b[0;90;40;5mf" +
                       std::string(kRestore));
}

TEST(Console, KeepsAnOmittedColour) {
  std::string bytes = written(screen_setup(80, Colouring::Ansi), [](Console& console) {
    console.set_colours(14, 1, Site::BannerNameColours);
    console.set_colours(std::nullopt, 2, Site::BannerNameColours);
    console.write_text("a");
    console.set_colours(3, std::nullopt, Site::BannerNameColours);
    console.write_text("b");
  });
  EXPECT_EQ(bytes, std::string(kActivate) + "\x1b[0;93;42ma\x1b[0;36;42mb");
}

TEST(Console, ActivatesTheScreenOnItsFirstLineEnd) {
  std::string bytes = written(screen_setup(80, Colouring::Ansi), [](Console& console) {
    console.write_text("");
    console.write_line("");
    console.write_text("a");
    console.restore_display();
  });
  EXPECT_EQ(bytes, std::string(kActivate) + "\r\na" + std::string(kRestore));
}

TEST(Console, LeavesAnUntouchedScreenAlone) {
  std::string bytes = written(screen_setup(80, Colouring::Ansi), [](Console& console) {
    console.write_text("");
    console.restore_display();
  });
  EXPECT_EQ(bytes, "");
}

struct RefusedColours {
  std::optional<int> foreground;
  std::optional<int> background;
};

class SetColoursRefusal : public ::testing::TestWithParam<RefusedColours> {};

TEST_P(SetColoursRefusal, RaisesIllegalFunctionCallAndKeepsTheColours) {
  std::string bytes = written(screen_setup(80, Colouring::Ansi), [&](Console& console) {
    console.set_colours(14, 1, Site::BannerNameColours);
    try {
      console.set_colours(GetParam().foreground, GetParam().background, Site::BannerDateColours);
      ADD_FAILURE() << "no error raised";
    } catch (const runtime::RunTimeError& error) {
      EXPECT_EQ(error.number(), 5);
      EXPECT_EQ(error.site(), Site::BannerDateColours);
    }
    console.write_text("x");
  });
  EXPECT_EQ(bytes, std::string(kActivate) + "\x1b[0;93;44mx");
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, SetColoursRefusal,
                         ::testing::Values(RefusedColours{std::nullopt, std::nullopt},
                                           RefusedColours{32, 0}, RefusedColours{0, 16},
                                           RefusedColours{-1, 0}, RefusedColours{0, -1},
                                           RefusedColours{256, 0}, RefusedColours{32, std::nullopt},
                                           RefusedColours{std::nullopt, 16}, RefusedColours{7, 255},
                                           RefusedColours{-32768, 32767}),
                         [](const auto& info) {
                           auto name = [](std::optional<int> value) {
                             return !value       ? std::string("None")
                                    : *value < 0 ? "Minus" + std::to_string(-*value)
                                                 : std::to_string(*value);
                           };
                           return "Foreground" + name(info.param.foreground) + "Background" +
                                  name(info.param.background);
                         });

TEST(Console, ARefusedFirstColourCallStillActivatesTheScreen) {
  RecordingOutput output;
  {
    Console console(screen_setup(80, Colouring::Ansi), output);
    EXPECT_THROW(console.set_colours(std::nullopt, std::nullopt, Site::BannerNameColours),
                 runtime::RunTimeError);
    console.restore_display();
    console.flush();
    EXPECT_EQ(output.bytes(), std::string(kActivate) + std::string(kRestore));
  }
}

// Everything the tool's screens do: colours, items, line ends, numbers and the end.
void banner_and_report(Console& console) {
  console.write_line("");
  console.set_colours(14, 0, Site::BannerNameColours);
  console.write_text("ZANTH ");
  console.set_colours(31, 15, Site::BannerVersionColours);
  console.write_text(repeated('v', 120));
  console.set_colours(8, 0, Site::BannerSlashColours);
  console.write_line("");
  console.write_text("Node");
  console.write_text(NumberText(3).view());
  console.write_line("Availible");
  EXPECT_THROW(console.set_colours(40, 0, Site::BannerDateColours), runtime::RunTimeError);
  console.restore_display();
}

TEST(Console, RedirectedOutputNeverCarriesAnEscape) {
  std::string bytes = written(redirected_setup(), banner_and_report);
  // Past column W + 1, the empty item of the line end brings a line end of its own.
  EXPECT_EQ(bytes, "\r\nZANTH \r\n" + repeated('v', 120) + "\r\n\r\nNode 3 Availible\r\n");
}

TEST(Console, PlainScreenHasTheColouredCharactersAndLineEndsOnly) {
  std::string coloured = written(screen_setup(40, Colouring::Ansi), banner_and_report);
  std::string plain = written(screen_setup(40, Colouring::Plain), banner_and_report);
  EXPECT_EQ(plain, "\r\nZANTH \r\n" + repeated('v', 40) + "\r\n" + repeated('v', 40) + "\r\n" +
                       repeated('v', 40) + "\r\nNode 3 Availible\r\n");
  EXPECT_EQ(coloured, std::string(kActivate) + "\r\n\x1b[0;93;40mZANTH \r\n\x1b[0;97;47;5m" +
                          repeated('v', 40) + "\r\n" + repeated('v', 40) + "\r\n" +
                          repeated('v', 40) + "\r\n\x1b[0;90;40mNode 3 Availible\r\n" +
                          std::string(kRestore));
}

// A console that takes attributes: the bytes, with each attribute handed over shown as <XX>
// between them and the restore as <restore>, in the order the calls came.
class AttributeOutput final : public Output {
 public:
  void write(std::string_view bytes) override { record_ += bytes; }
  void set_attribute(std::uint8_t attribute) override {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    record_ += '<';
    record_ += kDigits[attribute >> 4];
    record_ += kDigits[attribute & 0x0F];
    record_ += '>';
  }
  void restore_display() override { record_ += "<restore>"; }
  const std::string& record() const { return record_; }

 private:
  std::string record_;
};

std::string attributed(int columns, const std::function<void(Console&)>& calls) {
  AttributeOutput output;
  {
    Console console(screen_setup(columns, Colouring::Attributes), output);
    calls(console);
    console.flush();
  }
  return output.record();
}

TEST(Console, HandsAttributesOverWhereTheSequencesWouldGo) {
  EXPECT_EQ(attributed(40, banner_and_report),
            "<07>\r\n<0E>ZANTH \r\n<FF>" + repeated('v', 40) + "\r\n" + repeated('v', 40) + "\r\n" +
                repeated('v', 40) + "\r\n<08>Node 3 Availible\r\n<restore>");
  EXPECT_EQ(attributed(80,
                       [](Console& console) {
                         console.write_text("a");
                         console.set_colours(7, 0, Site::BannerNameColours);
                         console.write_text("b");
                         console.set_colours(14, 0, Site::BannerNameColours);
                         console.set_colours(8, 8, Site::BannerNameColours);
                         console.write_line("");
                         console.write_text("c");
                         console.set_colours(8, 0, Site::BannerNameColours);
                         console.write_text("d");
                       }),
            "<07>ab\r\n<08>cd<restore>");
}

TEST(Console, LeavesAnUntouchedAttributeConsoleAlone) {
  EXPECT_EQ(attributed(80, [](Console& console) { console.write_text(""); }), "");
  // Activated again after the restore, it starts from the console's colours once more.
  EXPECT_EQ(attributed(80,
                       [](Console& console) {
                         console.set_colours(14, 0, Site::BannerNameColours);
                         console.write_text("a");
                         console.restore_display();
                         console.write_text("b");
                       }),
            "<07><0E>a<restore><0E>b<restore>");
}

struct SetupCase {
  const char* name;
  TerminalFacts facts;
  Destination destination;
  Colouring colouring;
  int columns;
  bool input_redirected;
};

class SetupChoice : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupChoice, FollowsTheTerminalAndTheEnvironment) {
  const SetupCase& expected = GetParam();
  console::Setup setup = choose_setup(expected.facts);
  EXPECT_EQ(setup.destination, expected.destination);
  EXPECT_EQ(setup.colouring, expected.colouring);
  EXPECT_EQ(setup.columns, expected.columns);
  EXPECT_EQ(setup.input_redirected, expected.input_redirected);
}

constexpr Destination kScreen = Destination::Screen;
constexpr Destination kRedirected = Destination::Redirected;
constexpr Colouring kAnsi = Colouring::Ansi;
constexpr Colouring kPlain = Colouring::Plain;

constexpr Colouring kAttributes = Colouring::Attributes;

// The facts of a terminal on both standard output and input, of `columns` columns.
TerminalFacts terminal(int columns, std::optional<std::string> term,
                       std::optional<std::string> no_color = {}) {
  return {.output_is_terminal = true,
          .input_is_terminal = true,
          .columns = columns,
          .term = std::move(term),
          .no_color = std::move(no_color)};
}

TerminalFacts attribute_console(std::optional<std::string> term,
                                std::optional<std::string> no_color = {}) {
  TerminalFacts facts = terminal(120, std::move(term), std::move(no_color));
  facts.console_takes_attributes = true;
  return facts;
}

TerminalFacts input_redirected(TerminalFacts facts) {
  facts.input_is_terminal = false;
  return facts;
}

TerminalFacts output_redirected(TerminalFacts facts) {
  facts.output_is_terminal = false;
  return facts;
}

INSTANTIATE_TEST_SUITE_P(
    Facts, SetupChoice,
    ::testing::Values(
        SetupCase{"Terminal", terminal(100, "xterm"), kScreen, kAnsi, 100, false},
        SetupCase{"SizeUnknown", terminal(0, "xterm"), kScreen, kAnsi, 80, false},
        SetupCase{"FortyColumns", input_redirected(terminal(40, "linux")), kScreen, kAnsi, 40,
                  true},
        SetupCase{"TermUnset", terminal(80, {}), kScreen, kPlain, 80, false},
        SetupCase{"TermEmpty", terminal(80, ""), kScreen, kPlain, 80, false},
        SetupCase{"TermDumb", terminal(80, "dumb"), kScreen, kPlain, 80, false},
        SetupCase{"NoColour", terminal(80, "xterm", "1"), kScreen, kPlain, 80, false},
        SetupCase{"NoColourEmpty", terminal(80, "xterm", ""), kScreen, kAnsi, 80, false},
        // Redirected output works to 80 columns whatever a terminal elsewhere reports.
        SetupCase{"Redirected", output_redirected(terminal(40, "xterm")), kRedirected, kPlain, 80,
                  false},
        SetupCase{"BothRedirected", input_redirected(output_redirected(terminal(0, {}))),
                  kRedirected, kPlain, 80, true},
        // A console that takes attributes is coloured without a TERM, and NO_COLOR still counts.
        SetupCase{"AttributeConsole", attribute_console({}), kScreen, kAttributes, 120, false},
        SetupCase{"AttributeConsoleTermDumb", attribute_console("dumb"), kScreen, kAttributes, 120,
                  false},
        SetupCase{"AttributeConsoleNoColour", attribute_console({}, "1"), kScreen, kPlain, 120,
                  false},
        SetupCase{"AttributeConsoleRedirected", output_redirected(attribute_console({})),
                  kRedirected, kPlain, 80, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zanth::console
