// Deployment of a freshly trained model by the training request's deploy mode.
#pragma once

#include <functional>
#include <string>

namespace registry {

// Called when the SFTP upload of deploy mode 2 (to_deploy) or 3 fails; each
// driver logs its own line.
using UploadFailure = std::function<void(bool to_deploy, const std::string& error)>;

// 0: nothing; 1: nothing yet, the training's commit copies the sealed model into
// ./deploy once it is the key's model; 2/3: upload it from `models_dir` to the
// remote deploy/models folder. Answers the record's "DeployedTo" text.
std::string DeployByMode(const std::string& algokey, const std::string& model_key, int deploy,
                         const std::string& kovaremotepath, const std::string& credsfile,
                         const UploadFailure& on_failure, const std::string& models_dir);

}  // namespace registry
