/*
 * Turns a deploy mode into the text that tells where the model went, and for modes 2 and 3 uploads
 * the model first through kovftp::Sftplogin. Modes 0 and 1 only answer a fixed text, and an
 * unknown mode gives an empty one.
 */
#include "registry/deploy.h"

#include "registry/kovftp.h"

namespace registry {

std::string DeployByMode(const std::string& algokey, const std::string& model_key, int deploy,
                         const std::string& kovaremotepath, const std::string& credsfile,
                         const UploadFailure& on_failure, const std::string& models_dir) {
  switch (deploy) {
    case 0:
      return "Local Machine Models Folder";
    case 1:
      return "Local Machine Deploy Folder";
    case 2:
    case 3: {
      const bool to_deploy = deploy == 2;
      // The 0 selects the model file, not its description. Success yields "host:port", so mode 3
      // may answer "Remote Machine Models Folder: h:22".
      auto up = kovftp::Sftplogin(algokey, model_key, deploy, kovaremotepath, credsfile, 0,
                                  models_dir);
      if (!up.ok()) {
        // Called once per failed upload, before the error text is returned; it must hold a
        // callable.
        on_failure(to_deploy, up.message());
        return std::string(to_deploy ? "ERROR: Deploying to Remote Machine Deploy Folder: "
                                     : "ERROR: Deploying to Remote Machine Models Folder: ") +
               up.message();
      }
      return std::string(to_deploy ? "Remote Machine Deploy Folder: "
                                   : "Remote Machine Models Folder: ") +
             *up;
    }
    default:
      return "";
  }
}

}  // namespace registry
