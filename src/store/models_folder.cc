/*
 * Builds the paths of model files from a key and writes sealed models into the models folder.
 */
#include "store/models_folder.h"

#include <filesystem>

#include "common/files.h"
#include "encryption/encryption.h"

namespace store {

// Uses the current folder at the time of the call, so a later change of folder gives another path.
std::string ModelPath(const std::string& model_key, int usedeploy) {
  return std::filesystem::current_path().string() + "/" + RelativeModelPath(model_key, usedeploy);
}

std::string RelativeModelPath(const std::string& model_key, int usedeploy) {
  // For a key "k", 0 gives "models/k" and any other value, negative ones included, gives
  // "deploy/k".
  return std::string(usedeploy == 0 ? kModelsFolder : kDeployFolder) + "/" + model_key;
}

std::string InModelsFolder(const std::string& name) {
  return std::string("./") + kModelsFolder + "/" + name;
}

std::string TestResultsFile(const std::string& algokey) {
  return InModelsFolder(algokey + "_predictions.csv");
}

kova::Status EnsureModelsFolder() { return kova::files::EnsureDir(kModelsFolder); }

kova::Status SealModel(const std::string& model_key, const std::string& text) {
  return encryption::EncryptFile(InModelsFolder(model_key), text, encryption::ModelPassphrase());
}

}  // namespace store
