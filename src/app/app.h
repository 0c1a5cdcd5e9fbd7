// The tool's run: the command text and what it asks for, the conversions that lead from it to a
// node number, and the entry that runs the command and ends every run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodefile/nodefile.h"
#include "runtime/runtime.h"

namespace zanth::nodefile {
class System;
}  // namespace zanth::nodefile

namespace zanth::app {

/// The command tail of a system that hands a program separate arguments (without the program
/// name): the arguments joined with single blanks.
std::string command_tail(std::span<const char* const> arguments);

/// The command tail this process was started with, as the platform hands it over.
std::string process_command_tail(int argc, const char* const* argv);

/// The command text of `tail`: leading blanks dropped, cut at the first CR or NUL, a-z
/// upper-cased.
std::string command_text(std::string_view tail);

/// What a command text asks for.
enum class Action {
  UsageScreen,    ///< a help switch: the usage screen alone
  VersionScreen,  ///< a version switch: the version screen alone
  EmptyText,      ///< nothing at all: the banner, a tone and the usage screen
  Toggle,         ///< a node number: the banner and the toggle of that node
  NodesOn,        ///< /ON and a node list: those nodes made available, all or none
  NodesOff,       ///< /OFF and a node list: those nodes made unavailable, all or none
  ListNodes,      ///< /LIST and a node list: the state of those nodes, nothing written
};

/// Nodes `first` to `last`, both included: the node file changes them as such.
using nodefile::NodeRange;

/// A node list as written, before the node file says how many records it has.
struct NodeList {
  bool all = false;               ///< ALL: every record of the file
  std::vector<NodeRange> ranges;  ///< the numbers and ranges, ascending, overlaps merged
  friend bool operator==(const NodeList&, const NodeList&) = default;
};

/// Why a node list names no nodes.
enum class ListFault {
  None,         ///< the list is valid
  NoNode,       ///< /ON or /OFF with no node at all
  NotAnItem,    ///< an item that is neither a node number, a range nor ALL
  Reversed,     ///< a range whose first node is above its last
  OutOfBounds,  ///< a number outside 1 to 32767
};

/// How /LIST shows the nodes.
enum class ListForm {
  Lines,  ///< the banner and a report line for each node
  Json,   ///< /JSON: one JSON document, never coloured
};

/// A command text read once: the action, the text it came from and, for /ON, /OFF and /LIST,
/// the node list and the form of the list.
struct Command {
  Action action = Action::EmptyText;
  std::string text;  ///< the command text
  /// The node list of /ON, /OFF and /LIST; none when one of its items is not valid, or when
  /// /ON or /OFF names no node (and for every other action).
  std::optional<NodeList> nodes;
  ListForm form = ListForm::Lines;
  /// When the node list has no nodes: why, and the first item that is not valid.
  ListFault list_fault = ListFault::None;
  std::string faulty_item;
};

/// Reads `text` (a command text): a switch anywhere in it decides first, in the order of the
/// switch table; then the action words /ON, /OFF and /LIST (also led by "-" or "--") as the
/// first word, followed by a node list; then an empty text; anything else names a node to
/// toggle.
Command parse_command(std::string text);

/// The value of the number that `text` begins with; raises error 6 (overflow) or 13 (a type
/// mark the number does not satisfy) at `site`. A text with no number gives 0.
double text_to_number(std::string_view text, runtime::Site site);

/// `value` rounded to the nearest integer, halves to even; raises error 6 at `site` when that
/// lies outside -32768..32767.
std::int16_t integer_conversion(double value, runtime::Site site);

/// The longest lock patience a caller may ask for: 3600 s.
inline constexpr std::int64_t kLongestLockWaitMilliseconds = std::int64_t{3600} * 1000;

/// The lock patience that the text of ZANTH_LOCK_WAIT asks for, in milliseconds: digits with an
/// optional decimal fraction ("0", "2", "0.25", "10.5"), seconds from 0 to 3600, rounded to the
/// millisecond. Nothing when the text is not such a number.
std::optional<std::int64_t> lock_wait_milliseconds(std::string_view text);

/// The node file's options for a run that uses it, from the environment: ZANTH_NODE_FILE, a
/// path used in place of the current folder's nodes.dat, and ZANTH_LOCK_WAIT, the lock patience
/// in seconds; unset or empty, each keeps its default. Nothing when ZANTH_LOCK_WAIT is not
/// valid, with `refused` saying why.
std::optional<nodefile::Options> options_from_environment(runtime::FailureDetail& refused);

/// Runs the tool on the command tail `tail` and returns its exit status.
int run(std::string_view tail);
/// The same with the node file reached through `system`, which must outlive the run: for tests
/// of refusals that the real system cannot be made to give.
int run(std::string_view tail, nodefile::System& system);

}  // namespace zanth::app
