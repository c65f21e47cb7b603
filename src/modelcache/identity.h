// What the file system says about a file's identity: a replaced or rewritten file
// answers a different one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace modelcache {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // moves on any write or rename, even one that keeps the mtime
  bool operator==(const FileIdentity&) const = default;
};

// Empty when the file cannot be examined.
std::optional<FileIdentity> Identify(const std::string& path);

}  // namespace modelcache
