// Inside the node file: the record locks of a change.
#pragma once

#include <optional>
#include <span>

#include "nodefile/nodefile.h"
#include "nodefile/open_file.h"

namespace zanth::nodefile {

/// Locks the records of `ranges` in the file that the name names once they are locked, waiting
/// for another process's locks up to the patience; a file without record locks is changed
/// unguarded, with a warning. Kept from before the read until the close, so that two runs
/// changing the same node one after the other each see the other's result. Returns the file's
/// state as its file system has it under the locks, told by the same question that found the
/// name's file to be the one locked; none when that question could not be asked or answered.
std::optional<FileState> lock_records(OpenFile& file, std::span<const NodeRange> ranges);

}  // namespace zanth::nodefile
