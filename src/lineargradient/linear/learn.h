// One training of one linear sub-model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "common/result.h"
#include "lineargradient/linear/gradient.h"
#include "lineargradient/linear/normalize.h"
#include "lineargradient/linear/predict.h"

namespace learn {

// Only Alpha, NumberIteration and PrintCostFunction influence learning.
struct LearnConfiguration {
  std::string TrainingFileName;
  std::string PredictionFileName;
  double Alpha = 1.09995;
  int NumberIteration = 800;
  bool PrintCostFunction = false;
  std::string Depvar;
  int Modelruns = 0;
  int Isdeploy = 0;
};

// What every sub-model on the same training rows shares: the normalised rows,
// their means and ranges, and the Gram matrix of the gradient.
struct Prepared {
  normalize::Normalized norm;
  gradient::Gram gram;
  const std::vector<double>* y = nullptr;
};

// Fails when there are no training rows, the rows differ in length, the targets
// do not match the rows, or a column has range 0.
kova::Result<Prepared> Prepare(const base::Rows& inputs, const std::vector<double>& y);

// Gradient descent from a zero theta on prepared rows; predictData = xtest.
kova::Result<predict::predictSlice> LearnPrepared(const LearnConfiguration& config,
                                                  const Prepared& prepared,
                                                  const base::Rows& xtest);

// Prepare and LearnPrepared in one: the fitted model through Predict.
kova::Result<std::unique_ptr<predict::Predict>> Learn(const LearnConfiguration& config,
                                                      const base::Rows& inputs,
                                                      const std::vector<double>& y,
                                                      const base::Rows& xtest);

}  // namespace learn
