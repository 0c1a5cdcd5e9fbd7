// zanth.exe as a command prompt or a batch file runs it: exact bytes on standard output
// redirected to a file, the exit code, and every byte of the node file afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/action_rows.h"
#include "support/node_file_bytes.h"
#include "support/record_lock.h"
#include "windows/zanth_process_win32.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kInvalidNode;
using testing::kRecord;
using testing::kUsage;
using testing::kVersion;
using testing::node_file;
using testing::patterned;
using testing::report;
using testing::run_zanth_exe;
using testing::run_zanth_exe_into_closed_pipe;
using testing::run_zanth_exe_without_standard_output;
using testing::SameBytes;
using testing::TempDir;
using testing::WindowsRun;
using testing::with_node_flag;

// Windows writes the bytes it is given: a CR LF that went through a text mode would come out
// as CR CR LF.
std::string after_banner(std::string_view text) {
  return std::string(kBanner) + std::string(text);
}

struct ScreenCase {
  std::wstring tail;
  std::string expected;
};

TEST(WindowsRun, SwitchesShowTheirScreensWithoutTouchingTheNodeFile) {
  const std::vector<ScreenCase> cases = {
      {L" /?", std::string(kUsage)},       {L" /h", std::string(kUsage)},
      {L" -?", std::string(kUsage)},       {L" 5/H", std::string(kUsage)},
      {L" /ver", std::string(kVersion)},   {L" -verbose", std::string(kVersion)},
      {L" -H/VER", std::string(kVersion)}, {L" /H /VER", std::string(kUsage)},
  };
  for (const ScreenCase& test_case : cases) {
    TempDir folder;
    const WindowsRun run = run_zanth_exe(folder.path(), test_case.tail);
    const std::string name(test_case.tail.begin(), test_case.tail.end());
    EXPECT_EQ(run.output, test_case.expected) << name;
    EXPECT_EQ(run.exit_code, 0u) << name;
    EXPECT_FALSE(folder.exists("nodes.dat")) << name;
  }
}

// An empty command text is a usage error for a script: status 2.
TEST(WindowsRun, NothingOrBlanksGiveTheBannerAndTheUsageScreen) {
  for (const std::wstring& tail : {std::wstring(), std::wstring(L" "), std::wstring(L"    ")}) {
    TempDir folder;
    const WindowsRun run = run_zanth_exe(folder.path(), tail);
    EXPECT_EQ(run.output, after_banner(kUsage)) << tail.size() << " blanks";
    EXPECT_EQ(run.exit_code, 2u) << tail.size() << " blanks";
    EXPECT_FALSE(folder.exists("nodes.dat"));
  }
}

// Patterned records whose flags are all 0x00, so that a toggle makes its node available.
std::string unavailable_nodes(std::size_t count) {
  return node_file(count * kRecord, std::vector<std::uint8_t>(count, 0x00));
}

struct ToggleCase {
  std::wstring tail;
  int node;  // the record that must have been toggled
  std::string report_line;
};

// The command tail is the text after the program's name, as Windows hands it over: blanks
// between the digits stay in it, as do leading blanks and tabs.
TEST(WindowsRun, TogglesTheNodeTheTailNames) {
  const std::vector<ToggleCase> cases = {
      {L" 3", 3, "Node 3 Availible\r\n"},      {L" 3 4", 34, "Node 34 Availible\r\n"},
      {L"    7", 7, "Node 7 Availible\r\n"},   {L"\t5", 5, "Node 5 Availible\r\n"},
      {L" 2.5", 2, "Node 2.5 Availible\r\n"},  {L" 3.5", 4, "Node 3.5 Availible\r\n"},
      {L" &h1F", 31, "Node 31 Availible\r\n"}, {L" 1d1", 10, "Node 10 Availible\r\n"},
      {L" 5%", 5, "Node 5 Availible\r\n"},     {L" 3,4", 3, "Node 3 Availible\r\n"},
  };
  for (const ToggleCase& test_case : cases) {
    TempDir folder;
    const std::string before = unavailable_nodes(40);
    folder.write_file("nodes.dat", before);
    const WindowsRun run = run_zanth_exe(folder.path(), test_case.tail);
    const std::string name(test_case.tail.begin(), test_case.tail.end());
    EXPECT_EQ(run.output, after_banner(test_case.report_line)) << name;
    EXPECT_EQ(run.errors, "") << name;
    EXPECT_EQ(run.exit_code, 0u) << name;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"),
                          with_node_flag(before, static_cast<std::size_t>(test_case.node), 1)))
        << name;
  }
}

// The program's name ends at the first blank outside quotes, wherever the quotes stand in it.
TEST(WindowsRun, TheProgramsNameEndsAtTheFirstBlankOutsideQuotes) {
  for (const testing::ProgramName name :
       {testing::ProgramName::QuotedFolder, testing::ProgramName::Bare}) {
    TempDir folder;
    folder.write_file("nodes.dat", std::string(5 * kRecord, '\0'));
    const WindowsRun run = run_zanth_exe(folder.path(), L" 4", name);
    EXPECT_EQ(run.output, after_banner("Node 4 Availible\r\n"));
    EXPECT_EQ(folder.read_file("nodes.dat"), with_node_flag(std::string(5 * kRecord, '\0'), 4, 1));
  }
}

struct ErrorCase {
  std::wstring tail;
  int error;
  std::string expected;
  std::string diagnostic;  // the line on standard error
  bool creates_node_file;
};

// Quotes are part of the tail, as they were on DOS: "3 4" in quotes is no number at all.
TEST(WindowsRun, ConversionErrorsAndNodesBelowOneAreReported) {
  const std::vector<ErrorCase> cases = {
      {L" 40000", 6, after_banner(report("Overflow", "004E")),
       "zanth: node number \"40000\": Overflow (error 6)\r\n", false},
      {L" 1E400", 6, after_banner(report("Overflow", "0043")),
       "zanth: node number \"1E400\": Overflow (error 6)\r\n", false},
      {L" 5.0%", 13, after_banner(report("Type mismatch", "0043")),
       "zanth: node number \"5.0%\": Type mismatch (error 13)\r\n", false},
      {L" 0", 63, after_banner(report("Bad record number", "01B3")),
       "zanth: node 0: Bad record number (error 63)\r\n", true},
      {L" &HFFFF", 63, after_banner(report("Bad record number", "01B3")),
       "zanth: node -1: Bad record number (error 63)\r\n", true},
      {L" \"3 4\"", 63, after_banner(report("Bad record number", "01B3")),
       "zanth: node 0: Bad record number (error 63)\r\n", true},
  };
  for (const ErrorCase& test_case : cases) {
    TempDir folder;
    const WindowsRun run = run_zanth_exe(folder.path(), test_case.tail);
    const std::string name(test_case.tail.begin(), test_case.tail.end());
    EXPECT_EQ(run.output, test_case.expected) << name;
    EXPECT_EQ(run.errors, test_case.diagnostic) << name;
    EXPECT_EQ(run.exit_code, static_cast<DWORD>(test_case.error)) << name;
    EXPECT_EQ(folder.exists("nodes.dat"), test_case.creates_node_file) << name;
    if (test_case.creates_node_file) {
      EXPECT_EQ(folder.read_file("nodes.dat"), "") << name;
    }
  }
}

TEST(WindowsRun, ANodeBeyondTheFileIsInvalidAndTheFileStaysAsItWas) {
  TempDir folder;
  const std::string before = patterned(2 * kRecord);
  folder.write_file("nodes.dat", before);
  const WindowsRun run = run_zanth_exe(folder.path(), L" 5");
  EXPECT_EQ(run.output, after_banner(kInvalidNode));
  EXPECT_EQ(run.errors, "zanth: node 5: not in nodes.dat (2 records)\r\n");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
}

TEST(WindowsRun, APartialLastRecordIsReadWithZerosAndWrittenBackWhole) {
  TempDir folder;
  const std::string before = patterned(2 * kRecord + 159);
  folder.write_file("nodes.dat", before);
  const WindowsRun run = run_zanth_exe(folder.path(), L" 3");
  EXPECT_EQ(run.output, after_banner("Node 3 UnAvalible\r\n"));
  EXPECT_EQ(run.exit_code, 0u);
  std::string whole = before + std::string(kRecord - 159, '\0');
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), with_node_flag(whole, 3, 0)));
}

TEST(WindowsRun, ADifferentlyCasedNodeFileIsTheNodeFile) {
  TempDir folder;
  const std::string before = patterned(3 * kRecord);
  folder.write_file("NODES.DAT", before);
  const WindowsRun run = run_zanth_exe(folder.path(), L" 2");
  EXPECT_EQ(run.output, after_banner("Node 2 UnAvalible\r\n"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"NODES.DAT"});
  EXPECT_TRUE(SameBytes(folder.read_file("NODES.DAT"), with_node_flag(before, 2, 0)));
}

// Another process's lock on the record: the run waits about a second for it, then gives up
// with the file untouched; once the lock is gone the same run goes through.
TEST(WindowsRun, ARecordLockedByAnotherProcessIsPermissionDeniedAfterASecond) {
  TempDir folder;
  const std::string before = patterned(4 * kRecord);
  folder.write_file("nodes.dat", before);
  testing::RecordLock lock(folder.file("nodes.dat"), 3);
  ASSERT_TRUE(lock.locked());

  const WindowsRun refused = run_zanth_exe(folder.path(), L" 3");
  EXPECT_EQ(refused.output, after_banner(report("Permission denied", "019E")));
  EXPECT_EQ(refused.errors,
            "zanth: nodes.dat: node 3 is held by another process (waited 1 s); try again later "
            "(error 70)\r\n");
  EXPECT_EQ(refused.exit_code, 70u);
  EXPECT_GE(refused.elapsed.count(), 1000);
  EXPECT_LT(refused.elapsed.count(), 10'000);
  // A range over the locked record names that record, not the first of the range.
  const WindowsRun range = run_zanth_exe(folder.path(), L" /OFF 1-4");
  EXPECT_EQ(range.errors,
            "zanth: nodes.dat: node 3 is held by another process (waited 1 s); try again later "
            "(error 70)\r\n");
  EXPECT_EQ(range.exit_code, 70u);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  // The neighbouring record is not locked.
  const WindowsRun neighbour = run_zanth_exe(folder.path(), L" 4");
  EXPECT_EQ(neighbour.exit_code, 0u);

  lock.release();
  const WindowsRun granted = run_zanth_exe(folder.path(), L" 3");
  EXPECT_EQ(granted.exit_code, 0u);
  EXPECT_TRUE(
      SameBytes(folder.read_file("nodes.dat"), with_node_flag(with_node_flag(before, 4, 0), 3, 0)));
}

// An environment variable set for the runs started while it lives, as `set NAME=value` in a
// batch file sets it for the programs that follow.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// The caller's settings, read the Windows way: a patience that is no number of seconds is a
// usage error before anything is shown; 0 tries the lock once; a named node file is used as
// named, with a name beyond the ANSI code page.
TEST(WindowsRun, TheEnvironmentSetsTheLockWaitAndTheNodeFile) {
  TempDir folder;
  const std::string before = node_file(3 * kRecord, {0x00, 0x00, 0x00});
  folder.write_file("nodes.dat", before);
  {
    const ScopedVariable wait(L"ZANTH_LOCK_WAIT", L"1000ms");
    const WindowsRun refused = run_zanth_exe(folder.path(), L" /OFF ALL");
    EXPECT_EQ(refused.exit_code, 2u);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors,
              "zanth: ZANTH_LOCK_WAIT: \"1000ms\" is not a number of seconds from 0 to 3600\r\n");
  }
  {
    testing::RecordLock lock(folder.file("nodes.dat"), 2);
    ASSERT_TRUE(lock.locked());
    const ScopedVariable wait(L"ZANTH_LOCK_WAIT", L"0");
    const WindowsRun held = run_zanth_exe(folder.path(), L" 2");
    EXPECT_EQ(held.exit_code, 70u);
    EXPECT_EQ(held.errors,
              "zanth: nodes.dat: node 2 is held by another process (waited 0 s); try again later "
              "(error 70)\r\n");
    EXPECT_LT(held.elapsed.count(), 1000);
  }
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));

  const std::filesystem::path named = folder.path() / L"n\u00f8des \u0436.dat";
  folder.write_file("other.dat", before);
  std::filesystem::rename(folder.file("other.dat"), named);
  const ScopedVariable path(L"ZANTH_NODE_FILE", named.c_str());
  const WindowsRun toggled = run_zanth_exe(folder.path(), L" 3");
  EXPECT_EQ(toggled.exit_code, 0u) << toggled.errors;
  EXPECT_EQ(toggled.output, after_banner("Node 3 Availible\r\n"));
  std::filesystem::rename(named, folder.file("other.dat"));
  EXPECT_TRUE(SameBytes(folder.read_file("other.dat"), with_node_flag(before, 3, 0x01)));
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  const WindowsRun missing = run_zanth_exe(folder.path(), L" /LIST");
  EXPECT_EQ(missing.exit_code, 53u);
  EXPECT_TRUE(missing.errors.ends_with(
      ": not found (the node file that ZANTH_NODE_FILE names) (error 53)\r\n"))
      << missing.errors;
}

// A file another process holds open without sharing it: a sharing violation, error 70.
TEST(WindowsRun, ANodeFileHeldWithoutSharingIsPermissionDenied) {
  TempDir folder;
  const std::string before = patterned(4 * kRecord);
  folder.write_file("nodes.dat", before);
  const HANDLE holder = ::CreateFileW(folder.file("nodes.dat").c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const WindowsRun run = run_zanth_exe(folder.path(), L" 3");
  ::CloseHandle(holder);
  EXPECT_EQ(run.output, after_banner(report("Permission denied", "0135")));
  // In the system's own words, whatever its language.
  EXPECT_EQ(run.errors, "zanth: nodes.dat: cannot open: " +
                            runtime::system_reason(ERROR_SHARING_VIOLATION) + " (error 70)\r\n");
  EXPECT_EQ(run.exit_code, 70u);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
}

// The toggle and every action alike, the diagnostic naming what is there.
TEST(WindowsRun, AFolderInTheNodeFilesPlaceIsAPathFileAccessError) {
  TempDir folder;
  ASSERT_TRUE(::CreateDirectoryW(folder.file("nodes.dat").c_str(), nullptr));
  for (std::wstring_view tail : {L" 1", L" /ON 1", L" /OFF ALL", L" /LIST", L" /LIST 2 /JSON"}) {
    const std::string name(tail.begin(), tail.end());
    const WindowsRun run = run_zanth_exe(folder.path(), tail);
    const std::string report_text = report("Path/File access error", "0135");
    EXPECT_EQ(run.output, tail.ends_with(L"/JSON") ? "" : after_banner(report_text)) << name;
    EXPECT_EQ(run.errors,
              "zanth: nodes.dat: cannot open a directory: Path/File access error (error 75)\r\n")
        << name;
    EXPECT_EQ(run.exit_code, 75u) << name;
  }
}

// Opened for reading after two refusals; the write is refused and the file stays as it was.
TEST(WindowsRun, AReadOnlyNodeFileIsReadAndItsWriteRefused) {
  TempDir folder;
  const std::string before = patterned(3 * kRecord);
  folder.write_file("nodes.dat", before);
  ASSERT_TRUE(::SetFileAttributesW(folder.file("nodes.dat").c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE writable =
      ::CreateFileW(folder.file("nodes.dat").c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writable != INVALID_HANDLE_VALUE) {
    ::CloseHandle(writable);
    GTEST_SKIP() << "this system lets the user write a read-only file (wine run as root)";
  }
  const WindowsRun run = run_zanth_exe(folder.path(), L" 2");
  EXPECT_EQ(run.output, after_banner(report("Path/File access error", "01F2")));
  EXPECT_EQ(run.exit_code, 75u);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
}

// /ON and /OFF write only the records not yet in the wanted state, /LIST writes nothing: the
// action rows of both platforms.
TEST(WindowsRun, ActionsSwitchAndListTheNodesOfAList) {
  for (const testing::ActionRow& row : testing::action_rows()) {
    TempDir folder;
    folder.write_file("nodes.dat", testing::action_node_file());
    const std::wstring tail = L" " + std::wstring(row.text.begin(), row.text.end());
    const WindowsRun run = run_zanth_exe(folder.path(), tail);
    EXPECT_EQ(run.output, row.output) << row.text;
    EXPECT_EQ(run.exit_code, static_cast<DWORD>(row.exit_status)) << row.text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), testing::after_action(row))) << row.text;
  }
}

// No action creates a node file; only the toggle does.
TEST(WindowsRun, ActionWithoutANodeFileIsFileNotFound) {
  for (std::wstring_view tail : {L" /LIST", L" /OFF ALL", L" /ON 1"}) {
    TempDir folder;
    const WindowsRun run = run_zanth_exe(folder.path(), tail);
    const std::string name(tail.begin(), tail.end());
    EXPECT_EQ(run.output, after_banner(report("File not found", "0135"))) << name;
    EXPECT_EQ(run.errors, "zanth: nodes.dat: not found in " + folder.path().string() +
                              ", the current folder (set ZANTH_NODE_FILE to use another file) "
                              "(error 53)\r\n")
        << name;
    EXPECT_EQ(run.exit_code, 53u) << name;
    EXPECT_FALSE(folder.exists("nodes.dat")) << name;
  }
}

// A listing whose reader has gone ends quietly with the status Windows gives a broken pipe; a
// change is made all the same and says that its report was lost.
TEST(WindowsRun, ListingIntoAClosedPipeEndsQuietlyAsABrokenPipe) {
  TempDir folder;
  const std::string before = node_file(2 * kRecord, {0x01, 0x00});
  folder.write_file("nodes.dat", before);
  const WindowsRun listing = run_zanth_exe_into_closed_pipe(folder.path(), L" /LIST");
  EXPECT_EQ(listing.exit_code, 0xC000014Bu);
  EXPECT_EQ(listing.errors, "");
  const WindowsRun change = run_zanth_exe_into_closed_pipe(folder.path(), L" /ON 2");
  EXPECT_EQ(change.exit_code, 0u);
  EXPECT_TRUE(change.errors.starts_with("zanth: standard output: cannot write the report: "))
      << change.errors;
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), with_node_flag(before, 2, 0x01)));
}

// Without standard output, as on Linux: a listing, whose output is all it makes, fails with 57
// and says why; a change is made, keeps its status and says that its report was lost.
TEST(WindowsRun, WithoutStandardOutputAListingFailsAndAChangeSaysItsReportWasLost) {
  TempDir folder;
  const std::string before = node_file(2 * kRecord, {0x01, 0x00});
  folder.write_file("nodes.dat", before);
  const std::string reason = runtime::system_reason(ERROR_INVALID_HANDLE);
  for (std::wstring_view tail : {L" /LIST", L" /LIST 1 /JSON"}) {
    const std::string name(tail.begin(), tail.end());
    const WindowsRun listing = run_zanth_exe_without_standard_output(folder.path(), tail);
    EXPECT_EQ(listing.exit_code, 57u) << name;
    EXPECT_EQ(listing.errors,
              "zanth: standard output: cannot write the list: " + reason + " (error 57)\r\n")
        << name;
  }
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  const std::pair<std::wstring_view, std::string> changes[] = {
      {L" 2", with_node_flag(before, 2, 0x01)},
      {L" /ON 1-2", with_node_flag(before, 2, 0x01)},
      {L" /OFF ALL", with_node_flag(before, 1, 0x00)},
  };
  for (const auto& [tail, after] : changes) {
    const std::string name(tail.begin(), tail.end());
    folder.write_file("nodes.dat", before);
    const WindowsRun change = run_zanth_exe_without_standard_output(folder.path(), tail);
    EXPECT_EQ(change.exit_code, 0u) << name;
    EXPECT_EQ(change.errors, "zanth: standard output: cannot write the report: " + reason +
                                 " (the change is made)\r\n")
        << name;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), after)) << name;
  }
}

// Started without any standard handles (a parent that gave it neither a console nor files),
// the run still toggles; what it writes goes nowhere.
TEST(WindowsRun, RunsWithoutStandardHandles) {
  TempDir folder;
  const std::string before = patterned(3 * kRecord);
  folder.write_file("nodes.dat", before);
  EXPECT_EQ(testing::run_zanth_exe_without_standard_handles(folder.path(), L" 2"), 0u);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), with_node_flag(before, 2, 0)));
}

}  // namespace
}  // namespace zanth
