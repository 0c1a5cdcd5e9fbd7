// The entry: the command read once, its executor, one catch for every run-time error, and the
// end steps that every run takes.
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "app/actions.h"

namespace zanth::app {
namespace {

using runtime::Site;
using runtime::error::kOutOfMemory;

struct ActionExecutor {
  Action action;
  Executor executor;
};

constexpr std::array kExecutors = {
    ActionExecutor{Action::UsageScreen, show_usage_screen},
    ActionExecutor{Action::VersionScreen, show_version_screen},
    ActionExecutor{Action::EmptyText, answer_empty_text},
    ActionExecutor{Action::Toggle, toggle_node},
    ActionExecutor{Action::NodesOn, set_nodes_on},
    ActionExecutor{Action::NodesOff, set_nodes_off},
    ActionExecutor{Action::ListNodes, list_nodes},
};

Ending execute(const Command& command, RunContext& context) {
  for (const ActionExecutor& entry : kExecutors) {
    if (entry.action == command.action)
      return entry.executor(command, context);
  }
  std::abort();  // every action has its row
}

struct EndingStatus {
  Ending ending;
  int status;
};

constexpr std::array kEndingStatuses = {
    EndingStatus{Ending::Done, 0},
    EndingStatus{Ending::InvalidNode, 1},
};

constexpr int exit_status(Ending ending) {
  for (const EndingStatus& entry : kEndingStatuses) {
    if (entry.ending == ending)
      return entry.status;
  }
  return 0;
}

void report(console::Console* console, int number, Site site) {
  if (console != nullptr)
    console->flush();
  runtime::write_error_report(number, site);
}

// Runs `step`; when it raises a run-time error (running out of memory included), writes the
// error report and returns the error's number. Returns 0 when the step completes.
template <typename Step>
int reported_error(console::Console& console, Step&& step) {
  try {
    step();
    return 0;
  } catch (const runtime::RunTimeError& error) {
    report(&console, error.number(), error.site());
    return error.number();
  } catch (const std::bad_alloc&) {
    report(&console, kOutOfMemory, Site::OutOfMemory);
    return kOutOfMemory;
  }
}

// Closes what is still open, stops the tones, prompts after an error and puts the display back.
// A close that fails reports its own error and the steps start again with that error; the file
// is released by then, so they start again only once. Nothing here allocates or raises, so the
// end of a run that ran out of memory takes the same steps.
int end_steps(console::Console& console, nodefile::NodeFile& node_file, int current_error,
              int status) noexcept {
  while (const int close_error = node_file.close_without_raising()) {
    report(&console, close_error, Site::CloseAtEnd);
    current_error = close_error;
  }
  // What the run wrote is on the screen before its tone is cut off.
  console.flush();
  console::stop_tones();
  if (current_error != 0 && !console.input_redirected() && !console.output_redirected())
    runtime::key_prompt();
  console.restore_display();
  console.flush();
  return current_error != 0 ? current_error : status;
}

// The console and the node file of the run under way, for an end that cannot unwind to them.
struct RunInProgress {
  console::Console* console = nullptr;
  nodefile::NodeFile* node_file = nullptr;
};
RunInProgress run_in_progress;

// Throwing an error needs memory of its own. When memory has run out so far that not even that
// is left, the C++ runtime terminates the process instead; this ends the run there as out of
// memory, with the same report and end steps, rather than letting it abort.
[[noreturn]] void end_out_of_memory() noexcept {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true) || run_in_progress.console == nullptr) {
    console::stop_tones();
    runtime::write_error_report(kOutOfMemory, Site::OutOfMemory);
    std::_Exit(kOutOfMemory);
  }
  report(run_in_progress.console, kOutOfMemory, Site::OutOfMemory);
  std::_Exit(end_steps(*run_in_progress.console, *run_in_progress.node_file, kOutOfMemory, 0));
}

}  // namespace

int run(std::string_view tail) {
  std::set_terminate(end_out_of_memory);
  runtime::open_missing_standard_descriptors();
  try {
    runtime::install_signal_handlers();
    console::Console console(console::detect_setup(), console::standard_output());
    nodefile::NodeFile node_file;
    run_in_progress = {&console, &node_file};
    RunContext context{console, node_file};
    int status = 0;
    const int current_error = reported_error(console, [&] {
      const Command command = parse_command(command_text(tail));
      status = exit_status(execute(command, context));
    });
    const int ending_status = end_steps(console, node_file, current_error, status);
    run_in_progress = {};
    return ending_status;
  } catch (const std::bad_alloc&) {
    // Memory ran out before the console existed.
    console::stop_tones();
    report(nullptr, kOutOfMemory, Site::OutOfMemory);
    return kOutOfMemory;
  }
}

}  // namespace zanth::app
