/*
 * Searches for a formula tree by genetic programming, then refines its constants. NewGP checks a
 * config and builds the GA and a shared ProgramContext; Fit puts the data into that context, lets
 * the GA minimize the loss over Programs and may hand the winner to polishBest, which runs CMA-ES
 * on its constants. The result lives in the first hall-of-fame entry, from which BestProgram
 * copies it for Predict and PredictPartial, so these return an error until a search has filled it.
 */
#include "engine/symreg/gp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "common/log.h"
#include "engine/cmaes/cmaes.h"

namespace symreg {

const char* const kErrNotTrained = "The GP has not been trained yet";

namespace {

// Seed of the polishing generator when the estimator has no source of its own.
constexpr uint64_t kFixedPolishSeed = 4294967296ULL;
// Rows times programs below which a batch of evaluations runs on the calling thread:
// smaller batches cost more to hand out than to compute.
constexpr size_t kMinParallelRows = 32768;
// The same for constant tuning, in node evaluations per generation of candidates: the
// trees tuned in boosting rounds are often small enough that waking a second thread
// costs more than it saves.
constexpr size_t kMinParallelNodeEvals = size_t{1} << 18;
// Relative gain below which constant tuning counts as stalled.
constexpr double kPolishStall = 1e-6;

// Shortest %g form that reads back to the same value.
std::string General(double v) {
  char buf[64];
  // Seventeen significant digits bring back any finite double, so the loop ends with a faithful
  // text: 0.1 stops at one digit, 0.00001 prints as 1e-05. NaN never equals itself and simply runs
  // to the last round.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

// The returned callable carries its own best and stall count, captured by value, so each copy of
// it counts separately. A min_gain of zero or less falls back to 1e-6.
std::function<bool(const evolve::GA&)> StallStop(unsigned patience, double min_gain) {
  const double gain = min_gain > 0 ? min_gain : 1e-6;
  double best = std::numeric_limits<double>::infinity();
  unsigned stalled = 0;
  return [=](const evolve::GA& ga) mutable {
    if (ga.HallOfFame.empty()) return false;
    const double f = ga.HallOfFame[0].Fitness;
    // best moves only on a gain large enough to count, so slow progress adds up. With best 1.0 and
    // gain 0.01, a fitness of 0.995 counts as a stall, but a later 0.985 is below 0.99 and resets
    // the count. While best is still infinite nothing counts as a stall.
    if (!std::isfinite(best) || f < best - gain * std::abs(best)) {
      if (f < best) best = f;
      stalled = 0;
      return false;
    }
    // With a patience of 3, the third call in a row without enough gain asks for the stop.
    return ++stalled >= patience;
  };
}

GPConfig NewDefaultGPConfig(const SettingDraws& draws) {
  GPConfig c;
  c.LossMetric = std::make_shared<metrics::MSE>();
  c.ParsimonyCoeff = 0.00001;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.MinHeight = 3;
  c.MaxHeight = 7;
  c.NPopulations = 1;

  auto& g = *draws.rng;
  // These draws come from the caller's generator one after another, so reordering or adding one
  // changes the settings that a given seed produces.
  const int64_t a = g.Intn(4);
  const int64_t b = g.Intn(449);
  const int64_t cc = g.Intn(89);
  const int64_t d = g.Intn(96);

  const auto const_max = draws.RandInts(2, 7);
  const auto const_min = draws.RandInts(-7, -2);
  const auto p_const = draws.RandFloats(0.025, 0.75, 450);
  const auto p_full = draws.RandFloats(0.025, 0.75, 450);
  const auto p_leaf = draws.RandFloats(0.015, 0.545, 450);
  const auto n_indiv = draws.RandInts(10, 100);
  const auto n_gen = draws.RandInts(3, 100);
  const auto p_hoist = draws.RandFloats(0.05, 0.615, 450);
  const auto p_point = draws.RandFloats(0.05, 0.615, 450);
  const auto p_subtree = draws.RandFloats(0.05, 0.615, 450);
  const auto point_rate = draws.RandFloats(0.015, 0.55, 450);
  const auto p_cross = draws.RandFloats(0.025, 0.75, 450);

  // One index serves both bounds, and b below serves all the probabilities, so those settings are
  // not picked independently of each other. The + 1 means that a draw of 0 takes the second entry
  // of a list.
  c.ConstMax = static_cast<double>(const_max[a + 1]);
  c.ConstMin = static_cast<double>(const_min[a + 1]);
  c.PConst = p_const[b + 1];
  c.PFull = p_full[b + 1];
  c.PLeaf = p_leaf[b + 1];
  c.PHoistMutation = p_hoist[b + 1];
  c.PPointMutation = p_point[b + 1];
  c.PSubtreeMutation = p_subtree[b + 1];
  c.PointMutationRate = point_rate[b + 1];
  c.PSubtreeCrossover = p_cross[b + 1];
  c.NIndividuals = static_cast<unsigned>(n_indiv[cc + 1]);
  c.NGenerations = static_cast<unsigned>(n_gen[d + 1]);
  return c;
}

GPConfig NewDefaultGPConfigSimple(const SettingDraws& draws) {
  GPConfig c;
  c.LossMetric = std::make_shared<metrics::MSE>();
  c.ParsimonyCoeff = 0.00001;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.5;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.MinHeight = 1;
  c.MaxHeight = 3;
  c.NPopulations = 1;
  c.NIndividuals = 5;
  c.NGenerations = 1;

  // Only the mutation and crossover settings vary here; the tree shape and the small search of 5
  // individuals for 1 generation are fixed. As in NewDefaultGPConfig, a single index picks from
  // all the lists.
  const int64_t b = draws.rng->Intn(449);
  const auto p_hoist = draws.RandFloats(0.05, 0.215, 450);
  const auto p_point = draws.RandFloats(0.05, 0.215, 450);
  const auto p_subtree = draws.RandFloats(0.05, 0.215, 450);
  const auto point_rate = draws.RandFloats(0.015, 0.35, 450);
  const auto p_cross = draws.RandFloats(0.025, 0.55, 450);
  c.PHoistMutation = p_hoist[b + 1];
  c.PPointMutation = p_point[b + 1];
  c.PSubtreeMutation = p_subtree[b + 1];
  c.PointMutationRate = point_rate[b + 1];
  c.PSubtreeCrossover = p_cross[b + 1];
  return c;
}

kova::Result<GP> NewGP(const GPConfig& config) {
  if (!config.LossMetric) return kova::MakeError("GP: no loss metric given");
  GP gp;
  gp.Config = config;
  gp.EvalMetric = config.EvalMetric ? config.EvalMetric : config.LossMetric;
  // The search minimizes, so a metric where bigger is better is wrapped in its negative.
  // EvalMetric stays as given, even when it falls back to the same metric.
  gp.LossMetric = config.LossMetric->BiggerIsBetter()
                      ? std::make_shared<metrics::Negative>(config.LossMetric)
                      : config.LossMetric;

  auto ctx = std::make_shared<ProgramContext>();
  // An unusable function list ends the construction here, before the GA is built.
  if (auto st = ctx->SetFuncs(config.Funcs); !st.ok()) return st.error();
  // Growing a tree draws a height from [MinHeight, MaxHeight].
  if (config.MinHeight > config.MaxHeight) {
    return kova::MakeError("MinHeight has to be lower than or equal to MaxHeight");
  }
  ctx->LossMetric = gp.LossMetric;
  ctx->ParsimonyCoeff = config.ParsimonyCoeff;
  ctx->ConstMin = config.ConstMin;
  ctx->ConstMax = config.ConstMax;
  ctx->PConst = config.PConst;
  ctx->PFull = config.PFull;
  ctx->PLeaf = config.PLeaf;
  ctx->MinHeight = config.MinHeight;
  ctx->MaxHeight = config.MaxHeight;
  ctx->MaxOffspringHeight = config.MaxOffspringHeight;
  ctx->PHoistMutation = config.PHoistMutation;
  ctx->PSubtreeMutation = config.PSubtreeMutation;
  ctx->PPointMutation = config.PPointMutation;
  ctx->PointMutationRate = config.PointMutationRate;

  evolve::GAConfig ga;
  ga.NPops = config.NPopulations;
  ga.PopSize = config.NIndividuals;
  ga.NGenerations = config.NGenerations;
  ga.HofSize = 1;
  // The model gets the three mutation probabilities as one sum, while the context above keeps them
  // apart.
  ga.Model = std::make_shared<evolve::gaModel>(
      std::make_shared<evolve::SelTournament>(3),
      config.PHoistMutation + config.PPointMutation + config.PSubtreeMutation,
      config.PSubtreeCrossover);
  ga.ParallelEval = true;
  ga.RNG = config.RNG;
  // A generator in the config wins over SearchSeed. The seeded one goes to the GA alone and
  // Config.RNG stays null, so polishBest then uses its fixed seed.
  if (!ga.RNG && config.SearchSeed) ga.RNG = std::make_shared<kova::Rng>(*config.SearchSeed);
  ga.Pool = config.Pool;
  ga.SpreadNow = config.Spread;
  auto made = evolve::NewGA(std::move(ga));
  if (!made.ok()) return made.error();
  gp.GA = std::move(made).value();

  // Setup runs after every setting has been copied in, and the context is handed to the GP only
  // once it is complete.
  ctx->Setup();
  gp.ctx_ = std::move(ctx);
  return gp;
}

kova::Status GP::Fit(const op::Columns& X, const std::vector<double>& Y,
                     const std::vector<double>& W, const op::Columns& xval,
                     const std::vector<double>& yval, const std::vector<double>& wval,
                     bool verbose) {
  if (X.empty()) return kova::MakeError("GP: the training data has no column");
  // Programs reach the data through the shared context, since Evaluate takes no rows of its own;
  // it has to be filled before the search starts. Programs kept from an earlier Fit share this
  // context too.
  ctx_->X = X;
  ctx_->Y = Y;
  ctx_->W = W;
  XVal = xval;
  YVal = yval;
  WVal = wval;

  if (LossMetric->Classification()) {
    // The set counts distinct labels: 0, 1, 1, 0 gives 2 and goes on, while 0, 1, 2 gives 3 and
    // returns before any search.
    nClasses = static_cast<unsigned>(std::set<double>(Y.begin(), Y.end()).size());
    if (nClasses > 2) return kova::MakeError("Multi-class classification is not supported");
  }

  ProgressDisplay progress;  // stopped by its destructor on every way out
  if (verbose) progress.Start();

  // Fitness values do not depend on where they are computed; small generations are
  // cheaper to evaluate on the calling thread than to hand out.
  GA.Config.ParallelEval =
      X[0].size() * Config.NIndividuals >= kMinParallelRows;
  if (Config.NStallGenerations > 0)
    GA.Config.EarlyStop = StallStop(Config.NStallGenerations, Config.StallGain);
  if (Config.Stop) {
    // The stall rule is asked first so that its count advances on each call, whatever the stop
    // callback would say. The callback is heard only once Generations is above 0.
    auto stall = GA.Config.EarlyStop;
    auto stop = Config.Stop;
    GA.Config.EarlyStop = [stall, stop](const evolve::GA& ga) mutable {
      return (stall && stall(ga)) || (ga.Generations > 0 && stop());
    };
  }
  // The lambda holds its own const pointer, and each new Program receives it, so the context lives
  // as long as any program made from it.
  std::shared_ptr<const ProgramContext> ctx = ctx_;
  auto st = GA.Minimize([ctx](kova::RandomSource& rng) -> std::unique_ptr<evolve::Genome> {
    return std::make_unique<Program>(ctx, ctx->newOperator(rng));
  });
  // Recorded before the status check, so the count is there even when the search fails.
  GenerationsRun = GA.Generations;
  if (!st.ok()) return st;
  // The stop callback is asked again here, so a search that was told to stop does not go on into
  // constant tuning.
  if (Config.PolishBest && !(Config.Stop && Config.Stop())) return polishBest();
  return kova::Status::Ok();
}

kova::Status GP::polishBest() {
  // This is a copy of the winner, so base stays valid when the hall-of-fame genome is replaced at
  // the end.
  auto best = BestProgram();
  if (!best.ok()) return best.error();
  const Program& base = *best;
  const std::vector<double> consts = op::GetConsts(base.Op);
  // A tree without constants has nothing to tune and counts as success; it also must not reach the
  // logarithm below, which needs at least one.
  if (consts.empty()) return kova::Status::Ok();

  // With a generator in the config, polishing takes one value from it after the search and so
  // advances it for later users.
  const uint64_t seed = Config.RNG ? Config.RNG->Uint64() : kFixedPolishSeed;
  cmaes::Pcg rng(seed, seed);
  cmaes::Settings settings;
  // The population grows slowly with the number of constants: 1 gives 15, 5 give 15 + floor(4.83)
  // = 19, and 10 give 21.
  settings.population =
      15 + static_cast<int>(std::floor(3 * std::log(static_cast<double>(consts.size()))));
  // Tuning ends once the best fit stops gaining: the last millionths of the error
  // cost most of the evaluations and change no prediction that matters.
  settings.tol_stall = Config.PolishStall > 0 ? Config.PolishStall : kPolishStall;
  settings.stop = Config.Stop;

  // Candidates differ from the best program only in their constants: evaluate the same
  // tree with the candidate's values instead of building a tree per candidate.
  auto fitness = [&base](const std::vector<double>& values) {
    // A candidate whose evaluation fails scores infinity, so it loses to any finite one instead of
    // ending the whole tuning run.
    kova::Status status;
    double f = base.FitnessWithConsts(values, &status);
    return status.ok() ? f : std::numeric_limits<double>::infinity();
  };
  // A generation of candidates is evaluated in parallel when a pool is at hand and the
  // work outweighs handing it out; the numbers do not depend on it.
  evolve::ThreadPool* pool = Config.Pool.get();
  const size_t nrows = ctx_->X.empty() ? 0 : ctx_->X[0].size();
  const size_t nodes = op::CountOps(base.Op);
  cmaes::BatchObjective batch = [&](const std::vector<std::vector<double>>& xs,
                                    std::vector<double>& fs) {
    // With 1000 rows, 20 nodes and 19 candidates the work is 380,000 node evaluations, above the
    // limit of 262,144, so it is shared out; with 200 rows it is 76,000 and stays here. Spread is
    // asked last, only when the other conditions already hold.
    if (pool && pool->Parallelism() > 1 && xs.size() > 1 &&
        nrows * nodes * xs.size() >= kMinParallelNodeEvals && (!Config.Spread || Config.Spread())) {
      pool->ParallelShares(xs.size(), [&](size_t, size_t begin, size_t end) {
        // Each share writes just the slots of its own range, so the results need no lock and keep
        // the order of the candidates.
        for (size_t k = begin; k < end; ++k) fs[k] = fitness(xs[k]);
      });
    } else {
      for (size_t k = 0; k < xs.size(); ++k) fs[k] = fitness(xs[k]);
    }
  };
  auto out = cmaes::Minimize(batch, consts, settings, rng);
  if (!out.ok()) return out.error();

  // The tuned values go into a new Program, which is evaluated in full before it may compete. An
  // error up to this point leaves the hall of fame as the search left it, though Fit still returns
  // that error.
  auto polished = std::make_unique<Program>(base.GP, op::SetConsts(base.Op, out->x));
  auto f = polished->Evaluate();
  if (!f.ok()) return f.error();
  // Only a strict improvement replaces the program; the recorded fitness stays.
  if (*f < GA.HallOfFame[0].Fitness) GA.HallOfFame[0].Genome = std::move(polished);
  return kova::Status::Ok();
}

// Returns a copy, so callers can use it without holding on to the GA. An empty hall, a null genome
// and a genome that is not a Program all give the same error.
kova::Result<Program> GP::BestProgram() const {
  if (GA.HallOfFame.empty() || !GA.HallOfFame[0].Genome) return kova::MakeError(kErrNotTrained);
  const auto* best = dynamic_cast<const Program*>(GA.HallOfFame[0].Genome.get());
  if (!best) return kova::MakeError(kErrNotTrained);
  return *best;
}

// Copies the best program on each call, and passes on BestProgram's error when there is none.
kova::Result<std::vector<double>> GP::Predict(const op::Columns& X, bool proba) const {
  auto best = BestProgram();
  if (!best.ok()) return best.error();
  return best->Predict(X, proba);
}

kova::Result<double> GP::PredictPartial(const std::vector<double>& x, bool proba) const {
  auto best = BestProgram();
  if (!best.ok()) return best.error();
  return best->PredictPartial(x, proba);
}

std::string GP::String() const {
  const GPConfig& c = Config;
  // A GP that did not come from NewGP may hold null metrics; they print as empty text.
  auto metric_name = [](const metrics::MetricPtr& m) { return m ? m->String() : std::string(); };
  // The loss shown is the one being minimized, so a metric where bigger is better appears in its
  // negated form. The order of the entries is the order of the printed lines.
  const std::pair<const char*, std::string> lines[] = {
      {"Loss metric", metric_name(LossMetric)},
      {"Evaluation metric", metric_name(EvalMetric)},
      {"Parsimony coefficient", General(c.ParsimonyCoeff)},
      {"Polish best program", c.PolishBest ? "true" : "false"},
      {"Functions", c.Funcs},
      {"Constant minimum", General(c.ConstMin)},
      {"Constant maximum", General(c.ConstMax)},
      {"Constant probability", General(c.PConst)},
      {"Full initialization probability", General(c.PFull)},
      {"Terminal probability", General(c.PLeaf)},
      {"Minimum height", std::to_string(c.MinHeight)},
      {"Maximum height", std::to_string(c.MaxHeight)},
      {"Number of populations", std::to_string(c.NPopulations)},
      {"Number of individuals per population", std::to_string(c.NIndividuals)},
      {"Number of generations", std::to_string(c.NGenerations)},
      {"Hoist mutation probability", General(c.PHoistMutation)},
      {"Subtree mutation probability", General(c.PSubtreeMutation)},
      {"Point mutation probability", General(c.PPointMutation)},
      {"Point mutation rate", General(c.PointMutationRate)},
      {"Subtree crossover probability", General(c.PSubtreeCrossover)},
  };
  std::string s;
  for (const auto& [label, value] : lines) s += std::string(label) + ": " + value + "\n";
  // Each line ends in a newline; trimming both ends drops the last one, so the text can be
  // embedded without a blank line after it.
  const auto first = s.find_first_not_of("\r\n");
  const auto last = s.find_last_not_of("\r\n");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The running flag is cleared first, so a second call, such as the destructor's after an explicit
// Stop, prints nothing more.
void ProgressDisplay::Stop() {
  if (!running_) return;
  running_ = false;
  if (bars_.empty()) return;
  std::string text;
  for (const auto& bar : bars_) {
    // A bar with no positive total counts as complete, which avoids a division by zero, and
    // overshoot is capped at 1. For 3 done of 8, the fraction 0.375 draws 15 of 40 marks and
    // prints 37%, as both casts cut off the remainder.
    const double frac = bar.total > 0 ? std::min(1.0, bar.done / bar.total) : 1.0;
    const int filled = static_cast<int>(frac * 40);
    text += bar.label + " [" + std::string(filled, '=') + std::string(40 - filled, ' ') + "] " +
            std::to_string(static_cast<int>(frac * 100)) + "%\n";
  }
  kova::log::Out(text);
}

// The returned index is the handle that Set expects; bars are appended at the end, so earlier
// handles keep their meaning.
size_t ProgressDisplay::AddBar(std::string label, double total) {
  bars_.push_back({std::move(label), total, 0});
  return bars_.size() - 1;
}

// Replaces the bar's progress rather than adding to it, and ignores an index that no bar has.
void ProgressDisplay::Set(size_t bar, double done) {
  if (bar < bars_.size()) bars_[bar].done = done;
}

}  // namespace symreg
