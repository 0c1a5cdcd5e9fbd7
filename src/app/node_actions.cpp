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
    // Most lines follow the one before: their numbers are counted up rather than made anew.
    if (node == last_node_ + 1 && last_node_ >= 0) {
      number_.count_up();
    } else {
      number_ = console::NumberText(node);
    }
    last_node_ = node;
    show_report_line(console_, number_.view(), flag);
    console_.flush_unless_room_for(kLongestLine);
  }
  void finish() { console_.flush(); }

 private:
  console::Console& console_;
  console::NumberText number_{0};
  int last_node_ = -1;
};

std::size_t node_total(std::span<const NodeRange> ranges) {
  std::size_t total = 0;
  for (const NodeRange& range : ranges)
    total += static_cast<std::size_t>(range.last - range.first + 1);
  return total;
}

// Opens the node file as `open` does, counts its records and fits the command's nodes into
// them: nothing when one lies beyond the file, and `beyond` then says which.
std::optional<std::vector<NodeRange>> fit_in_file(const Command& command, RunContext& context,
                                                  void (nodefile::NodeFile::*open)(),
                                                  runtime::FailureDetail& beyond) {
  (context.node_file.*open)();
  const std::int16_t record_count = context.node_file.record_count();
  std::optional<std::vector<NodeRange>> ranges = ranges_within(*command.nodes, record_count);
  if (!ranges)
    beyond = node_beyond_file(context.node_file, command.nodes->ranges, record_count,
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
  runtime::FailureDetail beyond;
  const std::optional<std::vector<NodeRange>> ranges =
      fit_in_file(command, context, &nodefile::NodeFile::open_existing, beyond);
  if (!ranges)
    return show_invalid_node(context.console, beyond);

  std::vector<std::uint8_t> flags(node_total(*ranges));
  // Once the change is done nothing may fail for want of memory and tell a script that it was
  // not: the lines' room is taken before it, and each number text is formed in storage of its
  // own as its line is written.
  LineList lines(context.console);
  // ALL is counted again under the change's locks, in the file the change is made to: another
  // process may have lengthened, shortened or replaced it since it was counted here.
  const bool all = command.nodes->all;
  const std::span<const NodeRange> named = all ? command.nodes->ranges : *ranges;
  const nodefile::ChangeResult result =
      all ? context.node_file.change_all_records(change, named, flags)
          : context.node_file.change_records(change, named, flags);
  if (result == nodefile::ChangeResult::NodeOutOfRange)
    return show_nodes_cut_off(context, named);

  const NodeRange every_record[] = {{1, static_cast<std::int16_t>(flags.size())}};
  const std::span<const NodeRange> changed =
      all ? std::span(every_record).first(flags.empty() ? 0 : 1) : named;
  std::size_t index = 0;
  for (const NodeRange& range : changed) {
    for (int node = range.first; node <= range.last; ++node)
      lines.add(static_cast<std::int16_t>(node), flags[index++]);
  }
  return ActionResult::Done;
}

// {"nodes":[{"node":1,"available":true,"flag":1},...]} and a line feed, straight to standard
// output: a program reads it, so it has no colours and no CR, even on a terminal. It is written
// only once every record has been read, so that a failure or a file cut short meanwhile leaves
// standard output empty rather than holding part of a document (the nodes and flags of 32767
// records take 128 KiB here; their document is 1.35 MB).
class JsonList {
 public:
  explicit JsonList(std::size_t node_total) { nodes_.reserve(node_total); }
  void add(std::int16_t node, std::uint8_t flag) { nodes_.push_back({node, flag}); }
  void finish() {
    std::string text;
    text.reserve(kJsonPiece + 64);
    text = "{\"nodes\":[";
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
      if (index > 0)
        text += ',';
      text += "{\"node\":";
      text += runtime::DecimalText(nodes_[index].node).view();
      text += nodes_[index].flag == kAvailable ? ",\"available\":true" : ",\"available\":false";
      text += ",\"flag\":";
      text += runtime::DecimalText(nodes_[index].flag).view();
      text += '}';
      if (text.size() >= kJsonPiece) {
        // Once bytes are lost the run fails for it; the rest would be lost as well.
        if (!write(text))
          return;
      }
    }
    text += "]}\n";
    write(text);
  }

 private:
  struct Node {
    std::int16_t node;
    std::uint8_t flag;
  };
  static bool write(std::string& text) {
    console::standard_output().write(text);
    text.clear();
    return !console::standard_output().loss().lost();
  }

  std::vector<Node> nodes_;
};

// Reads the records of `ranges` a block at a time, hands each node's flag to `list` and, once
// every node is read, finishes it. Returns the nodes that the file, cut short meanwhile, no
// longer holds; none otherwise. Once standard output has lost bytes, nothing more is read or
// written: the entry makes the run fail for it.
template <typename List>
std::optional<NodeRange> list_ranges(std::span<const NodeRange> ranges, RunContext& context,
                                     List& list) {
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
      if (found < wanted)
        return NodeRange{static_cast<std::int16_t>(first), range.last};
      if (console::standard_output().loss().lost())
        return std::nullopt;
      first += static_cast<int>(wanted);
    }
  }
  list.finish();
  return std::nullopt;
}

// A JSON listing's standard output holds its document or nothing, so that the program reading
// it never meets the DOS texts: its refusal is the line on standard error alone, without the
// tone that goes with "Invalid node number.".
ActionResult refuse_listing(const Command& command, RunContext& context,
                            const runtime::FailureDetail& why) {
  if (command.form == ListForm::Json) {
    runtime::write_diagnostic(why);
    return ActionResult::InvalidNode;
  }
  return show_invalid_node(context.console, why);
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
    return refuse_listing(command, context, list_fault_detail(command));
  runtime::FailureDetail beyond;
  const std::optional<std::vector<NodeRange>> ranges =
      fit_in_file(command, context, &nodefile::NodeFile::open_to_read, beyond);
  if (!ranges)
    return refuse_listing(command, context, beyond);
  std::optional<NodeRange> cut_off;
  if (command.form == ListForm::Json) {
    JsonList list(node_total(*ranges));
    cut_off = list_ranges(*ranges, context, list);
  } else {
    LineList list(context.console);
    cut_off = list_ranges(*ranges, context, list);
  }
  if (cut_off)
    return refuse_listing(command, context, nodes_cut_off(context.node_file, {&*cut_off, 1}));
  context.node_file.close_after_reading();
  return ActionResult::Done;
}

}  // namespace zanth::app
