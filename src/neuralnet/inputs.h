// Helpers the prediction operations share: the input row text and the model path.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"
#include "common/result.h"

namespace neuralkov {

using base::ParseInputRow;

// the key's file in the models folder (usedeploy 0) or the deploy folder. A key that is not a
// single file name is refused. When the working folder cannot be read, an ERROR
// line with `context` is printed and the path is formed without it.
kova::Result<std::string> ModelFilePath(const std::string& model_key, int usedeploy,
                                        const std::string& context);

}  // namespace neuralkov
