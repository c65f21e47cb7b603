#include "symreg/adaptor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/predict_once.h"
#include "base/sealed.h"
#include "base/learner_pool.h"
#include "base/observer.h"
#include "base/run_pool.h"
#include "algoutils/accuracy.h"
#include "base/input_row.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "engine/evolve/ga.h"
#include "engine/evolve/pool.h"
#include "engine/symreg/op/eval.h"

namespace symreg {
namespace {

using Json = kova::json::Json;

constexpr const char* kErrCreateDir = "Error: Cannot create directory: Models or Deploy";
// A search whose best program has not improved for this many generations ends: the
// program learner's own runs wait longer than a boosting round's, whose program only
// has to point the next step the right way (the line search sizes it, the next round
// corrects it). Waiting 10 generations instead of 5 doubled a round's cost on the
// small sets for no better fit; big sets, whose rounds count only gains past 0.1%,
// keep 10 (5 lost 0.01 there).
constexpr unsigned kStallGenerations = 20;
constexpr unsigned kRoundStallGenerations = 5;
constexpr unsigned kBigSetRoundStallGenerations = 10;
// A boosting round's program only points the next step, so on big sets its search
// looks at a fresh random sample of this many training rows each round (the step and
// the early-stopping score still use every row); smaller sets search all their rows.
// 3,500 rows fitted as well as 5,000 did (20,000 rows, six seeds; 4,774 rows, six
// seeds, by R^2) at two thirds of the work.
constexpr size_t kRoundSearchRows = 3500;
// On such a set a round's search counts a generation as a gain only past 0.1%, and
// its constants are tuned until they gain less than that: the line search sizes the
// step anyway, and the last fractions of a percent cost most of a round's evaluations.
constexpr double kRoundStallGain = 1e-3;
// The program learner's search on a big set ranks its programs by their error on a
// random sample of this many training rows, drawn once per run; the run is scored on
// the test rows as before.
constexpr size_t kProgramSearchRows = 5000;
// The program learner's offspring may be at most this many levels tall (the usual
// limit; a taller child stays its parent): without it variation grows trees of
// thousands of nodes and constants, whose search and constant tuning take seconds a
// generation and whose formulas nobody can read. Boosting rounds keep unbounded trees:
// the same limit there cost their fit (Grunfeld R^2 0.76 -> 0.70).
constexpr unsigned kProgramHeightLimit = 17;

std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string Accuracy3(double a) { return Format("%.3f", a); }


// The working folder, or "" when it cannot be read (logged under `context`).
std::string WorkingDir(const std::string& context) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    kova::log::Err(context + ec.message());
    return "";
  }
  return cwd.string();
}

// Creates "<cwd>/models"; an existing folder is fine. On failure returns the
// console message text.
kova::Result<std::string> EnsureModelsDir(const std::string& context) {
  const std::string dir = WorkingDir(context) + "/models";
  auto st = kova::files::EnsureDir(dir);
  if (st.ok()) return dir;
  return kova::MakeError(
      Format("Message: Cannot create directory: %s, resulting error: %s", dir.c_str(),
             st.message().c_str()));
}

// Highest variable index a tree reads, or -1 when it reads none.
int64_t MaxVar(const op::Op& tree) {
  int64_t top = -1;
  op::walk(tree, [&top](const op::Op& node, unsigned, unsigned) {
    if (node && node->kind() == op::Kind::kVar) top = std::max<int64_t>(top, node->Index());
    return false;
  });
  return top;
}

// Inputs are one row; a model must not read a column the row does not have.
kova::Status CheckWidth(int64_t needed, size_t have) {
  if (needed < static_cast<int64_t>(have)) return kova::Status::Ok();
  return kova::MakeError(Format("Error: the model needs %lld input values, got %zu",
                                static_cast<long long>(needed + 1), have));
}

class ProgramModel final : public model {
 public:
  explicit ProgramModel(Program p) : p_(std::move(p)), width_(MaxVar(p_.Op)) {}
  kova::Result<std::vector<double>> Predict(const base::Cols& X, bool proba) const override {
    if (auto st = CheckWidth(width_, X.size()); !st.ok()) return st.error();
    return p_.Predict(X, proba);
  }

 private:
  Program p_;
  int64_t width_;
};

class BoostingModel final : public model {
 public:
  explicit BoostingModel(meta::GradientBoosting gb) : gb_(std::move(gb)) {
    for (const auto& p : gb_.Programs) width_ = std::max(width_, MaxVar(p.Op));
  }
  kova::Result<std::vector<double>> Predict(const base::Cols& X, bool proba) const override {
    if (auto st = CheckWidth(width_, X.size()); !st.ok()) return st.error();
    return gb_.Predict(X, proba);
  }

 private:
  meta::GradientBoosting gb_;
  int64_t width_ = -1;
};

// One row of "v1,v2,..." as single-row columns.
kova::Result<base::Cols> ParseRow(const std::string& inputdata,
                                  std::optional<std::size_t> inputs) {
  auto values = base::ReadInputRow(inputdata, inputs);
  if (!values.ok()) return values.error();
  base::Cols cols;
  for (double v : *values) cols.push_back({v});
  return cols;
}

// `rows` of the training rows drawn without replacement from `rng`, kept in their order.
std::pair<base::Cols, std::vector<double>> SampleRows(const base::Cols& X, const std::vector<double>& Y,
                                                      size_t rows, kova::RandomSource& rng) {
  std::vector<int64_t> picked =
      evolve::randomInts(static_cast<int64_t>(rows), 0, static_cast<int64_t>(Y.size()), rng);
  std::sort(picked.begin(), picked.end());
  std::pair<base::Cols, std::vector<double>> out;
  out.first.assign(X.size(), {});
  for (size_t c = 0; c < X.size(); ++c) {
    out.first[c].reserve(picked.size());
    for (int64_t i : picked) out.first[c].push_back(X[c][static_cast<size_t>(i)]);
  }
  out.second.reserve(picked.size());
  for (int64_t i : picked) out.second.push_back(Y[static_cast<size_t>(i)]);
  return out;
}

kova::Status Seal(const std::string& flavor, kova::Result<Json> stored, const std::string& pkey,
                  const std::string& info_context, const std::string& err_context,
                  const std::string& seal_error, std::optional<std::size_t> inputs) {
  kova::log::Info(info_context);
  if (!stored.ok()) {
    kova::log::Err(err_context + stored.message());
    return stored.error();
  }
  Json j = Json::object();
  j["flavor"] = flavor;
  j["model"] = std::move(*stored);
  if (inputs) j["inputs"] = static_cast<int64_t>(*inputs);
  const std::string text = kova::json::Dump(j);
  auto st = base::SealModel(pkey, text);
  if (!st.ok()) {
    kova::log::Err(err_context + st.message());
    return kova::MakeError(seal_error);
  }
  return kova::Status::Ok();
}

}  // namespace

SettingDraws ContextDraws(const base::TrainingContext& context) {
  SettingDraws d;
  d.rng = &context.Random();
  d.RandInts = [context](int64_t min, int64_t max) {
    return algoutils::RandInts(min, max, context.SeedValue());
  };
  d.RandFloats = [context](double min, double max, int n) {
    return algoutils::RandFloats(min, max, n, context.Random(), context.SeedValue());
  };
  return d;
}

BoostingSettings DrawBoostingSettings() { return DrawBoostingSettings(ContextDraws()); }

BoostingSettings DrawBoostingSettings(const SettingDraws& draws) {
  BoostingSettings c;
  kova::RandomSource& g = *draws.rng;
  const int64_t a = g.Intn(19);
  const int64_t b = g.Intn(96);
  const int64_t d = g.Intn(449);
  const int64_t e = g.Intn(89);
  const int64_t f = g.Intn(10);

  const auto parsimony = draws.RandFloats(0.00005, 0.0009, 450);
  const auto p_const = draws.RandFloats(0.025, 0.759, 450);
  const auto p_full = draws.RandFloats(0.025, 0.759, 450);
  const auto p_leaf = draws.RandFloats(0.025, 0.759, 450);
  const auto pop_size = draws.RandInts(20, 50);
  const auto n_gen = draws.RandInts(3, 100);
  const auto p_hoist = draws.RandFloats(0.05, 0.615559028, 450);
  const auto p_subtree = draws.RandFloats(0.05, 0.615559028, 450);
  const auto p_point = draws.RandFloats(0.05, 0.615559028, 450);
  const auto point_rate = draws.RandFloats(0.015, 0.45559028, 450);
  const auto p_cross = draws.RandFloats(0.025, 0.755559028, 450);
  const auto n_rounds = draws.RandInts(10, 100);
  const auto seeds = draws.RandInts(0, 10);
  const auto rate = draws.RandFloats(0.01, 1.115, 450);

  c.parsimonyCoeff = parsimony[d + 1];
  c.pConst = p_const[d + 1];
  c.pFull = p_full[d + 1];
  c.pLeaf = p_leaf[d + 1];
  c.popSize = static_cast<unsigned>(pop_size[a + 1]);
  c.nGenerations = static_cast<unsigned>(n_gen[b + 1]);
  c.pHoistMut = p_hoist[d + 1];
  c.pSubtreeMut = p_subtree[d + 1];
  c.pPointMut = p_point[d + 1];
  c.pointMutRate = point_rate[d + 1];
  c.pSubtreeCross = p_cross[d + 1];
  c.nRounds = static_cast<unsigned>(n_rounds[e + 1]);
  c.seed = seeds[f + 1];
  c.learningRate = rate[d + 1];
  return c;
}

unsigned RoundStallGenerations(size_t training_rows) {
  return training_rows > kRoundSearchRows ? kBigSetRoundStallGenerations
                                          : kRoundStallGenerations;
}

kova::Result<BoostingSettings::Outcome> BoostingSettings::FitBoosting(const std::string& filename, const std::string& depvar,
                                           const base::Cols& XCols,
                                           const std::vector<double>& YTrain,
                                           const base::Cols& XTestCols,
                                           const std::vector<double>& YTest,
                                           const base::TrainingContext& context) const {
  kova::log::Info("dogb");
  auto rng = std::make_shared<kova::Rng>(seed != 0 ? seed : context.SeedValue());

  auto loss_metric = metrics::ParseMetric("mse", 1);
  if (!loss_metric.ok()) {
    kova::log::Err("dogb - " + loss_metric.message());
    return loss_metric.error();
  }
  auto eval_metric = metrics::ParseMetric("mse", 1);
  if (!eval_metric.ok()) {
    kova::log::Err("dogb - " + eval_metric.message());
    return eval_metric.error();
  }

  GPConfig conf;
  conf.LossMetric = *loss_metric;
  conf.EvalMetric = *eval_metric;
  conf.ParsimonyCoeff = parsimonyCoeff;
  conf.PolishBest = polishBest;
  conf.Funcs = funcs;
  conf.ConstMin = constMin;
  conf.ConstMax = constMax;
  conf.PConst = pConst;
  conf.PFull = pFull;
  conf.PLeaf = pLeaf;
  conf.MinHeight = minHeight;
  conf.MaxHeight = maxHeight;
  conf.NPopulations = nPops;
  conf.NIndividuals = popSize;
  conf.NGenerations = nGenerations;
  conf.PHoistMutation = pHoistMut;
  conf.PSubtreeMutation = pSubtreeMut;
  conf.PPointMutation = pPointMut;
  conf.PointMutationRate = pointMutRate;
  conf.PSubtreeCrossover = pSubtreeCross;
  conf.NStallGenerations = RoundStallGenerations(YTrain.size());
  conf.Stop = [context] { return context.BudgetOver(); };
  conf.RNG = rng;
  conf.Pool = pool;
  conf.Spread = [context] { return context.ThreadToSpare(); };

  auto loss = std::dynamic_pointer_cast<const metrics::DiffMetric>(*loss_metric);
  if (!loss) {
    kova::log::Warn("dogb metric not differentiable");
    return meta::errNotDifferentiable((*loss_metric)->String());
  }
  std::shared_ptr<const meta::LineSearcher> searcher;
  if (lineSearch) searcher = std::make_shared<meta::GoldenLineSearch>(0, 10, 1e-10);

  double row_sampling = rowSampling;
  if (YTrain.size() > kRoundSearchRows) {
    // One step above the quotient: the share times the rows, cut to a whole number,
    // would otherwise come to 3,499 on some sizes (5,003 rows, say).
    row_sampling = std::min(
        row_sampling,
        std::nextafter(static_cast<double>(kRoundSearchRows) / static_cast<double>(YTrain.size()),
                       1.0));
    conf.StallGain = kRoundStallGain;
    conf.PolishStall = kRoundStallGain;
    kova::log::Info(Format("dogb - each round searches a sample of %zu of %zu rows",
                           static_cast<size_t>(row_sampling * static_cast<double>(YTrain.size())),
                           YTrain.size()));
  }
  auto gb = std::make_shared<meta::GradientBoosting>(meta::NewGradientBoosting(
      conf, nRounds, nEarlyStoppingRounds, learningRate, searcher, loss, row_sampling,
      colSampling, useBestRounds, monitorEvery, rng));
  if (auto st = gb->Fit(XCols, YTrain, {}, XTestCols, YTest, {}, verbose); !st.ok()) {
    kova::log::Err("dogb - " + st.message());
    return st.error();
  }
  kova::log::Info(Format("dogb - rounds: %u of %u", gb->RoundsRun, nRounds));
  auto pred = gb->Predict(XTestCols, false);
  if (!pred.ok()) {
    kova::log::Err("dogb - " + pred.message());
    return pred.error();
  }
  return Outcome{gb, algoutils::Forecastaccuracy(YTest, *pred)};
}

kova::Status writeProgram(const Program& program, const std::string& path,
                          const std::string& pkey, std::optional<std::size_t> inputs) {
  return Seal("vanilla", program.MarshalJSON(), pkey, "writeProgram ", "writeProgram - ",
              "Error: encrypting - symreg", inputs);
}

kova::Status writeGradientBoosting(const meta::GradientBoosting& model, const std::string& path,
                                   const std::string& pkey, std::optional<std::size_t> inputs) {
  return Seal("boosting", model.MarshalJSON(), pkey, "writeGradientBoosting",
              "writeGradientBoosting - ", "Error: encrypting  - symreg gb", inputs);
}

kova::Result<StoredModel> readModel(const std::string& path) {
  auto plain = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!plain.ok()) {
    kova::log::Err("readModel Decrypt - " + plain.message());
    return plain.error();
  }
  Json j;
  std::string perr;
  if (!kova::json::Parse(*plain, j, &perr) || !j.is_object()) {
    const std::string msg = perr.empty() ? "the model file is not a JSON object" : perr;
    kova::log::Err("readModel Unmarshal error - " + msg);
    return kova::MakeError(msg);
  }
  auto fl = j.find("flavor");
  if (fl == j.end() || !fl->is_string()) {
    const std::string msg = "the model file has no flavor";
    kova::log::Err("readModel Unmarshal error - " + msg);
    return kova::MakeError(msg);
  }
  StoredModel out;
  out.flavor = fl->get<std::string>();
  if (auto in = j.find("inputs"); in != j.end()) {
    if (!in->is_number_unsigned()) {
      const std::string msg = "the model file's \"inputs\" is not a count";
      kova::log::Err("readModel Unmarshal error - " + msg);
      return kova::MakeError(msg);
    }
    out.inputs = in->get<std::size_t>();
  }
  const auto mj = j.find("model");
  const Json stored = mj == j.end() ? Json() : *mj;
  if (out.flavor == "vanilla") {
    Program p;
    if (auto st = p.UnmarshalJSON(stored); !st.ok()) {
      kova::log::Err("readModel Model error - " + st.message());
      return st.error();
    }
    out.m = std::make_shared<ProgramModel>(std::move(p));
  } else if (out.flavor == "boosting") {
    meta::GradientBoosting gb;
    if (auto st = gb.UnmarshalJSON(stored); !st.ok()) {
      kova::log::Err("readModel Model error - " + st.message());
      return st.error();
    }
    out.m = std::make_shared<BoostingModel>(std::move(gb));
  }
  return out;
}

namespace {

// Opens the sealed model behind `model_key`.
kova::Result<StoredModel> OpenStored(const std::string& model_key, int usedeploy) {
  // The key names one file inside the folder, nothing else.
  if (!kova::files::IsSafeName(model_key)) {
    const std::string msg = "Error: invalid model key '" + model_key + "'";
    kova::log::Err("Predict - " + msg);
    return kova::MakeError(msg);
  }
  const std::string path =
      WorkingDir("Predict - ") + (usedeploy != 0 ? "/deploy/" : "/models/") + model_key;
  auto stored = readModel(path);
  if (!stored.ok()) {
    kova::log::Err("Predict - " + stored.message());
    return stored.error();
  }
  if (!stored->m) {
    const std::string msg = "Error: unknown model flavor '" + stored->flavor + "'";
    kova::log::Err("Predict - " + msg);
    return kova::MakeError(msg);
  }
  return stored;
}

base::RowPredictor RowPredictorOf(std::shared_ptr<const model> m,
                                  std::optional<std::size_t> inputs) {
  return base::RowPredictor([m, inputs](const std::string& inputdata) {
    base::PredictResult r;
    auto row = ParseRow(inputdata, inputs);
    if (!row.ok()) {
      kova::log::Err("Predict - " + row.message());
      r.status = row.error();
      r.value = -1;
      return r;
    }
    // The kept model's trees are compiled once per thread, not once per row.
    op::Evaluator::KeepCompiled keep;
    auto pred = m->Predict(*row, false);
    if (!pred.ok() || pred->empty()) {
      const std::string msg = pred.ok() ? "Error: no prediction" : pred.message();
      kova::log::Err("Predict - " + msg);
      r.status = kova::MakeError(msg);
      r.value = -1;
      return r;
    }
    r.value = (*pred)[0];
    return r;
  });
}

// Rows that read as numbers are evaluated together, grouped by their value count;
// a row that does not read, or a group whose evaluation fails (one row without a
// value fails them all), goes through the single-row predictor for its own answer
// and error lines.
base::RowsPredictor RowsPredictorOf(std::shared_ptr<const model> m,
                                    std::optional<std::size_t> inputs,
                                    base::RowPredictor single) {
  return base::RowsPredictor([m, inputs, single](const std::vector<std::string>& texts) {
    std::vector<base::PredictResult> out(texts.size());
    std::map<std::size_t, std::vector<std::size_t>> groups;  // value count -> rows
    std::vector<std::vector<double>> values(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto row = base::ReadInputRow(texts[i], inputs);
      if (!row.ok()) {
        out[i] = single(texts[i]);
        continue;
      }
      values[i] = std::move(*row);
      groups[values[i].size()].push_back(i);
    }
    op::Evaluator::KeepCompiled keep;
    for (const auto& [width, rows] : groups) {
      base::Cols X(width, std::vector<double>(rows.size()));
      for (std::size_t k = 0; k < rows.size(); ++k) {
        for (std::size_t j = 0; j < width; ++j) X[j][k] = values[rows[k]][j];
      }
      auto pred = m->Predict(X, false);
      if (!pred.ok() || pred->size() != rows.size()) {
        for (std::size_t i : rows) out[i] = single(texts[i]);
        continue;
      }
      for (std::size_t k = 0; k < rows.size(); ++k) out[rows[k]].value = (*pred)[k];
    }
    return out;
  });
}

}  // namespace

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  auto stored = OpenStored(model_key, usedeploy);
  if (!stored.ok()) return stored.error();
  return RowPredictorOf(stored->m, stored->inputs);
}

kova::Result<base::SharedModel> OpenShared(const std::string& model_key, int usedeploy) {
  auto stored = OpenStored(model_key, usedeploy);
  if (!stored.ok()) return stored.error();
  base::SharedModel shared;
  shared.predict = RowPredictorOf(stored->m, stored->inputs);
  shared.predict_rows = RowsPredictorOf(stored->m, stored->inputs, shared.predict);
  return shared;
}

base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy) {
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

base::TrainResult Run(const base::Cols& XCols, const std::vector<double>& YTrain,
                      const base::Cols& XTestCols, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns,
                      int totruns, int dosimple, const base::TrainingContext& context) {
  kova::log::Info("Run");
  auto pool = std::make_shared<evolve::ThreadPool>();
  const bool sample = YTrain.size() > kProgramSearchRows;
  if (sample) {
    kova::log::Info(Format("Run - each search sees a sample of %zu of %zu rows",
                           kProgramSearchRows, YTrain.size()));
  }
  // Runs go side by side on the training's spare threads; each draws its settings
  // from its own stream, so what a run makes does not depend on the runs beside it.
  std::vector<ProgramRun> runs(static_cast<size_t>(std::max(modelruns, 0)));
  const base::RunsMade made = base::MakeRuns(context, modelruns, base::TrainingThreads(),
                                             [&](int i, const base::TrainingContext& run_context) {
    kova::log::Info("Run - " +
                    Format("KOVA trying several model combinations...wait GP..Model %d of %d", i,
                           totruns));
    const SettingDraws draws = ContextDraws(run_context);
    GPConfig conf = dosimple != 0 ? NewDefaultGPConfigSimple(draws) : NewDefaultGPConfig(draws);
    conf.Pool = pool;
    conf.Spread = [run_context] { return run_context.ThreadToSpare(); };
    conf.NStallGenerations = kStallGenerations;
    conf.MaxOffspringHeight = kProgramHeightLimit;
    conf.Stop = [run_context] { return run_context.BudgetOver(); };
    ProgramRun& rec = runs[static_cast<size_t>(i - 1)];
    base::Cols xs;
    std::vector<double> ys;
    if (sample) std::tie(xs, ys) = SampleRows(XCols, YTrain, kProgramSearchRows, run_context.Random());
    conf.SearchSeed = run_context.SeedValue();
    auto gp = NewGP(conf);
    if (gp.ok()) {
      // A failed fit may still leave a best program; its predictions decide.
      (void)gp->Fit(sample ? xs : XCols, sample ? ys : YTrain, {}, {}, {}, {}, true);
      kova::log::Info(Format("Run - generations: %u of %u", gp->GenerationsRun, conf.NGenerations));
      auto best = gp->BestProgram();
      auto pred = gp->Predict(XTestCols, false);
      if (best.ok() && pred.ok()) {
        rec.model = std::make_shared<Program>(std::move(*best));
        rec.accuracy = algoutils::Forecastaccuracy(YTest, *pred);
      }
    }
    kova::log::Info("Run MAPE - " + Accuracy3(rec.accuracy));
  });
  if (made.cancelled) return base::TrainResult::Failed(base::CancelledError());
  runs.resize(static_cast<size_t>(made.started));
  std::stable_sort(runs.begin(), runs.end(),
                   [](const ProgramRun& x, const ProgramRun& y) {
                     return algoutils::BetterAccuracy(x.accuracy, y.accuracy);
                   });
  const auto best = std::find_if(runs.begin(), runs.end(), [](const ProgramRun& r) { return r.model; });

  base::TrainResult out;
  auto dir = EnsureModelsDir("Run - ");
  if (!dir.ok()) {
    kova::log::Out(dir.message());
    kova::log::Err("Run File already exists");
    out.status = kova::MakeError(kErrCreateDir);
    return out;
  }
  if (best == runs.end()) {
    out.status = kova::MakeError("Error: no genetic-programming run produced a model");
    kova::log::Err("Run - " + out.status.message());
    return out;
  }
  const std::string key = base::AlgoKeyFromPath(filepath) + "gp";
  if (auto st = writeProgram(*best->model, filepath, key, XCols.size()); !st.ok()) {
    kova::log::Err("Run Cannot write SYMREG algorithm - " + st.message());
    out.status = kova::MakeError("Error: Cannot write algorithm - symreg");
    return out;
  }
  out.model_key = key;
  out.accuracy = best->accuracy;
  out.runs_done = static_cast<int>(runs.size());
  return out;
}

base::TrainResult RunBoosting(const base::Cols& XCols, const std::vector<double>& YTrain,
                        const base::Cols& XTestCols, const std::vector<double>& YTest,
                        const std::string& filepath, const std::string& depvar, int modelruns,
                        int totruns, int mrun2, const base::TrainingContext& context) {
  kova::log::Info("Rungb");
  auto pool = std::make_shared<evolve::ThreadPool>();
  // As the program runs: side by side, each drawing from its own stream.
  std::vector<BoostingRun> runs(static_cast<size_t>(std::max(modelruns, 0)));
  const base::RunsMade made = base::MakeRuns(context, modelruns, base::TrainingThreads(),
                                             [&](int i, const base::TrainingContext& run_context) {
    kova::log::Info("Rungb - " +
                    Format("...Gradient Optimization Models Being Analysed for Best Parameters: "
                           "%d of %d Models\n\n",
                           mrun2 + i, totruns));
    BoostingSettings cmd = DrawBoostingSettings(ContextDraws(run_context));
    cmd.pool = pool;
    BoostingRun& rec = runs[static_cast<size_t>(i - 1)];
    auto done = cmd.FitBoosting(filepath, depvar, XCols, YTrain, XTestCols, YTest, run_context);
    if (done.ok()) {
      rec.model = done->model;
      rec.accuracy = done->accuracy;
    }
    kova::log::Info("Rungb MAPE - " + Accuracy3(rec.accuracy));
  });
  if (made.cancelled) return base::TrainResult::Failed(base::CancelledError());
  runs.resize(static_cast<size_t>(made.started));
  std::stable_sort(runs.begin(), runs.end(),
                   [](const BoostingRun& x, const BoostingRun& y) {
                     return algoutils::BetterAccuracy(x.accuracy, y.accuracy);
                   });
  const auto best = std::find_if(runs.begin(), runs.end(), [](const BoostingRun& r) { return r.model; });

  base::TrainResult out;
  auto dir = EnsureModelsDir("Rungb - ");
  if (!dir.ok()) {
    kova::log::Err("Rungb MAPE - " + dir.message());
    out.status = kova::MakeError(kErrCreateDir);
    return out;
  }
  if (best == runs.end()) {
    out.status = kova::MakeError("Error: every gradient boosting run failed");
    kova::log::Err("Rungb - " + out.status.message());
    return out;
  }
  const std::string key = base::AlgoKeyFromPath(filepath) + "gb";
  // A model that cannot be sealed must not be reported as stored.
  if (auto st = writeGradientBoosting(*best->model, filepath, key, XCols.size()); !st.ok()) {
    out.status = st;
    return out;
  }
  out.model_key = key;
  out.accuracy = best->accuracy;
  out.runs_done = static_cast<int>(runs.size());
  return out;
}

}  // namespace symreg
