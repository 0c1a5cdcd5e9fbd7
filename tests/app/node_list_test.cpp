// Which command texts become /ON, /OFF and /LIST, and the node lists they carry; every other text
// goes on as before.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/actions.h"

namespace zanth::app {
namespace {

struct ActionCase {
  std::string text;  // a command text: already upper-cased, leading blanks dropped
  Action action;
};

TEST(ParseCommand, ActionWordsLeadTheTextOrItStaysAsBefore) {
  const ActionCase cases[] = {
      {"/ON 3", Action::NodesOn},
      {"-ON 3", Action::NodesOn},
      {"--ON 3", Action::NodesOn},
      {"/OFF", Action::NodesOff},
      {"/LIST", Action::ListNodes},
      {"--LIST /JSON", Action::ListNodes},
      {"/ON  1,2", Action::NodesOn},
      // The word must stand alone, led by "/", "-" or "--" and followed by a blank or nothing.
      {"/ONE", Action::Toggle},
      {"/ON3", Action::Toggle},
      {"/ON,3", Action::Toggle},
      {"/ON\t3", Action::Toggle},
      {"/O 3", Action::Toggle},
      {"/FOO", Action::Toggle},
      {"ON 3", Action::Toggle},
      {"---ON 3", Action::Toggle},
      {"-/ON 3", Action::Toggle},
      {"3 /ON", Action::Toggle},
      {"/LISTS", Action::Toggle},
      // The switches still come first, wherever they stand.
      {"/ON 3 /H", Action::UsageScreen},
      {"/LIST -?", Action::UsageScreen},
      {"/OFF 1 /VER", Action::VersionScreen},
      {"--LIST -VERBOSE", Action::VersionScreen},
  };
  for (const ActionCase& test_case : cases) {
    const Command command = parse_command(test_case.text);
    EXPECT_EQ(command.action, test_case.action) << test_case.text;
    EXPECT_EQ(command.text, test_case.text);
  }
}

struct ListCase {
  std::string text;
  std::optional<NodeList> nodes;
  ListForm form = ListForm::Lines;
};

NodeList ranges(std::vector<NodeRange> nodes) {
  return {false, std::move(nodes)};
}

NodeList all_and(std::vector<NodeRange> nodes = {}) {
  return {true, std::move(nodes)};
}

TEST(ParseCommand, NodeListsAscendWithEachNodeOnce) {
  const ListCase cases[] = {
      {"/ON 3", ranges({{3, 3}})},
      {"/ON 007", ranges({{7, 7}})},
      {"/ON 5,1 3", ranges({{1, 1}, {3, 3}, {5, 5}})},
      {"/ON ,, 5 ,", ranges({{5, 5}})},
      {"/OFF 4-6 1-2 2 3", ranges({{1, 6}})},
      {"/OFF 10-20,12-30,5", ranges({{5, 5}, {10, 30}})},
      {"/OFF 2-2", ranges({{2, 2}})},
      {"/ON 1-32767", ranges({{1, 32767}})},
      {"/ON ALL", all_and()},
      {"/ON 3 ALL", all_and({{3, 3}})},
      {"/LIST", all_and()},
      {"/LIST ", all_and()},
      {"/LIST 2", ranges({{2, 2}})},
      {"/LIST /JSON", all_and(), ListForm::Json},
      {"/LIST -JSON 4,2", ranges({{2, 2}, {4, 4}}), ListForm::Json},
      {"/LIST 1 --JSON", ranges({{1, 1}}), ListForm::Json},
      // No node at all, or an item that is not a number, a range A-B with A <= B, or ALL.
      {"/ON", std::nullopt},
      {"/OFF , ,", std::nullopt},
      {"/ON 0", std::nullopt},
      {"/ON 32768", std::nullopt},
      {"/ON 99999999999999999999", std::nullopt},
      {"/ON 5-3", std::nullopt},
      {"/ON 1-", std::nullopt},
      {"/ON -3", std::nullopt},
      {"/ON 1 - 3", std::nullopt},
      {"/ON 1-2-3", std::nullopt},
      {"/ON +3", std::nullopt},
      {"/ON 3.0", std::nullopt},
      {"/ON &H3", std::nullopt},
      {"/ON 3\t4", std::nullopt},
      {"/ON ALLE", std::nullopt},
      {"/ON /JSON", std::nullopt},
      {"/OFF 1 /LIST", std::nullopt},
      // A bad item anywhere spoils the list, and /JSON counts wherever it stands.
      {"/LIST 1 X", std::nullopt},
      {"/LIST X /JSON", std::nullopt, ListForm::Json},
      {"/LIST /JSON X", std::nullopt, ListForm::Json},
  };
  for (const ListCase& test_case : cases) {
    const Command command = parse_command(test_case.text);
    EXPECT_EQ(command.nodes, test_case.nodes) << test_case.text;
    EXPECT_EQ(command.form, test_case.form) << test_case.text;
  }
}

// The first item that is not valid is named, with what is wrong with it.
TEST(ParseCommand, BadListSaysWhichItemAndWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"/ON", "no node listed for /ON"},
      {"--OFF , ,", "no node listed for --OFF"},
      {"/ON 0", "node list item \"0\": nodes are numbered 1 to 32767"},
      {"/ON 32768", "node list item \"32768\": nodes are numbered 1 to 32767"},
      {"/ON 99999999999999999999",
       "node list item \"99999999999999999999\": nodes are numbered 1 to 32767"},
      {"/ON 9-0", "node list item \"9-0\": nodes are numbered 1 to 32767"},
      {"/ON 5-3", "node list item \"5-3\": the range's first node is above its last"},
      {"/ON 1-", "node list item \"1-\": not a node number, a range or ALL"},
      {"/ON 0-X", "node list item \"0-X\": not a node number, a range or ALL"},
      {"/ON 1-2-3", "node list item \"1-2-3\": not a node number, a range or ALL"},
      {"/ON 2,X,Y", "node list item \"X\": not a node number, a range or ALL"},
      {"/ON /JSON", "node list item \"/JSON\": not a node number, a range or ALL"},
      {"/LIST Z /JSON", "node list item \"Z\": not a node number, a range or ALL"},
  };
  for (const auto& [text, line] : cases) {
    const Command command = parse_command(text);
    EXPECT_FALSE(command.nodes) << text;
    EXPECT_EQ(list_fault_detail(command).what_failed(), line) << text;
  }
}

struct WithinCase {
  NodeList list;
  std::int16_t record_count;
  std::optional<std::vector<NodeRange>> expected;
  std::int16_t first_beyond = 0;  // the node the diagnostic line names
};

TEST(NodeList, FitsTheFileOrIsOutOfRange) {
  const WithinCase cases[] = {
      {ranges({{1, 2}, {5, 5}}), 5, std::vector<NodeRange>{{1, 2}, {5, 5}}},
      {ranges({{1, 2}, {5, 6}}), 5, std::nullopt, 6},
      {ranges({{6, 6}}), 5, std::nullopt, 6},
      {ranges({{2, 3}, {12, 14}}), 8, std::nullopt, 12},
      {ranges({{5, 10}}), 8, std::nullopt, 9},
      {all_and(), 5, std::vector<NodeRange>{{1, 5}}},
      {all_and({{5, 5}}), 5, std::vector<NodeRange>{{1, 5}}},
      {all_and({{6, 6}}), 5, std::nullopt, 6},
      // ALL of an empty file is no node: nothing to do, and no error.
      {all_and(), 0, std::vector<NodeRange>{}},
      {ranges({{1, 1}}), 0, std::nullopt, 1},
  };
  for (const WithinCase& test_case : cases) {
    EXPECT_EQ(ranges_within(test_case.list, test_case.record_count), test_case.expected)
        << ::testing::PrintToString(test_case.record_count);
    EXPECT_EQ(first_node_beyond(test_case.list.ranges, test_case.record_count),
              test_case.first_beyond)
        << ::testing::PrintToString(test_case.record_count);
  }
}

}  // namespace
}  // namespace zanth::app
