// Sealed model files: AES-256-GCM under a key derived from the model passphrase.
#pragma once

#include <string>

#include "common/result.h"

namespace encryption {

// Sealed model files are readable and writable by their owner only.
inline constexpr unsigned kModelFileMode = 0600;

// True when `name` is a sealed model file of `algokey`: the key followed by a
// learner's suffix letters (no other key's model can have that form).
bool IsModelOf(const std::string& algokey, const std::string& name);

// While an instance lives, sealed files that the thread that made it writes into the
// models folder, and sealed models of `algokey` that any thread writes there, go into
// `folder` instead; that thread's reads of models-folder files find them there first. A training keeps its new models out of sight this way until it commits
// them all at once.
class StageModels {
 public:
  StageModels(std::string folder, std::string algokey);
  ~StageModels();
  StageModels(const StageModels&) = delete;
  StageModels& operator=(const StageModels&) = delete;

 private:
  std::string folder_;
  std::string algokey_;
};

// Seals `data` into `filename` (nonce + ciphertext + tag), bits 0600.
kova::Status EncryptFile(const std::string& filename, const std::string& data,
                         const std::string& passphrase);

// Opens a sealed file; a short, altered or foreign file is an error.
kova::Result<std::string> DecryptFile(const std::string& filename, const std::string& passphrase);

inline constexpr const char* kPassphraseEnv = "KOVA_MODEL_PASSPHRASE";
// Keeps the generated passphrase, relative to the working folder.
inline constexpr const char* kPassphraseFile = ".kova_passphrase";

// The model passphrase setting (KOVA_MODEL_PASSPHRASE, or the generated one kept
// in the working folder). Learners pass it to the two operations above.
std::string ModelPassphrase();

}  // namespace encryption
