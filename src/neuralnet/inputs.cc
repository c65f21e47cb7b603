#include "neuralnet/inputs.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/log.h"

namespace neuralkov {

namespace {

bool ParseNumber(const std::string& s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

std::vector<double> ParseInputRow(const std::string& text) {
  std::vector<double> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                       : comma - start);
    double v = 0;
    if (!ParseNumber(piece, v)) v = 0;
    out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

kova::Result<std::string> ModelFilePath(const std::string& model_key, int usedeploy,
                                        const std::string& context) {
  if (!kova::files::IsSafeName(model_key))
    return kova::MakeError("Error: invalid model key: " + model_key);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    kova::log::Err(context + ec.message());
    cwd.clear();
  }
  return cwd + (usedeploy != 0 ? "/deploy/" : "/models/") + model_key;
}

}  // namespace neuralkov
