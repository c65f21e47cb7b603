/*
 * Tests the neural network learner from training to prediction. The fixture tests build a small
 * data set, pass it to Run or RunRecords, and then compare two views of the outcome: the network
 * records still in memory and the encrypted model under ./models, opened again by its key. Model
 * paths are relative, so these tests depend on the working directory the fixture sets up. The
 * plain tests call TrainOne on generated data and check fit, divergence and early stopping without
 * a model file.
 */
#include "neuralnet/neuralkov.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algoutils/accuracy.h"
#include "common/files.h"
#include "common/random.h"
#include "common/json.h"
#include "encryption/encryption.h"
#include "neuralnet/inputs.h"
#include "support/seeded_runs.h"
#include "support/temp_dir.h"

namespace neuralkov {
namespace {

class NeuralkovTest : public kovatest::InTempDirTest {
 protected:
  // 16 rows of three inputs; y is a smooth function of them (or its class).
  void MakeData(bool classes) {
    // The first 12 rows go to training and the last 4 to test, in order, so yall[i] belongs to
    // xtrain[i] for i < 12; there is no separate list of training targets.
    for (int i = 0; i < 16; ++i) {
      std::vector<double> row = {i / 16.0, std::sin(i * 0.7), (i % 4) / 4.0};
      double y = 1 + row[0] + 0.5 * row[1];
      // The test rows hold both classes: row 12 gives 0.75 + sin(8.4) = 1.60, class 1, and row 15
      // gives 0.94 + sin(10.5) = 0.06, class 0. The third input has no part in either kind of
      // target.
      if (classes) y = row[0] + row[1] > 0.6 ? 1 : 0;
      xall.push_back(row);
      yall.push_back(y);
      (i < 12 ? xtrain : xtest).push_back(row);
      if (i >= 12) ytest.push_back(y);
    }
  }
  kova::json::Json StoredDump(const std::string& key) {
    // EXPECT does not stop the test, so a file that cannot be decrypted is parsed as empty text.
    // That records a second failure instead of dereferencing an error.
    auto text = encryption::DecryptFile("./models/" + key, encryption::ModelPassphrase());
    EXPECT_TRUE(text.ok());
    kova::json::Json j;
    EXPECT_TRUE(kova::json::Parse(text.ok() ? *text : "", j));
    return j;
  }

  base::Rows xall, xtrain, xtest;
  std::vector<double> yall, ytest;
};

TEST_F(NeuralkovTest, RegressionRunStoresTheBestOfItsModelRuns) {
  MakeData(false);
  std::vector<NetworkRun> records;
  // Two model runs; the 4 asks for regression where the classification tests pass 1.
  base::TrainResult r =
      RunRecords(xall, yall, xtest, ytest, xtrain, "/data/in/sales.old.csv", 2, 4, &records);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // The key is built from the file name alone: the directory goes, only the last extension is cut,
  // so the dot in sales.old stays, and _jsonnn is added.
  EXPECT_EQ(r.model_key, "sales.old_jsonnn");
  ASSERT_EQ(records.size(), 2u);
  // A network whose test predictions are finite and vary comes first, then the best.
  if (records[0].usable == records[1].usable) EXPECT_GE(records[0].accuracy, records[1].accuracy);
  else EXPECT_TRUE(records[0].usable);
  EXPECT_EQ(r.accuracy, records[0].accuracy);

  kova::json::Json dump = StoredDump(r.model_key);
  const auto& cfg = dump["Config"];
  EXPECT_EQ(cfg["Inputs"], 3);
  // Layout lists the computing layers, not the raw inputs: a first layer with as many neurons as
  // there are inputs, a middle layer of 2 to 100, and one output.
  ASSERT_EQ(cfg["Layout"].size(), 3u);
  EXPECT_EQ(cfg["Layout"][0], 3);
  EXPECT_GE(cfg["Layout"][1].get<int>(), 2);
  EXPECT_LE(cfg["Layout"][1].get<int>(), 100);
  EXPECT_EQ(cfg["Layout"][2], 1);
  EXPECT_EQ(cfg["Mode"], 2);
  EXPECT_EQ(cfg["Activation"], 1);
  EXPECT_EQ(cfg["Loss"], 3);
  EXPECT_EQ(cfg["Bias"], true);

  // The stored model predicts what the best network predicts, through both ways in.
  auto opened = OpenPredictor(r.model_key, 0);
  ASSERT_TRUE(opened.ok());
  // The comparisons below are exact, so the stored form has to keep the weights and scaling
  // without rounding them.
  std::vector<double> expect = records[0].model.Predict({0.5, 0.25, -1});
  base::PredictResult one = PredictSarvo(r.model_key, "0.5,0.25,-1", 0);
  ASSERT_TRUE(one.status.ok());
  EXPECT_EQ(one.value, expect[0]);
  EXPECT_EQ((*opened)("0.5,0.25,-1").value, expect[0]);
  // Re-scoring the stored model gives the accuracy that was reported.
  training::Examples test;
  for (size_t i = 0; i < xtest.size(); ++i) test.push_back({xtest[i], {ytest[i]}});
  auto rebuilt = readModel("./models/" + r.model_key);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(Predict(test, *rebuilt, ytest), r.accuracy);
}

TEST_F(NeuralkovTest, ClassificationRunAnswersProbabilities) {
  MakeData(true);
  base::TrainResult r = neuralkov::Run(xall, yall, xtest, ytest, xtrain, "c.csv", "y", 1, 0, 1);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  kova::json::Json dump = StoredDump(r.model_key);
  EXPECT_EQ(dump["Config"]["Mode"], 3);
  EXPECT_EQ(dump["Config"]["Loss"], 2);
  base::PredictResult p = PredictSarvo(r.model_key, "0.1,0.9,0.5", 0);
  ASSERT_TRUE(p.status.ok());
  EXPECT_GT(p.value, 0.0);
  EXPECT_LT(p.value, 1.0);

  // Two values for a network of three inputs give an error that names both counts, and -1 in place
  // of a prediction.
  base::PredictResult wrong = PredictSarvo(r.model_key, "0.1,0.9", 0);
  ASSERT_FALSE(wrong.status.ok());
  EXPECT_EQ(wrong.status.message(), "Invalid input dimension - expected: 3 got: 2");
  EXPECT_EQ(wrong.value, -1);
}

TEST_F(NeuralkovTest, RunRefusesWhatItCannotTrain) {
  MakeData(false);
  struct Case {
    base::Rows xtrain;
    int modelruns;
  };
  // No training rows, zero runs and a negative number of runs are each refused with an empty key
  // and accuracy -1.
  for (const Case& c : std::vector<Case>{{{}, 1}, {xtrain, 0}, {xtrain, -2}}) {
    base::TrainResult r = neuralkov::Run(xall, yall, xtest, ytest, c.xtrain, "s.csv", "y", c.modelruns, 0, 4);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.model_key, "");
    EXPECT_EQ(r.accuracy, -1);
  }
  // Row 3 keeps two of its three inputs. xtrain stays whole, so the refusal has to come from
  // looking at xall.
  base::Rows ragged = xall;
  ragged[3].pop_back();
  EXPECT_FALSE(neuralkov::Run(ragged, yall, xtest, ytest, xtrain, "s.csv", "y", 1, 0, 4).status.ok());
  // The four calls share the name s.csv, so one look at its key shows that no refused run left a
  // model behind.
  EXPECT_FALSE(kova::files::Exists("models/s_jsonnn"));
}

TEST_F(NeuralkovTest, PredictionFailures) {
  struct Case {
    std::string key;
    int usedeploy;
  };
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  ASSERT_TRUE(kova::files::WriteFileAtomic("models/plain_jsonnn", "not sealed", 0644).ok());
  ASSERT_TRUE(
      encryption::EncryptFile("models/text_jsonnn", "[1,2]", encryption::ModelPassphrase()).ok());
  // Cases in order: no file, a file that is not encrypted, one that decrypts to a JSON array
  // instead of a model object, a deployed copy that does not exist, a key with a path in it, and
  // an empty key.
  for (const Case& c : std::vector<Case>{{"missing_jsonnn", 0},
                                         {"plain_jsonnn", 0},
                                         {"text_jsonnn", 0},
                                         {"text_jsonnn", 1},  // never deployed
                                         {"../models/text_jsonnn", 0},
                                         {"", 0}}) {
    base::PredictResult r = PredictSarvo(c.key, "1,2,3", c.usedeploy);
    EXPECT_FALSE(r.status.ok()) << c.key;
    EXPECT_EQ(r.value, -1) << c.key;
  }
}

// A smooth target far from zero, with inputs of very different scales: what raw
// sigmoid layers could not learn.
struct Smooth {
  base::Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
  // Rows are split 3 to 1 in the order drawn: 160 gives 120 for training and 40 for test. The seed
  // is fixed, so two objects of the same size hold the same data.
  explicit Smooth(int n) {
    kova::Rng rng(5);
    for (int i = 0; i < n; ++i) {
      // The declarators are evaluated from left to right, which fixes the order of the draws;
      // reordering them changes the data and with it the limits the tests rely on.
      double a = rng.Float64() * 2 - 1, b = rng.Float64() * 2 - 1, c = rng.Float64();
      std::vector<double> row = {a * 1000, b, c * 0.01};
      double y = 5000 + 300 * std::sin(2 * a) + 200 * b * b + 100 * c;
      (i < n * 3 / 4 ? xtrain : xtest).push_back(row);
      (i < n * 3 / 4 ? ytrain : ytest).push_back(y);
    }
  }
};

// Takes the true values first and the predictions second; R2 is not symmetric, so swapping them
// changes the result.
double R2(const std::vector<double>& y, const std::vector<double>& p) {
  return modelscore::Score(modelscore::Metric::kR2, y, p);
}

TEST(NeuralkovTraining, StandardisedNetworkFitsASmoothTarget) {
  Smooth d(160);
  RunSettings s;
  s.rate = 0.01;
  s.momentum = 0.5;
  s.hidden = 12;
  s.epochs = 300;
  kova::Rng rng(7);
  auto run = TrainOne(d.xtrain, d.ytrain, d.xtest, d.ytest, s, 4, modelscore::Metric::kR2, rng);
  ASSERT_TRUE(run.ok()) << run.message();
  std::vector<double> pred;
  for (const auto& x : d.xtest) pred.push_back(run->model.Predict(x)[0]);
  EXPECT_GT(R2(d.ytest, pred), 0.9);
  // score follows the metric passed to TrainOne, here R2, while accuracy is the Forecastaccuracy
  // figure even then.
  EXPECT_EQ(run->score, R2(d.ytest, pred));
  EXPECT_EQ(run->accuracy, algoutils::Forecastaccuracy(d.ytest, pred));
  EXPECT_TRUE(run->usable);
  // The stored form: raw inputs in, the target's units out.
  ASSERT_TRUE(run->model.target().has_value());
  // The expected mean of the target is 5000 + 200/3 + 50, about 5117, because the sine term
  // averages to zero; an offset near that mean lies within the 200 allowed.
  EXPECT_NEAR(run->model.target()->Offset, 5000, 200);
}

TEST(NeuralkovTraining, ARunWhoseLossIsNotFiniteFails) {
  Smooth d(40);
  struct Case {
    double rate;
    bool ok;
    int most_epochs;  // a diverging run ends as soon as its weights overflow
  };
  for (const Case& c : std::vector<Case>{{1e6, false, 2}, {1e3, false, 10}, {0.005, true, 60}}) {
    RunSettings s;
    s.rate = c.rate;
    s.momentum = 0.5;
    s.epochs = 60;
    kova::Rng rng(3);
    // A start value of -1 lets the check for at least 1 show that the count is written even when
    // TrainOne returns an error.
    int epochs = -1;
    auto run =
        TrainOne(d.xtrain, d.ytrain, d.xtest, d.ytest, s, 4, modelscore::Metric::kFa, rng, &epochs);
    EXPECT_EQ(run.ok(), c.ok) << c.rate;
    EXPECT_GE(epochs, 1) << c.rate;
    EXPECT_LE(epochs, c.most_epochs) << c.rate;
    if (!run.ok()) {
      EXPECT_EQ(run.message(), "Error: the training loss is not finite");
    }
  }
}

TEST(NeuralkovTraining, ARunStopsOnceItsHeldOutLossStopsImproving) {
  struct Case {
    const char* name;
    int rows;
    double rate;
    int epochs;       // the drawn maximum
    int most_epochs;  // what it may make
  };
  // A rate this small barely moves the weights, so no check ever sees a real gain; on a
  // big set the patience is counted in rows seen (12,000 rows a pass: 10 epochs), and a
  // slow rate's slivers of gain stop counting sooner (230 epochs without the per-epoch
  // tolerance).
  for (const Case& c : std::vector<Case>{{"learns, then settles", 160, 0.01, 3000, 1500},
                                          {"never gains", 160, 1e-9, 3000, 110},
                                          {"never gains on a big set", 16000, 1e-9, 3000, 30},
                                          {"creeps on a big set", 16000, 1e-3, 3000, 60}}) {
    SCOPED_TRACE(c.name);
    // Noise as large as the signal: the held-out loss soon reaches its floor.
    Smooth d(c.rows);
    kova::Rng noise(11);
    for (double& y : d.ytrain) y += 400 * noise.NormFloat64();
    RunSettings s;
    s.rate = c.rate;
    s.momentum = 0.5;
    s.hidden = 12;
    s.epochs = c.epochs;
    kova::Rng rng(7);
    int epochs = -1;
    auto run =
        TrainOne(d.xtrain, d.ytrain, d.xtest, d.ytest, s, 4, modelscore::Metric::kR2, rng, &epochs);
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_GE(epochs, 10);
    // The limits sit above the patience tested below: 160 rows leave 120 for training, patience
    // 100 against a limit of 110; 16,000 leave 12,000, patience 10 against 30 or 60.
    EXPECT_LE(epochs, c.most_epochs);
  }
  struct Patience {
    size_t rows;
    int epochs;
  };
  // The values fit 100,000 divided by the rows, rounded down and held between 10 and 100: 2000
  // gives 50, 3800 gives 26, and 12,000 would give 8 but is raised to 10. Zero rows must give the
  // upper bound, not a division by zero.
  for (const Patience p : {Patience{0, 100}, Patience{120, 100}, Patience{1000, 100},
                           Patience{2000, 50}, Patience{3800, 26}, Patience{12000, 10},
                           Patience{1000000, 10}}) {
    EXPECT_EQ(PatienceEpochs(p.rows), p.epochs) << p.rows;
  }
  // A gain is relative to the best loss; past 2,500 rows a pass it must also beat a
  // ten-thousandth of the loss's unit per epoch since the last look.
  struct Gain {
    double best;
    int epochs;
    size_t rows;
    double needed;
  };
  // The relative part is a ten-thousandth of the best loss: 0.04 needs 4e-6 at 2500 rows. One row
  // more and 10 epochs x 1e-4 = 1e-3 takes over. With a best of 50 the relative part, 5e-3, is the
  // larger again.
  for (const Gain g : {Gain{0.04, 10, 2500, 4e-6}, Gain{0.04, 10, 2501, 1e-3},
                       Gain{0.04, 3, 16000, 3e-4}, Gain{50, 10, 16000, 5e-3},
                       Gain{0.9, 10, 120, 9e-5}}) {
    EXPECT_DOUBLE_EQ(MinGain(g.best, g.epochs, g.rows), g.needed) << g.best << " " << g.rows;
  }
}

TEST_F(NeuralkovTest, TestTargetsNeverReachTraining) {
  MakeData(false);
  // Were the test rows trained on, these targets would poison every network.
  for (size_t i = xtrain.size(); i < yall.size(); ++i) yall[i] = std::nan("");
  std::vector<NetworkRun> records;
  // ytest is a list of its own and stays finite, so scoring still works. Only training that reads
  // yall beyond its first 12 entries meets a NaN, which would spread through the weights into the
  // predictions.
  base::TrainResult r = RunRecords(xall, yall, xtest, ytest, xtrain, "t.csv", 2, 4, &records);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ASSERT_FALSE(records.empty());
  for (const auto& x : xtest) EXPECT_TRUE(std::isfinite(records[0].model.Predict(x)[0]));
}

TEST_F(NeuralkovTest, ClassificationNetworkIsScoredByClassesAtOneHalf) {
  MakeData(true);
  std::vector<NetworkRun> records;
  base::TrainResult r = RunRecords(xall, yall, xtest, ytest, xtrain, "c.csv", 2, 1, &records);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  auto opened = OpenPredictor(r.model_key, 0);
  ASSERT_TRUE(opened.ok());
  std::vector<double> p;
  for (const auto& x : xtest) {
    char buf[96];
    // 17 significant digits bring a double back exactly, so the opened model sees the same rows as
    // the run did. Three numbers of at most 24 characters, two commas and the terminator need 75
    // of the 96 bytes.
    std::snprintf(buf, sizeof buf, "%.17g,%.17g,%.17g", x[0], x[1], x[2]);
    base::PredictResult one = (*opened)(buf);
    ASSERT_TRUE(one.status.ok());
    EXPECT_TRUE(one.probability);
    p.push_back(one.value);
  }
  // The probabilities go to the scorer unrounded, and the reported accuracy must be the class
  // metric although the call names no metric.
  EXPECT_EQ(r.accuracy, modelscore::Score(modelscore::Metric::kAccuracy, ytest, p));
  EXPECT_EQ(StoredDump(r.model_key)["Probabilities"], true);
  EXPECT_FALSE(StoredDump(r.model_key).contains("Target"));
}

// What a fixed seed gives: the runs' networks, figures and console lines.
struct Seeded {
  base::TrainResult result;
  std::vector<std::string> models, lines;
  std::vector<double> figures;
};

TEST_F(NeuralkovTest, RunsAtOnceGiveWhatRunsInTurnGive) {
  // Called ahead of the first captured run; otherwise that run alone would hold the extra line and
  // differ from the later ones.
  encryption::ModelPassphrase();  // its first use logs a line
  for (bool classes : {false, true}) {
    SCOPED_TRACE(classes ? "classification" : "regression");
    // MakeData appends, so without this the second round would train on 32 rows with both kinds of
    // target mixed.
    xall.clear(), xtrain.clear(), xtest.clear(), yall.clear(), ytest.clear();
    MakeData(classes);
    auto train = [&](const char* threads) {
      Seeded s;
      std::vector<NetworkRun> records;
      s.result = kovatest::TrainSeeded(threads, 2026, s.lines, [&](const base::TrainingContext& c) {
        return RunRecords(xall, yall, xtest, ytest, xtrain, "s.csv", 5, classes ? 1 : 4, &records,
                          modelscore::Metric::kFa, c);
      });
      for (const auto& r : records) {
        auto text = r.model.Marshal();
        // A network that cannot be written is compared by its error text, so each record still
        // adds one entry.
        s.models.push_back(text.ok() ? *text : text.message());
        s.figures.insert(s.figures.end(), {r.accuracy, r.score, r.usable ? 1.0 : 0.0});
      }
      return s;
    };
    auto same_models = [](const Seeded& at_once, const Seeded& in_turn) {
      // Two empty lists would compare equal, so this first makes sure that runs were recorded at
      // all.
      ASSERT_FALSE(in_turn.models.empty());
      EXPECT_EQ(at_once.figures, in_turn.figures);
      EXPECT_EQ(at_once.models, in_turn.models);
    };
    kovatest::ExpectThreadsChangeNothing(train, 5, same_models);
  }
}

TEST(NeuralkovInputs, UnreadablePiecesCountAsZero) {
  EXPECT_EQ(ParseInputRow("1.5,2e3,-4"), (std::vector<double>{1.5, 2000, -4}));
  // A piece has to be a number and nothing else: the blanks in " 2" and "3 " turn them into 0, as
  // happens to x and the empty piece. Each piece keeps its place, so five pieces give five inputs.
  EXPECT_EQ(ParseInputRow("1, 2,x,,3 "), (std::vector<double>{1, 0, 0, 0, 0}));
  EXPECT_EQ(ParseInputRow(""), (std::vector<double>{0}));
}

}  // namespace
}  // namespace neuralkov
