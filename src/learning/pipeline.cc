#include "learning/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>

#include "store/models_folder.h"
#include "base/dataset.h"
#include "base/learner_pool.h"
#include "base/observer.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "learning/table.h"
#include "modelset/modelset.h"
#include "registry/deploy.h"

namespace learning {
namespace {

constexpr double kTrainingFraction = 0.75;
// Of the training rows, the share that fits when the rest choose (validation rows).
constexpr double kFitFraction = 0.8;
// The validation rows' own stream, apart from the split's.
constexpr uint64_t kValidationStream = 0xC2B2AE3D27D4EB4FULL;
constexpr const char* kNoData = "No data - check if dependent variable exists.";

// What the two tasks say and how they log; everything else is one path.
struct TaskTexts {
  bool classify;
  const char* context;   // every log line starts with it
  const char* fatal;     // the error of a training that cannot finish
  void (*info)(std::string_view);
  void (*err)(std::string_view);
  // Test rows as the prediction operations read them.
  std::string (*input_text)(const std::vector<double>& row);
};

std::string RowText(const std::vector<double>& row, const char* fmt) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < row.size(); ++i) {
    std::snprintf(buf, sizeof buf, fmt, row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

std::string RegressionRowText(const std::vector<double>& row) {
  return RowText(row, row.size() == 1 ? "%.6f" : "%.5f");
}

std::string ClassificationRowText(const std::vector<double>& row) { return RowText(row, "%.6f"); }

const TaskTexts kRegressionTexts{false, "Runallxp", "Fatal Error in SYMREG Runall",
                                 kova::log::Info, kova::log::Err, RegressionRowText};
const TaskTexts kClassificationTexts{true, "Runall Logisticregression",
                                     "Fatal Error in Logistics Runall", kova::log::InfoShort,
                                     kova::log::ErrShort, ClassificationRowText};

// Classes are 0 and 1; any other value would train a model that answers nonsense.
std::string NotBinary(const std::vector<double>& y, const std::string& depvar) {
  for (size_t i = 0; i < y.size(); ++i) {
    if (y[i] != 0 && y[i] != 1) {
      return "classification needs " + depvar + " to hold only 0 and 1, data row " +
             std::to_string(i + 1) + " holds " + kova::FormatShortest(y[i], false);
    }
  }
  return "";
}

base::DriverResult Failure(kova::Error error) { return {std::move(error), "", "", ""}; }

// The test-row predictions of a learner's sealed model, as the test-results file
// holds them: the model opened once; when it does not open, a regression model's
// rows go through its single-row operation.
std::vector<double> TestPredictions(const TaskTexts& texts, const base::Learner& learner,
                                    const base::Dataset& data, const std::string& model_key) {
  base::OpenFn open;
  base::PredictFn predict;
  for (const base::ModelKind& k : learner.Kinds()) {
    if (model_key.size() >= k.suffix.size() &&
        model_key.compare(model_key.size() - k.suffix.size(), k.suffix.size(), k.suffix) == 0) {
      open = k.open;
      if (!texts.classify) predict = k.predict;
    }
  }
  return base::PredictRows(open, predict, model_key, data.XTest, texts.input_text);
}

// Why the test rows cannot rank models on the metric, else nothing: one class only,
// no non-zero actual under forecast accuracy, a constant target under R^2.
std::string CannotJudge(bool classify, modelscore::Metric metric, const std::vector<double>& y) {
  if (y.empty()) return "";
  const bool constant = std::all_of(y.begin(), y.end(), [&](double v) { return v == y[0]; });
  const bool all_zero = std::all_of(y.begin(), y.end(), [](double v) { return v == 0; });
  std::string cause;
  if (classify && constant) {
    cause = "the test rows hold one class only";
  } else if (!classify && metric == modelscore::Metric::kFa && all_zero) {
    cause = "no test row has a non-zero actual, so forecast accuracy cannot rank models";
  } else if (!classify && metric == modelscore::Metric::kR2 && constant) {
    cause = "the test rows' target is constant, so R^2 cannot rank models";
  }
  if (cause.empty()) return "";
  return cause + "; send split=shuffle to draw the test rows from the whole file";
}

// Loads and splits the file; the cause of a refusal, else nothing.
std::string CheckData(const TaskTexts& texts, const kova::Result<base::Dataset>& loaded,
                      const TrainingPlan& plan) {
  if (!texts.classify) {
    if (!loaded.ok() || loaded->YTrain.empty()) {
      return loaded.ok() ? "no dependent values" : loaded.message();
    }
    return CannotJudge(false, plan.metric, loaded->YTest);
  }
  if (!loaded.ok()) return loaded.message();
  if (loaded->XTrain.empty() || loaded->YTrain.empty()) return "no training rows";
  if (std::string not_binary = NotBinary(loaded->yall, plan.depvar); !not_binary.empty()) {
    return not_binary;
  }
  // One class only: every model would score a perfect accuracy by answering it.
  const auto& y = loaded->yall;
  if (std::adjacent_find(y.begin(), y.end(), std::not_equal_to<>()) == y.end()) {
    return "classification needs both classes 0 and 1 in " + plan.depvar +
           ", every data row holds " + kova::FormatShortest(y.front(), false);
  }
  return CannotJudge(true, plan.metric, loaded->YTest);
}

// The first cell that is not a finite number ("inf" read as a number), if any.
std::string NonFiniteCell(const base::Dataset& data, const std::string& depvar) {
  for (size_t r = 0; r < data.xall.size(); ++r) {
    for (size_t c = 0; c < data.xall[r].size(); ++c) {
      if (!std::isfinite(data.xall[r][c])) {
        return "data row " + std::to_string(r + 1) + ", column \"" + data.labels[c + 1] +
               "\" holds " + kova::FormatShortest(data.xall[r][c], false) +
               "; only finite numbers train a model";
      }
    }
    if (!std::isfinite(data.yall[r])) {
      return "data row " + std::to_string(r + 1) + ", column \"" + depvar + "\" holds " +
             kova::FormatShortest(data.yall[r], false) + "; only finite numbers train a model";
    }
  }
  return "";
}

// Why the training rows cannot give validation rows that rank models, else nothing.
std::string CannotHoldOut(bool classify, const base::Dataset& held) {
  if (held.XTrain.size() < 2 || held.XTest.size() < 2) return "too few training rows";
  const auto& y = held.YTrain;
  if (classify && std::adjacent_find(y.begin(), y.end(), std::not_equal_to<>()) == y.end()) {
    return "the fitting rows would hold one class only";
  }
  return "";
}

// The figure the record and the leaderboard show for a model: accuracy at the 0.5
// boundary, or forecast accuracy.
double OwnFigure(bool classify, const std::vector<double>& actual,
                 const std::vector<double>& predicted) {
  return modelscore::Score(classify ? modelscore::Metric::kAccuracy : modelscore::Metric::kFa,
                           actual, predicted);
}

// The record's "Fieldnames": the identifier's name, then the inputs a prediction sends.
std::string FieldNames(const base::Dataset& data) {
  std::vector<std::string> names = data.labels;
  if (!data.schema.empty()) {
    names.resize(1);
    for (const auto& col : data.schema.columns) names.push_back(col.name);
  }
  std::string fieldnames;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) fieldnames += ',';
    fieldnames += names[i];
  }
  return fieldnames;
}

}  // namespace

base::DriverResult Train(const TrainingPlan& plan) {
  std::vector<const base::Learner*> rows;
  for (const base::Learner* l : LearnersFor(plan.task, plan.groups)) {
    if (!plan.streaming || l->Role(plan.task)->streaming) rows.push_back(l);
  }
  return TrainWith(plan, rows);
}

Selection SelectionSetting() {
  const char* v = std::getenv(kSelectionEnv);
  return v != nullptr && std::string_view(v) == "test" ? Selection::kTest : Selection::kValidation;
}

bool IsModelName(const std::string& name) {
  constexpr std::string_view kEnd = "_json";
  if (name.size() <= kEnd.size() || name.size() > 120 || !name.ends_with(kEnd)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

base::DriverResult TrainWith(const TrainingPlan& plan,
                             const std::vector<const base::Learner*>& learners) {
  const TaskTexts& texts =
      plan.task == base::Task::kClassification ? kClassificationTexts : kRegressionTexts;
  const std::string context = texts.context;
  const bool streaming = plan.streaming && !texts.classify;
  const int modelruns = plan.modelruns;
  if (!plan.name.empty() && !IsModelName(plan.name)) {
    return base::DriverResult{kova::MakeError(kova::ErrorCode::kInvalidArgument, "invalid model name " + plan.name),
                              "", "", ""};
  }
  const std::string algokey = plan.name.empty() ? base::AlgoKeyFromPath(plan.filename) : plan.name;
  // The learners form model keys from a path's stem + "_json": a name stands in for the file.
  const std::string key_path =
      plan.name.empty() ? plan.filename : plan.name.substr(0, plan.name.size() - std::string("_json").size());
  const int totruns = 2 * modelruns;
  char announce[256];
  if (texts.classify) {
    std::snprintf(announce, sizeof announce,
                  "Running Logistic Regression...%d Models Being Searched for Best Parameters\n\n",
                  modelruns);
    kova::log::Out(announce);
    texts.info(context);
  } else {
    texts.info(context);
    std::snprintf(announce, sizeof announce,
                  "KOVA Performing Multi-Variate Deep Learning of Data...Total of %lld Models Being "
                  "Searched for Best Parameters\n\n",
                  2LL * modelruns);  // the text never wraps below zero
    kova::log::Out(announce);
  }

  auto fatal = [&texts](const std::string& cause) {
    return Failure(kova::MakeError(kova::AppendCause(texts.fatal, cause)));
  };
  if (auto runs = base::CheckModelruns(modelruns); !runs.ok()) {
    texts.err(context + " - " + runs.message());
    return Failure(kova::MakeError(kova::ErrorCode::kInvalidArgument,
                                   kova::AppendCause(texts.fatal, runs.message())));
  }
  // Every refusal comes before a learner runs, so the model registered under this
  // key stays as it was.
  base::LoadOptions load = plan.data;
  load.classify = texts.classify;
  auto loaded = base::LoadTrainingData(plan.filename, plan.depvar, kTrainingFraction, load);
  if (const std::string cause = CheckData(texts, loaded, plan); !cause.empty()) {
    if (texts.classify) {
      kova::log::Out("ERROR No data.  Check if you have correct dependent variable specified.\n");
      texts.err(context + " No X and Y data - " + cause);
    } else {
      texts.err(context + " No Ydata found - " + cause);
    }
    return Failure(
        kova::MakeError(kova::ErrorCode::kInvalidArgument, kova::AppendCause(kNoData, cause)));
  }
  const base::Dataset& data = *loaded;

  // The rows that choose: validation rows held out of the training part (the learners
  // fit on the rest and rank their runs on them), or the test rows themselves.
  bool by_validation = SelectionSetting() == Selection::kValidation;
  base::Dataset held;
  if (by_validation) {
    held = base::HoldOutOfTraining(data, kFitFraction, texts.classify,
                                   plan.data.split_seed ^ kValidationStream);
    if (const std::string why = CannotHoldOut(texts.classify, held); !why.empty()) {
      kova::log::Out("Choice on the test rows: " + why + " to hold validation rows out\n");
      by_validation = false;
    } else {
      kova::log::Out("Choice on " + std::to_string(held.XTest.size()) +
                     " validation rows held out of " + std::to_string(data.XTrain.size()) +
                     " training rows; the " + std::to_string(data.XTest.size()) +
                     " test rows judge the chosen model\n");
    }
  }
  const base::Dataset& fit = by_validation ? held : data;

  // Everything this run writes stays out of sight until the commit below.
  auto set = modelset::Training::Begin(algokey);
  if (!set) {
    texts.err(context + " - " + set.message());
    return fatal(set.message());
  }

  std::optional<kova::RandomStreams> seeded;
  if (plan.seed) seeded.emplace(*plan.seed);
  const base::TrainingContext training{plan.observer, plan.budget, nullptr, seeded ? &*seeded : nullptr};
  base::TrainingObserver* watcher = plan.observer;
  if (watcher != nullptr) {
    watcher->TrainingStarted(data, texts.classify, static_cast<int>(learners.size()));
  }
  // A cancelled training stops before or after a learner and commits nothing.
  if (training.CancelRequested()) return Failure(base::CancelledError());
  std::vector<base::LearnerJob> jobs;
  for (size_t i = 0; i < learners.size(); ++i) {
    const base::Learner* learner = learners[i];
    const base::TaskRole& role = *learner->Role(plan.task);
    base::TrainRequest req{fit, key_path, plan.depvar, modelruns};
    req.task = plan.task;
    req.metric = plan.metric;
    req.fixed_boundary = by_validation;
    if (!texts.classify) {
      req.totruns = streaming && !role.announces_double ? modelruns : totruns;
      req.dosimple = streaming && role.simple_when_streaming ? 1 : 0;
      // Boosting numbers its progress lines on from the learner before it, by the
      // runs that one was asked for: known before either starts.
      req.mrun2 = i > 0 ? modelruns : 0;
    }
    jobs.push_back({role.suffix, [learner, req](const base::TrainingContext& learner_context) {
                      base::TrainRequest fit = req;
                      fit.context = learner_context;
                      return learner->Fit(fit);
                    }});
  }

  struct Outcome {
    const base::Learner* learner;
    base::TrainResult result;
    std::vector<double> predictions;  // empty until predicted once
  };
  std::vector<Outcome> done;
  std::string first_failure;  // the cause the answer names when no learner succeeds
  bool cancelled = false;
  base::TrainLearners(training, jobs, base::TrainingThreads(), [&](size_t i, base::LearnerDone& finished) {
    const base::Learner& learner = *learners[i];
    const base::TaskRole& role = *learner.Role(plan.task);
    base::TrainResult& r = finished.result;
    modelset::Step("learner");
    if (training.CancelRequested()) {
      cancelled = true;
      return false;
    }
    // Chosen on validation rows, a model is shown with its figure on the test rows.
    std::vector<double> test_predictions;
    if (by_validation && r.status.ok()) {
      test_predictions = TestPredictions(texts, learner, data, r.model_key);
      r.accuracy = OwnFigure(texts.classify, data.YTest, test_predictions);
    }
    std::vector<double> seen_predictions = base::ReportLearner(
        training, role.suffix, r, modelruns, finished.fit_seconds,
        [&](const std::string& line) { texts.info(context + " " + line); },
        [&] {
          return by_validation ? test_predictions
                               : TestPredictions(texts, learner, data, r.model_key);
        });
    if (by_validation) seen_predictions = std::move(test_predictions);
    if (!r.status.ok()) {
      if (first_failure.empty()) first_failure = learner.Name() + ": " + r.status.message();
      if (streaming) {
        kova::log::Warn(role.skip_context_streaming + r.status.message());
      } else {
        texts.err(role.skip_context + r.status.message());
      }
      return true;
    }
    done.push_back({&learner, std::move(r), std::move(seen_predictions)});
    return true;
  });
  if (cancelled) return Failure(base::CancelledError());
  if (done.empty()) {
    texts.err(texts.classify ? context + " skipping all"
                             : streaming ? "Runallxp Skipped all regressiions"
                                         : "Runallxp Skipping all regressions");
    const std::string non_finite = NonFiniteCell(data, plan.depvar);
    return Failure(
        kova::MakeError(kova::AppendCause(texts.fatal, non_finite.empty() ? first_failure : non_finite)));
  }

  // Every sealed model predicts the test rows as the test-results file will hold
  // them; its scores rank it, and a non-finite or constant model is chosen only
  // when no learner made a better-behaved one.
  std::vector<std::vector<double>> predictions(done.size());
  std::vector<modelscore::Candidate> candidates;
  const std::string metric_name = modelscore::Name(plan.metric);
  const modelscore::Metric own_figure =
      texts.classify ? modelscore::Metric::kAccuracy : modelscore::Metric::kFa;
  for (size_t i = 0; i < done.size(); ++i) {
    base::TrainResult& r = done[i].result;
    // The watcher's predictions already hold these rows: each model is read once.
    predictions[i] = done[i].predictions.empty()
                         ? TestPredictions(texts, *done[i].learner, data, r.model_key)
                         : std::move(done[i].predictions);
    r.scores = modelscore::Scores(texts.classify, data.YTest, predictions[i]);
    if (by_validation) {
      const std::vector<double> seen =
          TestPredictions(texts, *done[i].learner, fit, r.model_key);
      const double score = modelscore::Score(plan.metric, fit.YTest, seen);
      r.selection_score = score;
      r.usable = modelscore::Usable(texts.classify, fit.YTest, seen);
      candidates.push_back({done[i].learner->Role(plan.task)->choice_rank, score, r.usable});
      texts.info(context + " metric " + metric_name + " - " + r.model_key + ": " +
                 kova::json::FormatNumber(score) + (r.usable ? "" : " (non-finite or constant)") +
                 " on validation rows; test rows " + kova::json::FormatNumber(r.scores[metric_name]));
      continue;
    }
    r.usable = modelscore::Usable(texts.classify, data.YTest, predictions[i]);
    // The task's own figure is the learner's, as the record reports it.
    const double score = plan.metric == own_figure ? r.accuracy : r.scores[metric_name];
    candidates.push_back({done[i].learner->Role(plan.task)->choice_rank, score, r.usable});
    texts.info(context + " metric " + metric_name + " - " + r.model_key + ": " +
               kova::json::FormatNumber(score) + (r.usable ? "" : " (non-finite or constant)"));
  }
  const size_t chosen = modelscore::Choose(candidates, plan.metric);
  const std::string model_key = done[chosen].result.model_key;
  const double accuracy = done[chosen].result.accuracy;

  const std::string results_file = store::TestResultsFile(algokey);
  std::vector<std::string> test_ids(
      data.thedates.begin() + static_cast<ptrdiff_t>(data.XTrain.size()), data.thedates.end());
  if (auto st = base::SaveDataToCSVCol((*set)->Staged(algokey + "_predictions.csv"), data.XTest,
                                       data.YTest, predictions[chosen], false, data.labels,
                                       test_ids);
      !st.ok()) {
    texts.err(context + " - " + st.message());
    return fatal(st.message());
  }

  const std::string deployed_to = registry::DeployByMode(
      algokey, model_key, plan.deploy, plan.remote_path, plan.credsfile,
      [&](bool to_deploy, const std::string& error) {
        if (texts.classify) {
          texts.err(to_deploy ? context + " deploying to remote machine"
                              : context + " deploying to remote machine folder");
        } else {
          texts.err(to_deploy ? context + " Remote machine deploy - " + error
                              : context + " Remote machine model folder - " + error);
        }
      },
      (*set)->Folder());

  // The record's members in the order each task has always written them.
  kova::json::Json rec;
  rec["Algokey"] = algokey;
  rec["Algo"] = model_key;
  if (texts.classify) {
    rec["Forecastaccuracy"] = kova::RoundHalfAway(accuracy, 3);
    rec["DependentVariable"] = plan.depvar;
  } else {
    rec["DependentVariable"] = plan.depvar;
    rec["Forecastaccuracy"] = kova::RoundHalfAway(accuracy, 3);
  }
  rec["Filename"] = plan.filename;
  rec["Fieldnames"] = FieldNames(data);
  if (!data.schema.empty()) rec[base::kSchemaMember] = data.schema.ToJson();
  if (!data.classes.empty()) rec[base::kClassesMember] = data.classes;
  rec["TestResultsFile"] = results_file;
  rec["Deployed"] = plan.deploy;
  rec["DeployedTo"] = deployed_to;
  rec["Created"] = kova::FormatRfc3339Nano(std::chrono::system_clock::now());
  const std::string json = kova::json::DumpIndented(rec);
  kova::log::Out(json + "\n");

  if (auto st = (*set)->Commit(json, model_key, plan.deploy); !st.ok()) {
    texts.err(texts.classify ? context + " deploying - " + st.message()
                             : context + " Remote machine deploy folder - " + st.message());
    return fatal(st.message());
  }
  set->reset();
  base::DriverResult out{kova::Status::Ok(), json, algokey, model_key, metric_name, {}};
  for (auto& o : done) out.learners.push_back(std::move(o.result));
  return out;
}

}  // namespace learning
