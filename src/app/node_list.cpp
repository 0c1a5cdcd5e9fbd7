// The node list of /ON, /OFF and /LIST: node numbers, ranges and ALL, read from the command text
// before the node file is opened, and fitted to the file once its record count is known.
#include <algorithm>

#include "app/actions.h"

namespace zanth::app {
namespace {

constexpr std::string_view kSeparators = " ,";
constexpr std::string_view kAll = "ALL";
constexpr std::string_view kJson = "JSON";
// No file holds more records than this, so a larger number can never name a node.
constexpr int kLargestNode = 32767;

// The node that `digits` names: decimal digits only, leading zeros allowed, 1 to 32767.
std::optional<std::int16_t> node_number(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  int value = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9')
      return std::nullopt;
    value = value * 10 + (digit - '0');
    if (value > kLargestNode)
      return std::nullopt;
  }
  if (value < 1)
    return std::nullopt;
  return static_cast<std::int16_t>(value);
}

// A node number, or "A-B" with A no greater than B.
std::optional<NodeRange> node_range(std::string_view item) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    const std::optional<std::int16_t> node = node_number(item);
    if (!node)
      return std::nullopt;
    return NodeRange{*node, *node};
  }
  const std::optional<std::int16_t> first = node_number(item.substr(0, dash));
  const std::optional<std::int16_t> last = node_number(item.substr(dash + 1));
  if (!first || !last || *first > *last)
    return std::nullopt;
  return NodeRange{*first, *last};
}

// Ascending, with ranges that overlap or meet joined, so that every node is listed once.
std::vector<NodeRange> merged(std::vector<NodeRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const NodeRange& a, const NodeRange& b) { return a.first < b.first; });
  std::vector<NodeRange> joined;
  for (const NodeRange& range : ranges) {
    if (!joined.empty() && range.first <= joined.back().last + 1)
      joined.back().last = std::max(joined.back().last, range.last);
    else
      joined.push_back(range);
  }
  return joined;
}

}  // namespace

void read_node_list(std::string_view items, Command& command) {
  NodeList list;
  bool every_item_valid = true;
  // Every item is read even after a bad one, so that the form, and with it whether the banner
  // comes first, does not depend on where the bad item stands.
  while (!items.empty()) {
    const std::size_t start = items.find_first_not_of(kSeparators);
    if (start == std::string_view::npos)
      break;
    items.remove_prefix(start);
    const std::string_view item = items.substr(0, items.find_first_of(kSeparators));
    items.remove_prefix(item.size());
    if (item == kAll) {
      list.all = true;
    } else if (command.action == Action::ListNodes && is_option(item, kJson)) {
      command.form = ListForm::Json;
    } else if (const std::optional<NodeRange> range = node_range(item)) {
      list.ranges.push_back(*range);
    } else {
      every_item_valid = false;
    }
  }
  if (!every_item_valid)
    return;
  if (!list.all && list.ranges.empty()) {
    // A change must name its nodes; a list with none shows them all.
    if (command.action != Action::ListNodes)
      return;
    list.all = true;
  }
  list.ranges = merged(std::move(list.ranges));
  command.nodes = std::move(list);
}

std::optional<std::vector<NodeRange>> ranges_within(const NodeList& list,
                                                    std::int16_t record_count) {
  if (!list.ranges.empty() && list.ranges.back().last > record_count)
    return std::nullopt;
  if (!list.all)
    return list.ranges;
  if (record_count < 1)
    return std::vector<NodeRange>{};
  return std::vector<NodeRange>{{1, record_count}};
}

}  // namespace zanth::app
