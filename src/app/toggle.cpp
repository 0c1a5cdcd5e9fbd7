// The toggle of one node named by a number, with its report line.
#include "app/actions.h"

namespace zanth::app {

using runtime::Site;

ActionResult toggle_node(const Command& command, RunContext& context) {
  show_banner(context.console);
  const double value = text_to_number(command.text, Site::NodeNumberValue);
  const std::int16_t node_number = integer_conversion(value, Site::NodeNumberInteger);
  // The node file may keep the run waiting for another process's record lock; what is written
  // so far is shown before that.
  context.console.flush();
  context.node_file.open();
  const std::int16_t record_count = context.node_file.record_count();
  // No lower bound: node 0 and below pass here and are refused by the record read.
  const nodefile::NodeRange node[] = {{node_number, node_number}};
  if (record_count < node_number)
    return show_node_beyond_file(context, node, record_count, NodeBeyond::WhenCounted);
  // The report shows the command value, not the node number: 2.6 toggles node 3 and shows 2.6.
  // It is formed before the record is written, so that once the toggle is done nothing can fail
  // for want of memory and tell a script that retries that it was not.
  const console::NumberText report_number(value);
  std::uint8_t flag[1] = {};
  if (context.node_file.change_records(nodefile::FlagChange::Toggle, node, flag) ==
      nodefile::ChangeResult::NodeOutOfRange)
    return show_nodes_cut_off(context, node);
  show_report_line(context.console, report_number.view(), flag[0]);
  return ActionResult::Done;
}

}  // namespace zanth::app
