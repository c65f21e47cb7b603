#include "algoutils/deploycopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/files.h"
#include "common/log.h"

namespace algoutils {
namespace {

using kova::files::WorkingDir;

}  // namespace

kova::Result<std::string> Deploycopy(const std::string& src, const std::string& dst) {
  const std::string folder = WorkingDir() + "/deploy";
  const int made = ::mkdir(folder.c_str(), 0755);
  const int mkdir_errno = errno;
  kova::log::InfoShort("Deploycopy Algoutils");
  if (made != 0) {
    const std::string err = "mkdir " + folder + ": " + std::strerror(mkdir_errno);
    kova::log::WarnShort("Deploycopy Algoutils - " + err);
    if (mkdir_errno != EEXIST) {
      kova::log::Out("Message: Cannot create directory: " + folder +
                     ", resulting error: " + err);
    }
  }

  auto bytes = kova::files::ReadFile(src);
  if (!bytes) {
    kova::log::WarnShort("Deploycopy Algoutils - " + bytes.message());
    return bytes.error();
  }
  // Through a temporary file and a rename: a prediction reading the deployed copy
  // never sees half a file. Owner-only, like the sealed model it copies.
  if (auto st = kova::files::WriteFileAtomic(dst, *bytes, 0600); !st.ok()) {
    kova::log::ErrShort("Deploycopy Algoutils - " + st.message());
    return st.error();
  }
  return std::string("1");
}

}  // namespace algoutils
