// Making file-system changes durable.
#pragma once

#include <string>

#include "common/result.h"

namespace kova::files {

// Syncs a folder's entries (creations, renames, removals) to disk.
Status SyncDir(const std::string& dir);

}  // namespace kova::files
