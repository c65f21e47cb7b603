// Program models as source text other tools run: the same operations in the same
// order, so the values agree with KOVA's to rounding.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace symreg {

// The sealed program model at `path` (either program learner) as "python" (a NumPy
// function predict(X) of a rows x inputs array) or "c" (a function of one row,
// double kova_predict(const double* x)). `inputs` names the columns in comments.
kova::Result<std::string> ProgramSource(const std::string& path, const std::string& language,
                                        const std::vector<std::string>& inputs);

}  // namespace symreg
