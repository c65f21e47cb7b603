#include "base/learner.h"

namespace base {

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
