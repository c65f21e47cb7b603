// One row through a model opened for it alone, as the single-row prediction operations do.
#pragma once

#include <string>

#include "base/learner.h"

namespace base {

// What the model's open-once predictor answers for `inputdata`; value -1 with the
// error when the model does not open.
template <typename Open>
PredictResult PredictOnce(const Open& open, const std::string& model_key,
                          const std::string& inputdata, int usedeploy) {
  auto predictor = open(model_key, usedeploy);
  if (!predictor.ok()) {
    PredictResult r;
    r.status = predictor.error();
    r.value = -1;
    return r;
  }
  return (*predictor)(inputdata);
}

}  // namespace base
