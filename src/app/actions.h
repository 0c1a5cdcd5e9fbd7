// Inside the app: the executor of each action and the screens they are built from. run.cpp
// picks the executor for a command; each runs its action to the end or raises.
#pragma once

#include "app/app.h"
#include "console/console.h"
#include "nodefile/nodefile.h"

namespace zanth::app {

/// What an action that raised no error came to.
enum class ActionResult {
  Done,            ///< the action was carried out, or its screen shown
  InvalidNode,     ///< "Invalid node number.": a node beyond the node file
  UsageError,      ///< the usage screen of an empty command text: nothing was asked for
  OutputClosed,    ///< a listing's reader went away: the run ends as a shell tool's does
  BadEnvironment,  ///< a setting of the environment that is not valid: nothing was done
};

/// What an executor works with: the run's console and node file.
struct RunContext {
  console::Console& console;
  nodefile::NodeFile& node_file;
};

ActionResult show_usage_screen(const Command& command, RunContext& context);
ActionResult show_version_screen(const Command& command, RunContext& context);
/// The banner, the tone of an empty command text and the usage screen.
ActionResult answer_empty_text(const Command& command, RunContext& context);
/// The banner, the node number, the toggle of that node and its report line.
ActionResult toggle_node(const Command& command, RunContext& context);
/// The banner, the nodes of the list made available (or unavailable) as one change of the node
/// file, and a report line for each node once the change is durable.
ActionResult set_nodes_on(const Command& command, RunContext& context);
ActionResult set_nodes_off(const Command& command, RunContext& context);
/// The banner and a report line for each node of the list, or the list as JSON; the node file is
/// only read.
ActionResult list_nodes(const Command& command, RunContext& context);

// The node list.
/// True when `word` is `name` led by "/", "-" or "--", as the action words and /JSON are.
bool is_option(std::string_view word, std::string_view name);
/// Reads `items` (what follows the action word of `command`: numbers, ranges "A-B" and ALL,
/// separated by blanks and commas, and /JSON after /LIST) into the nodes and form of `command`.
/// Its nodes stay none when an item is not valid or when /ON or /OFF names no node; /LIST with
/// no node lists ALL.
void read_node_list(std::string_view items, Command& command);
/// The nodes of `list` in a file of `record_count` records, as ascending ranges that do not
/// touch (ALL of an empty file is none); nothing when a node lies beyond the file.
std::optional<std::vector<NodeRange>> ranges_within(const NodeList& list,
                                                    std::int16_t record_count);
/// The first node of `ranges` (ascending) beyond a file of `record_count` records; 0 when there
/// is none.
std::int16_t first_node_beyond(std::span<const NodeRange> ranges, std::int16_t record_count);
/// What the diagnostic line says of a command whose node list names no nodes: which item is not
/// valid and why, or that /ON or /OFF names none.
runtime::FailureDetail list_fault_detail(const Command& command);

// The screens.
void show_banner(console::Console& console);
void show_usage(console::Console& console);
void show_version(console::Console& console);
/// The report line of a node: "Node", `number` (a number text) and the status text of `flag`.
void show_report_line(console::Console& console, std::string_view number, std::uint8_t flag);
/// The tone of a node beyond the node file, then "Invalid node number." between empty lines, and
/// the line on standard error that says `why`.
ActionResult show_invalid_node(console::Console& console, const runtime::FailureDetail& why);
/// Whether a node lay beyond the node file when its records were counted, or was cut off after.
enum class NodeBeyond { WhenCounted, CutOffMeanwhile };
/// What the line on standard error says of the first node of `ranges` beyond `node_file`, which
/// holds `record_count` records: "node 9: not in nodes.dat (8 records)", or "no longer in" for a
/// file cut short by another process since it was counted.
runtime::FailureDetail node_beyond_file(const nodefile::NodeFile& node_file,
                                        std::span<const NodeRange> ranges,
                                        std::int16_t record_count, NodeBeyond when);
/// The same for a file that another process has cut short since it was counted: its records
/// are counted again for the line.
runtime::FailureDetail nodes_cut_off(nodefile::NodeFile& node_file,
                                     std::span<const NodeRange> ranges);
/// The invalid node for such a node: its tone, "Invalid node number." and its line.
ActionResult show_node_beyond_file(RunContext& context, std::span<const NodeRange> ranges,
                                   std::int16_t record_count, NodeBeyond when);
ActionResult show_nodes_cut_off(RunContext& context, std::span<const NodeRange> ranges);
/// Sounds a tone while the run goes on; what is written so far is shown first.
void sound_tone(console::Console& console, int frequency, float duration, runtime::Site site);

}  // namespace zanth::app
