// The one place that names the folders models live in: learners and the pipeline ask
// here for a key's file and seal through here, so none of them spells a path.
#pragma once

#include <string>

#include "common/result.h"

namespace store {

inline constexpr const char* kModelsFolder = "models";
inline constexpr const char* kDeployFolder = "deploy";

// The sealed file of `model_key`: "<cwd>/models/<key>", or "<cwd>/deploy/<key>"
// when `usedeploy` is not 0.
std::string ModelPath(const std::string& model_key, int usedeploy);
// The same relative to the working folder ("models/<key>", "deploy/<key>").
std::string RelativeModelPath(const std::string& model_key, int usedeploy);
// "./models/<name>": the form a training's staged set recognises and redirects.
std::string InModelsFolder(const std::string& name);
// The test-results file a training of `algokey` names in its record.
std::string TestResultsFile(const std::string& algokey);

// Creates the models folder when missing.
kova::Status EnsureModelsFolder();
// Seals `text` as the model `model_key` (into the training's staged set while one is open).
kova::Status SealModel(const std::string& model_key, const std::string& text);

}  // namespace store
