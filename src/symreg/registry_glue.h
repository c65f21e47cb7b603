// TEMPORARY: lets the driver build while the registry pieces land.
#pragma once
#if __has_include("registry/kovftp.h")
#include "registry/kovftp.h"
#else
#include "common/result.h"
namespace kovftp {
inline kova::Result<std::string> storesftp(const std::string&, const std::string&, int,
                                           const std::string&, const std::string&, int) {
  return kova::MakeError("remote deployment is not available yet");
}
}  // namespace kovftp
#endif
#if __has_include("algoutils/deploycopy.h")
#include "algoutils/deploycopy.h"
#else
namespace algoutils {
inline kova::Result<std::string> Deploycopy(const std::string&, const std::string&) {
  // Fails on each call, so no caller can take a copy that was not made for a finished one.
  return kova::MakeError("deploy copy is not available yet");
}
}  // namespace algoutils
#endif
#if __has_include("kovdb/kovdb.h")
#include "kovdb/kovdb.h"
#else
namespace kovdb {
// Succeeds with an empty text and opens nothing: an ok result here does not mean that a database
// is there.
inline kova::Result<std::string> Opendb(const std::string&, const std::string&, int, const std::string&) {
  return std::string();
}
}  // namespace kovdb
#endif
#if __has_include("registry/description.h")
#include "registry/description.h"
#else
namespace registry {
// Reports success without writing a file, while the reader below fails, so the two do not make a
// round trip.
inline kova::Status WriteInfoFile(const std::string&, const std::string&) { return kova::Status::Ok(); }
inline kova::Result<std::string> readinfoalgosarvo(const std::string&, int) {
  return kova::MakeError("no description file reader yet");
}
}  // namespace registry
#endif
