/*
 * Turns training rows into a fitted model in two stages. Prepare normalises the rows and builds
 * the Gram once; LearnPrepared only reads that result, so it can be called repeatedly with
 * different configurations. Learn chains both stages for a single fit.
 */
#include "lineargradient/linear/learn.h"

#include <string>

namespace learn {

kova::Result<Prepared> Prepare(const base::Rows& inputs, const std::vector<double>& y) {
  if (inputs.empty()) return kova::MakeError("no training rows");
  if (inputs.size() != y.size()) {
    return kova::MakeError(std::to_string(inputs.size()) + " training rows but " +
                           std::to_string(y.size()) + " targets");
  }
  auto norm = normalize::Normalize(inputs);
  if (!norm.ok()) return norm.error();
  Prepared p;
  p.norm = std::move(norm).value();
  p.gram = gradient::BuildGram(p.norm.rows, y);
  // Only the address is kept: y must outlive the Prepared and stay unchanged while it is in use.
  p.y = &y;
  return p;
}

kova::Result<predict::predictSlice> LearnPrepared(const LearnConfiguration& config,
                                                  const Prepared& prepared,
                                                  const base::Rows& xtest) {
  const std::size_t cols = prepared.norm.rows.cols;
  // Prediction indexes each test row by the model's column count, so lengths are checked here,
  // before any training time is spent.
  for (const auto& row : xtest) {
    if (row.size() != cols) {
      return kova::MakeError("a test row has " + std::to_string(row.size()) +
                             " values, the training rows " + std::to_string(cols));
    }
  }
  std::vector<double> theta(cols + 1, 0.0);
  auto fitted =
      gradient::LinearGradientGram(prepared.gram, prepared.norm.rows, *prepared.y, std::move(theta),
                                   config.Alpha, config.NumberIteration, config.PrintCostFunction);
  if (!fitted.ok()) return fitted.error();
  predict::predictSlice model;
  model.Theta = std::move(fitted).value();
  model.M = prepared.norm.means;
  model.S = prepared.norm.ranges;
  // The model points at the caller's test rows, which must outlive its predictions. Means and
  // ranges are copied, so Learn can drop its Prepared on return.
  model.predictData = &xtest;
  return model;
}

kova::Result<std::unique_ptr<predict::Predict>> Learn(const LearnConfiguration& config,
                                                      const base::Rows& inputs,
                                                      const std::vector<double>& y,
                                                      const base::Rows& xtest) {
  auto prepared = Prepare(inputs, y);
  if (!prepared.ok()) return prepared.error();
  auto model = LearnPrepared(config, prepared.value(), xtest);
  if (!model.ok()) return model.error();
  return std::unique_ptr<predict::Predict>(
      std::make_unique<predict::predictSlice>(std::move(model).value()));
}

}  // namespace learn
