// Reading one prediction input row, the same way for every learner.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace base {

// The whole text as a 64-bit float: no blank before it, nothing after it, not
// out of range.
bool ParseNumber(std::string_view s, double& out);

// A prediction input "v1,v2,..." read for a model of `inputs` values (nullopt:
// a model that does not know its count). Every piece must be wholly a finite
// number and there may be no more than `inputs` pieces; fewer are left to the
// learner. The error names the first piece that fails and the count the model
// takes: "Error: input value 2 (\"abc\") is not a number; the model takes 3 input
// values", or for too many values `dimension`(given count) when the learner has
// its own text for a wrong count, else "Error: the input has 4 values", followed
// by " - input value 4 is beyond the model's 3 inputs".
using DimensionText = std::function<std::string(std::size_t given)>;
kova::Result<std::vector<double>> ReadInputRow(const std::string& text,
                                               std::optional<std::size_t> inputs,
                                               const DimensionText& dimension = nullptr);

// True when ReadInputRow would read `text` to exactly `inputs` values (all
// finite), which are written to out[0..inputs); false for anything else, whose
// answer and error the learner's own reading gives. Copies nothing.
bool ReadInputValues(std::string_view text, std::size_t inputs, double* out);

}  // namespace base
