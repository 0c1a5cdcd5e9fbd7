// The entry: the command read once, its executor, one catch for every run-time error, and the
// end steps that every run takes.
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "app/actions.h"
#include "nodefile/system.h"

namespace zanth::app {
namespace {

using runtime::PromptAnswer;
using runtime::Refusal;
using runtime::RunTimeError;
using runtime::Site;
using runtime::error::kOutOfMemory;

// The actions that use the node file; the screens and the empty command text never read the
// environment, so that they stay exactly as they are whatever it holds.
constexpr bool uses_node_file(Action action) {
  switch (action) {
    case Action::UsageScreen:
    case Action::VersionScreen:
    case Action::EmptyText:
      return false;
    case Action::Toggle:
    case Action::NodesOn:
    case Action::NodesOff:
    case Action::ListNodes:
      return true;
  }
  std::abort();  // no action but those of the enumeration
}

// A setting of the environment that is not valid is refused before anything is shown or written,
// as a usage error is.
ActionResult execute(const Command& command, RunContext& context) {
  if (uses_node_file(command.action)) {
    runtime::FailureDetail refused;
    std::optional<nodefile::Options> options = options_from_environment(refused);
    if (!options) {
      runtime::write_refusal(refused);
      return ActionResult::BadEnvironment;
    }
    context.node_file.set_options(std::move(*options));
  }
  switch (command.action) {
    case Action::UsageScreen:
      return show_usage_screen(command, context);
    case Action::VersionScreen:
      return show_version_screen(command, context);
    case Action::EmptyText:
      return answer_empty_text(command, context);
    case Action::Toggle:
      return toggle_node(command, context);
    case Action::NodesOn:
      return set_nodes_on(command, context);
    case Action::NodesOff:
      return set_nodes_off(command, context);
    case Action::ListNodes:
      return list_nodes(command, context);
  }
  std::abort();  // no action but those of the enumeration
}

// Status 2 is the usage error of the shell's tools: a script that ran the tool with an empty
// variable must not read success, nor one that set ZANTH_LOCK_WAIT to what is not a number of
// seconds; neither is a node file's error, which 1 and the run-time errors' numbers are.
constexpr int exit_status(ActionResult result) {
  switch (result) {
    case ActionResult::Done:
      return 0;
    case ActionResult::InvalidNode:
      return 1;
    case ActionResult::UsageError:
    case ActionResult::BadEnvironment:
      return 2;
    case ActionResult::OutputClosed:
      return 0;  // not seen: once the end steps are done, the run ends by the closed pipe
  }
  std::abort();  // no result but those of the enumeration
}

// What it means for an action that bytes it wrote to standard output were lost.
enum class LostOutput {
  Unheeded,  ///< a screen: not looked at, as ever
  Reported,  ///< a change: it was made, so its status stays, and a line says the report is lost
  Fails,     ///< a listing: its output is all it makes, so the run fails
};

constexpr LostOutput lost_output(Action action) {
  switch (action) {
    case Action::UsageScreen:
    case Action::VersionScreen:
    case Action::EmptyText:
      return LostOutput::Unheeded;
    case Action::Toggle:
    case Action::NodesOn:
    case Action::NodesOff:
      return LostOutput::Reported;
    case Action::ListNodes:
      return LostOutput::Fails;
  }
  std::abort();  // no action but those of the enumeration
}

// How a listing whose output was lost ends.
enum class ListingEnd : std::uint8_t {
  AsClosedPipe,  ///< as a shell tool ends whose reader went away, once the end steps are done
  Raise,         ///< with the rule's run-time error
};

// Only where a closed pipe ends the run: a caller that started it with the pipe's signal ignored
// asks to be told of a closed pipe as of any other failed write.
enum class When : std::uint8_t { Always, ClosedPipeEndsTheRun };

struct LostListingRule {
  runtime::Refusal refusal;  // Refusal::None: any
  ListingEnd end;
  int number = runtime::error::kDeviceIoError;  // for Raise
  When when = When::Always;
};

// By how standard output refused the listing's bytes; the first row that names the refusal
// decides. Out of room (a full disk, a used-up quota, a file-size limit), the listing fails as a
// write of the node file does.
constexpr LostListingRule kLostListingRules[] = {
    {Refusal::ClosedPipe, ListingEnd::AsClosedPipe, 0, When::ClosedPipeEndsTheRun},
    {Refusal::DiskFull, ListingEnd::Raise, runtime::error::kDiskFull},
    {Refusal::FileTooLarge, ListingEnd::Raise, runtime::error::kDiskFull},
    {Refusal::None, ListingEnd::Raise, runtime::error::kDeviceIoError},
};

const LostListingRule& lost_listing_rule(Refusal refusal) {
  for (const LostListingRule& rule : kLostListingRules) {
    if (rule.refusal != refusal && rule.refusal != Refusal::None)
      continue;
    if (rule.when == When::ClosedPipeEndsTheRun && !runtime::closed_pipe_ends_the_run())
      continue;
    return rule;
  }
  std::abort();  // the last row names every refusal
}

// Once an action has run to its end, what is still buffered goes out, and a loss of its output
// counts as lost_output says. A run that already failed keeps its own status.
ActionResult heed_output(Action action, ActionResult result, console::Console& console) {
  console.flush();
  const runtime::OutputResult& loss = console::standard_output().loss();
  if (!loss.lost() || result != ActionResult::Done)
    return result;
  switch (lost_output(action)) {
    case LostOutput::Unheeded:
      return result;
    case LostOutput::Reported:
      runtime::write_warning(
          runtime::FailureDetail({"standard output: cannot write the report"}, loss.code),
          "the change is made");
      return result;
    case LostOutput::Fails: {
      const LostListingRule& rule = lost_listing_rule(loss.refusal);
      if (rule.end == ListingEnd::AsClosedPipe)
        return ActionResult::OutputClosed;
      runtime::raise(rule.number, Site::WriteOutput,
                     runtime::FailureDetail({"standard output: cannot write the list"}, loss.code));
    }
  }
  std::abort();  // no meaning but those of the enumeration
}

// The errors of the node number concern the command text itself, so their line quotes it.
constexpr std::array kCommandTextSites = {Site::NodeNumberValue, Site::NodeNumberInteger};

RunTimeError described(const RunTimeError& error, const std::optional<Command>& command) noexcept {
  const bool about_the_text = std::find(kCommandTextSites.begin(), kCommandTextSites.end(),
                                        error.site()) != kCommandTextSites.end();
  if (!about_the_text || !command || !error.detail().what_failed().empty())
    return error;
  return RunTimeError(error.number(), error.site(),
                      runtime::FailureDetail({"node number \"", command->text, "\""}, 0));
}

// Where a run's failure is told. The DOS tool's report and key prompt go to standard output with
// the line on standard error; a JSON listing's standard output holds its document or nothing, so
// that the program reading it never meets them, and the line alone tells what failed.
enum class FailureShown { ReportAndLine, LineAlone };

FailureShown failure_shown(const Command& command) {
  return command.action == Action::ListNodes && command.form == ListForm::Json
             ? FailureShown::LineAlone
             : FailureShown::ReportAndLine;
}

// The report on standard output after what the console holds, and its line on standard error.
void report(console::Console* console, const RunTimeError& error,
            FailureShown shown = FailureShown::ReportAndLine) noexcept {
  if (console != nullptr)
    console->flush();
  if (shown == FailureShown::ReportAndLine)
    runtime::write_error_report(error.number(), error.site());
  runtime::write_diagnostic(error);
}

FailureShown failure_shown(const std::optional<Command>& command) {
  return command ? failure_shown(*command) : FailureShown::ReportAndLine;
}

// Runs `step`; when it raises a run-time error (running out of memory included), reports it
// and returns the error's number. Returns 0 when the step completes.
template <typename Step>
int reported_error(console::Console& console, const std::optional<Command>& command, Step&& step) {
  try {
    step();
    return 0;
  } catch (const RunTimeError& error) {
    report(&console, described(error, command), failure_shown(command));
    return error.number();
  } catch (const std::bad_alloc&) {
    report(&console, RunTimeError(kOutOfMemory, Site::OutOfMemory), failure_shown(command));
    return kOutOfMemory;
  }
}

// How the process is to exit once the end steps are done.
struct Exit {
  int status;
  PromptAnswer answer;
  bool output_closed = false;  ///< a listing's reader went away, and the end steps went well
};

// Closes what is still open, stops the tones, prompts after an error and puts the display back.
// A close that fails reports its own error and the steps start again with that error, unless the
// run failed already (an error, or a status such as the invalid node's): one failure is one
// line. The file is released by then, so they start again only once. Nothing here allocates or
// raises, so the end of a run that ran out of memory takes the same steps.
Exit end_steps(console::Console& console, nodefile::NodeFile& node_file, int current_error,
               int status, FailureShown shown) noexcept {
  const bool failed = current_error != 0 || status != 0;
  while (const int close_error = node_file.close_without_raising(
             failed ? nodefile::Ending::AfterError : nodefile::Ending::Clean)) {
    report(&console, RunTimeError(close_error, Site::CloseAtEnd, node_file.close_failure()), shown);
    current_error = close_error;
  }
  // What the run wrote is on the screen before its tone is cut off.
  console.flush();
  console::stop_tones();
  // A file put back as it was has nothing left for the hold to protect, and the prompt may wait
  // for a long time: a signal ends the run at once again, as before the change began.
  node_file.release_signals_if_unchanged();
  PromptAnswer answer = PromptAnswer::AnyKey;
  if (current_error != 0 && shown == FailureShown::ReportAndLine && !console.input_redirected() &&
      !console.output_redirected())
    answer = runtime::key_prompt();
  console.restore_display();
  console.flush();
  return {current_error != 0 ? current_error : status, answer};
}

// Ctrl-C at the key prompt answers it and then ends the run as an interrupt would, once the
// terminal is back: a shell loop over several runs stops there.
int finish(const Exit& planned) {
  if (planned.answer == PromptAnswer::Interrupt)
    runtime::end_as_interrupted();
  // `zanth /LIST | head -1` stays quiet, as a shell tool does whose reader has gone.
  if (planned.output_closed)
    runtime::end_as_closed_pipe();
  return planned.status;
}

// The console and the node file of the run under way, for an end that cannot unwind to them.
struct RunInProgress {
  console::Console* console = nullptr;
  nodefile::NodeFile* node_file = nullptr;
  FailureShown shown = FailureShown::ReportAndLine;
};
RunInProgress run_in_progress;

// Throwing an error needs memory of its own. When memory has run out so far that not even that
// is left, the C++ runtime terminates the process instead; this ends the run there as out of
// memory, with the same report and end steps, rather than letting it abort.
[[noreturn]] void end_out_of_memory() noexcept {
  static std::atomic<bool> entered{false};
  const RunTimeError out_of_memory(kOutOfMemory, Site::OutOfMemory);
  if (entered.exchange(true) || run_in_progress.console == nullptr) {
    console::stop_tones();
    report(nullptr, out_of_memory, run_in_progress.shown);
    std::_Exit(kOutOfMemory);
  }
  report(run_in_progress.console, out_of_memory, run_in_progress.shown);
  std::_Exit(finish(end_steps(*run_in_progress.console, *run_in_progress.node_file, kOutOfMemory, 0,
                              run_in_progress.shown)));
}

// Set once an allocation of this run has failed: the runtime's own allocations may succeed
// again a moment later, so only what happened tells a shortage from a fault.
std::atomic<bool> memory_ran_short{false};

// Called by operator new when the system has no memory for it; the allocation then fails as
// it would without a handler.
void note_memory_shortage() {
  memory_ran_short.store(true);
  throw std::bad_alloc();
}

// True when the terminate under way comes from memory running out: a bad_alloc that nothing
// could catch, or, with no exception in flight, a throw that found no memory for its exception
// (after an allocation failed, or while one of an exception's size fails now).
bool memory_ran_out() noexcept {
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  if (memory_ran_short.load())
    return true;
  void* probe = std::malloc(sizeof(RunTimeError) + 128);  // with the runtime's own header
  std::free(probe);
  return probe == nullptr;
}

// Anything else that terminates, such as an exception escaping a function that promised not to
// throw, is a fault of the program: the abort shows it rather than a report of a memory shortage.
[[noreturn]] void end_terminated() noexcept {
  if (!memory_ran_out())
    std::abort();
  end_out_of_memory();
}

// Where standard output and standard error are both terminals the screen shows the report, and
// a line on standard error would only come between it and the prompt.
runtime::Diagnostics diagnostics_for(const console::Setup& setup) {
  return setup.destination == console::Destination::Screen && setup.error_is_terminal
             ? runtime::Diagnostics::Off
             : runtime::Diagnostics::On;
}

}  // namespace

int run(std::string_view tail) {
  return run(tail, nodefile::platform_system());
}

int run(std::string_view tail, nodefile::System& system) {
  std::set_terminate(end_terminated);
  std::set_new_handler(note_memory_shortage);
  runtime::open_missing_standard_descriptors();
  try {
    runtime::install_signal_handlers();
    const console::Setup setup = console::detect_setup();
    runtime::set_diagnostics(diagnostics_for(setup));
    console::Console console(setup, console::standard_output());
    // Lives until the end steps are done: its end lets a signal held back since its change
    // began end the process, when the change left the file as it was.
    nodefile::NodeFile node_file(system);
    run_in_progress = {&console, &node_file};
    RunContext context{console, node_file};
    int status = 0;
    ActionResult result = ActionResult::Done;
    std::optional<Command> command;
    const int current_error = reported_error(console, command, [&] {
      command = parse_command(command_text(tail));
      if (failure_shown(*command) == FailureShown::LineAlone) {
        // Where the screen shows no report, the line is all that tells of a failure.
        runtime::set_diagnostics(runtime::Diagnostics::On);
        run_in_progress.shown = FailureShown::LineAlone;
      }
      result = heed_output(command->action, execute(*command, context), console);
      status = exit_status(result);
    });
    Exit planned = end_steps(console, node_file, current_error, status, failure_shown(command));
    // A close refused by the end steps has its own report and status instead.
    planned.output_closed = result == ActionResult::OutputClosed && planned.status == status;
    run_in_progress = {};
    return finish(planned);
  } catch (const std::bad_alloc&) {
    // Memory ran out before the console existed.
    console::stop_tones();
    report(nullptr, RunTimeError(kOutOfMemory, Site::OutOfMemory));
    return kOutOfMemory;
  }
}

}  // namespace zanth::app

// The C++ runtime's own first terminate handler names the escaping exception's type, which brings
// its demangler (56 KB of the binary) into every static link of the tool, only to be replaced by
// end_terminated before it could run. Defined here, it is end_terminated from the start, and the
// runtime's definition, with the demangler, stays out of the link.
void __gnu_cxx::__verbose_terminate_handler() {
  zanth::app::end_terminated();
}
