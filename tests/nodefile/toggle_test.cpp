// The toggle as a script sees it: the real binary on real node files, every byte of the file
// checked afterwards, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kInvalidNode;
using testing::kRecord;
using testing::patterned;
using testing::report;
using testing::run_zanth;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::with_flag;
using testing::with_node_flag;

std::string node_line(std::string_view node, std::string_view status) {
  return std::string(kBanner) + "Node " + std::string(node) + " " + std::string(status) + "\r\n";
}

struct FlagCase {
  std::uint8_t flag_before;
  std::uint8_t flag_after;
  std::string_view status;
};

// Only 0x00 becomes available; every other value, not just 0x01, becomes 0x00.
TEST(Toggle, FlipsTheFlagAndResetsTheFieldsOfTheNamedRecordOnly) {
  const FlagCase cases[] = {
      {0x00, 0x01, "Availible"},  {0x01, 0x00, "UnAvalible"}, {0x02, 0x00, "UnAvalible"},
      {0x20, 0x00, "UnAvalible"}, {0xFF, 0x00, "UnAvalible"},
  };
  for (const FlagCase& test_case : cases) {
    TempDir folder;
    std::string before = patterned(12 * kRecord);
    before[6 * kRecord] = static_cast<char>(test_case.flag_before);
    folder.write_file("nodes.dat", before);
    RunResult result = run_zanth(folder.path(), {"7"});
    const int flag = test_case.flag_before;
    EXPECT_EQ(result.output, node_line("7", test_case.status)) << "flag " << flag;
    EXPECT_EQ(result.exit_status, 0) << "flag " << flag;
    EXPECT_TRUE(
        SameBytes(folder.read_file("nodes.dat"), with_node_flag(before, 7, test_case.flag_after)))
        << "flag " << flag;
  }
}

TEST(Toggle, TwoRunsFromUnavailableMakeTheNodeAvailableThenNotAgain) {
  TempDir folder;
  std::string before = patterned(5 * kRecord);
  before[2 * kRecord] = '\0';
  folder.write_file("nodes.dat", before);
  std::string after_first = with_node_flag(before, 3, 0x01);

  EXPECT_EQ(run_zanth(folder.path(), {"3"}).output, node_line("3", "Availible"));
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), after_first));
  EXPECT_EQ(run_zanth(folder.path(), {"3"}).output, node_line("3", "UnAvalible"));
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), with_node_flag(after_first, 3, 0x00)));
}

// The first and last records of a file, and records far into it, are each found at their own
// offset, (n - 1) * 317.
TEST(Toggle, EveryNodeAddressesItsOwnRecord) {
  for (int node : {1, 300, 1000, 1001}) {
    TempDir folder;
    std::string before = patterned(1001 * kRecord);
    before[static_cast<std::size_t>(node - 1) * kRecord] = '\0';
    folder.write_file("nodes.dat", before);
    RunResult result = run_zanth(folder.path(), {std::to_string(node)});
    EXPECT_EQ(result.output, node_line(std::to_string(node), "Availible"));
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), with_node_flag(before, node, 0x01)))
        << "node " << node;
  }
}

// The last node a count can hold, at offset 10,386,822 of a file just short of the overflow.
TEST(Toggle, ReachesNode32767) {
  TempDir folder;
  const std::size_t length = 32767 * kRecord;
  std::string tail = patterned(2 * kRecord);
  tail[kRecord] = '\0';
  {
    // Sparse up to the last two records, which carry real bytes.
    folder.write_file("nodes.dat", "");
    std::filesystem::resize_file(folder.file("nodes.dat"), length - tail.size());
    int descriptor = ::open(folder.file("nodes.dat").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(descriptor);
  }
  RunResult result = run_zanth(folder.path(), {"32767"});
  EXPECT_EQ(result.output, node_line("32767", "Availible"));
  EXPECT_EQ(result.exit_status, 0);
  std::string after = folder.read_file("nodes.dat");
  ASSERT_EQ(after.size(), length);
  EXPECT_EQ(after.substr(10'386'822), with_flag(tail.substr(kRecord), 0x01));
  EXPECT_EQ(after.substr(length - tail.size(), kRecord), tail.substr(0, kRecord));
  EXPECT_EQ(after.find_first_not_of('\0'), length - tail.size());
}

// A last record of 159 bytes or more counts; it is read with zeros for its missing bytes and
// written back whole, which makes the file longer.
TEST(Toggle, PartialLastRecordIsWrittenBackWhole) {
  TempDir folder;
  const std::string before = patterned(793);
  folder.write_file("nodes.dat", before);
  RunResult result = run_zanth(folder.path(), {"3"});
  EXPECT_EQ(result.output, node_line("3", "UnAvalible"));
  EXPECT_EQ(result.exit_status, 0);
  std::string record = before.substr(2 * kRecord) + std::string(kRecord - 159, '\0');
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"),
                        before.substr(0, 2 * kRecord) + with_flag(record, 0x00)));
}

struct InvalidCase {
  std::size_t length;
  std::string argument;
};

// Past the last record: the message, exit status 1 and the file left exactly as it was.
TEST(Toggle, NodePastTheLastRecordIsRefusedAndTheFileUnchanged) {
  const InvalidCase cases[] = {{5 * kRecord, "6"}, {792, "3"}, {0, "1"}, {5 * kRecord, "32767"}};
  for (const InvalidCase& test_case : cases) {
    TempDir folder;
    const std::string before = patterned(test_case.length);
    folder.write_file("nodes.dat", before);
    RunResult result = run_zanth(folder.path(), {test_case.argument});
    EXPECT_EQ(result.output, std::string(kBanner) + std::string(kInvalidNode))
        << test_case.length << " bytes, node " << test_case.argument;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  }
}

TEST(Toggle, MissingNodeFileIsCreatedEmpty) {
  TempDir folder;
  RunResult result = run_zanth(folder.path(), {"1"});
  EXPECT_EQ(result.output, std::string(kBanner) + std::string(kInvalidNode));
  EXPECT_EQ(result.exit_status, 1);
  ASSERT_TRUE(folder.exists("nodes.dat"));
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), ""));
}

TEST(Toggle, NodeZeroAndBelowAreBadRecordNumbersAndTouchNothing) {
  for (std::string argument : {"0", "-1", "-32768"}) {
    TempDir folder;
    const std::string before = patterned(3 * kRecord);
    folder.write_file("nodes.dat", before);
    RunResult result = run_zanth(folder.path(), {argument});
    EXPECT_EQ(result.output, std::string(kBanner) + report("Bad record number", "01B3"))
        << argument;
    EXPECT_EQ(result.exit_status, 63);
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  }
}

// 10,387,298 bytes round to 32768 records, one too many; a byte less still counts 32767.
TEST(Toggle, CountAbove32767IsAnOverflowBeforeTheRangeCheck) {
  TempDir folder;
  folder.write_file("nodes.dat", "");
  std::filesystem::resize_file(folder.file("nodes.dat"), 10'387'298);
  RunResult result = run_zanth(folder.path(), {"1"});
  EXPECT_EQ(result.output, std::string(kBanner) + report("Overflow", "0189"));
  EXPECT_EQ(result.exit_status, 6);
  EXPECT_EQ(std::filesystem::file_size(folder.file("nodes.dat")), 10'387'298u);
  EXPECT_EQ(folder.read_file("nodes.dat").find_first_not_of('\0'), std::string::npos);

  std::filesystem::resize_file(folder.file("nodes.dat"), 10'387'297);
  result = run_zanth(folder.path(), {"32768"});  // the conversion refuses it, not the count
  EXPECT_EQ(result.exit_status, 6);
  result = run_zanth(folder.path(), {"1"});
  EXPECT_EQ(result.output, node_line("1", "Availible"));
}

struct NameCase {
  std::vector<std::string> present;  // files in the folder, each a different patterned record
  std::string toggled;               // the one the run must change
};

// "nodes.dat" itself comes first; without it, the first differently-cased name in byte order.
TEST(Toggle, FindsTheNodeFileUnderADifferentlyCasedName) {
  const NameCase cases[] = {
      {{"NODES.DAT"}, "NODES.DAT"},
      {{"Nodes.Dat", "NODES.DAT", "nodes.DAT"}, "NODES.DAT"},
      {{"NODES.DAT", "nodes.dat"}, "nodes.dat"},
  };
  for (const NameCase& test_case : cases) {
    TempDir folder;
    std::vector<std::string> contents;
    for (std::size_t index = 0; index < test_case.present.size(); ++index) {
      contents.push_back(patterned(kRecord * (index + 2)));
      contents.back()[0] = '\0';
      folder.write_file(test_case.present[index], contents.back());
    }
    RunResult result = run_zanth(folder.path(), {"1"});
    for (std::size_t index = 0; index < test_case.present.size(); ++index) {
      const std::string& name = test_case.present[index];
      const std::string expected =
          name == test_case.toggled ? with_node_flag(contents[index], 1, 0x01) : contents[index];
      EXPECT_TRUE(SameBytes(folder.read_file(name), expected)) << name;
    }
    EXPECT_EQ(result.output, node_line("1", "Availible")) << test_case.toggled;
  }
}

TEST(Toggle, NamesThatOnlyResembleTheNodeFileAreLeftAlone) {
  TempDir folder;
  const std::string before = patterned(kRecord);
  for (std::string name : {"NODES.DA", "nodes.dat.bak", "xnodes.dat"}) {
    folder.write_file(name, before);
  }
  RunResult result = run_zanth(folder.path(), {"1"});
  EXPECT_EQ(result.output, std::string(kBanner) + std::string(kInvalidNode));
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), ""));
  for (std::string name : {"NODES.DA", "nodes.dat.bak", "xnodes.dat"}) {
    EXPECT_TRUE(SameBytes(folder.read_file(name), before)) << name;
  }
}

}  // namespace
}  // namespace zanth
