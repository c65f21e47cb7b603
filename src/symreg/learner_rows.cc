#include "symreg/learner_rows.h"

namespace symreg {

const std::vector<RegressionLearner>& RegressionLearners() {
  static const std::vector<RegressionLearner> rows = RegressionRows();
  return rows;
}

std::vector<RegressionLearner> RegressionRows() {
  std::vector<RegressionLearner> rows;
  return rows;
}

std::vector<DispatchRow> PredictionRows() {
  std::vector<DispatchRow> rows;
  return rows;
}

}  // namespace symreg
