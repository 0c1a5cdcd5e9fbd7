// /ON and /OFF, which set many nodes as one change of the node file, and /LIST, which shows
// them without changing, creating or locking anything.
#include <algorithm>
#include <string>
#include <vector>

#include "app/actions.h"

namespace zanth::app {
namespace {

using nodefile::FlagChange;
using nodefile::kAvailable;
using nodefile::Record;

// The report lines go out in pieces of about this size, their room taken before a change, so
// that the lines after it need no memory and a long list needs no more than a short one: 16 KiB
// took /LIST of 32767 nodes from 256 writes in 4 KiB pieces to 44.
constexpr std::size_t kLinesRoom = 16384;
// More than one report line can take: 23 bytes, more on a screen so narrow that its items wrap.
constexpr std::size_t kLongestLine = 96;

// The JSON document goes out in pieces of about this size.
constexpr std::size_t kJsonPiece = 65536;

// The report lines of a change or a list, through the console.
class LineList {
 public:
  explicit LineList(console::Console& console) : console_(console) {
    console_.take_room(kLinesRoom);
  }
  void add(std::int16_t node, std::uint8_t flag) {
    show_report_line(console_, console::NumberText(node).view(), flag);
    console_.flush_unless_room_for(kLongestLine);
  }
  void finish() { console_.flush(); }

 private:
  console::Console& console_;
};

// Opens the node file as `open` does, counts its records and fits the command's nodes into
// them: nothing, once the invalid node is shown in `shown`, when one lies beyond the file.
std::optional<std::vector<NodeRange>> fit_in_file(const Command& command, RunContext& context,
                                                  void (nodefile::NodeFile::*open)(),
                                                  ActionResult& shown) {
  (context.node_file.*open)();
  const std::int16_t record_count = context.node_file.record_count();
  std::optional<std::vector<NodeRange>> ranges = ranges_within(*command.nodes, record_count);
  if (!ranges)
    shown = show_node_beyond_file(context, command.nodes->ranges, record_count,
                                  NodeBeyond::WhenCounted);
  return ranges;
}

ActionResult change_nodes(const Command& command, RunContext& context, FlagChange change) {
  show_banner(context.console);
  if (!command.nodes)
    return show_invalid_node(context.console, list_fault_detail(command));
  // The change may wait for another process's record lock; what is written so far shows first.
  context.console.flush();
  // A change of named nodes in a folder without a node file is a mistake, not a change of none.
  ActionResult shown = ActionResult::Done;
  const std::optional<std::vector<NodeRange>> ranges =
      fit_in_file(command, context, &nodefile::NodeFile::open_existing, shown);
  if (!ranges)
    return shown;

  std::size_t node_total = 0;
  for (const NodeRange& range : *ranges)
    node_total += static_cast<std::size_t>(range.last - range.first + 1);
  std::vector<std::uint8_t> flags(node_total);
  // Once the change is done nothing may fail for want of memory and tell a script that it was
  // not: the lines' room is taken before it, and each number text is formed in storage of its
  // own as its line is written.
  LineList lines(context.console);
  if (context.node_file.change_records(change, *ranges, flags) ==
      nodefile::ChangeResult::NodeOutOfRange)
    return show_nodes_cut_off(context, *ranges);

  std::size_t index = 0;
  for (const NodeRange& range : *ranges) {
    for (int node = range.first; node <= range.last; ++node)
      lines.add(static_cast<std::int16_t>(node), flags[index++]);
  }
  return ActionResult::Done;
}

// {"nodes":[{"node":1,"available":true,"flag":1},...]} and a line feed, straight to standard
// output: a program reads it, so it has no colours and no CR, even on a terminal.
class JsonList {
 public:
  JsonList() {
    text_.reserve(kJsonPiece + 64);
    text_ = "{\"nodes\":[";
  }
  void add(std::int16_t node, std::uint8_t flag) {
    if (nodes_++ > 0)
      text_ += ',';
    text_ += "{\"node\":";
    append_number(node);
    text_ += flag == kAvailable ? ",\"available\":true" : ",\"available\":false";
    text_ += ",\"flag\":";
    append_number(flag);
    text_ += '}';
    if (text_.size() >= kJsonPiece)
      write();
  }
  void finish() {
    text_ += "]}\n";
    write();
  }

 private:
  void append_number(int value) { text_ += runtime::DecimalText(value).view(); }
  void write() {
    console::standard_output().write(text_);
    text_.clear();
  }

  std::string text_;
  std::size_t nodes_ = 0;
};

// Reads the records of `ranges` a block at a time and hands each node's flag to `list`; the
// invalid-node path when the file has shrunk below a node meanwhile. Once standard output has
// lost bytes, nothing more is read or written: the entry makes the run fail for it.
template <typename List>
ActionResult list_ranges(const std::vector<NodeRange>& ranges, RunContext& context, List& list) {
  std::vector<Record> block(nodefile::kRecordsPerBlock);
  for (const NodeRange& range : ranges) {
    for (int first = range.first; first <= range.last;) {
      const std::size_t wanted =
          std::min(block.size(), static_cast<std::size_t>(range.last - first + 1));
      const std::size_t found = context.node_file.read_records(static_cast<std::int16_t>(first),
                                                               std::span(block).first(wanted));
      for (std::size_t index = 0; index < found; ++index)
        list.add(static_cast<std::int16_t>(first + static_cast<int>(index)),
                 block[index][nodefile::field::kAvailability]);
      if (found < wanted) {
        context.console.flush();
        const NodeRange rest[] = {{static_cast<std::int16_t>(first), range.last}};
        return show_nodes_cut_off(context, rest);
      }
      if (console::standard_output().loss().lost())
        return ActionResult::Done;
      first += static_cast<int>(wanted);
    }
  }
  list.finish();
  return ActionResult::Done;
}

}  // namespace

ActionResult set_nodes_on(const Command& command, RunContext& context) {
  return change_nodes(command, context, FlagChange::On);
}

ActionResult set_nodes_off(const Command& command, RunContext& context) {
  return change_nodes(command, context, FlagChange::Off);
}

ActionResult list_nodes(const Command& command, RunContext& context) {
  if (command.form == ListForm::Lines)
    show_banner(context.console);
  if (!command.nodes)
    return show_invalid_node(context.console, list_fault_detail(command));
  ActionResult shown = ActionResult::Done;
  const std::optional<std::vector<NodeRange>> ranges =
      fit_in_file(command, context, &nodefile::NodeFile::open_to_read, shown);
  if (!ranges)
    return shown;
  ActionResult result = ActionResult::Done;
  if (command.form == ListForm::Json) {
    JsonList list;
    result = list_ranges(*ranges, context, list);
  } else {
    LineList list(context.console);
    result = list_ranges(*ranges, context, list);
  }
  context.node_file.close_after_reading();
  return result;
}

}  // namespace zanth::app
