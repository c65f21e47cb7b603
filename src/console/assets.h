// The console's web files (HTML, CSS, JavaScript), compiled into the binary so
// the page works on a machine without a network.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace console {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const char* data;
  size_t size;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();  // generated

struct Asset {
  std::string body;
  std::string content_type;
};

// The file served at a URL path ("/" is "/index.html"); nullptr-like empty
// content type when there is none.
bool FindAsset(const std::string& path, Asset* out);

}  // namespace console
