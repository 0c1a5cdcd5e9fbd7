// /ON, /OFF and /LIST as a script sees them: the real binary on real node files, every byte of
// the file checked afterwards, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/action_rows.h"
#include "support/node_file_bytes.h"
#include "support/pty_process.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kInvalidNode;
using testing::kRecord;
using testing::node_file;
using testing::report;
using testing::report_lines;
using testing::run_zanth;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::with_node_flag;

timespec modification_time(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return status.st_mtim;
}

void set_old_modification_time(const std::filesystem::path& file) {
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Every action row of both platforms, on the one node file they start from.
TEST(NodeActions, OnAndOffWriteOnlyRecordsNotInTheWantedState) {
  for (const testing::ActionRow& row : testing::action_rows()) {
    TempDir folder;
    folder.write_file("nodes.dat", testing::action_node_file());
    RunResult result = run_zanth(folder.path(), {std::string(row.text)});
    EXPECT_EQ(result.output, row.output) << row.text;
    EXPECT_EQ(result.exit_status, row.exit_status) << row.text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), testing::after_action(row))) << row.text;
  }
}

// Nothing to change is nothing written: the file keeps its bytes and its modification time.
TEST(NodeActions, FileWithNothingToChangeKeepsItsModificationTime) {
  const std::string before = node_file(4 * kRecord, {0x01, 0x00, 0x02, 0x01});
  const std::pair<std::string, std::string> cases[] = {
      {"/ON 1,4", report_lines({{1, true}, {4, true}})},
      {"/OFF 2-3", report_lines({{2, false}, {3, false}})},
      {"/LIST", report_lines({{1, true}, {2, false}, {3, false}, {4, true}})},
  };
  for (const auto& [text, lines] : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    set_old_modification_time(folder.file("nodes.dat"));
    RunResult result = run_zanth(folder.path(), {text});
    EXPECT_EQ(result.output, lines) << text;
    EXPECT_EQ(result.exit_status, 0) << text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << text;
    EXPECT_EQ(modification_time(folder.file("nodes.dat")).tv_sec, 946684800) << text;
    EXPECT_EQ(modification_time(folder.file("nodes.dat")).tv_nsec, 0) << text;
  }
}

// Duplicates and overlaps count once, in ascending order; a partial last record is written back
// whole; arguments are joined into one text as for the toggle.
TEST(NodeActions, RangesAllAndDuplicatesChangeEachNodeOnceInOrder) {
  const std::string before = node_file(2 * kRecord + 159, {0x00, 0x00, 0x00});
  TempDir folder;
  folder.write_file("nodes.dat", before);
  RunResult result = run_zanth(folder.path(), {"/on", "3,1-2", "2", "ALL", "3-3"});
  EXPECT_EQ(result.output, report_lines({{1, true}, {2, true}, {3, true}}));
  EXPECT_EQ(result.exit_status, 0);
  std::string expected = before + std::string(kRecord - 159, '\0');
  for (std::size_t node : {1, 2, 3})
    expected = with_node_flag(expected, node, 0x01);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), expected));

  // ALL of an empty file is no node: nothing to do, and not an error.
  TempDir empty;
  empty.write_file("nodes.dat", "");
  for (std::string text : {"/OFF ALL", "/ON ALL", "/LIST"}) {
    result = run_zanth(empty.path(), {text});
    EXPECT_EQ(result.output, kBanner) << text;
    EXPECT_EQ(result.exit_status, 0) << text;
    EXPECT_EQ(empty.read_file("nodes.dat"), "") << text;
  }
}

// Texts that only look like actions are toggles as before: none holds a number, so each names
// node 0 and ends in error 63; a switch anywhere still shows its screen.
TEST(NodeActions, TextsThatAreNotActionsGoOnAsBefore) {
  const std::string before = node_file(3 * kRecord, {0x00, 0x01, 0x00});
  const std::string bad_record = std::string(kBanner) + report("Bad record number", "01B3");
  const std::pair<std::string, std::string> cases[] = {
      {"/ONE", bad_record},
      {"/ON3", bad_record},
      {"/O 3", bad_record},
      {"ON 3", bad_record},
      {"/LIST,1", bad_record},
      {"/ON 3 /H",
       "You must enter the number of the node that you wish to toggle on the\r\n"
       "command line in the following format;\r\n\r\nZANTH 1    <- Toggle node one\r\n\r\n"},
  };
  for (const auto& [text, output] : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    RunResult result = run_zanth(folder.path(), {text});
    EXPECT_EQ(result.output, output) << text;
    EXPECT_EQ(result.exit_status, output == bad_record ? 63 : 0) << text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << text;
  }
}

struct InvalidCase {
  std::string text;
  std::string output;
};

// A bad item, a node beyond the file or an empty list: the tone, "Invalid node number." and
// exit 1, with nothing written. A JSON listing says it on standard error alone.
TEST(NodeActions, BadListsAreInvalidNodesAndWriteNothing) {
  const std::string invalid = std::string(kBanner) + std::string(kInvalidNode);
  const InvalidCase cases[] = {
      {"/ON 1,X", invalid},     {"/ON 3-1", invalid},  {"/ON 0", invalid},
      {"/ON 4", invalid},       {"/ON 1-4", invalid},  {"/OFF ALL 4", invalid},
      {"/OFF", invalid},        {"/OFF ,", invalid},   {"/ON /JSON", invalid},
      {"/ON 1 2X", invalid},    {"/LIST 4", invalid},  {"/LIST 1-2-3", invalid},
      {"/LIST 99999", invalid}, {"/LIST /JSON 4", ""}, {"/LIST Z -JSON", ""},
  };
  const std::string before = node_file(3 * kRecord, {0x00, 0x01, 0x00});
  for (const InvalidCase& test_case : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    RunResult result = run_zanth(folder.path(), {test_case.text});
    EXPECT_EQ(result.output, test_case.output) << test_case.text;
    EXPECT_EQ(result.exit_status, 1) << test_case.text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << test_case.text;
  }
}

struct MissingFileCase {
  std::string text;
  std::string output;
  int exit_status;
  std::string errors;
};

// Without a node file: a list wrong in itself is refused before the file is looked for; then no
// action finds a file, and none makes one (only the toggle does), so that `zanth /OFF ALL` run in
// the wrong folder does not pass for every node switched off.
TEST(NodeActions, MissingNodeFileIsNotFoundAndNotMade) {
  const std::string invalid = std::string(kBanner) + std::string(kInvalidNode);
  // The line says where the file was looked for; folder.path() is the absolute path of the
  // current folder the run had.
  const MissingFileCase cases[] = {
      {"/ON X", invalid, 1, "zanth: node list item \"X\": not a node number, a range or ALL\n"},
      {"/OFF", invalid, 1, "zanth: no node listed for /OFF\n"},
      {"/LIST 0", invalid, 1, "zanth: node list item \"0\": nodes are numbered 1 to 32767\n"},
      // No errors given: the missing file's line.
      {"/ON 1", std::string(kBanner) + report("File not found", "0135"), 53, ""},
      {"/OFF ALL", std::string(kBanner) + report("File not found", "0135"), 53, ""},
      {"/LIST", std::string(kBanner) + report("File not found", "0135"), 53, ""},
      {"/LIST 5 /JSON", "", 53, ""},
  };
  for (const MissingFileCase& test_case : cases) {
    TempDir folder;
    RunResult result = run_zanth(folder.path(), {test_case.text});
    EXPECT_EQ(result.output, test_case.output) << test_case.text;
    EXPECT_EQ(result.exit_status, test_case.exit_status) << test_case.text;
    const std::string not_found = "zanth: nodes.dat: not found in " + folder.path().string() +
                                  ", the current folder (set ZANTH_NODE_FILE to use another "
                                  "file) (error 53)\n";
    EXPECT_EQ(result.errors, test_case.errors.empty() ? not_found : test_case.errors)
        << test_case.text;
    EXPECT_FALSE(folder.exists("nodes.dat")) << test_case.text;
  }
}

// A node file copied from a system that ignores case keeps its upper-case name; every action
// finds it, and none makes a "nodes.dat" beside it.
TEST(NodeActions, DifferentlyCasedNodeFileIsTheNodeFile) {
  const std::string before = node_file(2 * kRecord, {0x00, 0x01});
  const std::pair<std::string, std::string> cases[] = {
      {"/LIST", report_lines({{1, false}, {2, true}})},
      {"/ON 2", report_lines({{2, true}})},
  };
  for (const auto& [text, output] : cases) {
    TempDir folder;
    folder.write_file("NODES.DAT", before);
    RunResult result = run_zanth(folder.path(), {text});
    EXPECT_EQ(result.output, output) << text;
    EXPECT_EQ(result.exit_status, 0) << text;
    EXPECT_FALSE(folder.exists("nodes.dat")) << text;
    EXPECT_TRUE(SameBytes(folder.read_file("NODES.DAT"), before)) << text;
  }
}

struct ListCase {
  std::size_t length;
  std::vector<std::uint8_t> flags;
  std::string text;
  std::string output;
};

TEST(NodeActions, ListAndJsonShowTheFileAndLeaveItAlone) {
  const ListCase cases[] = {
      {3 * kRecord, {0x01, 0x00, 0xFF}, "/LIST", report_lines({{1, true}, {2, false}, {3, false}})},
      {3 * kRecord, {0x01, 0x00, 0xFF}, "/LIST 3,1", report_lines({{1, true}, {3, false}})},
      {3 * kRecord,
       {0x01, 0x00, 0xFF},
       "/LIST /JSON",
       R"({"nodes":[{"node":1,"available":true,"flag":1},{"node":2,"available":false,"flag":0},)"
       R"({"node":3,"available":false,"flag":255}]})"
       "\n"},
      {3 * kRecord,
       {0x01, 0x00, 0x02},
       "-list 2-3 --json",
       R"({"nodes":[{"node":2,"available":false,"flag":0},{"node":3,"available":false,"flag":2}]})"
       "\n"},
      // A partial last record of 159 bytes counts; its flag is read like any other.
      {kRecord + 159, {0x00, 0x01}, "/LIST", report_lines({{1, false}, {2, true}})},
      {kRecord + 159,
       {0x00, 0x01},
       "/LIST 2 /JSON",
       R"({"nodes":[{"node":2,"available":true,"flag":1}]})"
       "\n"},
      {kRecord + 158, {0x00}, "/LIST", report_lines({{1, false}})},
      {0, {}, "/LIST /JSON", "{\"nodes\":[]}\n"},
  };
  for (const ListCase& test_case : cases) {
    TempDir folder;
    const std::string before = node_file(test_case.length, test_case.flags);
    folder.write_file("nodes.dat", before);
    set_old_modification_time(folder.file("nodes.dat"));
    RunResult result = run_zanth(folder.path(), {test_case.text});
    EXPECT_EQ(result.output, test_case.output) << test_case.text;
    EXPECT_EQ(result.exit_status, 0) << test_case.text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << test_case.text;
    EXPECT_EQ(modification_time(folder.file("nodes.dat")).tv_sec, 946684800) << test_case.text;
  }
}

// Every node of the largest file, listed in blocks, in order, each once.
TEST(NodeActions, ListOfTheLargestFileShowsEveryNode) {
  TempDir folder;
  std::string bytes(32767 * kRecord, '\0');
  for (std::size_t node = 1; node <= 32767; node += 3)
    bytes[(node - 1) * kRecord] = '\x01';
  folder.write_file("nodes.dat", bytes);
  std::vector<std::pair<int, bool>> nodes;
  for (int node = 1; node <= 32767; ++node)
    nodes.emplace_back(node, node % 3 == 1);
  RunResult result = run_zanth(folder.path(), {"/LIST"});
  EXPECT_EQ(result.output, report_lines(nodes));
  EXPECT_EQ(result.exit_status, 0);
}

// On a terminal a listed node's line is the toggle's report line, wrapped by the same rules; the
// JSON document is the same bytes as anywhere else, with no colour.
TEST(NodeActions, OnATerminalTheListIsWrittenLikeTheReportLine) {
  TempDir folder;
  folder.write_file("nodes.dat", node_file(3 * kRecord, {0x00, 0x00, 0x00}));
  testing::PtyOptions options;
  options.columns = 12;
  options.input_on_terminal = false;
  testing::PtyProcess toggle(folder.path(), {"3"}, options);
  const std::string toggled = toggle.read_to_end();
  ASSERT_EQ(toggle.wait(), 0);
  testing::PtyProcess list(folder.path(), {"/LIST", "3"}, options);
  EXPECT_EQ(list.read_to_end(), toggled);
  EXPECT_EQ(list.wait(), 0);

  testing::PtyProcess json(folder.path(), {"/LIST", "/JSON"}, options);
  EXPECT_EQ(json.read_to_end(),
            R"({"nodes":[{"node":1,"available":false,"flag":0},)"
            R"({"node":2,"available":false,"flag":0},{"node":3,"available":true,"flag":1}]})"
            "\n");
  EXPECT_EQ(json.wait(), 0);
}

}  // namespace
}  // namespace zanth
