/*
 * Builds an additive model from expression programs and applies it. Fit keeps raw running
 * predictions F for the training rows: in a round the loss gives gradients at F, a new search fits
 * a program to them, the line searcher picks a step, and F moves against the program's output.
 * Programs, Steps and, with column sampling, UsedCols share one index per round, and Predict
 * replays them in that order from YMean. F itself stays on the raw scale; sigmoids and labels are
 * made as copies. The JSON pair writes programs, steps and mean, and reads them back.
 */
#include "engine/symreg/meta/boosting.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/log.h"
#include "engine/evolve/ga.h"

namespace meta {
namespace {

using Json = kova::json::Json;

// 1/phi and 1/phi squared. They add up to 1, and the second is the square of the first, which is
// what lets the line search reuse one inner point per step.
constexpr double kInvPhi = 0.6180339887498949;
constexpr double kInvPhi2 = 0.3819660112501051;

double Sigmoid(double y) { return 1 / (1 + std::exp(-y)); }

std::vector<double> Sigmoids(const std::vector<double>& f) {
  std::vector<double> out(f.size());
  for (size_t j = 0; j < f.size(); ++j) out[j] = Sigmoid(f[j]);
  return out;
}

// Cutting raw values at 0 equals cutting probabilities at 0.5, since Sigmoid(0) is 0.5. A value of
// exactly 0 becomes label 0.
std::vector<double> Labels(const std::vector<double>& f) {
  std::vector<double> out(f.size());
  for (size_t j = 0; j < f.size(); ++j) out[j] = f[j] > 0 ? 1 : 0;
  return out;
}

// Predictions as a metric wants them: probabilities, labels, or raw values.
std::vector<double> ForMetric(const metrics::Metric& m, const std::vector<double>& f) {
  if (m.NeedsProbabilities()) return Sigmoids(f);
  if (m.Classification()) return Labels(f);
  return f;
}

// The model's outputs for raw values F, as Predict answers them.
std::vector<double> Outputs(bool classification, const std::vector<double>& f, bool proba) {
  if (classification) return proba ? Sigmoids(f) : Labels(f);
  return f;
}

// The order of cols sets the column numbers a program sees, so a program must be given the same
// list for prediction as for its fit.
op::Columns SelectColumns(const op::Columns& X, const std::vector<int64_t>& cols) {
  op::Columns out;
  out.reserve(cols.size());
  for (int64_t c : cols) out.push_back(X[static_cast<size_t>(c)]);
  return out;
}

// The one update rule, shared by fitting and prediction so both give the same numbers.
void Move(std::vector<double>& f, double rate, double step, const std::vector<double>& u) {
  // Subtracts because u approximates the gradient, which points uphill. With f 10, rate 0.1, step
  // 2 and u 3 the new value is 10 - 0.6 = 9.4.
  for (size_t j = 0; j < f.size(); ++j) f[j] = f[j] - rate * step * u[j];
}

// Rounds to whole seconds and prints hours, minutes and seconds: 3725 s gives 01:02:05. Hours are
// not wrapped at 24.
std::string Elapsed(std::chrono::steady_clock::time_point start) {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long total = std::lround(secs);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", total / 3600, (total / 60) % 60,
                total % 60);
  return buf;
}

// JSON has no notation for NaN or infinity, so such values are refused here instead of being
// written in a form that cannot be read back as numbers.
kova::Status CheckFinite(double v) {
  if (std::isfinite(v)) return kova::Status::Ok();
  return kova::MakeError(std::string("json: unsupported value: ") +
                         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
}

// A missing or null key counts as an empty list; a wrong type is an error. ReadNumber treats
// absence the same way, with 0.
kova::Result<std::vector<double>> ReadNumbers(const Json& j, const char* key) {
  std::vector<double> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return kova::MakeError(std::string("json: \"") + key + "\" is not a list");
  for (const auto& v : *it) {
    if (!v.is_number()) return kova::MakeError(std::string("json: \"") + key + "\" holds a non-number");
    out.push_back(v.get<double>());
  }
  return out;
}

kova::Result<double> ReadNumber(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return kova::MakeError(std::string("json: \"") + key + "\" is not a number");
  return it->get<double>();
}

}  // namespace

kova::Error errNotDifferentiable(const std::string& metric_name) {
  return kova::MakeError("The '" + metric_name +
                         "' metric can't be used for gradient boosting because it is not "
                         "differentiable");
}

// Narrows [a, b] around the lowest point, assuming f has a single dip there. Tol must be above 0,
// as the number of steps comes from its logarithm. A range already within Tol is answered by its
// midpoint without calling f.
double GoldenLineSearch::Solve(const std::function<double(double)>& f) const {
  double a = Min, b = Max;
  double h = b - a;
  if (Tol >= h) return (a + b) / 2;
  // Each step shrinks the range by 0.618, so n is the smallest count that brings h down to Tol.
  // For a range of 10 and Tol 0.001, log(0.0001) / log(0.618) is about 19.1, giving 20 steps.
  const int n = static_cast<int>(std::ceil(std::log(Tol / h) / std::log(kInvPhi)));
  double c = a + kInvPhi2 * h, d = a + kInvPhi * h;
  double yc = f(c), yd = f(d);
  for (int k = 0; k < n; ++k) {
    // The minimum lies in [a, d], and the old c sits exactly where the new d belongs. From [0, 1]
    // with c 0.382 and d 0.618, the new range is [0, 0.618] and its d is 0.382, so only c needs a
    // new call of f.
    if (yc < yd) {
      b = d;
      d = c;
      yd = yc;
      h = kInvPhi * h;
      c = a + kInvPhi2 * h;
      yc = f(c);
    } else {
      a = c;
      c = d;
      yc = yd;
      h = kInvPhi * h;
      d = a + kInvPhi * h;
      yd = f(d);
    }
  }
  // One last comparison drops another outer part of the range before its midpoint is taken.
  return yc < yd ? (a + d) / 2 : (c + b) / 2;
}

// Only stores the settings. Fit is what rejects a null loss, or a null random source when sampling
// is on.
GradientBoosting NewGradientBoosting(const symreg::GPConfig& conf, unsigned nRounds,
                                     unsigned nEarlyStoppingRounds, double learningRate,
                                     std::shared_ptr<const LineSearcher> lineSearcher,
                                     metrics::DiffMetricPtr loss, double rowSampling,
                                     double colSampling, bool useBestRounds,
                                     unsigned monitorEvery,
                                     std::shared_ptr<kova::RandomSource> rng) {
  GradientBoosting gb;
  gb.GPConfig = conf;
  gb.NRounds = nRounds;
  gb.NEarlyStoppingRounds = nEarlyStoppingRounds;
  gb.LearningRate = learningRate;
  gb.LineSearcher = std::move(lineSearcher);
  gb.Loss = std::move(loss);
  gb.RowSampling = rowSampling;
  gb.ColSampling = colSampling;
  gb.UseBestRounds = useBestRounds;
  gb.MonitorEvery = monitorEvery;
  gb.RNG = std::move(rng);
  return gb;
}

kova::Status GradientBoosting::Fit(const op::Columns& X, const std::vector<double>& Y,
                                   const std::vector<double>& W, const op::Columns& XVal,
                                   const std::vector<double>& YVal,
                                   const std::vector<double>& WVal, bool verbose) {
  const auto start = std::chrono::steady_clock::now();
  if (!Loss) return kova::MakeError("gradient boosting needs a loss");
  if (X.empty() || Y.empty()) return kova::MakeError("gradient boosting needs training data");
  if ((ColSampling < 1 || RowSampling < 1) && !RNG) {
    return kova::MakeError("gradient boosting needs a random source to sample");
  }
  // Rounds always fit real-valued gradients.
  if (Loss->Classification()) GPConfig.LossMetric = std::make_shared<metrics::MSE>();
  // Scores recorded per round, early stopping and best-round trimming all use this metric; the
  // gradients and the line search use Loss.
  const metrics::MetricPtr eval = GPConfig.EvalMetric ? GPConfig.EvalMetric : Loss;

  const size_t n = Y.size();
  double sum = 0;
  for (double y : Y) sum += y;
  YMean = sum / static_cast<double>(n);
  std::vector<double> F(n, YMean);

  // Validation predictions are kept up to date round by round: the same arithmetic
  // as replaying every round in Predict, at one program evaluation per round.
  const bool has_val = !XVal.empty() && !YVal.empty();
  std::vector<double> FVal(has_val ? XVal[0].size() : 0, YMean);

  int64_t counter = NEarlyStoppingRounds;
  // Starting at infinity lets any finite first score count as an improvement.
  double best = std::numeric_limits<double>::infinity();
  const size_t ncols = X.size();

  // The line search tries tens of steps a round: one buffer for all of them, as a
  // fresh one each time costs the allocator more than the loss costs to compute.
  std::vector<double> moved;
  RoundsRun = 0;
  for (unsigned r = 0; r < NRounds; ++r) {
    // The first round always runs; the rounds so far are the model when time is up.
    if (r > 0 && GPConfig.Stop && GPConfig.Stop()) break;
    // Counts rounds begun, so trimming to the best round later leaves it larger than the number of
    // programs kept.
    ++RoundsRun;
    // A classification loss is given probabilities, while F stays raw. This fits
    // LogLoss::Gradients, whose p - t is the slope with respect to the raw value and not the
    // probability.
    auto grads = Loss->Gradients(Y, Loss->Classification() ? Sigmoids(F) : F);
    if (!grads.ok()) return grads.error();

    // The round's columns.
    op::Columns sampled;
    const op::Columns* Xr = &X;
    const std::vector<int64_t>* cols = nullptr;
    if (ColSampling < 1) {
      // The product is cut to a whole number but kept at 1 or more: 0.25 of 10 columns gives 2,
      // and 0.05 of 10 gives 1 instead of 0.
      const auto k = std::max<int64_t>(1, static_cast<int64_t>(ColSampling * ncols));
      UsedCols.push_back(evolve::randomInts(k, 0, static_cast<int64_t>(ncols), *RNG));
      // Points into UsedCols, so it holds only until the next round appends to that vector.
      cols = &UsedCols.back();
      sampled = SelectColumns(X, *cols);
      Xr = &sampled;
    }

    // The round's rows: all, or a sample that the program is fitted on.
    op::Columns Xfit;
    std::vector<double> gfit, wfit;
    const op::Columns* xf = Xr;
    const std::vector<double>* gf = &*grads;
    const std::vector<double>* wf = &W;
    if (RowSampling < 1) {
      const auto m = std::max<int64_t>(1, static_cast<int64_t>(RowSampling * n));
      const auto rows = evolve::randomInts(m, 0, static_cast<int64_t>(n), *RNG);
      Xfit.assign(Xr->size(), {});
      // The same row list picks the features, gradients and weights, which keeps them aligned by
      // position.
      for (size_t c = 0; c < Xr->size(); ++c) {
        Xfit[c].reserve(rows.size());
        for (int64_t i : rows) Xfit[c].push_back((*Xr)[c][static_cast<size_t>(i)]);
      }
      for (int64_t i : rows) {
        gfit.push_back((*grads)[static_cast<size_t>(i)]);
        // Empty weights stay empty, which the metrics read as weight 1 for every row.
        if (!W.empty()) wfit.push_back(W[static_cast<size_t>(i)]);
      }
      xf = &Xfit;
      gf = &gfit;
      wf = &wfit;
    }

    auto gp = symreg::NewGP(GPConfig);
    if (!gp.ok()) return gp.error();
    if (auto st = gp->Fit(*xf, *gf, *wf, {}, {}, {}, false); !st.ok()) return st;
    auto prog = gp->BestProgram();
    if (!prog.ok()) return prog.error();
    Programs.push_back(*prog);

    // Predicts for all rows even when the program was fitted on a sample, because F covers every
    // row. The columns must be the round's own selection.
    auto u = prog->Predict(*Xr, false);
    if (!u.ok()) return u.error();

    double step = 1;
    if (LineSearcher) {
      // Every trial restarts from F and includes the learning rate, just as the real move does. A
      // best total move of 0.5 at rate 0.1 therefore needs a step of 5, and the searcher's range
      // has to reach that far.
      step = LineSearcher->Solve([&](double t) {
        moved.assign(F.begin(), F.end());
        Move(moved, LearningRate, t, *u);
        return Loss->Apply(Y, moved).score;
      });
    }
    Steps.push_back(step);
    Move(F, LearningRate, step, *u);

    const auto train = eval->Apply(Y, ForMetric(*eval, F));
    if (!train.ok()) return train.status;
    TrainScores.push_back(train.score);

    // With MonitorEvery 10, rounds 1, 10 and 20 are printed; with 0, only round 1.
    const bool monitor = verbose && (r == 0 || (MonitorEvery > 0 && (r + 1) % MonitorEvery == 0));
    if (has_val) {
      op::Columns val_sampled;
      const op::Columns* xv = &XVal;
      if (cols) {
        val_sampled = SelectColumns(XVal, *cols);
        xv = &val_sampled;
      }
      auto uv = prog->Predict(*xv, false);
      if (!uv.ok()) return uv.error();
      // Uses the step found on the training rows; validation data has no part in choosing it.
      Move(FVal, LearningRate, step, *uv);
      const auto val =
          eval->Apply(YVal, Outputs(Loss->Classification(), FVal, eval->NeedsProbabilities()));
      if (!val.ok()) return val.status;
      ValScores.push_back(val.score);
      if (monitor) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s -- train %s: %.5f -- val %s: %.5f -- round %u\n",
                      Elapsed(start).c_str(), eval->String().c_str(), train.score,
                      eval->String().c_str(), val.score, r + 1);
        kova::log::Out(buf);
      }
      // Only a strictly lower score refills the counter, so ties and NaN use it up. With 3 early
      // stopping rounds, the third round in a row without a new low ends the fit.
      if (val.score < best) {
        best = val.score;
        counter = NEarlyStoppingRounds;
      } else {
        --counter;
      }
      if (counter <= 0) {
        if (verbose) kova::log::Out("Early stopping\n");
        break;
      }
    } else if (monitor) {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%s -- train %s: %.5f -- round %u\n", Elapsed(start).c_str(),
                    eval->String().c_str(), train.score, r + 1);
      kova::log::Out(buf);
    }
  }

  if (UseBestRounds && !Programs.empty()) {
    // Validation scores decide when there are any, otherwise training scores.
    const auto& scores = ValScores.empty() ? TrainScores : ValScores;
    size_t best_round = 0;
    double lowest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < scores.size(); ++i) {
      // Strict comparison keeps the earliest of equal rounds, and so the shorter model. If no
      // score is below infinity, best_round stays 0 and one round is kept.
      if (scores[i] < lowest) {
        lowest = scores[i];
        best_round = i;
      }
    }
    // Scores 0.9, 0.7, 0.8 give best_round 1 and keep 2. All per-round lists are cut to the same
    // length so that one index still means one round.
    const size_t keep = best_round + 1;
    if (Programs.size() > keep) Programs.resize(keep);
    if (Steps.size() > keep) Steps.resize(keep);
    if (TrainScores.size() > keep) TrainScores.resize(keep);
    if (UsedCols.size() > keep) UsedCols.resize(keep);
    if (ValScores.size() > keep) ValScores.resize(keep);
  }
  return kova::Status::Ok();
}

kova::Result<std::vector<double>> GradientBoosting::Predict(const op::Columns& X,
                                                            bool proba) const {
  if (X.empty()) return kova::MakeError("gradient boosting: no input column");
  std::vector<double> F(X[0].size(), YMean);
  for (size_t i = 0; i < Programs.size(); ++i) {
    kova::Result<std::vector<double>> u = kova::MakeError("");
    // A program fitted on sampled columns numbers them by position in that round's list, so the
    // same selection is rebuilt here.
    if (!UsedCols.empty() && i < UsedCols.size()) {
      u = Programs[i].Predict(SelectColumns(X, UsedCols[i]), false);
    } else {
      u = Programs[i].Predict(X, false);
    }
    if (!u.ok()) return u.error();
    // A round without a stored step counts as step 1, the value Fit uses when it has no line
    // searcher.
    Move(F, LearningRate, i < Steps.size() ? Steps[i] : 1.0, *u);
  }
  // Without a loss the model is treated as a regression and answers raw values.
  return Outputs(Loss && Loss->Classification(), F, proba);
}

kova::Result<Json> GradientBoosting::MarshalJSON() const {
  // All numbers are checked before any JSON is built, so a failure returns only the error.
  for (double v : Steps) if (auto st = CheckFinite(v); !st.ok()) return st.error();
  for (double v : ValScores) if (auto st = CheckFinite(v); !st.ok()) return st.error();
  for (double v : TrainScores) if (auto st = CheckFinite(v); !st.ok()) return st.error();
  if (auto st = CheckFinite(YMean); !st.ok()) return st.error();
  if (auto st = CheckFinite(LearningRate); !st.ok()) return st.error();

  Json programs = Json::array();
  for (const auto& p : Programs) {
    auto j = p.MarshalJSON();
    if (!j.ok()) return j.error();
    programs.push_back(std::move(*j));
  }
  Json j = Json::object();
  j["n_rounds"] = NRounds;
  j["n_early_stopping_round"] = NEarlyStoppingRounds;
  j["learning_rate"] = LearningRate;
  // The loss is stored by name, and UnmarshalJSON turns that name back into an object through
  // ParseMetric.
  j["loss_metric"] = Loss ? Loss->String() : std::string();
  j["row_sampling"] = 0;
  j["col_sampling"] = 0;
  j["programs"] = std::move(programs);
  j["steps"] = Steps;
  j["used_columns"] = nullptr;
  j["val_scores"] = ValScores;
  j["train_scores"] = TrainScores;
  j["y_mean"] = YMean;
  return j;
}

kova::Status GradientBoosting::UnmarshalJSON(const Json& j) {
  if (!j.is_object()) return kova::MakeError("json: a boosting model must be an object");
  auto name = j.find("loss_metric");
  const std::string metric_name =
      name != j.end() && name->is_string() ? name->get<std::string>() : std::string();
  auto metric = metrics::ParseMetric(metric_name, 1);
  if (!metric.ok()) return metric.error();
  // ParseMetric also knows metrics without gradients; the cast lets through only those that can
  // serve as a boosting loss.
  auto loss = std::dynamic_pointer_cast<const metrics::DiffMetric>(*metric);
  if (!loss) return errNotDifferentiable((*metric)->String());

  auto rounds = ReadNumber(j, "n_rounds");
  auto early = ReadNumber(j, "n_early_stopping_round");
  auto rate = ReadNumber(j, "learning_rate");
  auto mean = ReadNumber(j, "y_mean");
  auto steps = ReadNumbers(j, "steps");
  auto val = ReadNumbers(j, "val_scores");
  auto train = ReadNumbers(j, "train_scores");
  for (const kova::Result<double>* r : {&rounds, &early, &rate, &mean}) {
    if (!r->ok()) return r->error();
  }
  for (const auto* r : {&steps, &val, &train}) {
    if (!r->ok()) return r->error();
  }

  // Programs are read into a local list, so one that fails halfway leaves the members untouched.
  std::vector<symreg::Program> programs;
  auto pit = j.find("programs");
  if (pit != j.end() && !pit->is_null()) {
    if (!pit->is_array()) return kova::MakeError("json: \"programs\" is not a list");
    for (const auto& pj : *pit) {
      symreg::Program p;
      if (auto st = p.UnmarshalJSON(pj); !st.ok()) return st;
      programs.push_back(std::move(p));
    }
  }
  // Extra steps are accepted, since Predict walks the programs and never reaches them.
  if (steps->size() < programs.size()) {
    return kova::MakeError("json: a boosting model needs one step per program");
  }

  // Converting a double outside the range of unsigned is undefined in C++, so such values become
  // 0, as do negatives and NaN. A value of 2.9 is cut to 2.
  auto count = [](double v) { return v > 0 && v < 4294967296.0 ? static_cast<unsigned>(v) : 0u; };
  // Every check that can fail lies above this point; moving an assignment up would break the
  // promise that a failed read changes nothing.
  NRounds = count(*rounds);
  NEarlyStoppingRounds = count(*early);
  LearningRate = *rate;
  Loss = std::move(loss);
  Programs = std::move(programs);
  Steps = std::move(*steps);
  ValScores = std::move(*val);
  TrainScores = std::move(*train);
  YMean = *mean;
  return kova::Status::Ok();
}

}  // namespace meta
