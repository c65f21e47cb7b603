// Helpers the prediction operations share: the input row text and the model path.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"
#include "common/result.h"

namespace neuralkov {

using base::ParseInputRow;

// "<cwd>/models/<key>" (usedeploy 0) or "<cwd>/deploy/<key>". A key that is not a
// single file name is refused. When the working folder cannot be read, an ERROR
// line with `context` is printed and the path is formed without it.
kova::Result<std::string> ModelFilePath(const std::string& model_key, int usedeploy,
                                        const std::string& context);

}  // namespace neuralkov
