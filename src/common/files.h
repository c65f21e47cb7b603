// Small file-system helpers shared by the modules that write under the working folder.
#pragma once

#include <string>
#include <sys/types.h>

#include "common/result.h"

namespace kova::files {

// Creates a folder with bits 0755; an existing folder counts as success.
Status EnsureDir(const std::string& path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Writes through a temporary file in the same folder and renames it into place,
// so a reader never sees a half-written file.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

bool Exists(const std::string& path);

// True when `name` is usable as a single file name component: not empty, no
// folder separator, no NUL byte, not "." or "..". ("a..b" is a plain name.)
bool IsSafeName(const std::string& name);

// The process's working folder, or "." when it cannot be determined.
std::string WorkingDir();

}  // namespace kova::files
