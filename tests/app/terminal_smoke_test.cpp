// The tool on a real pseudo-terminal: it runs to the end and ends its output cleanly.
#include <gtest/gtest.h>

#include "support/pty_process.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

TEST(Terminal, VersionScreenReachesTheTerminal) {
  testing::TempDir folder;
  testing::PtyProcess process(folder.path(), {"/ver"});
  const std::string& output = process.read_to_end();
  EXPECT_NE(output.find("Compiled on October 26, 1997\r\n"), std::string::npos) << output;
  EXPECT_EQ(process.wait(), 0);
}

}  // namespace
}  // namespace zanth
