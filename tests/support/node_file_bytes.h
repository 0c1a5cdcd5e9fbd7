// Shared by the tests of whole runs and of the node file: node files whose bytes show any
// misplaced write, the record a toggle makes, a byte-wise comparison that names the first
// difference, and the texts the tool writes around a toggle.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanth::testing {

inline constexpr std::size_t kRecord = 317;
inline constexpr std::string_view kBanner = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";
/// The usage and version screens and the invalid node's lines, as redirected output has them.
inline constexpr std::string_view kUsage =
    "You must enter the number of the node that you wish to toggle on the\r\n"
    "command line in the following format;\r\n"
    "\r\n"
    "ZANTH 1    <- Toggle node one\r\n"
    "\r\n";
inline constexpr std::string_view kVersion =
    "\r\n"
    "Orvendale v1.10\r\n"
    "Copyright (C) 1997, 2026 the Orvendale authors\r\n"
    "Written by the Orvendale authors\r\n"
    "Ferrowind\r\n"
    "Compiled on October 26, 1997\r\n"
    "Distributed under the MIT License.\r\n";
inline constexpr std::string_view kInvalidNode = "\r\nInvalid node number.\r\n\r\n";

/// The banner and the report line of each node, as "Node 3 Availible", as redirected output has
/// them.
inline std::string report_lines(const std::vector<std::pair<int, bool>>& nodes) {
  std::string lines(kBanner);
  for (const auto& [node, available] : nodes)
    lines += "Node " + std::to_string(node) + (available ? " Availible\r\n" : " UnAvalible\r\n");
  return lines;
}

/// Bytes that differ from their neighbours and from every other record, none of them zero, so
/// that a byte written to the wrong place, or zeroed, shows.
inline std::string patterned(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t index = 0; index < length; ++index) {
    bytes[index] = static_cast<char>(1 + (index * 37 + index / 251) % 255);
  }
  return bytes;
}

/// `length` patterned bytes whose first records carry the availability flags `flags` (the first
/// byte of each), node 1 first.
inline std::string node_file(std::size_t length, const std::vector<std::uint8_t>& flags) {
  std::string bytes = patterned(length);
  for (std::size_t index = 0; index < flags.size(); ++index)
    bytes[index * kRecord] = static_cast<char>(flags[index]);
  return bytes;
}

/// `record` as a toggle, or setting the flag, leaves it with availability flag `new_flag`: the
/// flag and its mirror, the cleared bytes and words, and the words set to 0xFFFF, written out
/// from the record layout.
inline std::string with_flag(std::string record, std::uint8_t new_flag) {
  record[0] = static_cast<char>(new_flag);
  record[225] = static_cast<char>(new_flag);
  for (std::size_t offset : {116, 153, 190, 221, 222, 223, 224, 226, 263, 264, 265, 266})
    record[offset] = '\0';
  for (std::size_t offset : {267, 268, 269, 270})
    record[offset] = '\xFF';
  return record;
}

/// `file` with node `node`'s record (1-based) changed to flag `new_flag` as above.
inline std::string with_node_flag(std::string file, std::size_t node, std::uint8_t new_flag) {
  const std::size_t offset = (node - 1) * kRecord;
  file.replace(offset, kRecord, with_flag(file.substr(offset, kRecord), new_flag));
  return file;
}

/// Passes when `actual` and `expected` hold the same bytes; otherwise names the lengths and the
/// first offset where they differ, rather than printing megabytes.
inline ::testing::AssertionResult SameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected)
    return ::testing::AssertionSuccess();
  std::size_t offset = 0;
  while (offset < actual.size() && offset < expected.size() && actual[offset] == expected[offset]) {
    ++offset;
  }
  auto byte_at = [](const std::string& bytes, std::size_t at) {
    return at < bytes.size() ? std::to_string(static_cast<unsigned char>(bytes[at])) : "none";
  };
  return ::testing::AssertionFailure()
         << "lengths " << actual.size() << " and " << expected.size() << ", first difference at "
         << offset << " (record " << offset / kRecord + 1 << ", byte " << offset % kRecord
         << "): " << byte_at(actual, offset) << " instead of " << byte_at(expected, offset);
}

/// The error report of `message` at call site `offset`, as the tool writes it.
inline std::string report(std::string_view message, std::string_view offset) {
  return "\r\n" + std::string(message) +
         " in module ZANTH    at address 15A3:" + std::string(offset) + "\r\n";
}

}  // namespace zanth::testing
