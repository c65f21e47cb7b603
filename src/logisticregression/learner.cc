/*
 * Trains, stores and applies a logistic model for targets of 0 and 1. Run standardises the
 * columns, tries random settings through tryValues and seals the parameters of the most accurate
 * model as JSON, together with the column means and scales. OpenPredictor loads such a file
 * through MyLog and returns a function that scales an input row, applies the parameters and gives
 * a probability. Theta only fits inputs scaled with the statistics it was trained on, which is why
 * they are stored side by side.
 */
#include "logisticregression/learner.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/predict_once.h"
#include "store/models_folder.h"
#include "base/observer.h"
#include "algoutils/accuracy.h"
#include "base/input_row.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "neuralnet/inputs.h"

namespace logisticregression {

namespace {

constexpr int kCandidates = 550;
// Every model's ascent budget (what the first model always had) and the step
// below which its parameters count as settled.
constexpr int kIterations = 250;
constexpr double kTolerance = 1e-6;

// Wraps an error as a training result; the accuracy of -1 lies below what a real model can score.
base::TrainResult Fail(kova::Error error) {
  base::TrainResult r;
  r.status = std::move(error);
  r.accuracy = -1;
  return r;
}

// The numbers of a JSON array; false when it is not an array of numbers.
bool NumberList(const kova::json::Json& j, std::vector<double>& out) {
  if (!j.is_array()) return false;
  for (const auto& v : j) {
    if (!v.is_number()) return false;
    // Appends without clearing, so out must come in empty, and after a failure it may hold the
    // numbers read before the bad entry.
    out.push_back(v.get<double>());
  }
  return true;
}

bool Numbers(const kova::json::Json& obj, const char* key, std::vector<double>& out,
             std::string& err) {
  auto it = obj.find(key);
  // A missing key and a value of the wrong type end in the same message. err is written only on
  // failure.
  if (it == obj.end() || !NumberList(*it, out)) {
    err = std::string("the stored model has no list of numbers under \"") + key + "\"";
    return false;
  }
  return true;
}

}  // namespace

// Mean and standard deviation of each column, dividing by n rather than n - 1. The first row sets
// the number of columns; a shorter row counts as 0 where it has no value, and surplus values are
// ignored. For a column {2, 6} the mean is 4, the squared distances add up to 8, and the scale is
// sqrt(8 / 2) = 2.
ColumnStats ColumnStatistics(const base::Rows& rows) {
  ColumnStats s;
  const std::size_t cols = rows.empty() ? 0 : rows[0].size();
  s.means.assign(cols, 0.0);
  s.scales.assign(cols, 1.0);
  // Without rows the mean would be 0 / 0, so the empty lists are returned before any division.
  if (rows.empty()) return s;
  const double n = static_cast<double>(rows.size());
  for (std::size_t j = 0; j < cols; ++j) {
    double sum = 0;
    for (const auto& r : rows) sum += j < r.size() ? r[j] : 0;
    const double mean = sum / n;
    double sq = 0;
    for (const auto& r : rows) {
      const double d = (j < r.size() ? r[j] : 0) - mean;
      sq += d * d;
    }
    const double sd = std::sqrt(sq / n);
    s.means[j] = mean;
    // A constant column carries nothing; a scale of 1 leaves it at 0.
    s.scales[j] = sd > 0 && std::isfinite(sd) ? sd : 1.0;
  }
  return s;
}

// Works in place. With mean 4 and scale 2 a value of 6 becomes 1. Values beyond the known columns
// stay as they are, and scales must be at least as long as means. ColumnStatistics never yields a
// scale of 0, so its results can be divided by.
void Standardise(std::vector<double>& row, const ColumnStats& stats) {
  const std::size_t n = std::min(row.size(), stats.means.size());
  for (std::size_t j = 0; j < n; ++j) row[j] = (row[j] - stats.means[j]) / stats.scales[j];
}

std::string ConfusionMatrix::String() const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "\tPositives: %d\n\tNegatives: %d\n\tTrue Positives: %d\n\tTrue Negatives: %d\n"
                "\tFalse Positives: %d\n\tFalse Negatives: %d\n\n\tRecall: %.2f\n\tPrecision: "
                "%.2f\n\tAccuracy: %.2f\n",
                positive, negative, truePositive, trueNegative, falsePositive, falseNegative,
                recall, precision, accuracy);
  return buf;
}

// Fits one model by batch gradient ascent and scores it on the test rows at the given decision
// boundary. The caller passes rows that are already standardised. A failure in learning or in a
// single prediction is logged and returned as the error, without a partial matrix.
kova::Result<Tried> tryValues(double learningRate, double regularization, int iterations,
                              double decisionBoundary, const base::Rows& xTrain,
                              const base::Rows& xTest, const std::vector<double>& yTrain,
                              const std::vector<double>& yTest) {
  ConfusionMatrix cm;
  for (double y : yTest) {
    if (y == 1) ++cm.positive;
    if (y == 0) ++cm.negative;
  }
  linear::Logistic model(lgbase::BatchGA, learningRate, regularization, iterations, xTrain, yTrain);
  // One parameter per column plus one for the intercept, all starting at 0. Without training rows
  // only the intercept is left.
  model.Parameters.assign(xTrain.empty() ? 1 : xTrain[0].size() + 1, 0.0);
  // Has to be set before Learn to have any bearing on the fit.
  model.tolerance = kTolerance;
  kova::Status st = model.Learn();
  if (!st.ok()) {
    kova::log::ErrShort("tryValues Logisticregression - " + st.message());
    return st.error();
  }
  // Stops at the shorter of the two lists, so each prediction has a target to be compared with.
  for (size_t i = 0; i < xTest.size() && i < yTest.size(); ++i) {
    auto p = model.Predict(xTest[i]);
    if (!p.ok()) {
      kova::log::ErrShort("tryValues Logisticregression - " + p.message());
      return p.error();
    }
    double guess = (*p)[0];
    double y = std::trunc(yTest[i]);
    if (y == 1) {
      // A guess equal to the boundary counts as positive, here and in the branch for 0.
      if (guess >= decisionBoundary) ++cm.truePositive; else ++cm.falseNegative;
    } else if (y == 0) {
      if (guess >= decisionBoundary) ++cm.falsePositive; else ++cm.trueNegative;
    }
  }
  // Plain float divisions: a zero denominator gives Inf or NaN, which never wins.
  cm.recall = static_cast<double>(cm.truePositive) / static_cast<double>(cm.positive);
  cm.precision = static_cast<double>(cm.truePositive) /
                 static_cast<double>(cm.falsePositive + cm.truePositive);
  // With 40 positives and 60 negatives, 30 true positives, 20 false positives and 40 true
  // negatives, recall is 30 / 40 = 0.75, precision 30 / 50 = 0.6 and accuracy 70 / 100 = 0.7. Run
  // compares models by accuracy alone.
  cm.accuracy = static_cast<double>(cm.trueNegative + cm.truePositive) /
                static_cast<double>(cm.negative + cm.positive);
  return Tried{cm, std::move(model)};
}

base::TrainResult Run(const base::Rows& xTrain, const std::vector<double>& yTrain,
                      const base::Rows& xTest, const std::vector<double>& yTest, int modelruns,
                      const std::string& filename, bool fixed_boundary,
                      const base::TrainingContext& context) {
  // The column statistics and the parameter count are taken from the first training row, so it
  // must exist and have at least one value.
  if (xTrain.empty() || xTrain[0].empty())
    return Fail(kova::MakeError("Error: no training rows for logistic regression"));
  if (modelruns <= 0)
    return Fail(kova::MakeError("Error: the number of model runs must be positive"));

  // Standardised copies: the caller's rows also feed the neural network, which
  // is stored to predict from the inputs as given.
  const ColumnStats stats = ColumnStatistics(xTrain);
  base::Rows train = xTrain, test = xTest;
  for (auto& row : train) Standardise(row, stats);
  // Test rows are scaled with the training statistics, just as an input row is at prediction time.
  // Statistics of their own would score the model under conditions it does not meet later.
  for (auto& row : test) Standardise(row, stats);
  kova::log::InfoShort("Run Logisticregression");

  kova::SharedRng& rng = context.Random();
  // Pools of candidate settings; each run picks one entry from each. The index draws in the loop
  // are bounded by kCandidates too, so pool size and draws have to change together.
  std::vector<double> rates = algoutils::RandFloats(0.0001, 1.06459, kCandidates, rng, context.SeedValue());
  std::vector<double> regs = algoutils::RandFloats(0.001, 0.9459, kCandidates, rng, context.SeedValue());
  std::vector<double> bounds = algoutils::RandFloats(0.01, 1, kCandidates, rng, context.SeedValue());

  double best_accuracy = 0;
  std::vector<double> best;
  bool have_best = false;
  char buf[256];
  int runs_made = 0;
  for (int k = 0; k < modelruns; ++k) {
    // Running out of budget keeps the best model found so far and goes on to store it; a cancel
    // returns an error and stores nothing.
    if (context.BudgetSpent(k + 1)) break;
    if (context.RunBoundary(k + 1, modelruns)) return Fail(base::CancelledError());
    // Set only after both checks, so it counts runs that were really started: if the budget ends
    // the loop at k = 3, it stays at 3.
    runs_made = k + 1;
    kova::log::Out("...Analysing Model  " + std::to_string(k + 1) + "\n");
    // The + 1 shifts the draw, so a draw of 0 picks the second entry of the pool. The three draws
    // are independent, so rate, regularisation and boundary come from unrelated positions.
    size_t a = static_cast<size_t>(rng.Intn(kCandidates - 1)) + 1;
    size_t b = static_cast<size_t>(rng.Intn(kCandidates - 1)) + 1;
    size_t c = static_cast<size_t>(rng.Intn(kCandidates - 1)) + 1;
    // Drawn either way, so the runs' other settings stay those of the seed.
    const double boundary = fixed_boundary ? 0.5 : bounds[c];
    std::snprintf(buf, sizeof buf,
                  "Model %d...Testing parameters %.2f up to 1.0, Learning Rate: %.3f, "
                  "Regularization: %.3f\n",
                  k + 1, boundary, rates[a], regs[b]);
    kova::log::Out(buf);
    auto tried = tryValues(rates[a], regs[b], kIterations, boundary, train, test, yTrain, yTest);
    // One failed fit ends the whole search, even when an earlier run already gave a usable model.
    if (!tried.ok()) {
      kova::log::ErrShort("Run Logisticregression - " + tried.message());
      return Fail(tried.error());
    }
    std::snprintf(buf, sizeof buf, "...Accuracy %.3f for Model %d\n", tried->matrix.accuracy,
                  k + 1);
    kova::log::InfoShort(std::string("Run Logisticregression - ") + buf);
    // Starting from 0 with a strict comparison means that a model with accuracy 0 or NaN is never
    // kept, and that the earlier of two equal models wins.
    if (tried->matrix.accuracy > best_accuracy) {
      best_accuracy = tried->matrix.accuracy;
      // Only the parameters are kept. The decision boundary is not stored, since the predictor
      // returns the probability itself and not a class.
      best = tried->model.Parameters;
      have_best = true;
    }
  }
  if (!have_best) {
    return Fail(kova::MakeError("Error: no logistic regression model reached an accuracy above 0"));
  }

  // The three keys are the ones restoreFromFile looks for, and being an object is what marks the
  // model as standardised. Theta has one entry more than means and scales.
  kova::json::Json stored = kova::json::Json::object();
  stored["theta"] = best;
  stored["means"] = stats.means;
  stored["scales"] = stats.scales;
  const std::string text = kova::json::Dump(stored);
  // With an error code, current_path reports a failure there instead of throwing.
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string() + "/" + store::kModelsFolder;
  kova::Status made = kova::files::EnsureDir(folder);
  if (!made.ok()) {
    kova::log::ErrShort("Run Logisticregression - Message: Cannot create directory: " + folder +
                        ", resulting error: " + made.message());
    return Fail(made.error());
  }
  // The same key names the sealed model and goes back to the caller in the result.
  const std::string key = base::AlgoKeyFromPath(filename) + "lgt";
  kova::Status sealed = store::SealModel(key, text);
  if (!sealed.ok()) {
    kova::log::ErrShort("Run Logisticregression - " + sealed.message());
    return Fail(kova::MakeError(kova::AppendCause("Error: encrypting - logistics", sealed.message())));
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = best_accuracy;
  r.runs_done = runs_made;
  return r;
}

// Loads a sealed model in one of two shapes: an object with theta, means and scales, or a bare
// list holding the parameters only. Everything is read into local lists first and the members are
// assigned at the end, so a failed restore leaves the object as it was.
kova::Status MyLog::restoreFromFile(const std::string& path) {
  kova::log::InfoShort("restoreFromFile");
  if (path.empty()) {
    kova::log::ErrShort("restoreFromFile no path");
    return kova::MakeError(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. "
        "Try it with a valid filepath");
  }
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) {
    kova::log::ErrShort("restoreFromFile Logisticregression- " + text.message());
    return text.error();
  }
  kova::json::Json j;
  std::string perr;
  bool parsed = kova::json::Parse(*text, j, &perr);
  std::vector<double> params, means, scales;
  const bool standardised = parsed && j.is_object();
  if (parsed) {
    if (standardised) {
      parsed = Numbers(j, "theta", params, perr) && Numbers(j, "means", means, perr) &&
               Numbers(j, "scales", scales, perr);
      // A model for 3 inputs needs 4 parameters, 3 means and 3 scales. Checking it here lets the
      // predictor index theta and the column statistics by input position without further tests.
      if (parsed && (params.size() != means.size() + 1 || scales.size() != means.size())) {
        parsed = false;
        perr = "the stored model's parameters and column statistics do not fit together";
      }
    } else if (!NumberList(j, params)) {
      parsed = false;
      perr = "the stored model is not a list of numbers";
    }
  }
  if (!parsed) {
    kova::log::ErrShort("restoreFromFile Logisticregression- " + perr);
    return kova::MakeError(perr);
  }
  Parameters = std::move(params);
  // Both lists are empty for a bare list of parameters; Standardised tells the predictor not to
  // use them.
  Columns = ColumnStats{std::move(means), std::move(scales)};
  Standardised = standardised;
  return kova::Status::Ok();
}

// Finds, decrypts and parses the model once and returns a function that can then be called for
// many rows. Errors in loading come back from here, errors in a row through the status of that
// row's result.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  auto path = neuralkov::ModelFilePath(model_key, usedeploy, "Predict Logisticregression - ");
  if (!path.ok()) {
    kova::log::ErrShort("Predict Logisticregression - " + path.message());
    return path.error();
  }
  auto model = std::make_shared<MyLog>();
  kova::Status st = model->restoreFromFile(*path);
  if (!st.ok()) return st.error();
  // The captured shared pointer keeps the model alive for as long as any copy of the function
  // exists, and the copies share that one model.
  return base::RowPredictor([model](const std::string& inputdata) {
    base::PredictResult r;
    // No probability is negative, so -1 cannot be mistaken for a prediction when the row is
    // rejected.
    r.value = -1;
    const std::vector<double>& theta = model->Parameters;
    // The first parameter is the intercept and takes no input. The test for an empty theta keeps
    // the unsigned subtraction from wrapping round.
    const std::size_t inputs = theta.empty() ? 0 : theta.size() - 1;
    auto read = base::ReadInputRow(inputdata, inputs, [inputs](std::size_t given) {
      return "Invalid input dimension - expected: " + std::to_string(inputs) +
             " got: " + std::to_string(given);
    });
    if (!read.ok()) {
      r.status = read.error();
      return r;
    }
    std::vector<double> values = std::move(read).value();
    // The shape of the stored model decides the scaling: column statistics where they were stored,
    // otherwise unit length for the row as a whole.
    if (model->Standardised) {
      Standardise(values, model->Columns);
    } else if (values.size() > 1) {
      // Rows of one value were not scaled in training either.
      lgbase::NormalizePoint(values);
    }
    // With theta {0.5, 2}, mean 4 and scale 2, an input of 5 is scaled to 0.5; s is 0.5 + 2 * 0.5
    // = 1.5 and the probability 1 / (1 + exp(-1.5)), about 0.8176, is returned as 0.818.
    double s = theta[0];
    for (size_t j = 0; j < values.size(); ++j) s += theta[j + 1] * values[j];
    double p = 1 / (1 + std::exp(-s));
    // Rounding to three places can give exactly 0 or 1 for a probability very close to either end,
    // such as 0.9996.
    r.value = kova::RoundHalfAway(p, 3);
    return r;
  });
}

base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy) {
  // Goes through OpenPredictor, so a single row is scaled and rounded like one given to a
  // predictor that is kept open. For many rows, keeping the predictor avoids loading the model
  // again.
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

}  // namespace logisticregression
