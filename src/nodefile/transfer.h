// Inside the node file: the piece of a change that one write carries, which the change writes,
// the disk space room reserves for and the put-back sets back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nodefile/nodefile.h"

namespace zanth::nodefile {

/// Changed records that lie side by side within one block: written, and if need be put back,
/// together.
struct Transfer {
  std::int64_t offset;
  std::size_t count;        ///< records
  std::size_t written = 0;  ///< bytes the system accepted
  std::size_t tried = 0;    ///< bytes it was asked to take, the accepted ones among them
  std::size_t length() const { return count * kRecordSize; }
  std::int64_t end() const { return offset + static_cast<std::int64_t>(length()); }
};

}  // namespace zanth::nodefile
