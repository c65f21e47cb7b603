// Row scaling and the two gradient-ascent procedures the logistic model is fitted with.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace logisticregression::lgbase {

using OptimizationMethod = std::string;
inline const OptimizationMethod BatchGA = "Batch Gradient Ascent";
inline const OptimizationMethod StochasticGA = "Stochastic Gradient Descent";

struct Datapoint {
  std::vector<double> X;
  std::vector<double> Y;
};

// What batch gradient ascent needs of a model.
class Ascendable {
 public:
  virtual ~Ascendable() = default;
  virtual double LearningRate() const = 0;
  virtual int MaxIterations() const = 0;
  // The ascent stops early once no parameter moves by more than this in an
  // iteration; 0 runs every iteration.
  virtual double Tolerance() const { return 0; }
  virtual kova::Result<double> Dj(int j) = 0;
  virtual std::vector<double>& Theta() = 0;
  // Every component Dj(0..n-1) from the same parameters. The default asks Dj for
  // each; a model may compute them together with the same result.
  virtual kova::Status DjAll(std::vector<double>& out);
};

// What stochastic gradient ascent needs of a model.
class StochasticAscendable {
 public:
  virtual ~StochasticAscendable() = default;
  virtual double LearningRate() const = 0;
  virtual int Examples() const = 0;
  virtual int MaxIterations() const = 0;
  virtual kova::Result<double> Dij(int i, int j) = 0;
  virtual std::vector<double>& Theta() = 0;
};

// Scales the row in place to unit Euclidean length; a value that becomes
// infinite or not a number is set to 0 (an all-zero row stays zeros).
void NormalizePoint(std::vector<double>& x);
// NormalizePoint on every row; returns the same rows.
std::vector<std::vector<double>>& Normalize(std::vector<std::vector<double>>& rows);

// Fit theta in place; MaxIterations 0 means 250 (the batch ascent stops sooner
// when every step is within the model's Tolerance).
kova::Status GradientAscent(Ascendable& d);
kova::Status StochasticGradientAscent(StochasticAscendable& d);

}  // namespace logisticregression::lgbase
