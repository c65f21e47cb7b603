/*
 * Looks a URL path up in the embedded file table by exact match, then copies out the file's bytes
 * with a content type chosen from the path's suffix.
 */
#include "console/assets.h"

namespace console {
namespace {

// Suffixes are compared case-sensitively, so "/app.JS" falls through to the generic binary type.
std::string ContentType(const std::string& path) {
  auto ends = [&](const char* tail) {
    const std::string t(tail);
    return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

bool FindAsset(const std::string& path, Asset* out) {
  const std::string wanted = path == "/" ? "/index.html" : path;
  for (const auto& f : EmbeddedFiles()) {
    if (wanted != f.path) continue;
    out->body.assign(f.data, f.size);
    out->content_type = ContentType(wanted);
    return true;
  }
  // The output is left untouched when nothing matches.
  return false;
}

}  // namespace console
