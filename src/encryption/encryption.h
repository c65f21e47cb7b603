// Sealed model files: AES-256-GCM under a key derived from the model passphrase.
#pragma once

#include <string>

#include "common/result.h"

namespace encryption {

// Seals `data` into `filename` (nonce + ciphertext + tag).
kova::Status EncryptFile(const std::string& filename, const std::string& data,
                         const std::string& passphrase);

// Opens a sealed file; a short, altered or foreign file is an error.
kova::Result<std::string> DecryptFile(const std::string& filename, const std::string& passphrase);

// The model passphrase setting (KOVA_MODEL_PASSPHRASE, or the generated one kept
// in the working folder). Learners pass it to the two operations above.
std::string ModelPassphrase();

}  // namespace encryption
