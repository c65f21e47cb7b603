/*
 * Explains stored models from two sides: what a model's own contents say, and how its predictions
 * react to disturbed inputs. DescribeModel resolves the model's path, looks up its learner and
 * lets that learner fill the answer. PermutationImportance needs nothing but a predictor: it sends
 * rows through RowText as text and compares the error before and after shuffling one column.
 */
#include "explain/explain.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "store/models_folder.h"
#include "learning/table.h"
#include "symreg/program_learners.h"

namespace explain {

std::string NameInputs(const std::string& formula, const std::vector<std::string>& inputs) {
  return symreg::NameInputs(formula, inputs);
}

kova::Result<kova::json::Json> DescribeModel(const std::string& model_key,
                                             const std::vector<std::string>& inputs,
                                             int usedeploy) {
  std::string path;
  try {
    path = store::ModelPath(model_key, usedeploy);
  } catch (const std::exception& e) {
    return kova::MakeError(e.what());
  }
  kova::json::Json out;
  out["Algo"] = model_key;
  const base::Learner* learner = learning::FindLearner(model_key);
  // A key that matches no learner is still answered, with Kind "other", but not before its path
  // has been resolved.
  if (learner == nullptr) {
    out["Kind"] = "other";
    return out;
  }
  if (auto st = learner->Explain(path, inputs, out); !st.ok()) return st.error();
  return out;
}

std::string RowText(const std::vector<double>& row) {
  std::string s;
  char buf[40];
  for (size_t i = 0; i < row.size(); ++i) {
    // Seventeen significant digits bring a double back exactly; a longest case such as
    // -1.7976931348623157e+308 has 24 characters and fits buf.
    std::snprintf(buf, sizeof buf, "%.17g", row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

std::vector<double> PermutationImportance(const base::RowPredictor& predict,
                                          const std::vector<std::vector<double>>& rows,
                                          const std::vector<double>& actual, bool classify,
                                          kova::RandomSource& rng, int repeats) {
  const size_t n = std::min(rows.size(), actual.size());
  const size_t cols = rows.empty() ? 0 : rows[0].size();
  std::vector<double> out(cols, 0);
  if (n == 0 || repeats <= 0) return out;
  auto error = [&](const std::vector<std::vector<double>>& x) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) {
      const double p = predict(RowText(x[i])).value;
      if (classify) {
        e += (p >= 0.5) != (actual[i] >= 0.5) ? 1 : 0;
      } else {
        e += (p - actual[i]) * (p - actual[i]);
      }
    }
    return classify ? e / n : std::sqrt(e / n);
  };
  const double base_error = error(rows);
  std::vector<std::vector<double>> shuffled(rows.begin(), rows.begin() + n);
  for (size_t c = 0; c < cols; ++c) {
    double sum = 0;
    for (int r = 0; r < repeats; ++r) {
      std::vector<double> column(n);
      for (size_t i = 0; i < n; ++i) column[i] = rows[i][c];
      // Fisher-Yates on a new copy of the original column: position i swaps with one of 0 to i, so
      // values move between rows but none is lost.
      for (size_t i = n - 1; i > 0; --i) {
        std::swap(column[i], column[static_cast<size_t>(rng.Intn(static_cast<int64_t>(i + 1)))]);
      }
      for (size_t i = 0; i < n; ++i) shuffled[i][c] = column[i];
      sum += error(shuffled) - base_error;
    }
    // Restored before the next input, so that each score reflects one shuffled column alone.
    for (size_t i = 0; i < n; ++i) shuffled[i][c] = rows[i][c];
    out[c] = sum / repeats;
  }
  return out;
}

}  // namespace explain
