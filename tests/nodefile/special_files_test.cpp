// What is not a regular file in the node file's place (a directory, a FIFO, a device, a socket)
// holds no records: the toggle and every action refuse it alike, with error 75 at the open and a
// diagnostic line that names what it is, whatever file system it lies on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::report;
using testing::run_zanth;
using testing::RunResult;
using testing::TempDir;

struct SpecialFile {
  std::string_view name;
  std::string_view words;  // how the diagnostic line names it
  // Puts it in the node file's place; false when this machine cannot (no /dev/shm, or a folder
  // too deep for a socket's name).
  std::function<bool(const std::filesystem::path&)> make;
};

bool make_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path)
    return false;
  std::strcpy(address.sun_path, path.c_str());
  const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool made = ::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(bound);
  return made;
}

bool link_to(const std::filesystem::path& path, const char* target) {
  return std::filesystem::is_directory(target) || std::filesystem::is_character_file(target)
             ? ::symlink(target, path.c_str()) == 0
             : false;
}

const SpecialFile kSpecialFiles[] = {
    {"directory", "a directory",
     [](const std::filesystem::path& path) { return std::filesystem::create_directory(path); }},
    // A directory's length is a large number on ext4 and refused on tmpfs: neither is a count.
    {"directory on tmpfs", "a directory",
     [](const std::filesystem::path& path) { return link_to(path, "/dev/shm"); }},
    {"FIFO", "a FIFO",
     [](const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0666) == 0; }},
    {"device", "a device",
     [](const std::filesystem::path& path) { return link_to(path, "/dev/null"); }},
    {"socket", "a socket", make_socket},
};

const std::vector<std::string> kActions[] = {
    {"1"}, {"/ON", "1"}, {"/OFF", "ALL"}, {"/LIST"}, {"/LIST", "2", "/JSON"},
};

TEST(SpecialFiles, EveryActionRefusesWhatIsNotARegularFileAlike) {
  for (const SpecialFile& special : kSpecialFiles) {
    TempDir folder;
    if (!special.make(folder.file("nodes.dat"))) {
      std::cout << "not tried: a " << special.name << " cannot be made here\n";
      continue;
    }
    const auto kind_before = std::filesystem::symlink_status(folder.file("nodes.dat")).type();
    for (const std::vector<std::string>& arguments : kActions) {
      const std::string name = std::string(special.name) + ", " + arguments.front();
      // The JSON form's standard output holds a document or nothing.
      const bool json = arguments.back() == "/JSON";
      RunResult result = run_zanth(folder.path(), arguments);
      EXPECT_EQ(result.exit_status, 75) << name;
      EXPECT_EQ(result.output,
                json ? "" : std::string(kBanner) + report("Path/File access error", "0135"))
          << name;
      EXPECT_EQ(result.errors, "zanth: nodes.dat: cannot open " + std::string(special.words) +
                                   ": Path/File access error (error 75)\n")
          << name;
      EXPECT_EQ(std::filesystem::symlink_status(folder.file("nodes.dat")).type(), kind_before)
          << name;
    }
  }
}

// A link whose target is missing is named as such, by every action; the toggle, which makes a
// missing node file, makes no file at the link's target either.
TEST(SpecialFiles, EveryActionNamesALinkWhoseTargetIsMissing) {
  TempDir folder;
  std::filesystem::create_directory(folder.file("data"));
  const std::filesystem::path target = folder.file("data") / "nodes.dat";
  std::filesystem::create_symlink(target, folder.file("nodes.dat"));
  for (const std::vector<std::string>& arguments : kActions) {
    const bool json = arguments.back() == "/JSON";
    // The toggle looks again after its create finds the name taken, and reports that open.
    const bool toggle = arguments.size() == 1 && arguments.front() == "1";
    RunResult result = run_zanth(folder.path(), arguments);
    EXPECT_EQ(result.exit_status, 53) << arguments.front();
    // A JSON listing writes JSON or nothing.
    EXPECT_EQ(result.output,
              json ? "" : std::string(kBanner) + report("File not found", toggle ? "015F" : "0135"))
        << arguments.front();
    EXPECT_EQ(result.errors,
              "zanth: nodes.dat: cannot open: it is a symbolic link whose target is missing "
              "(error 53)\n")
        << arguments.front();
    EXPECT_FALSE(std::filesystem::exists(target)) << arguments.front();
    EXPECT_TRUE(std::filesystem::is_symlink(folder.file("nodes.dat"))) << arguments.front();
  }
}

}  // namespace
}  // namespace zanth
