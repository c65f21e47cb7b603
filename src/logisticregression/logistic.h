// The binary logistic model h(θ,x) = 1 / (1 + exp(-θx)), fitted by gradient ascent
// on the mean log-likelihood less the L2 penalty (λ / rows) x |θ without θ0|² / 2.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"
#include "logisticregression/ascent.h"

namespace logisticregression::linear {

class Logistic final : public lgbase::Ascendable, public lgbase::StochasticAscendable {
 public:
  Logistic() = default;
  // `output` receives the training messages; nullptr discards them.
  Logistic(lgbase::OptimizationMethod method, double alpha, double regularization,
           int maxIterations, std::vector<std::vector<double>> trainingSet,
           std::vector<double> expectedResults, std::ostream* output = nullptr);

  // [sigmoid(θ0 + Σ x_i θ_{i+1})]; with `normalize` the row is scaled in place first.
  kova::Result<std::vector<double>> Predict(std::vector<double>& x, bool normalize = false) const;
  kova::Result<std::vector<double>> Predict(const std::vector<double>& x) const;

  kova::Status Learn();
  kova::Result<double> Dj(int j) override;
  kova::Result<double> Dij(int i, int j) override;
  // All batch components in one pass over the rows (each row predicted once).
  kova::Status DjAll(std::vector<double>& out) override;

  std::vector<double>& Theta() override { return Parameters; }
  double LearningRate() const override { return alpha; }
  int MaxIterations() const override { return maxIterations; }
  double Tolerance() const override { return tolerance; }
  int Examples() const override { return static_cast<int>(trainingSet.size()); }
  void UpdateLearningRate(double a) { alpha = a; }
  kova::Status UpdateTrainingSet(std::vector<std::vector<double>> rows, std::vector<double> targets);
  std::string String() const;
  // Writes the parameter vector as a JSON array (bits 0777).
  kova::Status PersistToFile(const std::string& path) const;

  double alpha = 0;
  double regularization = 0;
  int maxIterations = 0;
  double tolerance = 0;  // see Ascendable::Tolerance
  lgbase::OptimizationMethod method;
  std::vector<std::vector<double>> trainingSet;
  std::vector<double> expectedResults;
  std::vector<double> Parameters;
  std::ostream* Output = nullptr;

 private:
  void write(const std::string& text) const {
    if (Output) *Output << text;
  }
};

// A float the way the training messages print one: shortest digits, exponent
// form below 1e-4 and from 1e21 on.
std::string FormatV(double v);

}  // namespace logisticregression::linear
