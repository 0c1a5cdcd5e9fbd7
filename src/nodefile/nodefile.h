// The node file "nodes.dat": a packed array of 317-byte node records with no header, node n's
// record at byte offset (n - 1) * 317, and the one change the tool makes to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/runtime.h"

namespace zanth::nodefile {

inline constexpr std::size_t kRecordSize = 317;
using Record = std::array<std::uint8_t, kRecordSize>;

/// Toggles the availability flag of `record` and applies the field resets; returns the new flag.
std::uint8_t toggle_record(Record& record);

/// "Availible" for flag 0x01, "UnAvalible" for any other.
std::string_view status_text(std::uint8_t flag);

/// The node file of this run, in the current directory.
class NodeFile {
 public:
  NodeFile();
  ~NodeFile();  // releases the descriptor without reporting; the end steps close it properly
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;

  /// Opens "nodes.dat" (or its differently-cased twin), creating it empty when missing.
  void open();
  /// The number of records, a partial last record of 159 bytes or more included.
  std::int16_t record_count();
  /// Reads node `node_number`'s record, toggles it, writes it back, closes the file; returns the
  /// new availability flag.
  std::uint8_t toggle_node(std::int16_t node_number);
  /// Closes the file when it is open; a refused close raises at `site`, the file released.
  void close(runtime::Site site);
  bool is_open() const;

 private:
  int descriptor_ = -1;
};

}  // namespace zanth::nodefile
