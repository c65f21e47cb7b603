/*
 * Flushes one folder's entries to disk with fsync and reports which step failed.
 */
#include "common/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova::files {

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakeError("open " + dir + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  // The error text is taken now because close may change errno.
  std::string e = rc != 0 ? std::strerror(errno) : "";
  ::close(fd);
  if (rc != 0) return MakeError("fsync " + dir + ": " + e);
  return Status::Ok();
}

}  // namespace kova::files
