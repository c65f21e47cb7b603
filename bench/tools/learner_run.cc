// Trains one learner on a CSV file the way the drivers do and prints one JSON line
// with its fit time and held-out figures. Used by the side-by-side comparison.
//   kova_learner_run <csv> <target> <lgr|rdg|nn|gp|gb|xgr|nnc|lgt|xgc> <modelruns> [metric]
// KOVA_BENCH_SEED=N draws every setting from seed N instead of the clock.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <iostream>

#include "algoutils/accuracy.h"
#include "base/dataset.h"
#include "common/json.h"
#include "common/random.h"
#include "logisticregression/learner.h"
#include "modelscore/modelscore.h"
#include "neuralnet/neuralkov.h"
#include "learning/table.h"
#include "xgbtrees/xgbtrees.h"

namespace {

// Joins the row with commas into the text form that the opened predictor takes. The format also
// rounds, so the model sees the printed digits and not the stored double: 0.1234567 under "%.5f"
// is predicted from as 0.12346.
std::string InputText(const std::vector<double>& row, const char* fmt) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < row.size(); ++i) {
    std::snprintf(buf, sizeof buf, fmt, row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

}  // namespace

// Exit code 2 means a bad argument count or metric, 1 means that loading, training or opening the
// model failed. The JSON line is printed only once all of these have succeeded.
int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: kova_learner_run <csv> <target> <lgr|rdg|nn|gp|gb|xgr|nnc|lgt|xgc> <modelruns> "
                 "[metric]\n";
    return 2;
  }
  const std::string csv = argv[1], target = argv[2], which = argv[3];
  const int runs = std::atoi(argv[4]);
  auto data = base::LoadDataFromCSVCol(csv, target, 0.75);
  if (!data.ok()) {
    std::cerr << data.message() << "\n";
    return 1;
  }
  // Any name other than these three goes to the regression search below. A name that matches no
  // learner there leaves r as it was constructed, and the check after the timing reports it.
  const bool classify = which == "nnc" || which == "lgt" || which == "xgc";
  auto metric = modelscore::ParseMetric(argc == 6 ? argv[5] : "", classify);
  if (!metric.ok()) {
    std::cerr << metric.message() << "\n";
    return 2;
  }
  // KOVA_BENCH_SEED fixes every draw, so two builds can be compared on the same settings.
  std::optional<kova::RandomStreams> seeded;
  // An empty variable counts as unset. Text that does not start with a number reads as seed 0,
  // which still fixes the draws.
  if (const char* seed = std::getenv("KOVA_BENCH_SEED"); seed != nullptr && seed[0] != '\0') {
    seeded.emplace(std::strtoull(seed, nullptr, 10));
  }
  // The context only points at the streams inside seeded, so seeded must stay alive and unmoved
  // until training has returned.
  const base::TrainingContext context{.random = seeded ? &*seeded : nullptr};
  // Timing starts after the CSV is loaded, so fit_seconds leaves out reading the file.
  auto t0 = std::chrono::steady_clock::now();
  base::TrainResult r;
  if (which == "nnc") {
    r = neuralkov::Run(data->xall, data->yall, data->XTest, data->YTest, data->XTrain, csv, target,
                       runs, 0, 1, *metric, context);
  } else if (which == "lgt") {
    r = logisticregression::Run(data->XTrain, data->YTrain, data->XTest, data->YTest, runs, csv, context);
  } else if (which == "xgc") {
    r = xgbtrees::Run(xgbtrees::Task::kClassification, *data, csv, runs, *metric, context);
  } else {
    for (const base::Learner* l :
         learning::LearnersFor(base::Task::kRegression, learning::LearnerGroups())) {
      // The learner is picked by its regression suffix: "rdg" on the command line selects the one
      // registered as "_jsonrdg".
      if (l->Role(base::Task::kRegression)->suffix == "_json" + which) {
        base::TrainRequest req{*data, csv, target, runs, 2 * runs};
        req.metric = *metric;
        req.context = context;
        r = l->Fit(req);
      }
    }
  }
  const double fit = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.status.ok() || r.model_key.empty()) {
    std::cerr << "training failed: " << (r.status.ok() ? "no model" : r.status.message()) << "\n";
    return 1;
  }
  const auto* row = learning::FindModelKind(r.model_key);
  // A model key without a registered kind becomes an error result here, so one check covers both
  // that case and a model that fails to open.
  auto predictor = row ? row->open(r.model_key, 0) : kova::Result<base::RowPredictor>(kova::MakeError("no row"));
  if (!predictor.ok()) {
    std::cerr << predictor.message() << "\n";
    return 1;
  }
  std::vector<double> pred;
  const char* fmt = classify || data->XTest.front().size() == 1 ? "%.6f" : "%.5f";
  for (const auto& x : data->XTest) pred.push_back((*predictor)(InputText(x, fmt)).value);
  int correct = 0;
  // A row is correct when prediction and actual lie on the same side of 0.5: 0.7 against 1 counts,
  // 0.4 against 1 does not. It is also computed for regression learners, where it says little
  // unless the target is 0 or 1.
  for (size_t i = 0; i < pred.size(); ++i) correct += (pred[i] >= 0.5) == (data->YTest[i] >= 0.5);
  kova::json::Json out;
  out["learner"] = which;
  out["model_key"] = r.model_key;
  out["fit_seconds"] = fit;
  out["accuracy"] = r.accuracy;
  out["r2"] = classify ? NAN : modelscore::Score(modelscore::Metric::kR2, data->YTest, pred);
  out["class_accuracy"] = static_cast<double>(correct) / static_cast<double>(pred.size());
  std::cout << kova::json::Dump(out) << std::endl;
  return 0;
}
