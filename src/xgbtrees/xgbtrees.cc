/*
 * Trains, seals and serves boosted-tree models through the XGBoost C API. Training is a random
 * search: each run draws settings, boosts until a held-back share of the training rows stops
 * improving, and is ranked on the test rows; the best booster is saved as JSON and sealed under
 * the model key. Prediction decrypts that JSON and keeps a pool of loaded boosters, so that no two
 * calls share one at the same time. Library handles sit in owning pointers from creation on, and
 * library failures come back as error values.
 */
#include "xgbtrees/xgbtrees.h"

#include <xgboost/c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/predict_once.h"
#include "base/sealed.h"
#include "algoutils/accuracy.h"
#include "base/observer.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "encryption/encryption.h"

namespace xgbtrees {
namespace {

constexpr const char* kThreadsEnv = "KOVA_TREE_THREADS";
// An upper limit for runs with validation rows, which early stopping usually ends sooner; runs
// without them use the fixed count below.
constexpr int kMaxRounds = 500;
constexpr double kLogisticRowWeight = 0.25;  // p(1 - p) at p = 1/2
constexpr int kPatience = 25;       // rounds without a better validation loss
constexpr double kValidShare = 0.2;  // of the training rows, for early stopping
// With 20 rows, 4 are held back for validation; with 19, all of them train and no early stopping
// takes place.
constexpr size_t kMinRowsForValidation = 20;
constexpr int kRoundsWithoutValidation = 100;

// The library's message without the stack trace it appends.
kova::Error LastError(const std::string& what) {
  // The library keeps just its latest message, so this has to be called right after the failing
  // call and before another one.
  std::string text = XGBGetLastError();
  // A message without a line break is kept whole, as find then gives npos.
  text = text.substr(0, text.find('\n'));
  return kova::MakeError("Error: " + what + ": " + text + " - xgb");
}

// The library logs to standard error unless told otherwise; it is quiet here and
// its failures come back as values.
void QuietOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)XGBSetGlobalConfig("{\"verbosity\":0}"); });
}

// The library's handles are plain void pointers, so the deleter is all that tells a matrix from a
// booster; mixing the two types up would call the wrong free function.
struct MatrixFree {
  void operator()(void* h) const { XGDMatrixFree(h); }
};
struct BoosterFree {
  void operator()(void* h) const { XGBoosterFree(h); }
};
using Matrix = std::unique_ptr<void, MatrixFree>;
using Booster = std::unique_ptr<void, BoosterFree>;

// Rows (all of one length) with their targets as a library matrix.
kova::Result<Matrix> MakeMatrix(const base::Rows& x, const std::vector<size_t>& rows,
                                const std::vector<double>& y, size_t cols) {
  // Laid out row by row in the order of the given indexes: rows {2, 0} with two columns give
  // x[2][0], x[2][1], x[0][0], x[0][1]. Each chosen row must hold at least cols values, which
  // CheckRows ensures before training.
  std::vector<float> flat;
  flat.reserve(rows.size() * cols);
  std::vector<float> labels;
  labels.reserve(rows.size());
  for (size_t r : rows) {
    for (size_t c = 0; c < cols; ++c) flat.push_back(static_cast<float>(x[r][c]));
    // Targets use the same row index as the values, so the two stay paired in any row order. An
    // empty y gives a matrix without targets, as the test rows need.
    if (!y.empty()) labels.push_back(static_cast<float>(y[r]));
  }
  DMatrixHandle h = nullptr;
  // NAN is the marker for a missing value, so a NaN in the data counts as missing. The library
  // copies the values, which lets flat end with this function.
  if (XGDMatrixCreateFromMat(flat.data(), rows.size(), cols, NAN, &h) != 0) {
    return LastError("building the data matrix");
  }
  // Takes ownership before the targets are set, so a failure there still frees the matrix.
  Matrix m(h);
  if (!labels.empty() &&
      XGDMatrixSetFloatInfo(h, "label", labels.data(), labels.size()) != 0) {
    return LastError("setting the targets");
  }
  return m;
}

std::vector<size_t> AllRows(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Seventeen significant digits bring a double back unchanged when the text is read; std::to_string
// would turn 0.0000004 into 0.000000.
std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Stops at the first refused setting and leaves the earlier ones in place, so a booster is not to
// be used after an error; both callers drop it.
kova::Status SetParams(void* booster, const std::vector<std::pair<std::string, std::string>>& ps) {
  for (const auto& [k, v] : ps) {
    if (XGBoosterSetParam(booster, k.c_str(), v.c_str()) != 0) {
      return LastError("setting " + k);
    }
  }
  return kova::Status::Ok();
}

// The value after the last ':' of an evaluation line "[3]\tvalid-rmse:0.25".
double EvalValue(const char* line) {
  // A line without a colon gives NaN, which never compares as smaller and so counts as a round
  // without improvement.
  const char* colon = std::strrchr(line, ':');
  return colon == nullptr ? NAN : std::strtod(colon + 1, nullptr);
}

kova::Result<std::vector<double>> PredictMatrix(void* booster, void* matrix) {
  // An iteration_end of 0 means all rounds of the booster, so a sliced booster predicts with
  // exactly the rounds it kept.
  const char* config =
      "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,"
      "\"strict_shape\":false}";
  const bst_ulong* shape = nullptr;
  bst_ulong dim = 0;
  const float* out = nullptr;
  if (XGBoosterPredictFromDMatrix(booster, matrix, config, &shape, &dim, &out) != 0) {
    return LastError("predicting");
  }
  // The product of the dimensions is the number of values: a shape of {30} gives 30, and {30, 1}
  // gives 30 too.
  bst_ulong n = 1;
  for (bst_ulong i = 0; i < dim; ++i) n *= shape[i];
  // The output buffer belongs to the booster and its next call overwrites it, so the values are
  // copied out here.
  return std::vector<double>(out, out + n);
}

// Built once and shared by the runs of a training. When has_valid is false, valid holds null and
// must not be handed to the library.
struct Parts {
  Matrix train, valid, test;
  bool has_valid = false;
};

// One run: boost with `s` until the validation loss stops improving, keep the
// rounds up to the best one.
kova::Result<Booster> BoostOnce(Task task, const Parts& parts, const Settings& s,
                                double base_score, int threads, int& rounds_out,
                                const base::TrainingContext& context) {
  // The count passed below keeps the second handle out of the call when there are no validation
  // rows, as it is null then.
  DMatrixHandle cache[2] = {parts.train.get(), parts.valid.get()};
  BoosterHandle h = nullptr;
  if (XGBoosterCreate(cache, parts.has_valid ? 2 : 1, &h) != 0) {
    return LastError("creating a booster");
  }
  Booster b(h);
  const bool cls = task == Task::kClassification;
  if (auto st = SetParams(
          h, {{"verbosity", "0"},
              {"nthread", std::to_string(threads)},
              {"tree_method", "hist"},
              {"objective", cls ? "binary:logistic" : "reg:squarederror"},
              {"eval_metric", cls ? "logloss" : "rmse"},
              {"base_score", Num(base_score)},
              {"max_depth", std::to_string(s.max_depth)},
              {"eta", Num(s.eta)},
              {"subsample", Num(s.subsample)},
              {"colsample_bytree", Num(s.colsample_bytree)},
              {"min_child_weight", Num(s.min_child_weight)},
              {"alpha", Num(s.alpha)},
              {"lambda", Num(s.lambda)},
              {"seed", std::to_string(s.seed)}});
      !st.ok()) {
    return st.error();
  }
  const int max_rounds = parts.has_valid ? kMaxRounds : kRoundsWithoutValidation;
  double best_loss = INFINITY;
  int best_round = 0;
  DMatrixHandle eval_sets[1] = {parts.valid.get()};
  const char* eval_names[1] = {"valid"};
  for (int it = 0; it < max_rounds; ++it) {
    // A spent time budget keeps the rounds made so far (the first always runs).
    if (it > 0 && context.BudgetOver()) break;
    if (XGBoosterUpdateOneIter(h, it, parts.train.get()) != 0) return LastError("boosting");
    if (!parts.has_valid) {
      // With nothing to compare, the latest round counts as the best, so the slice below keeps
      // every round made.
      best_round = it;
      continue;
    }
    const char* line = nullptr;
    if (XGBoosterEvalOneIter(h, it, eval_sets, eval_names, 1, &line) != 0) {
      return LastError("evaluating");
    }
    const double loss = EvalValue(line);
    // Starting from infinity, the first finite loss becomes the best. A later equal loss is no
    // improvement, so the shorter model is kept.
    if (loss < best_loss) {
      best_loss = loss;
      // If round 10 is the best and rounds 11 to 35 bring nothing better, the loop stops at round
      // 35, since 35 - 10 reaches the patience of 25. Of the 36 rounds made, the first 11 are
      // kept.
      best_round = it;
    } else if (it - best_round >= kPatience) {
      break;
    }
  }
  // best_round counts from 0, so the number of rounds is one more.
  rounds_out = best_round + 1;
  BoosterHandle sliced = nullptr;
  // The end of the slice is exclusive. The slice is a booster of its own, so the full one can be
  // freed when b goes out of scope.
  if (XGBoosterSlice(h, 0, best_round + 1, 1, &sliced) != 0) return LastError("slicing");
  return Booster(sliced);
}

kova::Result<std::string> ModelJson(void* booster) {
  bst_ulong len = 0;
  const char* data = nullptr;
  if (XGBoosterSaveModelToBuffer(booster, "{\"format\":\"json\"}", &len, &data) != 0) {
    return LastError("saving the model");
  }
  // The buffer belongs to the library and is copied by its length, before a later call on the
  // booster can replace it.
  return std::string(data, len);
}

// Rows are numbered from 1 in the message. The matrix is built by indexing cols values in each
// row, so a short row has to be refused before that.
kova::Status CheckRows(const base::Rows& rows, size_t cols, const char* what) {
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      return kova::MakeError(std::string("Error: ") + what + " row " + std::to_string(r + 1) +
                             " has " + std::to_string(rows[r].size()) + " values, expected " +
                             std::to_string(cols) + " - xgb");
    }
  }
  return kova::Status::Ok();
}

// Spreads the draws evenly over the logarithm, so small values get as much room as large ones:
// between 0.05 and 0.3, half the draws fall below about 0.122, where a plain uniform draw would
// have its middle at 0.175. Both bounds must be above 0.
double LogUniform(kova::RandomSource& rng, double lo, double hi) {
  return std::exp(std::log(lo) + rng.Float64() * (std::log(hi) - std::log(lo)));
}

// The model key: the training file's stem + the task's suffix.
std::string ModelKey(Task task, const std::string& filepath) {
  const std::string stem_json = base::AlgoKeyFromPath(filepath);  // ends in "_json"
  const std::string suffix =
      task == Task::kClassification ? kClassificationSuffix : kRegressionSuffix;
  // Cuts the five characters of "_json" before adding the suffix, so "data_json" leaves "data".
  // The stem must really end that way, or part of the name is lost.
  return stem_json.substr(0, stem_json.size() - 5) + suffix;
}

}  // namespace

// The draws come from one random source in a fixed order, so adding, removing or swapping a line
// changes the settings that a given seed leads to.
Settings DrawSettings(kova::RandomSource& rng) {
  Settings s;
  s.max_depth = 2 + static_cast<int>(rng.Intn(5));  // 2..6
  s.eta = LogUniform(rng, 0.05, 0.3);
  s.subsample = 0.6 + 0.4 * rng.Float64();
  s.colsample_bytree = 0.6 + 0.4 * rng.Float64();
  s.min_child_weight = LogUniform(rng, 0.5, 10);
  // Half the draws switch L1 off completely, a value the logarithmic range cannot reach. The
  // second number is drawn just in the other half, so the amount taken from the source varies.
  s.alpha = rng.Float64() < 0.5 ? 0 : LogUniform(rng, 1e-3, 1);
  s.lambda = LogUniform(rng, 0.1, 10);
  // Hands the library a seed from the same source, so its row and column sampling follows from
  // that source too.
  s.seed = static_cast<int>(rng.Intn(1 << 30));
  return s;
}

// Falls back to 1 when the variable is unset, empty, not a whole number or below 1, and never goes
// above the cores: "8" on four cores gives 4, and "4x" gives 1.
int Threads() {
  // hardware_concurrency may return 0 when the count is unknown; without the lower bound the limit
  // would then be 0 threads.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const char* v = std::getenv(kThreadsEnv);
  if (v == nullptr || v[0] == '\0') return 1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1) return 1;
  return static_cast<int>(std::min<long>(n, cores));
}

// For classification this is the share of rows on the right side of 0.5, with 0.5 itself counting
// as 1: targets 1, 0, 1 with predictions 0.5, 0.2, 0.4 give 2/3. The targets must be exactly 0 or
// 1 to match, and -1 marks an empty set.
double Score(Task task, const std::vector<double>& ytrue, const std::vector<double>& ypred) {
  if (task == Task::kRegression) return algoutils::Forecastaccuracy(ytrue, ypred);
  if (ytrue.empty()) return -1;
  size_t right = 0;
  for (size_t i = 0; i < ytrue.size(); ++i) {
    if ((ypred[i] >= 0.5 ? 1.0 : 0.0) == ytrue[i]) ++right;
  }
  return static_cast<double>(right) / static_cast<double>(ytrue.size());
}

// The held-back training rows decide how many rounds a run keeps, while the test rows decide which
// run wins. An error in one run ends the whole search; a spent budget between runs ends it with
// the best model so far.
kova::Result<Trained> TrainBest(Task task, const base::Rows& xtrain,
                                const std::vector<double>& ytrain, const base::Rows& xtest,
                                const std::vector<double>& ytest, int modelruns,
                                kova::RandomSource& rng, modelscore::Metric metric,
                                const base::TrainingContext& context) {
  QuietOnce();
  if (modelruns <= 0) return kova::MakeError("Error: no model runs requested - xgb");
  if (xtrain.empty() || ytrain.size() != xtrain.size()) {
    return kova::MakeError(
        "Error: no training rows, or rows and targets differ in number - xgb");
  }
  if (xtest.empty() || ytest.size() != xtest.size()) {
    return kova::MakeError("Error: no test rows, or rows and targets differ in number - xgb");
  }
  const size_t cols = xtrain[0].size();
  if (cols == 0) return kova::MakeError("Error: training rows have no values - xgb");
  if (auto st = CheckRows(xtrain, cols, "training"); !st.ok()) return st.error();
  if (auto st = CheckRows(xtest, cols, "test"); !st.ok()) return st.error();
  for (double y : ytrain) {
    if (!std::isfinite(y)) return kova::MakeError("Error: a target is not a finite number - xgb");
    if (task == Task::kClassification && y != 0 && y != 1) {
      return kova::MakeError("Error: classification needs every target to be 0 or 1 - xgb");
    }
  }

  // Early stopping watches a random share of the training rows; the rest trains.
  Parts parts;
  std::vector<size_t> train_rows = AllRows(xtrain.size());
  std::vector<size_t> valid_rows;
  if (xtrain.size() >= kMinRowsForValidation) {
    const std::vector<int> perm = rng.Perm(static_cast<int>(xtrain.size()));
    // Rounds down: 23 rows hold back 4 and train on 19. Both index lists come from one
    // permutation, so no row lands in both.
    const size_t nvalid = static_cast<size_t>(kValidShare * static_cast<double>(xtrain.size()));
    train_rows.clear();
    for (size_t i = 0; i < perm.size(); ++i) {
      (i < nvalid ? valid_rows : train_rows).push_back(static_cast<size_t>(perm[i]));
    }
  }
  auto train = MakeMatrix(xtrain, train_rows, ytrain, cols);
  if (!train.ok()) return train.error();
  parts.train = std::move(train).value();
  if (!valid_rows.empty()) {
    auto valid = MakeMatrix(xtrain, valid_rows, ytrain, cols);
    if (!valid.ok()) return valid.error();
    parts.valid = std::move(valid).value();
    parts.has_valid = true;
  }
  // Gets no targets because the library just predicts these rows; the scoring below compares them
  // with ytest directly.
  auto test = MakeMatrix(xtest, AllRows(xtest.size()), {}, cols);
  if (!test.ok()) return test.error();
  parts.test = std::move(test).value();

  // Averages the rows that train and leaves out the validation rows, so their targets do not shape
  // the starting point. Classification targets that are all 1 give a mean of 1, which the clamp
  // below brings to 0.99.
  double mean = 0;
  for (size_t r : train_rows) mean += ytrain[r];
  mean /= static_cast<double>(train_rows.size());
  // Starting from the mean saves the first rounds; a probability must stay inside (0, 1).
  const double base_score =
      task == Task::kClassification ? std::clamp(mean, 0.01, 0.99) : mean;
  const int threads = Threads();

  // Score ranks unless the request named another metric of this task's kind.
  const bool own_score = metric == modelscore::Metric::kFa ||
                         metric == modelscore::Metric::kAccuracy ||
                         modelscore::IsClassification(metric) != (task == Task::kClassification);
  Booster best;
  Trained out;
  double best_rank = 0;
  for (int run = 1; run <= modelruns; ++run) {
    if (context.BudgetSpent(run)) break;
    if (context.RunBoundary(run, modelruns)) return base::CancelledError();
    out.runs = run;
    Settings s = DrawSettings(rng);
    // The drawn weight counts rows; a logistic row weighs at most a quarter.
    if (task == Task::kClassification) s.min_child_weight *= kLogisticRowWeight;
    int rounds = 0;
    auto booster = BoostOnce(task, parts, s, base_score, threads, rounds, context);
    if (!booster.ok()) return booster.error();
    auto preds = PredictMatrix(booster->get(), parts.test.get());
    if (!preds.ok()) return preds.error();
    const double acc = Score(task, ytest, *preds);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "Model %d - Accuracy:%.5f, Depth:%d, Eta:%.4f, Rounds:%d, Subsample:%.3f, "
                  "Colsample:%.3f, MinChildWeight:%.3f, L1:%.4f, L2:%.4f",
                  run, acc, s.max_depth, s.eta, rounds, s.subsample, s.colsample_bytree,
                  s.min_child_weight, s.alpha, s.lambda);
    kova::log::InfoShort(std::string("Run trees - ") + buf);
    // The rank decides between runs and may follow the requested metric, while acc stays the
    // figure that is logged and reported.
    const double rank = own_score ? acc : modelscore::Score(metric, ytest, *preds);
    const bool better = own_score ? algoutils::BetterAccuracy(rank, best_rank)
                                  : modelscore::Better(metric, rank, best_rank);
    // The first run is kept whatever its score. The starting best_rank of 0 is no real result, and
    // a first score that does not beat it would otherwise leave no model.
    if (!best || better) {
      // Frees the previous best booster, so at most one finished model stays in memory besides the
      // current run's.
      best = std::move(booster).value();
      best_rank = rank;
      out.accuracy = acc;
      out.rounds = rounds;
      out.settings = s;
    }
  }
  auto json = ModelJson(best.get());
  if (!json.ok()) return json.error();
  out.model_json = std::move(json).value();
  return out;
}

base::TrainResult Run(Task task, const base::Dataset& data, const std::string& filepath,
                      int modelruns, modelscore::Metric metric,
                      const base::TrainingContext& context) {
  kova::log::InfoShort("Run trees");
  base::TrainResult r;
  // Logs the message and returns r with the error as its status; model_key is filled in at the
  // very end, so a failed result carries none.
  auto fail = [&r](const std::string& message) {
    kova::log::ErrShort("Run trees - " + message);
    r.status = kova::MakeError(message);
    return r;
  };
  auto best = TrainBest(task, data.XTrain, data.YTrain, data.XTest, data.YTest, modelruns,
                        context.Random(), metric, context);
  if (!best.ok()) return fail(best.message());
  kova::log::Out("Best Trees Accuracy:  " + kova::json::FormatNumber(best->accuracy) +
                 " Rounds: " + std::to_string(best->rounds) + "\n");

  if (auto st = kova::files::EnsureDir("models"); !st.ok()) {
    return fail("Error: Cannot create directory: models - " + st.message());
  }
  const std::string key = ModelKey(task, filepath);
  // The key comes from the training file's path and becomes a file name, so it is checked before
  // anything is written under it.
  if (!kova::files::IsSafeName(key)) return fail("Error: model key is not a plain file name - xgb");
  if (auto st = base::SealModel(key, best->model_json); !st.ok()) {
    return fail("Error: Cannot write algorithm - xgb: " + st.message());
  }
  r.model_key = key;
  r.accuracy = best->accuracy;
  r.runs_done = best->runs;
  return r;
}

namespace {

// A loaded copy of a model, predicting on one thread.
kova::Result<std::shared_ptr<void>> LoadBooster(const std::string& model_json) {
  BoosterHandle h = nullptr;
  if (XGBoosterCreate(nullptr, 0, &h) != 0) return LastError("creating a booster");
  // Owned before the load, so a model that cannot be read still frees its booster.
  auto booster = std::shared_ptr<void>(h, BoosterFree());
  if (XGBoosterLoadModelFromBuffer(h, model_json.data(), model_json.size()) != 0) {
    return LastError("reading the model");
  }
  // One row at a time: extra threads only cost.
  if (auto st = SetParams(h, {{"nthread", "1"}}); !st.ok()) return st.error();
  return booster;
}

// A booster's output buffer is reused by its next call, so each call takes a copy
// of the model nobody else is using, loading another while all are busy: requests
// on one model predict side by side instead of queueing.
struct Copy {
  std::shared_ptr<void> booster;
  std::shared_ptr<void> proxy;  // kept between calls, so a call builds no matrix
};

// Holds the copies not in use at the moment. It grows to the largest number of calls that ran at
// once and does not shrink while a predictor still holds it.
struct BoosterPool {
  std::string model_json;
  std::mutex mu;
  std::vector<Copy> idle;

  kova::Result<Copy> Take() {
    {
      // The lock covers just the list. Loading a further copy happens outside it, so a slow load
      // does not hold up calls that find an idle copy or give one back.
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Copy c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto b = LoadBooster(model_json);
    if (!b.ok()) return b.error();
    DMatrixHandle m = nullptr;
    if (XGProxyDMatrixCreate(&m) != 0) return LastError("creating a matrix");
    return Copy{std::move(b).value(), std::shared_ptr<void>(m, MatrixFree())};
  }
  // Every copy taken must come back through here, after failed predictions too, or the next call
  // has to load the model again.
  void Give(Copy c) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(c));
  }
};

}  // namespace

kova::Result<base::RowPredictor> PredictorFromJson(const std::string& model_json) {
  QuietOnce();
  // Loads the first copy right away, so an unreadable model fails when it is opened and not at the
  // first prediction.
  auto first = LoadBooster(model_json);
  if (!first.ok()) return first.error();
  bst_ulong features = 0;
  if (XGBoosterGetNumFeature(first->get(), &features) != 0) return LastError("reading the model");
  auto pool = std::make_shared<BoosterPool>();
  pool->model_json = model_json;
  DMatrixHandle m = nullptr;
  if (XGProxyDMatrixCreate(&m) != 0) return LastError("creating a matrix");
  pool->idle.push_back(Copy{std::move(first).value(), std::shared_ptr<void>(m, MatrixFree())});
  // The function shares ownership of the pool, so copies of the predictor use the same boosters,
  // and the pool lives until the last of them is gone.
  return base::RowPredictor(
      [pool, features](const std::string& inputdata) -> base::PredictResult {
        const std::vector<double> x = base::ParseInputRow(inputdata);
        // Refuses a row of the wrong length before a copy is taken, so this return has nothing to
        // give back.
        if (x.size() != features) {
          return {kova::MakeError("ERROR: the input has " + std::to_string(x.size()) +
                                  " values, the model " + std::to_string(features)),
                  -1};
        }
        char values[160];
        // Describes the row by its address without copying it: "<f8" stands for little-endian
        // 8-byte floats, the layout of x. That is why x has to stay alive and unchanged until the
        // prediction returns. The buffer has room for the fixed text and two numbers of 20 digits
        // each.
        std::snprintf(values, sizeof values,
                      "{\"data\":[%llu,true],\"shape\":[1,%llu],\"typestr\":\"<f8\","
                      "\"version\":3}",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(x.data())),
                      static_cast<unsigned long long>(x.size()));
        const char* config =
            "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,"
            "\"strict_shape\":false,\"missing\":NaN,\"cache_id\":0}";
        const bst_ulong* shape = nullptr;
        bst_ulong dim = 0;
        const float* out = nullptr;
        auto booster = pool->Take();
        if (!booster.ok()) return {kova::MakeError(booster.message()), -1};
        if (XGBoosterPredictFromDense(booster->booster.get(), values, config,
                                      booster->proxy.get(), &shape, &dim, &out) != 0) {
          kova::Status failed = LastError("predicting");
          pool->Give(std::move(booster).value());
          return {failed, -1};
        }
        // Read before the copy goes back to the pool: after that, another call may take the
        // booster and overwrite the buffer that out points to.
        const double value = static_cast<double>(out[0]);
        pool->Give(std::move(booster).value());
        return {kova::Status::Ok(), value};
      });
}

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  // The key becomes part of a path below, so one that is not a plain file name is turned away
  // first.
  if (!kova::files::IsSafeName(model_key)) {
    kova::log::ErrShort("Predict trees - model key is not a plain file name");
    return kova::MakeError("ERROR: model key is not a plain file name");
  }
  std::string path;
  // Turns an exception from the path lookup into an error value, so callers have one way of
  // failing to handle.
  try {
    path = base::ModelPath(model_key, usedeploy);
  } catch (const std::exception& e) {
    kova::log::ErrShort(std::string("Predict trees - ") + e.what());
    return kova::MakeError(e.what());
  }
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) {
    kova::log::ErrShort("Predict trees - " + text.message());
    return text.error();
  }
  return PredictorFromJson(*text);
}

base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy) {
  // Opens the model for a single row. A caller with many rows does better to keep the predictor
  // from OpenPredictor, which decrypts and loads the model once.
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

}  // namespace xgbtrees
