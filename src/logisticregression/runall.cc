/*
 * Trains a set of classification learners on one data file, ranks their models on the test rows
 * and commits the chosen one with its record. Runall picks table rows by group and passes them to
 * RunallWith, which does the work. There the data is checked first, then a staged model set is
 * opened, and the learners, the results file and the deployment step run before the commit. A
 * learner that fails is skipped, but a failed write or a cancellation ends the run with an error
 * result.
 */
#include "logisticregression/runall.h"

#include <chrono>
#include <cstdio>

#include "base/dataset.h"
#include "base/learner_pool.h"
#include "base/learner.h"
#include "base/observer.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "modelset/modelset.h"
#include "logisticregression/learner.h"
#include "neuralnet/neuralkov.h"
#include "registry/deploy.h"
#include "registry/kovftp.h"
#include "xgbtrees/xgbtrees.h"

namespace logisticregression {

namespace {

constexpr double kTrainingFraction = 0.75;
// Leads the returned error when the data is refused; kFatal leads the other failures, and a
// cancelled run uses neither.
constexpr const char* kNoData = "No data - check if dependent variable exists.";
constexpr const char* kFatal = "Fatal Error in Logistics Runall";

// Classes are 0 and 1; any other value would train a model that answers nonsense.
std::string NotBinary(const std::vector<double>& y, const std::string& depvar) {
  // Returns an empty text when every value passes, and also for an empty y, so the caller tests
  // for missing rows separately. NaN is refused because it equals neither class. Rows are counted
  // from 1: {0, 1, 2} names data row 3.
  for (size_t i = 0; i < y.size(); ++i) {
    if (y[i] != 0 && y[i] != 1) {
      return "classification needs " + depvar + " to hold only 0 and 1, data row " +
             std::to_string(i + 1) + " holds " + kova::FormatShortest(y[i], false);
    }
  }
  return "";
}

// A test row as the prediction operations read it: six decimals per value.
std::string InputText(const std::vector<double>& row) {
  // A row {1, 0.5} becomes 1.000000,0.500000. Later decimals are lost: 0.1234567 is sent as
  // 0.123457, so the scores reflect what a model answers for the rounded text.
  std::string s;
  char buf[64];
  for (size_t i = 0; i < row.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.6f", row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

// The test-row predictions of a learner's sealed model, as the test-results file holds them.
std::vector<double> TestPredictions(const ClassificationLearner& learner, const base::Dataset& data,
                                    const std::string& model_key) {
  // Only the opener is supplied, and the per-row predict function is left default-constructed.
  return base::PredictRows(learner.open, base::PredictFn(), model_key, data.XTest, InputText);
}

}  // namespace

const std::vector<ClassificationLearner>& ClassificationLearners() {
  // Built once at the first call and shared from then on, so references to its rows stay valid.
  // The lambdas give learners with different Run signatures one common shape and ignore the
  // arguments a learner has no use for. Rows that name no group belong to the default one.
  static const std::vector<ClassificationLearner> rows = {
      {kSuffix, 1, "Runall Logisticregression skipping logisticregression - ",
       [](const base::Dataset& d, const std::string& filename, const std::string&,
          int modelruns, modelscore::Metric) {
         return Run(d.XTrain, d.YTrain, d.XTest, d.XTestCols, d.YTest, d.labels, d.thedates,
                    modelruns, filename);
       },
       OpenPredictor},
      {neuralkov::kSuffix, 0, "Runall Logisticregression skipping logisticregression NN- ",
       [](const base::Dataset& d, const std::string& filename, const std::string& depvar,
          int modelruns, modelscore::Metric metric) {
         return neuralkov::Run(d.xall, d.yall, d.XTest, d.YTest, d.XTrain, filename, depvar,
                               modelruns, 0, 1, metric);
       },
       neuralkov::OpenPredictor},
      {xgbtrees::kClassificationSuffix, 2, "Runall Logisticregression skipping trees - ",
       [](const base::Dataset& d, const std::string& filename, const std::string&,
          int modelruns, modelscore::Metric metric) {
         return xgbtrees::Run(xgbtrees::Task::kClassification, d, filename, modelruns, metric);
       },
       xgbtrees::OpenPredictor, xgbtrees::kGroup},
  };
  return rows;
}

base::DriverResult Runall(const std::string& filename, const std::string& depvar, int modelruns,
                          int deploy, const std::string& kovaremotepath,
                          const std::string& credsfile, modelscore::Metric metric,
                          const std::vector<std::string>& groups) {
  // The selected rows are copied into a local vector that outlives the RunallWith call, which
  // keeps pointers to them. If no group matches, the vector is empty and the run ends with the
  // fatal error because nothing was trained.
  std::vector<ClassificationLearner> rows;
  for (const auto& row : ClassificationLearners()) {
    if (base::InGroups(row.group, groups)) rows.push_back(row);
  }
  return RunallWith(rows, filename, depvar, modelruns, deploy, kovaremotepath, credsfile, metric);
}

base::DriverResult RunallWith(const std::vector<ClassificationLearner>& learners,
                              const std::string& filename, const std::string& depvar,
                              int modelruns, int deploy, const std::string& kovaremotepath,
                              const std::string& credsfile, modelscore::Metric metric) {
  char announce[160];
  std::snprintf(announce, sizeof announce,
                "Running Logistic Regression...%d Models Being Searched for Best Parameters\n\n",
                modelruns);
  kova::log::Out(announce);
  kova::log::InfoShort("Runall Logisticregression");

  const std::string algokey = base::AlgoKeyFromPath(filename);
  // The model count is checked before the file is read, so a bad count costs no loading time.
  if (auto runs = base::CheckModelruns(modelruns); !runs.ok()) {
    kova::log::ErrShort("Runall Logisticregression - " + runs.message());
    return {kova::MakeError(kova::AppendCause(kFatal, runs.message())), "", "", ""};
  }
  // Every refusal comes before a learner runs, so the model registered under this
  // key stays as it was.
  auto loaded = base::LoadTrainingData(filename, depvar, kTrainingFraction);
  // An empty cause means the data is accepted. The load status is tested first, since loaded may
  // be dereferenced only when it succeeded.
  std::string cause;
  if (!loaded.ok()) {
    cause = loaded.message();
  } else if (loaded->XTrain.empty() || loaded->YTrain.empty()) {
    cause = "no training rows";
  } else {
    cause = NotBinary(loaded->yall, depvar);
  }
  if (!cause.empty()) {
    kova::log::Out("ERROR No data.  Check if you have correct dependent variable specified.\n");
    kova::log::ErrShort("Runall Logisticregression No X and Y data - " + cause);
    return {kova::MakeError(kova::AppendCause(kNoData, cause)), "", "", ""};
  }
  const base::Dataset& data = *loaded;

  // A failed write fails the training, its cause after the driver's text.
  auto fatal = [](const std::string& cause) {
    return base::DriverResult{kova::MakeError(kova::AppendCause(kFatal, cause)), "", "", ""};
  };
  // Everything this run writes stays out of sight until the commit below.
  auto set = modelset::Training::Begin(algokey);
  if (!set) {
    kova::log::ErrShort("Runall Logisticregression - " + set.message());
    return fatal(set.message());
  }

  struct Outcome {
    // Points into learners, which must outlive done. The pointer is needed because failed learners
    // are left out: if the first fails and the second succeeds, done[0] belongs to learners[1].
    const ClassificationLearner* learner;
    base::TrainResult result;
    std::vector<double> predictions;  // empty until predicted once
  };
  std::vector<Outcome> done;
  base::TrainingObserver* watcher = base::CurrentObserver();
  if (watcher != nullptr) watcher->TrainingStarted(data, true, static_cast<int>(learners.size()));
  // A cancelled training stops before or after a learner and commits nothing.
  if (base::CancelRequested()) return {base::CancelledError(), "", "", ""};
  std::vector<base::LearnerJob> jobs;
  for (const auto& learner : learners) {
    // The learner is itself a reference, so capturing it by reference names the row in learners
    // and not the loop variable. The row, the data and both strings must stay alive until
    // TrainLearners returns, which they do as parameters and locals of this function.
    jobs.push_back({learner.suffix, [&learner, &data, &filename, &depvar, modelruns, metric] {
                      return learner.train(data, filename, depvar, modelruns, metric);
                    }});
  }
  bool cancelled = false;
  // Index i is the same in jobs and in learners because the jobs were added in that order. The
  // callback changes done and cancelled without a lock, so its calls must not overlap.
  base::TrainLearners(jobs, base::TrainingThreads(), [&](size_t i, base::LearnerDone& finished) {
    const ClassificationLearner& learner = learners[i];
    base::TrainResult& r = finished.result;
    modelset::Step("learner");
    if (base::CancelRequested()) {
      cancelled = true;
      return false;
    }
    // The predictions are passed as a callable, so the test rows are predicted here only if
    // ReportLearner asks for them; otherwise the vector comes back empty and the scoring loop
    // predicts them.
    std::vector<double> seen_predictions = base::ReportLearner(
        learner.suffix, r, modelruns, finished.fit_seconds, watcher,
        [](const std::string& line) { kova::log::InfoShort("Runall Logisticregression " + line); },
        [&] { return TestPredictions(learner, data, r.model_key); });
    // A failed learner is logged and still returns true, so the others go on.
    if (!r.status.ok()) {
      kova::log::ErrShort(learner.skip_context + r.status.message());
      return true;
    }
    // The move comes last because the report, the status check and the prediction callable above
    // all read r.
    done.push_back({&learner, std::move(r), std::move(seen_predictions)});
    return true;
  });
  // Tested before done, so learners that finished ahead of a cancellation do not lead to a
  // committed model.
  if (cancelled) return {base::CancelledError(), "", "", ""};
  if (done.empty()) {
    kova::log::ErrShort("Runall Logisticregression skipping all");
    return {kova::MakeError(kFatal), "", "", ""};
  }

  // Every sealed model predicts the test rows as the test-results file will hold
  // them; its scores rank it, and a constant or non-finite classifier is chosen
  // only when no learner made a better-behaved one.
  std::vector<std::vector<double>> predictions(done.size());
  std::vector<modelscore::Candidate> candidates;
  const std::string metric_name = modelscore::Name(metric);
  for (size_t i = 0; i < done.size(); ++i) {
    base::TrainResult& r = done[i].result;
    // The watcher's predictions already hold these rows: each model is read once.
    predictions[i] = done[i].predictions.empty()
                         ? TestPredictions(*done[i].learner, data, r.model_key)
                         : std::move(done[i].predictions);
    r.scores = modelscore::Scores(true, data.YTest, predictions[i]);
    r.usable = modelscore::Usable(true, data.YTest, predictions[i]);
    // Accuracy is the learner's own figure, as the record reports it.
    const double score =
        metric == modelscore::Metric::kAccuracy ? r.accuracy : r.scores[metric_name];
    candidates.push_back({done[i].learner->choice_rank, score, r.usable});
    kova::log::InfoShort("Runall Logisticregression metric " + metric_name + " - " + r.model_key +
                         ": " + kova::json::FormatNumber(score) +
                         (r.usable ? "" : " (non-finite or constant)"));
  }
  // At least one candidate exists, since an empty done has already returned. Equal scores are
  // settled by choice_rank: at 0.8 each, the network with rank 0 goes before logistic regression
  // with rank 1.
  const size_t chosen = modelscore::Choose(candidates, metric);
  const std::string model_key = done[chosen].result.model_key;
  const double accuracy = done[chosen].result.accuracy;
  const std::vector<double>& chosen_predictions = predictions[chosen];

  // The record names the path under the models folder, while the file itself is written to the
  // staged location given by Staged.
  const std::string results_file = "./models/" + algokey + "_predictions.csv";
  // The row identifiers cover training rows first and test rows after them, so the training count
  // is skipped: with 75 training rows of 100, the test identifiers start at index 75.
  std::vector<std::string> test_ids(
      data.thedates.begin() + static_cast<ptrdiff_t>(data.XTrain.size()), data.thedates.end());
  if (auto st = base::SaveDataToCSVCol((*set)->Staged(algokey + "_predictions.csv"), data.XTest,
                                       data.YTest, chosen_predictions, false, data.labels, test_ids);
      !st.ok()) {
    kova::log::ErrShort("Runall Logisticregression - " + st.message());
    return fatal(st.message());
  }

  std::string fieldnames;
  for (size_t i = 0; i < data.labels.size(); ++i) {
    if (i) fieldnames += ',';
    fieldnames += data.labels[i];
  }
  // Runs before the commit because the record needs deployed_to and the commit takes the finished
  // record. The model is looked up in the staged folder, which is why that folder is passed.
  const std::string deployed_to =
      registry::DeployByMode(algokey, model_key, deploy, kovaremotepath, credsfile,
                             [](bool to_deploy, const std::string&) {
                               kova::log::ErrShort(
                                   to_deploy
                                       ? "Runall Logisticregression deploying to remote machine"
                                       : "Runall Logisticregression deploying to remote machine folder");
                             },
                             (*set)->Folder());

  kova::json::Json rec;
  rec["Algokey"] = algokey;
  rec["Algo"] = model_key;
  // This is the learner's own accuracy even when another metric made the choice; 0.87654 is stored
  // as 0.877.
  rec["Forecastaccuracy"] = kova::RoundHalfAway(accuracy, 3);
  rec["DependentVariable"] = depvar;
  rec["Filename"] = filename;
  rec["Fieldnames"] = fieldnames;
  rec["TestResultsFile"] = results_file;
  rec["Deployed"] = deploy;
  rec["DeployedTo"] = deployed_to;
  rec["Created"] = kova::FormatRfc3339Nano(std::chrono::system_clock::now());
  const std::string json = kova::json::DumpIndented(rec);
  kova::log::Out(json + "\n");

  // The same text is logged, committed and returned, so the three cannot differ. Until this call
  // succeeds, the function reports no model key.
  if (kova::Status st = (*set)->Commit(json, model_key, deploy); !st.ok()) {
    kova::log::ErrShort("Runall Logisticregression deploying - " + st.message());
    return fatal(st.message());
  }
  // The staged set is released before the remote step, which modes 2 and 3 reach only after a
  // successful commit. The result of that step is discarded, so it cannot turn a committed
  // training into a failed one.
  set->reset();
  if (deploy == 2 || deploy == 3)
    (void)kovftp::Sftplogin(algokey, model_key, deploy, kovaremotepath, credsfile, 1);
  base::DriverResult out{kova::Status::Ok(), json, algokey, model_key, metric_name, {}};
  // Only learners that produced a model are returned, now with the scores and usable flag set in
  // the ranking loop. The moves empty done, so nothing may read it afterwards.
  for (auto& o : done) out.learners.push_back(std::move(o.result));
  return out;
}

}  // namespace logisticregression
