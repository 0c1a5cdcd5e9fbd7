// The Windows platform layer on real files: the refusals the node file's calls meet and how the
// error table sorts them, the record locks between two handles, and the system's reasons.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nodefile/system.h"
#include "runtime/runtime.h"
#include "windows/zanth_process_win32.h"

namespace zanth::nodefile {
namespace {

using testing::TempDir;

// The calls name files in the current folder, so each test works in a fresh one.
class WindowsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t previous[MAX_PATH];
    ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    previous_ = previous;
    ASSERT_TRUE(::SetCurrentDirectoryW(folder_.path().c_str()));
  }
  void TearDown() override { ::SetCurrentDirectoryW(previous_.c_str()); }

  int open_existing(Access access) {
    const SystemResult opened = system_.open("nodes.dat", access, Disposition::Existing);
    EXPECT_FALSE(opened.failed()) << opened.code;
    return static_cast<int>(opened.value);
  }

  TempDir folder_;
  std::wstring previous_;
  System& system_ = platform_system();
};

struct RefusalCase {
  const char* name;
  SystemResult result;
  Refusal refusal;
  int code;
};

TEST_F(WindowsSystemTest, RefusalsCarryTheirKindAndTheSystemsCode) {
  folder_.write_file("nodes.dat", std::string(634, 'x'));
  const int read_only = open_existing(Access::ReadOnly);
  const std::uint8_t byte = 1;
  const RefusalCase cases[] = {
      {"missing file", system_.open("missing.dat", Access::ReadWrite, Disposition::Existing),
       Refusal::NotFound, ERROR_FILE_NOT_FOUND},
      {"missing folder",
       system_.open("missing\\nodes.dat", Access::ReadWrite, Disposition::Existing),
       Refusal::PathNotFound, ERROR_PATH_NOT_FOUND},
      {"create over a file", system_.open("nodes.dat", Access::ReadWrite, Disposition::CreateNew),
       Refusal::AlreadyExists, ERROR_FILE_EXISTS},
      // The handle, not the file, refuses, in the same words: the refusal rules tell the two
      // apart by the handle the node file holds.
      {"write on a read-only handle", system_.write_at(read_only, {&byte, 1}, 0),
       Refusal::AccessRefused, ERROR_ACCESS_DENIED},
  };
  for (const RefusalCase& test_case : cases) {
    EXPECT_EQ(test_case.result.refusal, test_case.refusal) << test_case.name;
    EXPECT_EQ(test_case.result.code, test_case.code) << test_case.name;
  }
  EXPECT_FALSE(system_.close(read_only).failed());
}

TEST_F(WindowsSystemTest, ARangeLockedByOneHandleRefusesAnotherUntilTheFirstCloses) {
  folder_.write_file("nodes.dat", std::string(4 * 317, 'x'));
  const int first = open_existing(Access::ReadWrite);
  const int second = open_existing(Access::ReadWrite);
  EXPECT_FALSE(system_.lock_range(first, 634, 317).failed());
  const SystemResult conflict = system_.lock_range(second, 634, 317);
  EXPECT_EQ(conflict.refusal, Refusal::SharingConflict);
  EXPECT_EQ(conflict.code, ERROR_LOCK_VIOLATION);
  EXPECT_EQ(system_.lock_range(second, 700, 1).refusal, Refusal::SharingConflict);
  EXPECT_FALSE(system_.lock_range(second, 951, 317).failed());
  EXPECT_FALSE(system_.close(first).failed());
  EXPECT_FALSE(system_.lock_range(second, 634, 317).failed());
  EXPECT_FALSE(system_.close(second).failed());
}

TEST_F(WindowsSystemTest, TransfersNameTheirOffsetsAndTheEndReadsAsNothing) {
  folder_.write_file("nodes.dat", "0123456789");
  const int handle = open_existing(Access::ReadWrite);
  const std::uint8_t changed[] = {'a', 'b'};
  EXPECT_EQ(system_.write_at(handle, changed, 4).value, 2);
  std::uint8_t read[4] = {};
  EXPECT_EQ(system_.read_at(handle, read, 3).value, 4);
  EXPECT_EQ(std::string(read, read + 4), "3ab6");
  EXPECT_EQ(system_.read_at(handle, read, 10).value, 0);
  EXPECT_EQ(system_.read_at(handle, read, 8).value, 2);
  EXPECT_FALSE(system_.truncate(handle, 5).failed());
  EXPECT_EQ(system_.file_length(handle).value, 5);
  EXPECT_FALSE(system_.sync_data(handle).failed());
  EXPECT_FALSE(system_.close(handle).failed());
  EXPECT_EQ(folder_.read_file("nodes.dat"), "0123a");
}

TEST(WindowsProcess, NamesTheSystemsReasonWithoutItsPeriodAndLineEnd) {
  const std::string reason = runtime::system_reason(ERROR_ACCESS_DENIED);
  EXPECT_NE(reason.find("denied"), std::string::npos) << reason;
  ASSERT_FALSE(reason.empty());
  EXPECT_NE(reason.back(), '.');
  EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
  EXPECT_EQ(runtime::system_reason(0), "");
  // A code the system has no text for.
  EXPECT_EQ(runtime::system_reason(0x2000FFFF), "");
}

}  // namespace
}  // namespace zanth::nodefile
