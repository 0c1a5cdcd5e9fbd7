// The tool's fixed screens: the banner, the usage and version screens, and the invalid node.
#include <algorithm>
#include <array>

#include "app/actions.h"

namespace zanth::app {
namespace {

using runtime::Site;

constexpr std::string_view kCompileDate = "10/26/1997";
constexpr std::string_view kTitle = "Orvendale";
constexpr std::string_view kVersion = "1.10";
constexpr std::string_view kMaker = "Ferrowind";

// The colour numbers of the PC's text palette that the banner uses.
constexpr int kBlack = 0;
constexpr int kLightGrey = 7;
constexpr int kDarkGrey = 8;
constexpr int kYellow = 14;

struct Month {
  std::string_view field;
  std::string_view text;
};

constexpr std::array kMonths = {
    Month{"01", "January "}, Month{"02", "Febuary "},  Month{"03", "March "},
    Month{"04", "April "},   Month{"05", "May "},      Month{"06", "June "},
    Month{"07", "July "},    Month{"08", "August "},   Month{"09", "September "},
    Month{"10", "October "}, Month{"11", "November "}, Month{"12", "December "},
};

// The month as a word, the day as written and the year; a month field that names no month
// leaves the word out.
std::string long_date() {
  const std::string_view month_field = kCompileDate.substr(0, 2);
  const auto month = std::find_if(kMonths.begin(), kMonths.end(),
                                  [&](const Month& entry) { return entry.field == month_field; });
  std::string date(month == kMonths.end() ? std::string_view() : month->text);
  date += kCompileDate.substr(3, 2);
  date += ", ";
  date += kCompileDate.substr(6);
  return date;
}

}  // namespace

void show_banner(console::Console& console) {
  console.write_line("");
  console.set_colours(kYellow, kBlack, Site::BannerNameColours);
  console.write_text("ZANTH ");
  console.set_colours(kLightGrey, kBlack, Site::BannerVersionColours);
  console.write_text("v");
  console.write_text(kVersion);
  console.set_colours(kDarkGrey, kBlack, Site::BannerSlashColours);
  console.write_text(" / ");
  // Each word of the maker's name with its initial in yellow.
  std::string_view maker = kMaker;
  while (!maker.empty()) {
    const std::size_t end = std::min(maker.find(' '), maker.size());
    const std::string_view word = maker.substr(0, end);
    maker.remove_prefix(std::min(end + 1, maker.size()));
    console.set_colours(kYellow, kBlack, Site::BannerInitialColours);
    console.write_text(word.substr(0, 1));
    console.set_colours(kLightGrey, kBlack, Site::BannerRestColours);
    console.write_text(std::string(word.substr(1)) + " ");
  }
  console.set_colours(kDarkGrey, kBlack, Site::BannerSecondSlashColours);
  console.write_text("/ ");
  console.set_colours(kLightGrey, kBlack, Site::BannerDateColours);
  console.write_line(kCompileDate);
  console.write_line("");
}

void show_usage(console::Console& console) {
  console.write_line("You must enter the number of the node that you wish to toggle on the");
  console.write_line("command line in the following format;");
  console.write_line("");
  console.write_line("ZANTH 1    <- Toggle node one");
  console.write_line("");
}

void show_version(console::Console& console) {
  console.write_line("");
  console.write_line(std::string(kTitle) + " v" + std::string(kVersion));
  console.write_line("Copyright (C) 1997, 2026 the Orvendale authors");
  console.write_line("Written by the Orvendale authors");
  console.write_line(kMaker);
  console.write_line("Compiled on " + long_date());
  console.write_line("Distributed under the MIT License.");
}

// The tone plays while the program goes on, from here until the end of the run cuts it off; what
// is written so far is shown first, as the tone may have to wait for one already queued.
void sound_tone(console::Console& console, int frequency, float duration, runtime::Site site) {
  console.flush();
  console::sound_tone(frequency, duration, site);
}

void show_report_line(console::Console& console, std::string_view number, std::uint8_t flag) {
  console.write_line({"Node", number, nodefile::status_text(flag)});
}

// The lines on standard output say only that the node is invalid; a script's log learns which
// node and why. What is written so far goes out first, so that where both streams meet the line
// follows the screen.
ActionResult show_invalid_node(console::Console& console, const runtime::FailureDetail& why) {
  sound_tone(console, 800, 1.0f, Site::InvalidNodeTone);
  console.write_line("");
  console.write_line("Invalid node number.");
  console.write_line("");
  console.flush();
  runtime::write_diagnostic(why);
  return ActionResult::InvalidNode;
}

runtime::FailureDetail node_beyond_file(const nodefile::NodeFile& node_file,
                                        std::span<const NodeRange> ranges,
                                        std::int16_t record_count, NodeBeyond when) {
  // A file that has grown back since holds them all; the first node is then the one it lacked.
  const std::int16_t beyond = first_node_beyond(ranges, record_count);
  const int node = beyond != 0 ? beyond : ranges.front().first;
  const runtime::DecimalText node_text(node);
  const runtime::DecimalText count_text(record_count);
  const std::string_view where = when == NodeBeyond::WhenCounted ? ": not in " : ": no longer in ";
  const std::string_view records = record_count == 1 ? " record)" : " records)";
  return runtime::FailureDetail(
      {"node ", node_text.view(), where, node_file.name(), " (", count_text.view(), records}, 0);
}

runtime::FailureDetail nodes_cut_off(nodefile::NodeFile& node_file,
                                     std::span<const NodeRange> ranges) {
  return node_beyond_file(node_file, ranges, node_file.record_count(), NodeBeyond::CutOffMeanwhile);
}

ActionResult show_node_beyond_file(RunContext& context, std::span<const NodeRange> ranges,
                                   std::int16_t record_count, NodeBeyond when) {
  return show_invalid_node(context.console,
                           node_beyond_file(context.node_file, ranges, record_count, when));
}

ActionResult show_nodes_cut_off(RunContext& context, std::span<const NodeRange> ranges) {
  return show_invalid_node(context.console, nodes_cut_off(context.node_file, ranges));
}

ActionResult show_usage_screen(const Command&, RunContext& context) {
  show_usage(context.console);
  return ActionResult::Done;
}

ActionResult show_version_screen(const Command&, RunContext& context) {
  show_version(context.console);
  return ActionResult::Done;
}

ActionResult answer_empty_text(const Command&, RunContext& context) {
  show_banner(context.console);
  sound_tone(context.console, 300, 0.5f, Site::EmptyTextTone);
  show_usage(context.console);
  context.console.flush();
  runtime::write_diagnostic(runtime::FailureDetail({"no node number or action given"}, 0));
  return ActionResult::UsageError;
}

}  // namespace zanth::app
