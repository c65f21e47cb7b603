// Where a learner seals its model: by its key, never by a path. Which folder holds
// it (the models folder, or a training's staged set) is decided here and in modelset.
#pragma once

#include <string>

#include "common/result.h"

namespace base {

kova::Status SealModel(const std::string& model_key, const std::string& text);

}  // namespace base
