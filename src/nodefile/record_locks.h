// Inside the node file: the record locks of a change.
#pragma once

#include <span>

#include "nodefile/nodefile.h"
#include "nodefile/open_file.h"

namespace zanth::nodefile {

/// Locks the records of `ranges` in the file that the name names once they are locked, waiting
/// for another process's locks up to the patience; a file without record locks is changed
/// unguarded, with a warning. Kept from before the read until the close, so that two runs
/// changing the same node one after the other each see the other's result.
void lock_records(OpenFile& file, std::span<const NodeRange> ranges);

}  // namespace zanth::nodefile
