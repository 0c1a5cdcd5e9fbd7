// Shared by the node file's tests: node files whose bytes show any misplaced write, a byte-wise
// comparison that names the first difference, and the texts the tool writes around a toggle.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zanth::testing {

inline constexpr std::size_t kRecord = 317;
inline constexpr std::string_view kBanner = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";

/// Bytes that differ from their neighbours and from every other record, none of them zero, so
/// that a byte written to the wrong place, or zeroed, shows.
inline std::string patterned(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t index = 0; index < length; ++index) {
    bytes[index] = static_cast<char>(1 + (index * 37 + index / 251) % 255);
  }
  return bytes;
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
