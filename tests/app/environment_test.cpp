// What a caller sets in the environment, through the real binary: the lock patience
// (ZANTH_LOCK_WAIT) and the node file's path (ZANTH_NODE_FILE).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/pty_process.h"
#include "support/record_lock.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kRecord;
using testing::node_file;
using testing::patterned;
using testing::RecordLock;
using testing::report;
using testing::run_zanth;
using testing::RunOptions;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::with_node_flag;

RunOptions with_environment(std::vector<std::string> entries) {
  RunOptions options;
  options.environment = std::move(entries);
  return options;
}

const std::vector<std::string> kNodeFileActions[] = {
    {"2"}, {"/ON", "1"}, {"/OFF", "ALL"}, {"/LIST"}, {"/LIST", "2", "/JSON"},
};

// A patience that is not a number of seconds from 0 to 3600 is a usage error of the run, found
// before anything is shown, locked or written, for every action that uses the node file; a
// missing file is not made either.
TEST(CallerSettings, LockWaitThatIsNotSecondsFromZeroToAnHourIsAUsageError) {
  const std::string before = patterned(3 * kRecord);
  for (const char* value : {"abc", "-1", "3601", "1000ms", "1e3", " 2"}) {
    for (const std::vector<std::string>& arguments : kNodeFileActions) {
      const std::string name = std::string(value) + ", " + arguments.front();
      for (const bool present : {true, false}) {
        TempDir folder;
        if (present)
          folder.write_file("nodes.dat", before);
        const RunResult result = run_zanth(
            folder.path(), arguments, with_environment({"ZANTH_LOCK_WAIT=" + std::string(value)}));
        EXPECT_EQ(result.exit_status, 2) << name;
        EXPECT_EQ(result.output, "") << name;
        EXPECT_EQ(result.errors, "zanth: ZANTH_LOCK_WAIT: \"" + std::string(value) +
                                     "\" is not a number of seconds from 0 to 3600\n")
            << name;
        EXPECT_EQ(folder.exists("nodes.dat"), present) << name;
        if (present) {
          EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << name;
        }
      }
    }
  }
}

// On a terminal, where a run-time error's report takes the place of its line, the refusal still
// has its line: nothing else tells of it.
TEST(CallerSettings, LockWaitRefusedOnATerminalIsSaidThere) {
  TempDir folder;
  testing::PtyOptions options;
  options.environment = {"ZANTH_LOCK_WAIT=2h"};
  testing::PtyProcess process(folder.path(), {"/LIST"}, options);
  EXPECT_EQ(process.read_to_end(),
            "zanth: ZANTH_LOCK_WAIT: \"2h\" is not a number of seconds from 0 to 3600\n");
  EXPECT_EQ(process.wait(), 2);
}

// The screens and the empty command text never read the environment: they stay byte for byte
// what they are without it.
TEST(CallerSettings, ScreensAndTheEmptyTextIgnoreTheEnvironment) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"/?"}, {"/VER"}, {}}) {
    TempDir folder;
    const RunResult plain = run_zanth(folder.path(), arguments);
    const RunResult set = run_zanth(
        folder.path(), arguments,
        with_environment({"ZANTH_LOCK_WAIT=abc", "ZANTH_NODE_FILE=/nonexistent/nodes.dat"}));
    const std::string name = arguments.empty() ? "empty" : arguments.front();
    EXPECT_FALSE(plain.output.empty()) << name;
    EXPECT_EQ(set.output, plain.output) << name;
    EXPECT_EQ(set.errors, plain.errors) << name;
    EXPECT_EQ(set.exit_status, plain.exit_status) << name;
  }
}

// A record held for longer than the default second: the caller's longer patience lets the run
// through once the holder lets go; 0 tries once and says so.
TEST(CallerSettings, LockWaitIsTheChangesPatience) {
  const std::string before = node_file(3 * kRecord, {0x00, 0x00, 0x00});
  {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    RecordLock lock(folder.file("nodes.dat"), 2);
    ASSERT_TRUE(lock.locked());
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      lock.release();
    });
    const RunResult result =
        run_zanth(folder.path(), {"/ON", "1-3"}, with_environment({"ZANTH_LOCK_WAIT=20"}));
    holder.join();
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, std::string(kBanner) +
                                 "Node 1 Availible\r\nNode 2 Availible\r\nNode 3 Availible\r\n");
    EXPECT_TRUE(
        SameBytes(folder.read_file("nodes.dat"),
                  with_node_flag(with_node_flag(with_node_flag(before, 1, 1), 2, 1), 3, 1)));
  }
  for (const char* value : {"0", "0.25"}) {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    RecordLock lock(folder.file("nodes.dat"), 2);
    ASSERT_TRUE(lock.locked());
    const RunResult result = run_zanth(folder.path(), {"2"},
                                       with_environment({"ZANTH_LOCK_WAIT=" + std::string(value)}));
    EXPECT_EQ(result.exit_status, 70) << value;
    EXPECT_EQ(result.output, std::string(kBanner) + report("Permission denied", "019E")) << value;
    EXPECT_EQ(result.errors, "zanth: nodes.dat: node 2 is held by another process (waited " +
                                 std::string(value) + " s); try again later (error 70)\n")
        << value;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << value;
  }
}

// A named node file is used as named, from any folder, relative or absolute: the current
// folder's nodes.dat is not looked at.
TEST(CallerSettings, NodeFileIsUsedAsNamed) {
  const std::string before = node_file(3 * kRecord, {0x00, 0x01, 0x00});
  const std::string decoy = node_file(3 * kRecord, {0x01, 0x01, 0x01});
  TempDir elsewhere;
  for (const std::string& path :
       {std::string("bbs/node data.dat"), (elsewhere.path() / "NODES.DAT").string()}) {
    TempDir folder;
    std::filesystem::create_directory(folder.file("bbs"));
    const std::filesystem::path file =
        path.starts_with('/') ? std::filesystem::path(path) : folder.path() / path;
    std::filesystem::remove(file);
    { std::ofstream(file, std::ios::binary) << before; }
    folder.write_file("nodes.dat", decoy);
    const RunOptions options = with_environment({"ZANTH_NODE_FILE=" + path});
    const RunResult toggled = run_zanth(folder.path(), {"1"}, options);
    EXPECT_EQ(toggled.exit_status, 0) << path << ": " << toggled.errors;
    const RunResult listed = run_zanth(folder.path(), {"/LIST", "/JSON"}, options);
    EXPECT_EQ(listed.output,
              "{\"nodes\":[{\"node\":1,\"available\":true,\"flag\":1},"
              "{\"node\":2,\"available\":true,\"flag\":1},"
              "{\"node\":3,\"available\":false,\"flag\":0}]}\n")
        << path;
    const RunResult switched = run_zanth(folder.path(), {"/OFF", "ALL"}, options);
    EXPECT_EQ(switched.exit_status, 0) << path;
    std::ifstream stream(file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(stream)), {});
    EXPECT_TRUE(SameBytes(after, with_node_flag(with_node_flag(before, 1, 0), 2, 0))) << path;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), decoy)) << path;
  }
}

struct MissingNamedCase {
  std::vector<std::string> arguments;
  std::string path;
  std::string output;
  int exit_status;
  std::string errors;
  bool created;
};

// A missing named file: a toggle makes it, as it makes nodes.dat; the other actions refuse with
// 53 and the path as given. Its differently-cased twin does not stand in for it, and a folder
// that is not there is a path not found.
TEST(CallerSettings, MissingNamedNodeFileIsMadeOnlyByAToggle) {
  const std::string banner(kBanner);
  const std::string not_found =
      "zanth: sub/nodes.dat: not found (the node file that ZANTH_NODE_FILE names) (error 53)\n";
  const MissingNamedCase cases[] = {
      {{"1"},
       "sub/nodes.dat",
       banner + "\r\nInvalid node number.\r\n\r\n",
       1,
       "zanth: node 1: not in sub/nodes.dat (0 records)\n",
       true},
      {{"/ON", "1"},
       "sub/nodes.dat",
       banner + report("File not found", "0135"),
       53,
       not_found,
       false},
      {{"/OFF", "ALL"},
       "sub/nodes.dat",
       banner + report("File not found", "0135"),
       53,
       not_found,
       false},
      {{"/LIST"}, "sub/nodes.dat", banner + report("File not found", "0135"), 53, not_found, false},
      {{"1"},
       "gone/nodes.dat",
       banner + report("Path not found", "0135"),
       76,
       "zanth: gone/nodes.dat: cannot open: No such file or directory (error 76)\n",
       false},
      {{"/LIST"},
       "gone/nodes.dat",
       banner + report("Path not found", "0135"),
       76,
       "zanth: gone/nodes.dat: cannot open: No such file or directory (error 76)\n",
       false},
  };
  for (const MissingNamedCase& test_case : cases) {
    const std::string name = test_case.path + ", " + test_case.arguments.front();
    TempDir folder;
    std::filesystem::create_directory(folder.file("sub"));
    folder.write_file("sub/NODES.DAT", node_file(2 * kRecord, {0x01, 0x01}));
    folder.write_file("nodes.dat", node_file(2 * kRecord, {0x01, 0x01}));
    const RunResult result = run_zanth(folder.path(), test_case.arguments,
                                       with_environment({"ZANTH_NODE_FILE=" + test_case.path}));
    EXPECT_EQ(result.output, test_case.output) << name;
    EXPECT_EQ(result.exit_status, test_case.exit_status) << name;
    EXPECT_EQ(result.errors, test_case.errors) << name;
    EXPECT_EQ(std::filesystem::exists(folder.file(test_case.path)), test_case.created) << name;
  }
}

// Set but empty, each variable keeps its default: nodes.dat here, a second's patience.
TEST(CallerSettings, EmptyValuesKeepTheDefaults) {
  TempDir folder;
  const std::string before = node_file(3 * kRecord, {0x00, 0x00, 0x00});
  folder.write_file("nodes.dat", before);
  const RunResult result =
      run_zanth(folder.path(), {"2"}, with_environment({"ZANTH_NODE_FILE=", "ZANTH_LOCK_WAIT="}));
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), with_node_flag(before, 2, 0x01)));
}

}  // namespace
}  // namespace zanth
