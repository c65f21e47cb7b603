/*
 * Evaluates, trains, prints and saves a binary logistic model whose parameter vector holds the
 * intercept at index 0 and the weight of x[i] at index i + 1. Learn checks the data, then hands
 * the object to the ascent routine chosen by the method field, which can read gradients through
 * Dj, DjAll or Dij and reach the parameters through Theta. The gradients read the training rows,
 * the targets and the parameters together, so each row must be one value shorter than the
 * parameter vector.
 */
#include "logisticregression/logistic.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/files.h"
#include "common/json.h"

namespace logisticregression::linear {

namespace {

kova::Error LengthError(size_t xlen, size_t plen) {
  return kova::MakeError(
      "Error: Parameter vector should be 1 longer than input vector!\n\tLength of x given: " +
      std::to_string(xlen) + "\n\tLength of parameters: " + std::to_string(plen) + "\n");
}

// Does no length check itself: theta needs x.size() + 1 entries, which Predict and DjAll verify
// before they call it. With theta {0, 2} and x {0.5}, s is 1 and the result is about 0.731.
double Sigmoid(const std::vector<double>& theta, const std::vector<double>& x) {
  double s = theta[0];
  for (size_t i = 0; i < x.size(); ++i) s += x[i] * theta[i + 1];
  return 1 / (1 + std::exp(-s));
}

}  // namespace

std::string FormatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout: 0.00005 has
  // exponent -5 and prints as 5e-05, while 1500 has exponent 3 and prints as 1500.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, e);
    std::string digits = std::to_string(std::abs(exp));
    // The exponent is padded to two digits, so 1e-7 prints as 1e-07.
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  // Exponents that get here lie between -4 and 20, so the fixed form fits in buf.
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

Logistic::Logistic(lgbase::OptimizationMethod method, double alpha, double regularization,
                   int maxIterations, std::vector<std::vector<double>> trainingSet,
                   std::vector<double> expectedResults, std::ostream* output)
    : alpha(alpha),
      regularization(regularization),
      maxIterations(maxIterations),
      method(std::move(method)),
      trainingSet(std::move(trainingSet)),
      expectedResults(std::move(expectedResults)),
      Output(output) {
  // One entry more than the first row has values, for the intercept: rows of 3 values give 4
  // zeros. With no rows the vector stays empty and Predict returns a length error for any input.
  // The member is named through this-> because the parameter of the same name has already been
  // moved from.
  if (!this->trainingSet.empty()) Parameters.assign(this->trainingSet[0].size() + 1, 0.0);
}

kova::Result<std::vector<double>> Logistic::Predict(std::vector<double>& x, bool normalize) const {
  if (x.size() + 1 != Parameters.size()) return LengthError(x.size(), Parameters.size());
  // Scaling comes after the length check, so a refused row is left unchanged.
  if (normalize) lgbase::NormalizePoint(x);
  return std::vector<double>{Sigmoid(Parameters, x)};
}

// Chosen for const rows. A non-const row picks the overload above, which leaves it unscaled unless
// normalize is true.
kova::Result<std::vector<double>> Logistic::Predict(const std::vector<double>& x) const {
  if (x.size() + 1 != Parameters.size()) return LengthError(x.size(), Parameters.size());
  return std::vector<double>{Sigmoid(Parameters, x)};
}

// The batch gradient for one parameter: the mean over the rows of (target - prediction) times that
// parameter's input, less the penalty. It predicts every row again on each call, which DjAll
// avoids when all components are needed.
kova::Result<double> Logistic::Dj(int j) {
  if (j < 0 || static_cast<size_t>(j) >= Parameters.size()) {
    return kova::MakeError("J (" + std::to_string(j) +
                           ") would index out of the bounds of the training set data (len: " +
                           std::to_string(Parameters.size()) + ")");
  }
  double sum = 0;
  for (size_t i = 0; i < trainingSet.size(); ++i) {
    auto h = Predict(trainingSet[i]);
    if (!h.ok()) return h.error();
    // The intercept has no column, so its input counts as 1; parameter j reads column j - 1.
    double xj = j == 0 ? 1.0 : trainingSet[i][static_cast<size_t>(j) - 1];
    sum += (expectedResults[i] - (*h)[0]) * xj;
  }
  const double rows = static_cast<double>(trainingSet.size());
  double d = sum / rows;
  // The intercept is not penalised. With regularization 2, 4 rows and a parameter of 3, this
  // subtracts 2 / 4 * 3 = 1.5.
  if (j > 0) d -= regularization / rows * Parameters[static_cast<size_t>(j)];
  return d;
}

kova::Status Logistic::DjAll(std::vector<double>& out) {
  const size_t np = Parameters.size();
  // Sums are collected in out itself, so after a length error it holds an unfinished gradient that
  // must not be used.
  out.assign(np, 0.0);
  for (size_t i = 0; i < trainingSet.size(); ++i) {
    const std::vector<double>& row = trainingSet[i];
    if (row.size() + 1 != np) return LengthError(row.size(), np);
    // Same sums as Dj(j) for every j, in the same row order.
    const double diff = expectedResults[i] - Sigmoid(Parameters, row);
    out[0] += diff * 1.0;
    for (size_t j = 1; j < np; ++j) out[j] += diff * row[j - 1];
  }
  const double rows = static_cast<double>(trainingSet.size());
  // The division comes before the penalty, whose own term is already divided by the row count; the
  // other order would divide the penalty twice.
  for (size_t j = 0; j < np; ++j) out[j] /= rows;
  for (size_t j = 1; j < np; ++j) out[j] -= regularization / rows * Parameters[j];
  return kova::Status::Ok();
}

kova::Result<double> Logistic::Dij(int i, int j) {
  if (j < 0 || static_cast<size_t>(j) >= Parameters.size()) {
    return kova::MakeError("J (" + std::to_string(j) +
                           ") would index out of the bounds of the training set data (len: " +
                           std::to_string(Parameters.size()) + ")");
  }
  // An empty training set is refused here for any i, so the penalty below never divides by zero.
  if (i < 0 || static_cast<size_t>(i) >= trainingSet.size())
    return kova::MakeError("I (" + std::to_string(i) + ") is not a training row");
  auto h = Predict(trainingSet[static_cast<size_t>(i)]);
  if (!h.ok()) return h.error();
  double xj = j == 0 ? 1.0 : trainingSet[static_cast<size_t>(i)][static_cast<size_t>(j) - 1];
  double d = (expectedResults[static_cast<size_t>(i)] - (*h)[0]) * xj;
  // One row's share of the penalty, so that a pass over the rows shrinks as a
  // batch step does.
  if (j > 0) {
    d -= regularization / static_cast<double>(trainingSet.size()) *
         Parameters[static_cast<size_t>(j)];
  }
  return d;
}

kova::Status Logistic::UpdateTrainingSet(std::vector<std::vector<double>> rows,
                                         std::vector<double> targets) {
  // Both checks come before the assignments, so a refused call keeps the old data. Parameters are
  // not touched: the new rows need Parameters.size() - 1 values, or the gradients return a length
  // error. Whether there are enough targets for the rows is left to Learn.
  if (rows.empty()) return kova::MakeError("Error: length of given training set is 0! Need data!");
  if (targets.empty())
    return kova::MakeError("Error: length of given result data set is 0! Need expected results!");
  trainingSet = std::move(rows);
  expectedResults = std::move(targets);
  return kova::Status::Ok();
}

kova::Status Logistic::Learn() {
  if (trainingSet.empty() || trainingSet[0].empty()) {
    std::string msg = "ERROR: Attempting to learn with no training examples!\n";
    write(msg);
    return kova::MakeError(msg);
  }
  if (expectedResults.empty()) {
    std::string msg =
        "ERROR: Attempting to learn with no expected results! This isn't an unsupervised "
        "model!! You'll need to include data before you learn :)\n";
    write(msg);
    return kova::MakeError(msg);
  }
  // The targets must cover every row the gradients read.
  if (expectedResults.size() < trainingSet.size()) {
    std::string msg = "ERROR: Attempting to learn with fewer expected results than examples!\n";
    write(msg);
    return kova::MakeError(msg);
  }
  write("Training:\n\tModel: Logistic (Binary) Classification\n\tOptimization Method: " + method +
        "\n\tTraining Examples: " + std::to_string(trainingSet.size()) +
        "\n\tFeatures: " + std::to_string(trainingSet[0].size()) +
        "\n\tLearning Rate α: " + FormatV(alpha) +
        "\n\tRegularization Parameter λ: " + FormatV(regularization) + "\n...\n\n");
  kova::Status st;
  // The ascent routine works on this object, so the fitted values end up in Parameters and there
  // is no separate result to copy back.
  if (method == lgbase::BatchGA) {
    st = lgbase::GradientAscent(*this);
  } else if (method == lgbase::StochasticGA) {
    st = lgbase::StochasticGradientAscent(*this);
  } else {
    st = kova::MakeError("Chose a training method not implemented for Logistic regression");
  }
  if (!st.ok()) {
    write("\nERROR: Error while learning –\n\t" + st.message() + "\n\n");
    return st;
  }
  write("Training Completed.\n" + String() + "\n\n");
  return kova::Status::Ok();
}

std::string Logistic::String() const {
  if (Parameters.empty()) {
    write("ERROR: Attempting to print model with the 0 vector as it's parameter vector! Train "
          "first!\n");
    return "";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "h(θ,x) = 1 / (1 + exp(-θx))\nθx = %.3f + ", Parameters[0]);
  std::string s = buf;
  for (size_t i = 1; i < Parameters.size(); ++i) {
    // The printed index is one-based: Parameters {0.5, 2} end the text with 0.500 + 2.00000(x[1]),
    // where x[1] is the first value of the row.
    std::snprintf(buf, sizeof buf, "%.5f(x[%zu])", Parameters[i], i);
    if (i > 1) s += " + ";
    s += buf;
  }
  return s;
}

kova::Status Logistic::PersistToFile(const std::string& path) const {
  if (path.empty()) {
    return kova::MakeError(
        "ERROR: you just tried to persist your model to a file with no path!! That's a no-no. "
        "Try it with a valid filepath");
  }
  // Only the parameter vector is stored; alpha, regularization and the training data are not, so a
  // saved file alone cannot resume a fit with the same settings.
  return kova::files::WriteFileAtomic(path, kova::json::Dump(kova::json::Json(Parameters)), 0777);
}

}  // namespace logisticregression::linear
