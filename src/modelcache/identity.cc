/*
 * Turns one stat call into the value the caches compare; symbolic links are followed, so a link
 * pointed at another file gives another identity.
 */
#include "modelcache/identity.h"

#include <sys/stat.h>

namespace modelcache {

std::optional<FileIdentity> Identify(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

}  // namespace modelcache
