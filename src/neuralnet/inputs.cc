/*
 * Turns a model key into a file path, checking the key before any path is formed from it.
 */
#include "neuralnet/inputs.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "store/models_folder.h"
#include "common/files.h"
#include "common/log.h"

namespace neuralkov {

kova::Result<std::string> ModelFilePath(const std::string& model_key, int usedeploy,
                                        const std::string& context) {
  if (!kova::files::IsSafeName(model_key))
    return kova::MakeError("Error: invalid model key: " + model_key);
  // With ec passed in, a failed lookup is reported there instead of thrown, so it can be logged
  // below.
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    kova::log::Err(context + ec.message());
    cwd.clear();
  }
  return cwd + "/" + store::RelativeModelPath(model_key, usedeploy);
}

}  // namespace neuralkov
