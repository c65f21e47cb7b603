// The formula learner: searches formulas of the inputs on the training rows, keeps
// the front of error against size and seals it with the formula it chooses from it
// as "./models/" + stem + "_jsonfm".
//
// The choice, made on the training part only: every fourth training row is held
// out of the search; the formula chosen is the smallest on the front whose error on
// those rows (squared error over the target's variance) is within 5% of the front's
// best there (plus 1e-12, so that exact fits of different sizes count alike).
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/json.h"
#include "common/result.h"
#include "engine/formulas/search.h"
#include "engine/formulas/simplify.h"

namespace formulas {

inline constexpr const char* kSuffix = "_jsonfm";
// The learner group that adds the formula learner to a training.
inline constexpr const char* kGroup = "formulas";

// A formula as sealed: the program, its scale and offset.
struct SealedFormula {
  Program program;
  double a = 0;
  double b = 0;
  double Predict(const double* row) const { return a * Evaluator::One(program, row) + b; }
};

struct FrontMember {
  SealedFormula formula;
  size_t size = 0;              // nodes of its simplified form
  double test_error = 0;        // RMSE on the test rows
  double validation_error = 0;  // NMSE on the held-out training rows
  double search_error = 0;      // NMSE on the search rows
};

struct FormulaModel {
  size_t inputs = 0;
  InputFacts facts;
  std::vector<FrontMember> front;  // ascending size
  size_t chosen = 0;
  const SealedFormula& Chosen() const { return front[chosen].formula; }
};

// The sealed text of a model and back.
kova::json::Json ModelJson(const FormulaModel& m);
kova::Result<FormulaModel> ModelFromJson(const kova::json::Json& j);

// Index of the member the choice rule picks.
size_t ChooseFromFront(const std::vector<FrontMember>& front);

// Searches on the training rows of `data`, seals the model under the training file's
// stem: the learner's Fit.
base::TrainResult Run(const base::Dataset& data, const std::string& filepath, int modelruns,
                      const base::TrainingContext& context = {});

// What the learner tells of a sealed model: the chosen formula in four notations and
// the front.
kova::Status Describe(const std::string& path, const std::vector<std::string>& inputs,
                      kova::json::Json& out);

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);
base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy);

}  // namespace formulas
