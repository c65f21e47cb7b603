// The logistic learner: fits models with drawn settings on standardised columns,
// keeps the most accurate by confusion matrix, seals its parameters and column
// statistics as "<stem>_jsonlgt", predicts.
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"
#include "logisticregression/logistic.h"

namespace logisticregression {

inline constexpr const char* kSuffix = "_jsonlgt";

struct ConfusionMatrix {
  int positive = 0;
  int negative = 0;
  int truePositive = 0;
  int trueNegative = 0;
  int falsePositive = 0;
  int falseNegative = 0;
  double recall = 0;
  double precision = 0;
  double accuracy = 0;

  std::string String() const;
};

// Every column's mean and spread over the rows (a constant column gets scale 1).
struct ColumnStats {
  std::vector<double> means, scales;
};
ColumnStats ColumnStatistics(const base::Rows& rows);
// (x - mean) / scale for every value, in place; values past the statistics stay.
void Standardise(std::vector<double>& row, const ColumnStats& stats);

// The learner's record of a model: the parameter vector (JSON key "theta") and,
// for models fitted on standardised columns, every column's mean and scale.
// Models stored as a bare array of parameters have no column statistics and
// predict from rows scaled to unit length, as they were fitted.
struct MyLog {
  std::vector<double> Parameters;
  ColumnStats Columns;  // empty for a bare-array model
  bool Standardised = false;
  // Reads the sealed model at `path`: a bare array of parameters, or an object
  // {"theta":[...],"means":[...],"scales":[...]}.
  kova::Status restoreFromFile(const std::string& path);
};


struct Tried {
  ConfusionMatrix matrix;
  linear::Logistic model;
};

// Fits one model with batch gradient ascent and scores it on the test rows.
kova::Result<Tried> tryValues(double learningRate, double regularization, int iterations,
                              double decisionBoundary, const base::Rows& xTrain,
                              const base::Rows& xTest, const std::vector<double>& yTrain,
                              const std::vector<double>& yTest);

// The caller's rows are left as they are (standardised copies are fitted). Every model runs up to the
// full ascent budget, stopping once its parameters settle. `fixed_boundary`: runs are
// ranked at the 0.5 decision boundary instead of a boundary drawn per run.
base::TrainResult Run(const base::Rows& xTrain, const std::vector<double>& yTrain,
                      const base::Rows& xTest, const std::vector<double>& yTest, int modelruns,
                      const std::string& filename, bool fixed_boundary = false,
                      const base::TrainingContext& context = {});

// Probability of class 1 for one row, rounded to 3 decimals; -1 with the error.
base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy);

// Opens the sealed parameters once; the callable predicts one input text.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

}  // namespace logisticregression
