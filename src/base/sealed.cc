#include "base/sealed.h"

#include "encryption/encryption.h"

namespace base {

kova::Status SealModel(const std::string& model_key, const std::string& text) {
  // The relative form is what a training's staging recognises and redirects.
  return encryption::EncryptFile("./models/" + model_key, text, encryption::ModelPassphrase());
}

}  // namespace base
