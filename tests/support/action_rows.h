// Shared by the tests of /ON, /OFF and /LIST on both platforms: one node file, the actions run
// on it, and what each writes into it and shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/node_file_bytes.h"

namespace zanth::testing {

/// The node file every action row starts from: six patterned records whose flags are on (0x01),
/// off (0x00) and neither (0x02, 0xFF).
inline std::string action_node_file() {
  return node_file(6 * kRecord, {0x00, 0x01, 0x02, 0xFF, 0x01, 0x00});
}

struct ActionRow {
  std::string_view text;     ///< the command text
  std::vector<int> written;  ///< the nodes whose records change
  std::uint8_t new_flag;     ///< the flag the written records get
  std::string output;        ///< standard output, redirected
  int exit_status;
};

/// A record is on when its flag is 0x01: /ON writes every other one, /OFF only those, and a
/// record already in the wanted state keeps every byte, its reset fields included. /LIST and a
/// node beyond the file write nothing.
inline std::vector<ActionRow> action_rows() {
  return {
      {"/ON ALL",
       {1, 3, 4, 6},
       0x01,
       report_lines({{1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}}),
       0},
      {"/OFF ALL",
       {2, 5},
       0x00,
       report_lines({{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, false}}),
       0},
      {"-on 4-5", {4}, 0x01, report_lines({{4, true}, {5, true}}), 0},
      {"-off 3,4 5", {5}, 0x00, report_lines({{3, false}, {4, false}, {5, false}}), 0},
      {"--off 3,4 5", {5}, 0x00, report_lines({{3, false}, {4, false}, {5, false}}), 0},
      {"/LIST 2-3", {}, 0x00, report_lines({{2, true}, {3, false}}), 0},
      {"/list /json",
       {},
       0x00,
       R"({"nodes":[{"node":1,"available":false,"flag":0},{"node":2,"available":true,"flag":1},)"
       R"({"node":3,"available":false,"flag":2},{"node":4,"available":false,"flag":255},)"
       R"({"node":5,"available":true,"flag":1},{"node":6,"available":false,"flag":0}]})"
       "\n",
       0},
      {"/ON 7", {}, 0x00, std::string(kBanner) + std::string(kInvalidNode), 1},
  };
}

/// The node file after `row`: action_node_file() with the row's written records changed.
inline std::string after_action(const ActionRow& row) {
  std::string file = action_node_file();
  for (int node : row.written)
    file = with_node_flag(file, static_cast<std::size_t>(node), row.new_flag);
  return file;
}

}  // namespace zanth::testing
