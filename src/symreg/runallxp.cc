/*
 * Runs one regression training from data file to registered model. It checks the request and loads
 * the data, picks the learner rows that fit the mode and groups, trains them as jobs and has each
 * surviving model predict the test rows. Scores over those predictions choose the winner, whose
 * test results, deployment and JSON record go into a staged set. The commit comes last, so a
 * return before it leaves the registered model in place; the remote transfer follows the commit.
 */
#include "symreg/runallxp.h"

#include <chrono>
#include <cstdio>

#include "base/dataset.h"
#include "base/learner_pool.h"
#include "base/observer.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "modelset/modelset.h"
#include "registry/deploy.h"
#include "registry/kovftp.h"
#include "symreg/dispatch.h"
#include "symreg/learner_table.h"

namespace symreg {
namespace {

constexpr double kTrainingFraction = 0.75;
constexpr const char* kNoData = "No data - check if dependent variable exists.";
constexpr const char* kFatal = "Fatal Error in SYMREG Runall";

// One test row as the prediction operations read it.
std::string InputText(const std::vector<double>& row) {
  std::string s;
  char buf[64];
  // Models are fed this rounded text, not the stored doubles: 0.1234567 reaches a model as
  // 0.123457 when alone in its row, and as 0.12346 beside other columns.
  const char* fmt = row.size() == 1 ? "%.6f" : "%.5f";
  for (size_t i = 0; i < row.size(); ++i) {
    std::snprintf(buf, sizeof buf, fmt, row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

}  // namespace

size_t ChooseModel(const std::vector<Choice>& choices) {
  std::vector<modelscore::Candidate> candidates;
  // Each choice enters as usable, so rank and accuracy alone decide. Candidates keep the order of
  // choices, which makes the returned index valid for both.
  for (const Choice& c : choices) candidates.push_back({c.rank, c.accuracy, true});
  return modelscore::Choose(candidates, modelscore::Metric::kFa);
}

namespace {

// The test-row predictions of a learner's sealed model, as the test-results file holds them.
std::vector<double> TestPredictions(const base::Dataset& data, const std::string& model_key) {
  // Null when no row matches the key; empty functions are then passed on and the pointer is not
  // followed.
  const DispatchRow* row = FindDispatch(model_key);
  return base::PredictRows(row ? row->open : base::OpenFn(), row ? row->predict : base::PredictFn(),
                           model_key, data.XTest, InputText);
}

}  // namespace

base::DriverResult Runallxp(const std::string& filename, const std::string& depvar, int modelruns,
                            int deploy, const std::string& kovaremotepath,
                            const std::string& credsfile, int isorvel, modelscore::Metric metric,
                            const std::vector<std::string>& groups) {
  const bool streaming = isorvel == 1;
  const std::string algokey = base::AlgoKeyFromPath(filename);
  kova::log::Info("Runallxp");
  // With modelruns 10 the line below announces 20 models, and the learners that get the doubled
  // total are told 20 as well.
  int totruns = 2 * modelruns;
  char announce[256];
  std::snprintf(announce, sizeof announce,
                "KOVA Performing Multi-Variate Deep Learning of Data...Total of %d Models Being "
                "Searched for Best Parameters\n\n",
                totruns);
  kova::log::Out(announce);

  if (auto runs = base::CheckModelruns(modelruns); !runs.ok()) {
    kova::log::Err("Runallxp - " + runs.message());
    return {kova::MakeError(kova::AppendCause(kFatal, runs.message())), "", "", ""};
  }
  // Every refusal comes before a learner runs, so the model registered under this
  // key stays as it was.
  auto loaded = base::LoadTrainingData(filename, depvar, kTrainingFraction);
  if (!loaded.ok() || loaded->YTrain.empty()) {
    const std::string cause = loaded.ok() ? "no dependent values" : loaded.message();
    kova::log::Err("Runallxp No Ydata found - " + cause);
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
    kova::log::Err("Runallxp - " + set.message());
    return fatal(set.message());
  }

  struct Outcome {
    const RegressionLearner* learner;
    base::TrainResult result;
    std::vector<double> predictions;  // empty until predicted once
  };
  // Rows and jobs share their indexes: the callback below receives a job's index and looks its
  // learner up here, so both lists must be filled in the same order without gaps.
  std::vector<const RegressionLearner*> rows;
  for (const auto& learner : RegressionLearners()) {
    if ((!streaming || learner.streaming) && base::InGroups(learner.group, groups)) {
      rows.push_back(&learner);
    }
  }
  // May be null when nobody watches: it is checked here and handed on unchanged to ReportLearner.
  base::TrainingObserver* watcher = base::CurrentObserver();
  if (watcher != nullptr) watcher->TrainingStarted(data, false, static_cast<int>(rows.size()));
  // A cancelled training stops before or after a learner and commits nothing.
  if (base::CancelRequested()) return {base::CancelledError(), "", "", ""};
  std::vector<base::LearnerJob> jobs;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RegressionLearner* learner = rows[i];
    // A streaming learner is told the plain count unless its row announces the double; other
    // trainings pass the doubled one. With modelruns 10 that is 10 or 20.
    base::TrainRequest req{data, filename, depvar, modelruns,
                           streaming && !learner->announces_double ? modelruns : totruns};
    req.dosimple = streaming && learner->simple_when_streaming ? 1 : 0;
    // Boosting numbers its progress lines on from the learner before it, by the runs
    // that one was asked for: known before either starts.
    req.mrun2 = i > 0 ? modelruns : 0;
    req.mode = 4;
    req.metric = metric;
    // Captures by value because learner and req end with this loop turn, while the job runs later,
    // inside TrainLearners.
    jobs.push_back({learner->suffix, [learner, req] { return learner->train(req); }});
  }

  std::vector<Outcome> done;
  bool cancelled = false;
  // Takes in each finished learner. It writes done and cancelled without a lock, so its calls must
  // not overlap. It returns false on a cancel and true even for a failed learner, so one failure
  // costs just that learner's model.
  base::TrainLearners(jobs, base::TrainingThreads(), [&](size_t i, base::LearnerDone& finished) {
    const RegressionLearner& learner = *rows[i];
    base::TrainResult& r = finished.result;
    modelset::Step("learner");
    if (base::CancelRequested()) {
      cancelled = true;
      return false;
    }
    std::vector<double> seen_predictions = base::ReportLearner(
        learner.suffix, r, modelruns, finished.fit_seconds, watcher,
        [](const std::string& line) { kova::log::Info("Runallxp " + line); },
        [&] { return TestPredictions(data, r.model_key); });
    if (!r.status.ok()) {
      if (streaming) {
        kova::log::Warn(learner.skip_context_streaming + r.status.message());
      } else {
        kova::log::Err(learner.skip_context + r.status.message());
      }
      return true;
    }
    // Moves the result out of finished, so whatever still reads r has to come before this line.
    done.push_back({&learner, std::move(r), std::move(seen_predictions)});
    return true;
  });
  if (cancelled) return {base::CancelledError(), "", "", ""};
  // Also reached when no learner matched the mode and groups, since no job ran then.
  if (done.empty()) {
    kova::log::Err(streaming ? "Runallxp Skipped all regressiions" : "Runallxp Skipping all regressions");
    return {kova::MakeError(kFatal), "", "", ""};
  }

  // Every sealed model predicts the test rows as the test-results file will hold
  // them; its scores rank it, and a non-finite or constant model is chosen only
  // when no learner made a better-behaved one.
  std::vector<std::vector<double>> predictions(done.size());
  std::vector<modelscore::Candidate> candidates;
  const std::string metric_name = modelscore::Name(metric);
  for (size_t i = 0; i < done.size(); ++i) {
    base::TrainResult& r = done[i].result;
    // The watcher's predictions already hold these rows: each model is read once.
    predictions[i] = done[i].predictions.empty() ? TestPredictions(data, r.model_key)
                                                 : std::move(done[i].predictions);
    r.scores = modelscore::Scores(false, data.YTest, predictions[i]);
    r.usable = modelscore::Usable(false, data.YTest, predictions[i]);
    // Forecast accuracy is the learner's own figure, as the record reports it.
    const double score = metric == modelscore::Metric::kFa ? r.accuracy : r.scores[metric_name];
    candidates.push_back({done[i].learner->choice_rank, score, r.usable});
    kova::log::Info("Runallxp metric " + metric_name + " - " + r.model_key + ": " +
                    kova::json::FormatNumber(score) + (r.usable ? "" : " (non-finite or constant)"));
  }
  // The index fits done and predictions alike, because candidates received one entry per outcome
  // in the same order.
  const size_t chosen = modelscore::Choose(candidates, metric);
  // Points into done, so done must not grow while best is in use.
  const Outcome* best = &done[chosen];
  const std::string model_key = best->result.model_key;
  const double accuracy = best->result.accuracy;
  const std::vector<double>& chosen_predictions = predictions[chosen];

  // The record names the final path while the file is written under the staged one; the file name
  // has to be the same in both.
  const std::string results_file = "./models/" + algokey + "_predictions.csv";
  // Relies on thedates listing the training rows first and the test rows after them: with 75
  // training rows out of 100, the ids start at index 75.
  std::vector<std::string> test_ids(data.thedates.begin() + data.XTrain.size(),
                                    data.thedates.end());
  if (auto st = base::SaveDataToCSVCol((*set)->Staged(algokey + "_predictions.csv"), data.XTest,
                                       data.YTest, chosen_predictions, false, data.labels, test_ids);
      !st.ok()) {
    kova::log::Err("Runallxp - " + st.message());
    return fatal(st.message());
  }

  std::string fieldnames;
  for (size_t i = 0; i < data.labels.size(); ++i) {
    if (i) fieldnames += ',';
    fieldnames += data.labels[i];
  }

  // Works on the staged folder because nothing is committed yet. A deployment error reported
  // through the callback is logged and does not stop the training.
  const std::string deployed_to =
      registry::DeployByMode(algokey, model_key, deploy, kovaremotepath, credsfile,
                             [](bool to_deploy, const std::string& error) {
                               kova::log::Err(to_deploy ? "Runallxp Remote machine deploy - " + error
                                                        : "Runallxp Remote machine model folder - " + error);
                             },
                             (*set)->Folder());

  kova::json::Json rec;
  rec["Algokey"] = algokey;
  rec["Algo"] = model_key;
  rec["DependentVariable"] = depvar;
  // Rounded for the record alone: 0.87654 is written as 0.877, while the learner results returned
  // below keep the full figure.
  rec["Forecastaccuracy"] = kova::RoundHalfAway(accuracy, 3);
  rec["Filename"] = filename;
  rec["Fieldnames"] = fieldnames;
  rec["TestResultsFile"] = results_file;
  rec["Deployed"] = deploy;
  rec["DeployedTo"] = deployed_to;
  rec["Created"] = kova::FormatRfc3339Nano(std::chrono::system_clock::now());
  const std::string json = kova::json::DumpIndented(rec);
  kova::log::Out(json + "\n");

  // The last step that can still fail the training; what follows cannot change its outcome.
  if (auto st = (*set)->Commit(json, model_key, deploy); !st.ok()) {
    kova::log::Err("Runallxp Remote machine deploy folder - " + st.message());
    return fatal(st.message());
  }
  // Destroys the committed set here and not at return, so it does not live on through the transfer
  // below.
  set->reset();
  // The transfer's result is dropped on purpose: the model is already committed, and the training
  // counts as a success either way.
  if (deploy == 2 || deploy == 3) {
    (void)kovftp::Sftplogin(algokey, model_key, deploy, kovaremotepath, credsfile, 1);
  }
  base::DriverResult out{kova::Status::Ok(), json, algokey, model_key, metric_name, {}};
  // A learner that failed never entered done, so the result lists just those that produced a
  // model.
  for (auto& o : done) out.learners.push_back(std::move(o.result));
  return out;
}

}  // namespace symreg
