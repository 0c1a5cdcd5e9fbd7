// A JSON listing's standard output holds one whole document or nothing, so that the program
// reading it (jq, a script) never meets the DOS texts of a failure or a document cut short; the
// line on standard error tells what failed, and the exit status that it failed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/app.h"
#include "support/fake_system.h"
#include "support/node_file_bytes.h"
#include "support/pty_process.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::Call;
using testing::FakeSystem;
using testing::kRecord;
using testing::TempDir;

// 2000 records list as about 88 KB of JSON: more than one piece of the document would have
// gone out before the ninth block of records is read.
constexpr std::size_t kRecords = 2000;
constexpr int kReadsBeforeTheFault = 8;

struct MidListingCase {
  std::string name;
  std::function<void(FakeSystem&)> fault;  // a fault that the ninth block's read meets
  int status;
  std::string errors;
  std::string dos_text;  // what the lines form ends with
};

TEST(JsonListing, FailureMidwayLeavesStandardOutputEmpty) {
  const MidListingCase cases[] = {
      {"file cut short by another process",
       [](FakeSystem& system) {
         system.before_call = [&system, reads = 0](Call call) mutable {
           if (call == Call::Read && reads++ == kReadsBeforeTheFault)
             system.file.resize(1800 * kRecord);
         };
       },
       1, "zanth: node 1801: no longer in nodes.dat (1800 records)\n",
       std::string(testing::kInvalidNode)},
      {"read refused",
       [](FakeSystem& system) {
         system.refusals[Call::Read].assign(kReadsBeforeTheFault, nodefile::Refusal::None);
         system.refusals[Call::Read].push_back(nodefile::Refusal::IoError);
       },
       57, "(error 57)\n", testing::report("Device I/O error", "01C8")},
  };
  for (const MidListingCase& test_case : cases) {
    for (const std::string form : {"/JSON", ""}) {
      FakeSystem system;
      system.file = testing::node_file(kRecords * kRecord, {0x01});
      test_case.fault(system);
      const testing::RunResult ended =
          testing::run_in_child([&] { return app::run("/LIST " + form, system); });
      const std::string name = test_case.name + ", /LIST " + form;
      EXPECT_EQ(ended.exit_status, test_case.status) << name;
      EXPECT_TRUE(ended.errors.ends_with(test_case.errors)) << name << ": " << ended.errors;
      if (form == "/JSON") {
        EXPECT_TRUE(ended.output.empty()) << name << ": " << ended.output.substr(0, 100);
      } else {
        // The lines form shows what it read, then the DOS tool's own texts of the failure.
        EXPECT_NE(ended.output.find("Node 1648 "), std::string::npos) << name;
        EXPECT_TRUE(ended.output.ends_with(test_case.dos_text)) << name;
      }
    }
  }
}

// On a terminal the failure of a JSON listing is its line alone: no report on the screen and no
// key prompt to wait at, although standard error is the same terminal.
TEST(JsonListing, OnATerminalAFailureIsItsLineWithoutAPrompt) {
  const std::pair<std::string, std::string> cases[] = {
      {"/LIST 9 /JSON", "zanth: node 9: not in nodes.dat (3 records)\n"},
      {"/LIST X /JSON", "zanth: node list item \"X\": not a node number, a range or ALL\n"},
  };
  for (const auto& [text, line] : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", testing::node_file(3 * kRecord, {0x01}));
    testing::PtyProcess process(folder.path(), {text});
    EXPECT_EQ(process.read_to_end(std::chrono::seconds(5)), line) << text;
    // A run that waits at a prompt is ended by the process's destructor.
    ASSERT_TRUE(process.ends_within(std::chrono::seconds(2))) << text;
    EXPECT_EQ(process.wait(), 1) << text;
  }
  TempDir empty;
  testing::PtyProcess missing(empty.path(), {"/LIST /JSON"});
  const std::string& line = missing.read_to_end(std::chrono::seconds(5));
  EXPECT_TRUE(line.starts_with("zanth: ") && line.ends_with("(error 53)\n")) << line;
  ASSERT_TRUE(missing.ends_within(std::chrono::seconds(2)));
  EXPECT_EQ(missing.wait(), 53);
}

}  // namespace
}  // namespace zanth
