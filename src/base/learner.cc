#include "base/learner.h"

#include "base/input_row.h"

namespace base {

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

std::string AlgoKeyFromPath(const std::string& filepath) {
  auto slash = filepath.find_last_of('/');
  std::string name = slash == std::string::npos ? filepath : filepath.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  return name + "_json";
}

}  // namespace base

#include <filesystem>

namespace base {

std::string ModelPath(const std::string& model_key, int usedeploy) {
  std::string cwd = std::filesystem::current_path().string();
  return cwd + (usedeploy == 0 ? "/models/" : "/deploy/") + model_key;
}

}  // namespace base
