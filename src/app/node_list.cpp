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

// A node, or what is wrong with the text that was to name it.
struct NodeOrFault {
  std::int16_t node = 0;
  ListFault fault = ListFault::None;
};

// The node that `digits` names: decimal digits only, leading zeros allowed, 1 to 32767.
NodeOrFault node_number(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return {0, ListFault::NotAnItem};
  int value = 0;
  for (char digit : digits) {
    value = value * 10 + (digit - '0');
    if (value > kLargestNode)
      return {0, ListFault::OutOfBounds};
  }
  if (value < 1)
    return {0, ListFault::OutOfBounds};
  return {static_cast<std::int16_t>(value)};
}

// A range, or what is wrong with the item.
struct RangeOrFault {
  NodeRange range{0, 0};
  ListFault fault = ListFault::None;
};

// A node number, or "A-B" with A no greater than B. An item of the wrong form is that, whatever
// its numbers; otherwise a number out of bounds comes before a reversed range.
RangeOrFault node_range(std::string_view item) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    const NodeOrFault node = node_number(item);
    return {{node.node, node.node}, node.fault};
  }
  const NodeOrFault first = node_number(item.substr(0, dash));
  const NodeOrFault last = node_number(item.substr(dash + 1));
  for (ListFault fault : {ListFault::NotAnItem, ListFault::OutOfBounds}) {
    if (first.fault == fault || last.fault == fault)
      return {{0, 0}, fault};
  }
  if (first.node > last.node)
    return {{0, 0}, ListFault::Reversed};
  return {{first.node, last.node}};
}

struct FaultText {
  ListFault fault;
  std::string_view text;
};

// What the diagnostic line says about an item of each fault.
constexpr FaultText kFaultTexts[] = {
    {ListFault::NotAnItem, "not a node number, a range or ALL"},
    {ListFault::Reversed, "the range's first node is above its last"},
    {ListFault::OutOfBounds, "nodes are numbered 1 to 32767"},
};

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
  // Every item is read even after a bad one, so that the form, and with it whether the banner
  // comes first, does not depend on where the bad item stands. The first bad item is the one
  // named.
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
    } else if (const RangeOrFault range = node_range(item); range.fault == ListFault::None) {
      list.ranges.push_back(range.range);
    } else if (command.list_fault == ListFault::None) {
      command.list_fault = range.fault;
      command.faulty_item = item;
    }
  }
  if (command.list_fault != ListFault::None)
    return;
  if (!list.all && list.ranges.empty()) {
    // A change must name its nodes; a list with none shows them all.
    if (command.action != Action::ListNodes) {
      command.list_fault = ListFault::NoNode;
      return;
    }
    list.all = true;
  }
  list.ranges = merged(std::move(list.ranges));
  command.nodes = std::move(list);
}

runtime::FailureDetail list_fault_detail(const Command& command) {
  if (command.list_fault == ListFault::NoNode) {
    const std::string_view text = command.text;
    return runtime::FailureDetail({"no node listed for ", text.substr(0, text.find(' '))}, 0);
  }
  for (const FaultText& entry : kFaultTexts) {
    if (entry.fault == command.list_fault)
      return runtime::FailureDetail({"node list item \"", command.faulty_item, "\": ", entry.text},
                                    0);
  }
  return {};
}

std::int16_t first_node_beyond(std::span<const NodeRange> ranges, std::int16_t record_count) {
  for (const NodeRange& range : ranges) {
    if (range.last > record_count)
      return std::max(range.first, static_cast<std::int16_t>(record_count + 1));
  }
  return 0;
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
