#include "symreg/adaptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "support/seeded_runs.h"
#include "support/temp_dir.h"

namespace symreg {
namespace {

using kovatest::InTempDirTest;

// Columns and targets of y = x0 * 2 + x1 (training and test rows).
struct Split {
  base::Cols X, XTest;
  std::vector<double> Y, YTest;
};

Split MakeSplit(int rows, int test_rows) {
  Split s;
  s.X.assign(2, {});
  s.XTest.assign(2, {});
  for (int i = 0; i < rows + test_rows; ++i) {
    const double a = 1 + (i % 7), b = 2 + (i % 5) * 0.5;
    auto& X = i < rows ? s.X : s.XTest;
    X[0].push_back(a);
    X[1].push_back(b);
    (i < rows ? s.Y : s.YTest).push_back(2 * a + b);
  }
  return s;
}

// x0 * 2.5 - x2, bound to a context that knows only the loss.
Program HandProgram() {
  auto ctx = std::make_shared<ProgramContext>();
  ctx->LossMetric = std::make_shared<metrics::MSE>();
  return Program(ctx, op::Sub(op::Mul(op::Var(0), op::Const(2.5)), op::Var(2)));
}

class AdaptorTest : public InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  }
};

TEST_F(AdaptorTest, StoredProgramPredictsFromEitherFolderByFlag) {
  ASSERT_TRUE(writeProgram(HandProgram(), "ignored.csv", "sales_jsongp").ok());
  auto plain = encryption::DecryptFile("models/sales_jsongp", encryption::ModelPassphrase());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->rfind("{\"flavor\":\"vanilla\",\"model\":{\"op\":", 0), 0u) << *plain;
  EXPECT_NE(plain->find("\"loss_metric\":\"mse\""), std::string::npos);

  struct Case {
    std::string input;
    bool ok;
    double value;
  };
  const std::vector<Case> cases = {
      {"1.5,abc,2", false, -1},  // a piece that is not a number
      {"4,1,0.5", true, 9.5},
      {" 4,1,0.5", false, -1},  // a blank before a number does not read
      {"4,1", false, -1},       // too few inputs for x2
      {"4,1,0.5,7", true, 9.5},  // stored without its input count: more is not known to be wrong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Predict("sales_jsongp", c.input, 0);
    EXPECT_EQ(r.status.ok(), c.ok) << (r.status.ok() ? "" : r.status.message());
    EXPECT_EQ(r.value, c.value);
  }

  // Not deployed: the deploy folder has no such file.
  auto deployed = Predict("sales_jsongp", "1,2,3", 1);
  EXPECT_FALSE(deployed.status.ok());
  EXPECT_EQ(deployed.value, -1);
  std::filesystem::create_directory("deploy");
  std::filesystem::copy_file("models/sales_jsongp", "deploy/sales_jsongp");
  EXPECT_EQ(Predict("sales_jsongp", "4,1,0.5", 1).value, 9.5);

  // An open predictor gives the same answers as one-off predictions.
  auto open = OpenPredictor("sales_jsongp", 0);
  ASSERT_TRUE(open.ok());
  for (const auto& c : cases) EXPECT_EQ((*open)(c.input).value, Predict("sales_jsongp", c.input, 0).value);

  // Stored with its input count, a value past it is an error.
  ASSERT_TRUE(writeProgram(HandProgram(), "ignored.csv", "counted_jsongp", 3).ok());
  auto counted = encryption::DecryptFile("models/counted_jsongp", encryption::ModelPassphrase());
  ASSERT_TRUE(counted.ok());
  EXPECT_NE(counted->find("},\"inputs\":3}"), std::string::npos) << *counted;
  EXPECT_EQ(Predict("counted_jsongp", "4,1,0.5", 0).value, 9.5);
  auto more = Predict("counted_jsongp", "4,1,0.5,7", 0);
  EXPECT_EQ(more.status.message(),
            "Error: the input has 4 values - input value 4 is beyond the model's 3 inputs");
  EXPECT_EQ(more.value, -1);
}

TEST_F(AdaptorTest, UnreadableModelsAreErrors) {
  const std::string pass = encryption::ModelPassphrase();
  struct Case {
    std::string key;
    std::string plaintext;  // empty: no file at all
  };
  const std::vector<Case> cases = {
      {"none_jsongp", ""},
      {"other_jsongp", R"({"flavor":"other","model":{}})"},
      {"noflavor_jsongp", R"({"model":{}})"},
      {"notjson_jsongp", "not json"},
      {"badop_jsongp", R"({"flavor":"vanilla","model":{"op":{"type":"func","value":"foo","operands":[]},"loss_metric":"mse"}})"},
      {"r2_jsongb", R"({"flavor":"boosting","model":{"loss_metric":"r2","programs":[],"steps":[],"y_mean":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (!c.plaintext.empty()) {
      ASSERT_TRUE(encryption::EncryptFile("models/" + c.key, c.plaintext, pass).ok());
    }
    auto r = Predict(c.key, "1,2", 0);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.value, -1);
  }
  EXPECT_FALSE(Predict("../escape_jsongp", "1", 0).status.ok());

  auto other = readModel("models/other_jsongp");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->flavor, "other");
  EXPECT_FALSE(other->m);
}

TEST_F(AdaptorTest, GeneticProgrammingLearnerStoresItsBestRun) {
  const Split s = MakeSplit(40, 10);
  auto r = symreg::Run(s.X, s.Y, s.XTest, s.YTest, "/data/in/sales.2021.csv", "y", 2, 4, 1);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.model_key, "sales.2021_jsongp");
  EXPECT_EQ(r.runs_done, 2);
  EXPECT_GT(r.accuracy, -1);
  ASSERT_TRUE(kova::files::Exists("models/sales.2021_jsongp"));

  // The stored program scores what the learner reported.
  std::vector<double> pred;
  auto open = OpenPredictor(r.model_key, 0);
  ASSERT_TRUE(open.ok());
  for (size_t i = 0; i < s.YTest.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g,%.17g", s.XTest[0][i], s.XTest[1][i]);
    pred.push_back((*open)(buf).value);
  }
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < pred.size(); ++i) {
    const double k = 1 - std::fabs(s.YTest[i] - pred[i]) / s.YTest[i];
    if (k <= 1) sum += k, ++n;
  }
  EXPECT_NEAR(sum / n, r.accuracy, 1e-12);
}

// Boosting settings small enough for a test.
BoostingSettings SmallBoosting(unsigned pop, unsigned generations, unsigned rounds, double rate,
                     int64_t seed) {
  BoostingSettings cmd;
  cmd.parsimonyCoeff = 0.0001;
  cmd.pConst = cmd.pFull = cmd.pLeaf = 0.3;
  cmd.popSize = pop;
  cmd.nGenerations = generations;
  cmd.pHoistMut = cmd.pSubtreeMut = cmd.pPointMut = 0.2;
  cmd.pointMutRate = 0.2;
  cmd.pSubtreeCross = 0.3;
  cmd.nRounds = rounds;
  cmd.learningRate = rate;
  cmd.seed = seed;
  return cmd;
}

TEST_F(AdaptorTest, BoostingRunRoundTripsThroughTheSealedFile) {
  const Split s = MakeSplit(40, 10);
  const BoostingSettings cmd = SmallBoosting(20, 5, 4, 0.5, 3);
  auto done = cmd.FitBoosting("x.csv", "y", s.X, s.Y, s.XTest, s.YTest);
  ASSERT_TRUE(done.ok()) << done.message();
  ASSERT_TRUE(writeGradientBoosting(*done->model, "x.csv", "x_jsongb").ok());

  auto stored = readModel("models/x_jsongb");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->flavor, "boosting");
  auto again = stored->m->Predict(s.XTest, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *done->model->Predict(s.XTest, false));
  EXPECT_EQ(Predict("x_jsongb", "3,4", 0).value,
            (*done->model->Predict({{3.0}, {4.0}}, false))[0]);
}

TEST_F(AdaptorTest, BoostingRunsStopOnceTheTestRowsStopImproving) {
  const Split s = MakeSplit(60, 20);
  struct Case {
    double rate;
    unsigned most;  // rounds it may make of 200
  };
  // A step of 1 fits the linear target in a round or two; a rate of 0 never moves.
  for (const Case& c : {Case{1.0, 60}, Case{0.0, 5}}) {
    SCOPED_TRACE(c.rate);
    const BoostingSettings cmd = SmallBoosting(30, 20, 200, c.rate, 5);
    auto done = cmd.FitBoosting("x.csv", "y", s.X, s.Y, s.XTest, s.YTest);
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_GE(done->model->RoundsRun, 1u);
    EXPECT_LE(done->model->RoundsRun, c.most);
  }
}

// On a big set each round's program is searched on a sample of the rows, while the
// step, the early stop and the model still answer for every row: the fit holds, a
// fixed seed gives the same model, and the log says what the search saw.
TEST_F(AdaptorTest, BoostingSearchesRoundsOnASampleOfABigSet) {
  const Split s = MakeSplit(6000, 500);
  const BoostingSettings cmd = SmallBoosting(30, 10, 6, 0.8, 5);
  std::vector<std::vector<double>> predictions;
  std::string sample_line;
  for (int i = 0; i < 2; ++i) {
    kova::log::ConsoleRecorder recorder;
    auto done = cmd.FitBoosting("x.csv", "y", s.X, s.Y, s.XTest, s.YTest);
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_GT(done->accuracy, 0.95);
    predictions.push_back(*done->model->Predict(s.XTest, false));
    for (const auto& line : recorder.lines()) {
      if (line.text.find("each round searches") != std::string::npos) sample_line = line.text;
    }
  }
  EXPECT_EQ(predictions[0], predictions[1]);
  EXPECT_EQ(sample_line, "dogb - each round searches a sample of 3500 of 6000 rows");

  // The whole sample also on sizes where the share of the rows, times their number,
  // falls just short of it.
  for (const int rows : {5003, 5021}) {
    SCOPED_TRACE(rows);
    const Split big = MakeSplit(rows, 50);
    kova::log::ConsoleRecorder seen;
    ASSERT_TRUE(SmallBoosting(10, 2, 1, 0.8, 5).FitBoosting("x.csv", "y", big.X, big.Y, big.XTest, big.YTest).ok());
    std::string line;
    for (const auto& l : seen.lines())
      if (l.text.find("each round searches") != std::string::npos) line = l.text;
    EXPECT_EQ(line, "dogb - each round searches a sample of 3500 of " + std::to_string(rows) + " rows");
  }

  // A set of the sample's size or less is searched whole, as before.
  kova::log::ConsoleRecorder recorder;
  const Split small = MakeSplit(3500, 100);
  ASSERT_TRUE(cmd.FitBoosting("x.csv", "y", small.X, small.Y, small.XTest, small.YTest).ok());
  for (const auto& line : recorder.lines()) {
    EXPECT_EQ(line.text.find("each round searches"), std::string::npos) << line.text;
  }
}

// On a big set each program run searches on a sample of the training rows, drawn
// from the run's own stream: a fixed seed gives the same model, and the log says so.
TEST_F(AdaptorTest, ProgramSearchesSeeASampleOfABigSet) {
  encryption::ModelPassphrase();  // its first use logs a line
  struct Case {
    int rows;
    std::string line;  // empty: the search sees every row
  };
  for (const Case& c : {Case{6000, "Run - each search sees a sample of 5000 of 6000 rows"},
                        Case{5000, ""}}) {
    SCOPED_TRACE(c.rows);
    const Split s = MakeSplit(c.rows, 200);
    std::vector<std::string> stored;
    std::string line;
    for (int i = 0; i < 2; ++i) {
      kova::log::ConsoleRecorder recorder;
      base::TrainResult r;
      {
        kova::RandomStreams seeded(7);
        r = symreg::Run(s.X, s.Y, s.XTest, s.YTest, "big.csv", "y", 2, 2, 1,
                        base::TrainingContext{.random = &seeded});
      }
      ASSERT_TRUE(r.status.ok()) << r.status.message();
      auto plain = encryption::DecryptFile("models/" + r.model_key, encryption::ModelPassphrase());
      ASSERT_TRUE(plain.ok());
      stored.push_back(*plain);
      for (const auto& l : recorder.lines())
        if (l.text.find("each search sees") != std::string::npos) line = l.text;
    }
    EXPECT_EQ(stored[0], stored[1]);
    EXPECT_EQ(line, c.line);
  }
}

// Levels of a stored operator below its root.
unsigned StoredHeight(const kova::json::Json& op) {
  unsigned h = 0;
  for (const auto& o : op["operands"]) h = std::max(h, 1 + StoredHeight(o));
  return h;
}

TEST_F(AdaptorTest, ProgramLearnerKeepsItsTreesWithinTheHeightLimit) {
  encryption::ModelPassphrase();  // its first use logs a line
  // A noisy curve no short formula fits: unchecked, the searches grow their trees
  // far past the limit.
  Split s;
  s.X.assign(2, {});
  s.XTest.assign(2, {});
  kova::Rng noise(3);
  for (int i = 0; i < 400; ++i) {
    const double a = noise.Float64() * 4, b = noise.Float64() * 4;
    auto& X = i < 300 ? s.X : s.XTest;
    X[0].push_back(a);
    X[1].push_back(b);
    (i < 300 ? s.Y : s.YTest).push_back(std::sin(3 * a) * std::exp(b / 2) + noise.NormFloat64());
  }
  unsigned tallest = 0;
  for (uint64_t seed : {1, 2, 3, 4}) {
    kova::RandomStreams seeded(seed);
    auto r = symreg::Run(s.X, s.Y, s.XTest, s.YTest, "tall.csv", "y", 3, 3, 0,
                         base::TrainingContext{.random = &seeded});
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    auto plain = encryption::DecryptFile("models/" + r.model_key, encryption::ModelPassphrase());
    ASSERT_TRUE(plain.ok());
    kova::json::Json j;
    ASSERT_TRUE(kova::json::Parse(*plain, j));
    tallest = std::max(tallest, StoredHeight(j["model"]["op"]));
  }
  EXPECT_LE(tallest, 17u);
}

TEST(BoostingRounds, SearchesWaitLongerOnlyOnBigSets) {
  // Big sets count a generation as a gain only past 0.1%, so they wait longer.
  for (const auto& [rows, generations] : std::vector<std::pair<size_t, unsigned>>{
           {0, 5}, {165, 5}, {3500, 5}, {3501, 10}, {15000, 10}}) {
    EXPECT_EQ(symreg::RoundStallGenerations(rows), generations) << rows;
  }
}

TEST_F(AdaptorTest, SettingsOfABoostingRunAreDrawnInOrder) {
  kova::Rng idx(4), same(4);
  const int64_t a = same.Intn(19), b = same.Intn(96), d = same.Intn(449), e = same.Intn(89),
                f = same.Intn(10);
  std::vector<std::string> calls;
  SettingDraws draws;
  draws.rng = &idx;
  draws.RandInts = [&](int64_t lo, int64_t hi) {
    calls.push_back("i" + std::to_string(lo) + "," + std::to_string(hi));
    std::vector<int64_t> v;
    for (int64_t x = lo; x <= hi; ++x) v.push_back(x);
    return v;
  };
  draws.RandFloats = [&](double lo, double hi, int n) {
    calls.push_back("f" + kova::json::FormatNumber(lo) + "," + kova::json::FormatNumber(hi));
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(lo + i);
    return v;
  };
  BoostingSettings c = DrawBoostingSettings(draws);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "f0.00005,0.0009", "f0.025,0.759", "f0.025,0.759", "f0.025,0.759",
                       "i20,50", "i3,100", "f0.05,0.615559028", "f0.05,0.615559028",
                       "f0.05,0.615559028", "f0.015,0.45559028", "f0.025,0.755559028",
                       "i10,100", "i0,10", "f0.01,1.115"}));
  EXPECT_EQ(c.popSize, 20 + a + 1);
  EXPECT_EQ(c.nGenerations, 3 + b + 1);
  EXPECT_EQ(c.nRounds, 10 + e + 1);
  EXPECT_EQ(c.seed, f + 1);
  EXPECT_DOUBLE_EQ(c.learningRate, 0.01 + d + 1);
  EXPECT_DOUBLE_EQ(c.pPointMut, 0.05 + d + 1);
  EXPECT_EQ(c.funcs, "min,max,add,sub,mul,div");
  EXPECT_EQ(c.nEarlyStoppingRounds, 4u);
  EXPECT_EQ(std::tie(c.minHeight, c.maxHeight), std::make_tuple(3u, 5u));
}

// What a fixed seed gives a learner: its result, stored model and console lines.
struct Seeded {
  base::TrainResult result;
  std::string stored;
  std::vector<std::string> lines;
};

TEST_F(AdaptorTest, RunsAtOnceGiveWhatRunsInTurnGive) {
  encryption::ModelPassphrase();  // its first use logs a line
  const Split s = MakeSplit(40, 10);
  using Learner = std::function<base::TrainResult(const base::TrainingContext&)>;
  const std::pair<const char*, Learner> learners[] = {
      {"programs",
       [&](const base::TrainingContext& c) {
         return symreg::Run(s.X, s.Y, s.XTest, s.YTest, "p.csv", "y", 4, 4, 0, c);
       }},
      {"boosting",
       [&](const base::TrainingContext& c) {
         return RunBoosting(s.X, s.Y, s.XTest, s.YTest, "b.csv", "y", 4, 8, 4, c);
       }},
  };
  for (const auto& [name, learner] : learners) {
    SCOPED_TRACE(name);
    auto train = [&](const char* threads) {
      Seeded out;
      out.result = kovatest::TrainSeeded(threads, 2026, out.lines, learner);
      auto plain = encryption::DecryptFile("models/" + out.result.model_key,
                                           encryption::ModelPassphrase());
      out.stored = plain.ok() ? *plain : plain.message();
      return out;
    };
    auto same_models = [](const Seeded& at_once, const Seeded& in_turn) {
      EXPECT_EQ(at_once.stored, in_turn.stored);
    };
    kovatest::ExpectThreadsChangeNothing(train, 4, same_models);
  }
}

TEST_F(AdaptorTest, LearnersWithoutAnyModelFail) {
  // No feature columns: no run can fit anything.
  const base::Cols none;
  auto gp = symreg::Run(none, {1, 2, 3}, none, {1}, "a.csv", "y", 1, 2, 1);
  EXPECT_FALSE(gp.status.ok());
  EXPECT_EQ(gp.model_key, "");
  EXPECT_EQ(gp.accuracy, -1);
  auto gb = RunBoosting(none, {1, 2, 3}, none, {1}, "a.csv", "y", 1, 2, 1);
  EXPECT_FALSE(gb.status.ok());
  EXPECT_EQ(gb.model_key, "");
  EXPECT_EQ(gb.accuracy, -1);
  EXPECT_FALSE(kova::files::Exists("models/a_jsongp"));
  EXPECT_FALSE(kova::files::Exists("models/a_jsongb"));
}

}  // namespace
}  // namespace symreg
