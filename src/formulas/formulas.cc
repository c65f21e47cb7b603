/*
 * Trains, stores and serves regression formulas found by evolutionary search. Run splits the
 * training rows into search and held-out parts, merges the fronts of several searches, tunes the
 * constants, chooses one formula and seals the whole front as JSON. Describe and OpenPredictor
 * both go back through ModelFromJson, so the JSON written by ModelJson is the contract between
 * training and later use. A formula's value is a * program + b; the raw program is what gets
 * stored, and simplification happens for sizes and printed text.
 */
#include "formulas/formulas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algoutils/accuracy.h"
#include "base/observer.h"
#include "base/predict_once.h"
#include "base/run_pool.h"
#include "store/models_folder.h"
#include "base/learner_pool.h"
#include "common/files.h"
#include "common/log.h"
#include "common/random.h"
#include "engine/evolve/pool.h"
#include "engine/formulas/tune.h"

namespace formulas {
namespace {

using kova::json::Json;

// Without a time budget a run makes this many generations; with one it runs until
// the budget is spent.
constexpr int kGenerations = 150;
// A ceiling that leaves the ending to conf.stop, which polls the budget.
constexpr int kBudgetGenerations = 1000000;
// The search sees at most this many rows (evenly spread), the final tuning as many.
constexpr size_t kSearchRows = 4000;
constexpr int kFinalTuning = 40;
// The choice rule's allowance over the best held-out error.
constexpr double kChoiceSlack = 0.05;
// Needed when the best error is 0: 5% of nothing allows nothing, and this floor still admits
// errors at rounding level.
constexpr double kChoiceFloor = 1e-12;

// Stored with the model and shown by Describe. The text spells out the 5% of kChoiceSlack and the
// every-fourth-row split in Run, so it has to change together with them.
const char* const kChoiceRule =
    "the smallest formula of the front whose squared error over the target's variance on "
    "every fourth training row (held out of the search) is within 5% of the front's best "
    "there";

// Writes nodes in program order: a constant as a number, a variable as "x" and its index, an
// operation by name. ProgramFromJson tells the three apart by JSON type and spelling, so the two
// must change together.
Json ProgramJson(const Program& p) {
  Json out = Json::array();
  for (const Node& n : p) {
    if (n.op == Op::kConst) out.push_back(n.value);
    else if (n.op == Op::kVar) out.push_back("x" + std::to_string(n.var));
    else out.push_back(OpName(n.op));
  }
  return out;
}

kova::Result<Program> ProgramFromJson(const Json& j, size_t inputs) {
  if (!j.is_array()) return kova::MakeError("formula: the program is not a list");
  Program p;
  for (const Json& t : j) {
    if (t.is_number()) {
      p.push_back({Op::kConst, 0, t.get<double>()});
    } else if (t.is_string()) {
      const std::string s = t.get<std::string>();
      // Variables are tested before operation names: "x12" becomes variable 12, while a name with
      // no digit after the x falls through to OpFromName.
      if (s.size() > 1 && s[0] == 'x' && std::isdigit(static_cast<unsigned char>(s[1]))) {
        p.push_back({Op::kVar, static_cast<uint32_t>(std::stoul(s.substr(1))), 0});
      } else if (auto op = OpFromName(s); op && Arity(*op) > 0) {
        p.push_back({*op, 0, 0});
      } else {
        return kova::MakeError("formula: unknown operation " + s);
      }
    } else {
      return kova::MakeError("formula: a program node is neither a number nor a name");
    }
  }
  // Single nodes can be valid and still not form a tree, so the finished program is checked as a
  // whole before anything evaluates it.
  if (!WellFormed(p, inputs)) return kova::MakeError("formula: the program is not one tree of the inputs");
  return p;
}

// Turns the picked rows into one vector per input, the layout Evaluator reads. With pick {0, 2},
// x[c] holds input c of rows 0 and 2. Every picked row needs at least `inputs` values.
Columns ColumnsOf(const base::Rows& rows, const std::vector<size_t>& pick, size_t inputs) {
  Columns x(inputs, std::vector<double>(pick.size()));
  for (size_t k = 0; k < pick.size(); ++k) {
    for (size_t c = 0; c < inputs; ++c) x[c][k] = rows[pick[k]][c];
  }
  return x;
}

// Keeps the order of pick, so out[k] is the target of position k in the columns ColumnsOf builds
// from the same list.
std::vector<double> Pick(const std::vector<double>& y, const std::vector<size_t>& pick) {
  std::vector<double> out(pick.size());
  for (size_t k = 0; k < pick.size(); ++k) out[k] = y[pick[k]];
  return out;
}

// Population variance, divided by n: {1, 3} has mean 2 and variance 1.
double Variance(const std::vector<double>& y) {
  if (y.empty()) return 0;
  double m = 0;
  for (double v : y) m += v;
  m /= static_cast<double>(y.size());
  double s = 0;
  for (double v : y) s += (v - m) * (v - m);
  return s / static_cast<double>(y.size());
}

// Squared error of a formula on rows, over the target's variance there.
double Nmse(const SealedFormula& f, const Columns& x, const std::vector<double>& y, Evaluator& eval) {
  if (y.empty()) return 0;
  std::vector<double> p(y.size());
  eval.Run(f.program, x, 0, y.size(), p.data());
  double s = 0;
  for (size_t r = 0; r < y.size(); ++r) s += (y[r] - (f.a * p[r] + f.b)) * (y[r] - (f.a * p[r] + f.b));
  s /= static_cast<double>(y.size());
  const double v = Variance(y);
  // A constant target has no variance to divide by, so the plain mean squared error stands in.
  const double e = v > 0 ? s / v : s;
  // NaN and overflow become infinity, which loses to every finite error in ChooseFromFront.
  return std::isfinite(e) ? e : std::numeric_limits<double>::infinity();
}

std::vector<double> PredictAll(const SealedFormula& f, const base::Rows& rows) {
  std::vector<double> out(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) out[r] = f.Predict(rows[r].data());
  return out;
}

double Rmse(const std::vector<double>& y, const std::vector<double>& p) {
  if (y.empty()) return 0;
  double s = 0;
  for (size_t r = 0; r < y.size(); ++r) s += (y[r] - p[r]) * (y[r] - p[r]);
  return std::sqrt(s / static_cast<double>(y.size()));
}

}  // namespace

// Returns the first member within the allowance, which is the smallest because Run orders the
// front by rising size. If the best error is 0.100, the limit is 0.105: errors of 0.300, 0.104 and
// 0.100 give index 1. An empty front gives 0, so the caller must make sure there is a member.
size_t ChooseFromFront(const std::vector<FrontMember>& front) {
  double best = std::numeric_limits<double>::infinity();
  for (const FrontMember& m : front) best = std::min(best, m.validation_error);
  for (size_t k = 0; k < front.size(); ++k) {
    if (front[k].validation_error <= best * (1 + kChoiceSlack) + kChoiceFloor) return k;
  }
  return front.empty() ? 0 : front.size() - 1;
}

Json ModelJson(const FormulaModel& m) {
  Json j;
  j["Kind"] = "formulas";
  j["Inputs"] = m.inputs;
  Json nonneg = Json::array();
  for (bool b : m.facts.nonnegative) nonneg.push_back(b);
  j["NonNegative"] = nonneg;
  j["Chosen"] = m.chosen;
  j["ChoiceRule"] = kChoiceRule;
  Json front = Json::array();
  for (const FrontMember& f : m.front) {
    Json e;
    e["Size"] = f.size;
    e["Program"] = ProgramJson(f.formula.program);
    e["Scale"] = f.formula.a;
    e["Offset"] = f.formula.b;
    e["TestRmse"] = f.test_error;
    e["ValidationNmse"] = f.validation_error;
    e["SearchNmse"] = f.search_error;
    front.push_back(e);
  }
  j["Front"] = front;
  return j;
}

kova::Result<FormulaModel> ModelFromJson(const Json& j) {
  if (!j.is_object() || j.value("Kind", "") != "formulas") return kova::MakeError("formula: not a formula model");
  FormulaModel m;
  m.inputs = j.value("Inputs", size_t{0});
  m.chosen = j.value("Chosen", size_t{0});
  // Anything but a true boolean counts as false, so a damaged entry claims nothing about the
  // input's sign.
  for (const Json& b : j.value("NonNegative", Json::array())) m.facts.nonnegative.push_back(b.is_boolean() && b.get<bool>());
  const Json front = j.value("Front", Json::array());
  for (const Json& e : front) {
    auto p = ProgramFromJson(e.value("Program", Json()), m.inputs);
    if (!p.ok()) return p.error();
    FrontMember f;
    f.formula.program = std::move(p).value();
    // The fallback size is the node count of the program, so the program has to be moved into f
    // first.
    f.size = e.value("Size", f.formula.program.size());
    f.formula.a = e.value("Scale", 0.0);
    f.formula.b = e.value("Offset", 0.0);
    f.test_error = e.value("TestRmse", 0.0);
    f.validation_error = e.value("ValidationNmse", 0.0);
    f.search_error = e.value("SearchNmse", 0.0);
    m.front.push_back(std::move(f));
  }
  // Guarantees that chosen names an existing member, which later calls to Chosen() depend on.
  if (m.front.empty() || m.chosen >= m.front.size()) return kova::MakeError("formula: the model has no chosen formula");
  return m;
}

base::TrainResult Run(const base::Dataset& data, const std::string& filepath, int modelruns,
                      const base::TrainingContext& context) {
  kova::log::InfoShort("Run formulas");
  auto fail = [](const std::string& message) {
    kova::log::ErrShort("Run formulas - " + message);
    return base::TrainResult::Failed(kova::MakeError(message));
  };
  const base::Rows& xtrain = data.XTrain;
  const size_t inputs = xtrain.empty() ? 0 : xtrain[0].size();
  // Eight rows are the least that give two held-out rows (3 and 7), leaving six to search on.
  if (inputs == 0 || xtrain.size() < 8) return fail("Error: too few training rows or no inputs for a formula");

  // Every fourth training row judges the front; the rest (at most kSearchRows of
  // them, evenly spread) are searched on.
  std::vector<size_t> search_rows, held_rows;
  for (size_t r = 0; r < xtrain.size(); ++r) (r % 4 == 3 ? held_rows : search_rows).push_back(r);
  if (search_rows.size() > kSearchRows) {
    std::vector<size_t> fewer(kSearchRows);
    // Multiplying before dividing spreads the picks evenly: 10000 rows thinned to 4000 give
    // indices 0, 2, 5, 7, 10 and so on.
    for (size_t k = 0; k < kSearchRows; ++k) fewer[k] = search_rows[k * search_rows.size() / kSearchRows];
    search_rows.swap(fewer);
  }
  const Columns xs = ColumnsOf(xtrain, search_rows, inputs);
  const std::vector<double> ys = Pick(data.YTrain, search_rows);
  const Columns xh = ColumnsOf(xtrain, held_rows, inputs);
  const std::vector<double> yh = Pick(data.YTrain, held_rows);

  FormulaModel model;
  model.inputs = inputs;
  model.facts.nonnegative.assign(inputs, true);
  for (const auto& row : xtrain) {
    for (size_t c = 0; c < inputs; ++c) {
      // The negated test also clears the flag for NaN, which a plain row[c] < 0 would let through.
      if (!(row[c] >= 0)) model.facts.nonnegative[c] = false;
    }
  }

  const int threads = base::TrainingThreads();
  // One worker fewer than the training threads, held at 0 because a negative count cast to size_t
  // would become huge.
  evolve::ThreadPool pool(static_cast<size_t>(std::max(threads - 1, 0)));
  const bool budget = context.budget != nullptr;
  std::vector<SearchResult> runs(static_cast<size_t>(std::max(modelruns, 0)));
  const base::RunsMade made = base::MakeRuns(context, modelruns, threads,
                                             [&](int run, const base::TrainingContext& run_context) {
    SearchConfig conf;
    conf.seed = run_context.Random().Uint64();
    conf.generations = budget ? kBudgetGenerations : kGenerations;
    // Either a spent budget or a cancel request ends the search. The front found within the budget
    // is still used; after a cancel it is dropped below.
    conf.stop = [run_context] { return run_context.BudgetOver() || run_context.CancelRequested(); };
    conf.pool = &pool;
    conf.spread = [run_context] { return run_context.ThreadToSpare(); };
    // Run numbers start at 1, and each run writes just its own slot, so the results need no lock.
    SearchResult& r = runs[static_cast<size_t>(run - 1)];
    r = Search(xs, ys, conf);
    char buf[160];
    std::snprintf(buf, sizeof buf, "Run formulas - run %d: %d generations, %llu formulas judged, %zu on the front",
                  run, r.generations, static_cast<unsigned long long>(r.evaluations), r.front.size());
    kova::log::InfoShort(buf);
  });
  if (made.cancelled || context.CancelRequested()) return base::TrainResult::Failed(base::CancelledError());
  std::vector<Candidate> all;
  for (int k = 0; k < made.started; ++k) {
    for (Candidate& c : runs[static_cast<size_t>(k)].front) all.push_back(std::move(c));
  }
  // Reduced again after merging, because a formula on one run's front may be beaten by one from
  // another run.
  std::vector<Candidate> front = ParetoFront(std::move(all));
  if (front.empty()) return fail("Error: no formula fits the training rows");

  // The front's constants tuned on all the search rows, then judged on the held-out
  // rows and the test rows.
  Evaluator eval;
  std::vector<Candidate> tuned(front.size());
  pool.ParallelFor(front.size(), [&](size_t k) {
    // Each task has its own Evaluator and writes only tuned[k]; the shared eval is left for the
    // serial code below.
    Evaluator own;
    Candidate c = front[k];
    TuneConstants(c.program, xs, ys.data(), ys.size(), kFinalTuning, own);
    Judge(c, xs, ys, own);
    // Tuning may not make a member worse: the tuned version is taken if its error is no higher,
    // and a NaN error fails the comparison and keeps the original.
    tuned[k] = c.error <= front[k].error ? std::move(c) : front[k];
  });
  // An offset is left out when the fit through the origin is as good by the Bayesian
  // information criterion (n log(SSE) + k log(n): one parameter fewer may cost a
  // factor n^(1/n) of squared error), or within 1e-10 of the target's variance.
  const double var_s = Variance(ys);
  for (Candidate& c : tuned) {
    std::vector<double> f(ys.size());
    eval.Run(c.program, xs, 0, ys.size(), f.data());
    double fy = 0, ff = 0;
    for (size_t r = 0; r < ys.size(); ++r) {
      fy += f[r] * ys[r];
      ff += f[r] * f[r];
    }
    // Skips formulas that have no offset to drop, and those whose outputs are all zero or not
    // numbers, for which the slope fy / ff would be undefined.
    if (!(ff > 0) || c.b == 0) continue;
    // Least-squares slope of a line through the origin: outputs {1, 2} with targets {2, 4} give 10
    // / 5 = 2.
    const double a = fy / ff;
    double sse = 0;
    for (size_t r = 0; r < ys.size(); ++r) sse += (ys[r] - a * f[r]) * (ys[r] - a * f[r]);
    const double e = sse / static_cast<double>(ys.size()) / (var_s > 0 ? var_s : 1);
    const double n = static_cast<double>(ys.size());
    // With n = 100 the first test allows an error about 1.047 times as large, with n = 4000 about
    // 1.002 times. The absolute 1e-10 matters for nearly exact fits, where a ratio of two tiny
    // errors says little.
    if (std::isfinite(e) && (e <= c.error * std::exp(std::log(n) / n) || e <= c.error + 1e-10)) {
      c.a = a;
      c.b = 0;
      // Dropping the offset never lowers the recorded error, so it gives a formula no advantage in
      // the filter below.
      c.error = std::max(e, c.error);
    }
  }
  // Sizes as the reader counts them, in the simplified form; the front kept by those.
  std::vector<std::pair<size_t, const Candidate*>> shown_sizes;
  // The entries point into tuned, which must not be resized or reordered until the loop over
  // shown_sizes is done.
  for (const Candidate& c : tuned) shown_sizes.push_back({Nodes(Simplify(c.program, c.a, c.b, model.facts)), &c});
  std::stable_sort(shown_sizes.begin(), shown_sizes.end(), [](const auto& p, const auto& q) {
    return p.first != q.first ? p.first < q.first : p.second->error < q.second->error;
  });
  for (const auto& [size, cp] : shown_sizes) {
    const Candidate& c = *cp;
    // Keeps a formula only if it beats the last one kept, so sizes rise and search errors fall
    // strictly. Of (3, 0.2), (5, 0.2) and (7, 0.1) the second is dropped. The first entry is
    // always taken, so the front is never empty here.
    if (!model.front.empty() && c.error >= model.front.back().search_error) continue;
    FrontMember m;
    m.size = size;
    m.formula = {c.program, c.a, c.b};
    m.search_error = c.error;
    m.validation_error = Nmse(m.formula, xh, yh, eval);
    m.test_error = Rmse(data.YTest, PredictAll(m.formula, data.XTest));
    model.front.push_back(std::move(m));
  }
  model.chosen = ChooseFromFront(model.front);
  const SealedFormula& chosen = model.Chosen();
  const double accuracy = algoutils::Forecastaccuracy(data.YTest, PredictAll(chosen, data.XTest));
  // The simplified form is for the log; the model seals the program with its scale and offset as
  // they were judged.
  const Expr shown = Simplify(chosen.program, chosen.a, chosen.b, model.facts);
  kova::log::Out("Best Formula Accuracy:  " + kova::json::FormatNumber(accuracy) + " Formula: " +
                 Print(shown, Notation::kInfix, {}, model.facts) + "\n");

  if (auto st = store::EnsureModelsFolder(); !st.ok()) {
    return fail(std::string("Error: Cannot create directory: ") + store::kModelsFolder + " - " + st.message());
  }
  // The key is the name taken from the file path plus kSuffix without its first five characters;
  // substr throws if kSuffix is shorter than that.
  const std::string key = base::AlgoKeyFromPath(filepath) + std::string(kSuffix).substr(5);
  if (!kova::files::IsSafeName(key)) return fail("Error: model key is not a plain file name - formulas");
  if (auto st = store::SealModel(key, kova::json::Dump(ModelJson(model))); !st.ok()) {
    return fail("Error: Cannot write algorithm - formulas: " + st.message());
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = accuracy;
  r.runs_done = made.started;
  return r;
}

namespace {

// All four notations and the size come from one simplified expression, so they describe the same
// formula. This size can differ from the node count of the stored program.
Json FormulaTexts(const SealedFormula& f, const FormulaModel& m, const std::vector<std::string>& inputs) {
  const Expr e = Simplify(f.program, f.a, f.b, m.facts);
  Json j;
  j["Size"] = Nodes(e);
  j["Formula"] = Print(e, Notation::kInfix, inputs, m.facts);
  j["Python"] = Print(e, Notation::kPython, inputs, m.facts);
  j["C"] = Print(e, Notation::kC, inputs, m.facts);
  j["Latex"] = Print(e, Notation::kLatex, inputs, m.facts);
  return j;
}

}  // namespace

// Puts the chosen formula's texts at the top level of out and every member, chosen one included,
// under Front. Nothing is written to out until the model has been read and checked.
kova::Status Describe(const std::string& path, const std::vector<std::string>& inputs, Json& out) {
  auto j = base::ReadSealedJson(path);
  if (!j.ok()) return j.error();
  auto m = ModelFromJson(*j);
  if (!m.ok()) return m.error();
  out["Kind"] = "formulas";
  const Json chosen = FormulaTexts(m->Chosen(), *m, inputs);
  for (const auto& [k, v] : chosen.items()) out[k] = v;
  out["ChoiceRule"] = kChoiceRule;
  Json front = Json::array();
  for (size_t k = 0; k < m->front.size(); ++k) {
    Json e = FormulaTexts(m->front[k].formula, *m, inputs);
    e["Error"] = m->front[k].test_error;
    e["ValidationNmse"] = m->front[k].validation_error;
    e["Chosen"] = k == m->chosen;
    front.push_back(e);
  }
  out["Front"] = front;
  out["ErrorMetric"] = "RMSE on the test rows";
  return kova::Status::Ok();
}

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  if (!kova::files::IsSafeName(model_key)) return kova::MakeError("ERROR: model key is not a plain file name");
  // A starting value that is replaced by the read below, or never looked at if that throws.
  kova::Result<Json> j = kova::MakeError("ERROR: no model folder");
  try {
    j = base::ReadSealedJson(store::ModelPath(model_key, usedeploy));
  } catch (const std::exception& e) {
    return kova::MakeError(e.what());
  }
  auto m = j.ok() ? ModelFromJson(*j) : kova::Result<FormulaModel>(j.error());
  if (!m.ok()) {
    kova::log::ErrShort("Predict formulas - " + m.message());
    return m.error();
  }
  // Copies of the returned predictor share this one immutable model, so copying it does not read
  // or parse the file again.
  auto model = std::make_shared<const FormulaModel>(std::move(m).value());
  return base::RowPredictor([model](const std::string& inputdata) -> base::PredictResult {
    const std::vector<double> x = base::ParseInputRow(inputdata);
    // The formula reads its inputs through a bare pointer with no length, so the count must match
    // before Predict runs. A mismatch is reported in the status, with -1 as the value.
    if (x.size() != model->inputs) {
      return {kova::MakeError("ERROR: the input has " + std::to_string(x.size()) + " values, the model " +
                              std::to_string(model->inputs)),
              -1};
    }
    return {kova::Status::Ok(), model->Chosen().Predict(x.data())};
  });
}

base::PredictResult Predict(const std::string& model_key, const std::string& inputdata, int usedeploy) {
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

}  // namespace formulas
