/*
 * Runs small symbolic regression searches on synthetic data and checks what comes out:
 * predictions, constant polishing, the stall rule, error texts and the drawn default settings.
 * Make builds the inputs and SmallConfig the settings; a test alters a few fields, hands the
 * config to NewGP, calls Fit and then reads predictions or the best program. Fit has to come
 * first, since Predict and BestProgram return an error on an untrained GP. Results repeat because
 * each generator starts from a fixed seed, and that generator is shared state: a config holds it
 * by shared pointer, so copies of a config draw from one stream.
 */
#include "engine/symreg/gp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace symreg {
namespace {

// Data of y = f(x0, x1, x2) on a fixed grid of points.
struct Data {
  // Stored by column: X[c][r] is variable c at row r, and Y[r] is the target of that row.
  op::Columns X;
  std::vector<double> Y;
};

// The points are pseudo-random draws from a constant seed, so a shorter data set is a prefix of a
// longer one. Three columns exist even when f ignores some of its arguments, which leaves the
// search with irrelevant variables to reject.
Data Make(int rows, double (*f)(double, double, double)) {
  Data d;
  d.X.assign(3, {});
  kova::Rng rng(99);
  for (int i = 0; i < rows; ++i) {
    // Each draw is scaled by 4 and shifted by 2, so 0.5 becomes 0. Changing the order of the three
    // draws changes the data of every test that uses Make.
    const double a = rng.Float64() * 4 - 2, b = rng.Float64() * 4 - 2, c = rng.Float64() * 4 - 2;
    d.X[0].push_back(a);
    d.X[1].push_back(b);
    d.X[2].push_back(c);
    d.Y.push_back(f(a, b, c));
  }
  return d;
}

// The four genetic operator probabilities add up to 0.9 (0.1 + 0.2 + 0.2 + 0.4); keep the sum at
// or below 1 when changing one. The constant range of -5 to 5 covers the constants the tests look
// for: 3.7, -1.234 and 2.
GPConfig SmallConfig(uint64_t seed) {
  GPConfig c;
  c.LossMetric = std::make_shared<metrics::MSE>();
  c.ParsimonyCoeff = 0.00001;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.3;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.MinHeight = 1;
  c.MaxHeight = 3;
  c.NIndividuals = 200;
  c.NGenerations = 30;
  c.PHoistMutation = 0.1;
  c.PSubtreeMutation = 0.2;
  c.PPointMutation = 0.2;
  c.PointMutationRate = 0.3;
  c.PSubtreeCrossover = 0.4;
  // A new generator per call keeps tests independent of each other's draws.
  c.RNG = std::make_shared<kova::Rng>(seed);
  return c;
}

TEST(GPTest, FindsAnExactRelation) {
  const Data d = Make(60, [](double a, double b, double c) { return a * b + c; });
  auto gp = NewGP(SmallConfig(3));
  ASSERT_TRUE(gp.ok()) << gp.message();
  ASSERT_TRUE(gp->Fit(d.X, d.Y, {}, {}, {}, {}, false).ok());
  auto best = gp->BestProgram();
  ASSERT_TRUE(best.ok());
  auto pred = gp->Predict(d.X, false);
  ASSERT_TRUE(pred.ok());
  double mse = 0;
  for (size_t i = 0; i < d.Y.size(); ++i) mse += (pred->at(i) - d.Y[i]) * (pred->at(i) - d.Y[i]);
  EXPECT_LT(mse / d.Y.size(), 1e-9) << best->String();
  // PredictPartial takes one row, with one value per column, unlike Predict, which takes whole
  // columns. Both must agree to the last bit, hence the exact comparison on row 5.
  auto one = gp->PredictPartial({d.X[0][5], d.X[1][5], d.X[2][5]}, false);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, pred->at(5));
}

TEST(GPTest, PolishingTunesConstantsAndNeverWorsensTheBest) {
  // A line with awkward constants: the search gets close, polishing gets it exact.
  const Data d = Make(40, [](double a, double, double) { return 3.7 * a - 1.234; });
  // Counted over all the seeds, because a single search may end on a program that polishing can't
  // improve.
  int improved = 0;
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    GPConfig c = SmallConfig(seed);
    c.NIndividuals = 30;
    c.NGenerations = 5;
    c.PConst = 0.6;
    auto gp = NewGP(c);
    ASSERT_TRUE(gp.ok());
    ASSERT_TRUE(gp->Fit(d.X, d.Y, {}, {}, {}, {}, false).ok());
    auto best = gp->BestProgram();
    ASSERT_TRUE(best.ok());
    auto polished = best->Evaluate();
    ASSERT_TRUE(polished.ok());
    // The hall of fame keeps the fitness found by the search, while BestProgram returns the
    // polished program, so the two can be compared here. MSE is a loss, so lower or equal means no
    // worse.
    EXPECT_LE(*polished, gp->GA.HallOfFame[0].Fitness);

    // The same search without polishing records the same hall of fame entry.
    c.PolishBest = false;
    // The config still points to the generator given to the first GP. Only a new one with the same
    // seed lets the second search replay the first.
    c.RNG = std::make_shared<kova::Rng>(seed);
    auto raw = NewGP(c);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw->Fit(d.X, d.Y, {}, {}, {}, {}, false).ok());
    auto unpolished = raw->BestProgram()->Evaluate();
    EXPECT_LE(*polished, *unpolished);
    // Counts strict gains only, and only for programs that hold a constant, so a tie adds nothing.
    if (!op::GetConsts(best->Op).empty() && *polished < *unpolished) ++improved;
  }
  // Random constants are never optimal: polishing improves some of these fits.
  EXPECT_GT(improved, 0);
}

TEST(GPTest, ProgramWithoutConstantsStaysAsFound) {
  const Data d = Make(30, [](double a, double b, double) { return a + b; });
  GPConfig c = SmallConfig(5);
  c.PConst = 0;  // no constants anywhere
  c.NIndividuals = 20;
  c.NGenerations = 3;
  auto gp = NewGP(c);
  ASSERT_TRUE(gp.ok());
  ASSERT_TRUE(gp->Fit(d.X, d.Y, {}, {}, {}, {}, false).ok());
  auto best = gp->BestProgram();
  ASSERT_TRUE(best.ok());
  EXPECT_TRUE(op::GetConsts(best->Op).empty());
  // With no constant to tune, polishing must return the program unchanged, so its loss equals the
  // recorded fitness exactly.
  EXPECT_EQ(*best->Evaluate(), gp->GA.HallOfFame[0].Fitness);
}

TEST(GPTest, ASettledSearchStopsBeforeItsLastGeneration) {
  struct Case {
    const char* name;
    double (*f)(double, double, double);
    unsigned stall;    // NStallGenerations
    unsigned most;     // generations it may make at most
    double tol;        // of the kept program's predictions
  };
  const Case cases[] = {
      {"found at once, then nothing to gain", [](double a, double b, double) { return a + b; }, 5,
       60, 1e-6},
      // Unpolished, the best constant is one of the random ones drawn.
      {"a constant target", [](double, double, double) { return 2.0; }, 3, 40, 0.1},
      {"without a patience every generation runs", [](double a, double b, double) { return a + b; },
       0, 200, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Data d = Make(40, c.f);
    GPConfig conf = SmallConfig(4);
    conf.NIndividuals = 40;
    // Far above the limits of 60 and 40 in the first two cases, so meeting those limits proves an
    // early stop. The last case has a limit of 200, the full run.
    conf.NGenerations = 200;
    conf.NStallGenerations = c.stall;
    conf.PolishBest = false;
    auto gp = NewGP(conf);
    ASSERT_TRUE(gp.ok());
    ASSERT_TRUE(gp->Fit(d.X, d.Y, {}, {}, {}, {}, false).ok());
    EXPECT_LE(gp->GenerationsRun, c.most);
    if (c.stall == 0) EXPECT_EQ(gp->GenerationsRun, conf.NGenerations);
    // A search can't have stalled for c.stall generations before running that many.
    if (c.stall > 0) EXPECT_GE(gp->GenerationsRun, c.stall);
    // The best program found is kept.
    auto pred = gp->Predict(d.X, false);
    ASSERT_TRUE(pred.ok());
    EXPECT_NEAR(pred->at(3), d.Y[3], c.tol);
  }
}

// The stall rule by the best fitness a search reports before each generation.
TEST(GPTest, AStallNeedsGainsPastItsThreshold) {
  struct Case {
    const char* name;
    double gain;                // StallGain
    std::vector<double> bests;  // best fitness before each generation
    int stops_at;               // the first generation it stops before; -1: never
  };
  // Each generation edges 0.01% lower: a gain by the default rule, not past 0.1%.
  std::vector<double> edging;
  // The eight values fall from 1.0 to 0.9993, a total of 0.07%, so the 0.1% threshold isn't
  // reached even when measured from the first value.
  for (int g = 0; g < 8; ++g) edging.push_back(1.0 - 1e-4 * g);
  const Case cases[] = {
      {"edging counts by default", 0, edging, -1},
      {"edging does not count past 0.1%", 1e-3, edging, 2},
      {"a real gain restarts the count", 1e-3, {1.0, 1.0, 0.5, 0.5, 0.5, 0.5}, 4},
      {"no gain at all stops by default too", 0, {2.0, 2.0, 2.0, 2.0}, 2},
  };
  // Traced for the third case with a patience of 2: the second 1.0 counts one, 0.5 clears the
  // count, and the next two 0.5 values bring it to two, so the stop comes at index 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned callable remembers the best value and the count between calls, so each case
    // needs its own.
    auto stop = StallStop(2, c.gain);
    evolve::GA ga;
    // No search runs here; the rule is fed through the fitness of the first hall of fame entry,
    // which therefore has to exist.
    ga.HallOfFame.resize(1);
    int stopped = -1;
    for (size_t g = 0; g < c.bests.size() && stopped < 0; ++g) {
      ga.HallOfFame[0].Fitness = c.bests[g];
      if (stop(ga)) stopped = static_cast<int>(g);
    }
    EXPECT_EQ(stopped, c.stops_at);
  }
}

TEST(GPTest, ConstructionAndUseFailures) {
  GPConfig bad = SmallConfig(1);
  bad.Funcs = "add,foo";
  auto a = NewGP(bad);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.message(), "Unknown function name 'foo'");

  GPConfig empty = SmallConfig(1);
  empty.NIndividuals = 0;
  EXPECT_EQ(NewGP(empty).message(), "PopSize has to be strictly higher than 0");

  auto fresh = NewGP(SmallConfig(1));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Predict({{1.0}}, false).message(), "The GP has not been trained yet");
  EXPECT_EQ(fresh->BestProgram().message(), "The GP has not been trained yet");

  // The search minimises, so a metric where bigger is better is wrapped as its negation for the
  // loss. The evaluation metric, left unset in the config, takes the metric as given.
  GPConfig r2 = SmallConfig(1);
  r2.LossMetric = std::make_shared<metrics::R2>();
  auto g = NewGP(r2);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->LossMetric->String(), "neg_r2");
  EXPECT_EQ(g->EvalMetric->String(), "r2");

  GPConfig cls = SmallConfig(1);
  cls.LossMetric = std::make_shared<metrics::LogLoss>();
  cls.NIndividuals = 5;
  cls.NGenerations = 1;
  auto three = NewGP(cls);
  ASSERT_TRUE(three.ok());
  // One column with three rows. The labels 0, 1, 2 make three classes, which Fit rejects, while 0,
  // 1, 1 below make two and pass.
  EXPECT_EQ(three->Fit({{1, 2, 3}}, {0, 1, 2}, {}, {}, {}, {}, false).message(),
            "Multi-class classification is not supported");
  auto two = NewGP(cls);
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->Fit({{1, 2, 3}}, {0, 1, 1}, {}, {}, {}, {}, false).ok());
  EXPECT_EQ(two->nClasses, 2u);
}

// Fixed list helpers that record the order of calls.
struct Recorder {
  std::vector<std::string> calls;
  SettingDraws draws(kova::RandomSource* rng) {
    SettingDraws d;
    d.rng = rng;
    d.RandInts = [this](int64_t lo, int64_t hi) {
      calls.push_back("ints " + std::to_string(lo) + " " + std::to_string(hi));
      std::vector<int64_t> out;
      // Descending order makes a pick depend on the list's position rather than its size: index 1
      // of 2 to 7 is 6.
      for (int64_t v = hi; v >= lo; --v) out.push_back(v);  // descending
      return out;
    };
    d.RandFloats = [this](double lo, double hi, int n) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "floats %g %g %d", lo, hi, n);
      calls.push_back(buf);
      std::vector<double> out;
      // The upper bound is left out: the last value is one step of (hi - lo) / n below hi.
      for (int i = 0; i < n; ++i) out.push_back(lo + (hi - lo) * i / n);
      return out;
    };
    return d;
  }
};

TEST(GPTest, DefaultConfigurationsDrawInTheFixedOrder) {
  kova::Rng idx(11);
  kova::Rng same(11);
  // A second generator with the same seed replays the index draws, so these calls must keep the
  // order and bounds used by the code under test. A pick uses the draw plus one: Intn(4) on the
  // six values 7 to 2 gives index 1 to 4, so neither end is chosen.
  const int64_t a = same.Intn(4), b = same.Intn(449), c = same.Intn(89), d = same.Intn(96);

  Recorder rec;
  GPConfig conf = NewDefaultGPConfig(rec.draws(&idx));
  const std::vector<std::string> order = {
      "ints 2 7",         "ints -7 -2",         "floats 0.025 0.75 450",
      "floats 0.025 0.75 450", "floats 0.015 0.545 450", "ints 10 100",
      "ints 3 100",       "floats 0.05 0.615 450", "floats 0.05 0.615 450",
      "floats 0.05 0.615 450", "floats 0.015 0.55 450", "floats 0.025 0.75 450"};
  EXPECT_EQ(rec.calls, order);
  // One index serves both constant bounds: a = 0 gives 6 and -3, a = 3 gives 3 and -6.
  EXPECT_EQ(conf.ConstMax, 7 - (a + 1));
  EXPECT_EQ(conf.ConstMin, -2 - (a + 1));
  // All the probabilities checked here share index b + 1. For b = 0 this one is 0.025 + 0.725 /
  // 450, about 0.0266. The comparison allows for rounding, as 0.75 - 0.025 need not equal 0.725
  // exactly.
  EXPECT_DOUBLE_EQ(conf.PConst, 0.025 + 0.725 * (b + 1) / 450);
  EXPECT_DOUBLE_EQ(conf.PLeaf, 0.015 + 0.53 * (b + 1) / 450);
  EXPECT_DOUBLE_EQ(conf.PHoistMutation, 0.05 + 0.565 * (b + 1) / 450);
  EXPECT_EQ(conf.NIndividuals, 100 - (c + 1));
  EXPECT_EQ(conf.NGenerations, 100 - (d + 1));
  EXPECT_EQ(conf.Funcs, "add,sub,mul,div");
  EXPECT_EQ(conf.MinHeight, 3u);
  EXPECT_EQ(conf.MaxHeight, 7u);
  EXPECT_TRUE(conf.PolishBest);
  EXPECT_EQ(conf.LossMetric->String(), "mse");
  EXPECT_FALSE(conf.EvalMetric);

  Recorder simple_rec;
  kova::Rng idx2(12), same2(12);
  // The simple defaults draw no integer lists, so the float index is the first draw of the stream.
  const int64_t b2 = same2.Intn(449);
  GPConfig simple = NewDefaultGPConfigSimple(simple_rec.draws(&idx2));
  EXPECT_EQ(simple_rec.calls,
            (std::vector<std::string>{"floats 0.05 0.215 450", "floats 0.05 0.215 450",
                                      "floats 0.05 0.215 450", "floats 0.015 0.35 450",
                                      "floats 0.025 0.55 450"}));
  EXPECT_DOUBLE_EQ(simple.PSubtreeCrossover, 0.025 + 0.525 * (b2 + 1) / 450);
  EXPECT_EQ(simple.NIndividuals, 5u);
  EXPECT_EQ(simple.NGenerations, 1u);
  EXPECT_EQ(std::tie(simple.MinHeight, simple.MaxHeight), std::make_tuple(1u, 3u));

  auto gp = NewGP(simple);
  ASSERT_TRUE(gp.ok());
  const std::string text = gp->String();
  // Pins the number of lines in the text, so a setting added to String() needs this count raised.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  EXPECT_EQ(text.substr(0, 17), "Loss metric: mse\n");
  EXPECT_NE(text.find("Polish best program: true\nFunctions: add,sub,mul,div\n"
                      "Constant minimum: -5\n"),
            std::string::npos);
}

}  // namespace
}  // namespace symreg
