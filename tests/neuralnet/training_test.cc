/*
 * Checks the online trainer together with its solver, its list helpers and its progress table. The
 * expected weights come from outside the path under test: a hand calculation for one step,
 * numerical differences for a deeper network, and a second solver type that sends the same data
 * through the neuron-by-neuron path. A test fixes the starting weights with ApplyWeights or a
 * seeded weight source, calls Train, which changes the network in place, and reads the result back
 * through Weights or Predict.
 */
#include "neuralnet/training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace training {
namespace {

using neuralnet::Config;
using neuralnet::Neural;

double Sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

TEST(SGDTest, NesterovAppliesTheSameStepTwice) {
  SGD sgd(1, 0.5, 0, true);
  sgd.Init(2);
  // The arguments are value, gradient, iteration and weight index. From a moment of 0 the first
  // half step gives 0 * .5 - 2 = -2 and the second -2 * .5 - 2 = -3, which is also kept as the
  // moment for the next call.
  EXPECT_DOUBLE_EQ(sgd.Update(0, 2.0, 1, 0), -3.0);  // -1.5 x gradient
  // Second step on the same weight: m = (-3 * .5 - 2) * .5 - 2
  EXPECT_DOUBLE_EQ(sgd.Update(0, 2.0, 1, 0), -3.75);
  // Moments are kept per weight index, so two updates of weight 0 leave that of weight 1 at its
  // initial zero.
  EXPECT_DOUBLE_EQ(sgd.moments[1], 0.0);

  SGD decayed(1, 0, 1, false);
  decayed.Init(1);
  // Decay works on the iteration number: at iteration 2 with decay 1 the rate falls to 1/3, and
  // 1/3 x gradient 3 makes a step of -1.
  EXPECT_DOUBLE_EQ(decayed.Update(0, 3.0, 2, 0), -1.0);  // lr / (1 + 2 * 1)
}

TEST(ExamplesTest, ShuffleSplitAndPieces) {
  Examples ex;
  for (int i = 0; i < 10; ++i) ex.push_back({{double(i)}, {double(i)}});
  kova::Rng rng(3);
  Examples shuffled = ex;
  Shuffle(shuffled, rng);
  std::multiset<double> seen;
  for (const auto& e : shuffled) seen.insert(e.Input[0]);
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 9);

  // Split keeps the order inside each list and loses nothing; sizes vary.
  std::set<size_t> first_sizes;
  for (int round = 0; round < 200; ++round) {
    // The sizes vary because the split is random. If each example goes by its own draw, an empty
    // first list has a chance of 0.25^4 = 1/256 per round, so seeing all five sizes in 200 rounds
    // depends on the seed and on the draws made before.
    auto [a, b] = Split(Examples(ex.begin(), ex.begin() + 4), 0.75, rng);
    EXPECT_EQ(a.size() + b.size(), 4u);
    for (size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1].Input[0], a[i].Input[0]);
    first_sizes.insert(a.size());
  }
  EXPECT_EQ(first_sizes, (std::set<size_t>{0, 1, 2, 3, 4}));

  // SplitSize cuts consecutive pieces of at most 4, so ten examples give 4, 4 and 2, and the
  // second piece starts at example 4.
  auto pieces = SplitSize(ex, 4);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].size(), 2u);
  EXPECT_EQ(pieces[1][0].Input[0], 4);
  // SplitN deals the examples out in turn: list 1 of 3 gets 1, 4 and 7, while list 0 gets the
  // tenth example as well.
  auto lists = SplitN(ex, 3);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[1].size(), 3u);
  EXPECT_EQ(lists[1][2].Input[0], 7);
}

TEST(OnlineTrainerTest, OneStepMatchesHandBackPropagation) {
  // 1 input -> 1 sigmoid neuron (with bias) -> 1 linear output (no bias).
  Config c;
  c.Inputs = 1;
  // The inputs are not a layer of their own: {1, 1} means one hidden neuron and one output, hence
  // two entries in the weight list.
  c.Layout = {1, 1};
  c.Mode = neuralnet::ModeRegression;
  c.Bias = true;
  auto n = Neural::NewNeural(c);
  ASSERT_TRUE(n.ok());
  const double w_in = 0.4, b = -0.2, w_out = 0.7, x = 1.5, t = 2.0, lr = 0.1;
  // Weights are indexed by layer, neuron and input, with the bias last. The output neuron takes
  // only w_out although Bias is set.
  ASSERT_TRUE(n->ApplyWeights({{{w_in, b}}, {{w_out}}}).ok());

  // With these numbers h = sigmoid(0.4) = 0.599, y = 0.419, d_out = -1.581 and d_hid = -0.266, so
  // the input weight moves from 0.4 to about 0.44.
  const double h = Sigmoid(w_in * x + b);
  const double y = w_out * h;
  const double d_out = 1 * (y - t);                 // MSE with a linear output
  const double d_hid = w_out * d_out * h * (1 - h);  // uses the old output weight
  // With momentum 0 the doubled nesterov step still changes a weight by -lr * gradient.
  OnlineTrainer trainer(NewSGD(lr, 0, 0, true), 0);
  Examples train = {{{x}, {t}}};
  kova::Rng rng(1);
  // One example and one epoch make exactly one update, so the order of the examples cannot affect
  // the result.
  trainer.Train(*n, train, {}, 1, rng);
  auto w = n->Weights();
  EXPECT_DOUBLE_EQ(w[0][0][0], w_in - lr * (d_hid * x));
  EXPECT_DOUBLE_EQ(w[0][0][1], b - lr * d_hid);
  EXPECT_DOUBLE_EQ(w[1][0][0], w_out - lr * (d_out * h));
}

// Loss of one example whose derivative the trainer follows: half the squared
// error for a linear output, cross-entropy for a sigmoid one.
double ExampleLoss(Neural& n, const Example& e) {
  // In both cases the derivative with respect to the output neuron's weighted sum is y - t. The
  // logarithms need y strictly between 0 and 1.
  double y = n.Predict(e.Input)[0], t = e.Response[0];
  if (n.config().Mode == neuralnet::ModeRegression) return 0.5 * (y - t) * (y - t);
  return -(t * std::log(y) + (1 - t) * std::log(1 - y));
}

TEST(OnlineTrainerTest, UpdatesFollowTheNumericalGradient) {
  for (int mode : {neuralnet::ModeRegression, neuralnet::ModeBinary}) {
    kova::Rng rng(17);
    Config c;
    c.Inputs = 2;
    c.Layout = {2, 3, 1};
    c.Activation = neuralnet::ActivationSigmoid;
    c.Mode = mode;
    c.Bias = true;
    c.Weight = neuralnet::NewNormal(1, 0, rng);
    auto n = Neural::NewNeural(c);
    ASSERT_TRUE(n.ok());
    const Example e{{0.3, -0.8}, {mode == neuralnet::ModeBinary ? 1.0 : 0.6}};
    const auto before = n->Weights();

    // Central differences per weight.
    neuralnet::WeightList numeric = before;
    for (size_t l = 0; l < before.size(); ++l)
      for (size_t j = 0; j < before[l].size(); ++j)
        for (size_t i = 0; i < before[l][j].size(); ++i) {
          // Each weight is moved in a fresh copy of the starting weights, so the others stay put
          // while the loss is measured on both sides.
          auto w = before;
          const double h = 1e-6;
          w[l][j][i] += h;
          ASSERT_TRUE(n->ApplyWeights(w).ok());
          double up = ExampleLoss(*n, e);
          // From w + h, two steps back reach w - h; the difference of the two losses is then
          // divided by the 2h between them.
          w[l][j][i] -= 2 * h;
          ASSERT_TRUE(n->ApplyWeights(w).ok());
          double down = ExampleLoss(*n, e);
          numeric[l][j][i] = (up - down) / (2 * h);
        }
    // The loop leaves the network with its last weight shifted, so the starting weights must go
    // back before training.
    ASSERT_TRUE(n->ApplyWeights(before).ok());

    const double lr = 0.01;
    OnlineTrainer trainer(NewSGD(lr, 0, 0, true), 0);
    Examples one = {e};
    trainer.Train(*n, one, {}, 1, rng);
    const auto after = n->Weights();
    // With one example and no momentum, the change divided by the rate is the gradient. It matches
    // the numerical one only if every error term is computed from the weights before the step.
    for (size_t l = 0; l < before.size(); ++l)
      for (size_t j = 0; j < before[l].size(); ++j)
        for (size_t i = 0; i < before[l][j].size(); ++i)
          EXPECT_NEAR((before[l][j][i] - after[l][j][i]) / lr, numeric[l][j][i], 1e-6)
              << "mode " << mode << " weight " << l << "/" << j << "/" << i;
  }
}

TEST(OnlineTrainerTest, LearnsXorAsBinaryClassifier) {
  kova::Rng rng(42);
  Config c;
  c.Inputs = 2;
  c.Layout = {2, 6, 1};
  c.Activation = neuralnet::ActivationSigmoid;
  c.Mode = neuralnet::ModeBinary;
  c.Bias = true;
  c.Weight = neuralnet::NewNormal(1, 0, rng);
  auto n = Neural::NewNeural(c);
  ASSERT_TRUE(n.ok());
  Examples xor_set = {{{0, 0}, {0}}, {{0, 1}, {1}}, {{1, 0}, {1}}, {{1, 1}, {0}}};
  // A separate copy is handed over as the training list, so xor_set keeps its order for validation
  // and for the checks below.
  Examples train = xor_set;
  OnlineTrainer trainer(NewSGD(0.5, 0.5, 1e-6, true), 0);
  trainer.Train(*n, train, xor_set, 3000, rng);
  for (const auto& e : xor_set) {
    double p = n->Predict(e.Input)[0];
    // A distance below 0.2 puts each output on the right side of one half. XOR is not linearly
    // separable, so this cannot be reached without a working hidden layer.
    EXPECT_NEAR(p, e.Response[0], 0.2) << e.Input[0] << "," << e.Input[1];
  }
}

TEST(OnlineTrainerTest, FitsASmoothFunctionInRegressionMode) {
  kova::Rng rng(9);
  Config c;
  c.Inputs = 1;
  c.Layout = {10, 1};
  c.Activation = neuralnet::ActivationSigmoid;
  c.Mode = neuralnet::ModeRegression;
  c.Bias = true;
  c.Weight = neuralnet::NewNormal(1, 0, rng);
  auto n = Neural::NewNeural(c);
  ASSERT_TRUE(n.ok());
  Examples data;
  for (int i = 0; i < 40; ++i) {
    // x runs from 0 to 3, nearly half a period, so the sine rises and falls again and a straight
    // line cannot fit it.
    double x = i / 13.0;
    data.push_back({{x}, {std::sin(x)}});
  }
  Examples train = data;
  OnlineTrainer trainer(NewSGD(0.02, 0.9, 1e-6, true), 0);
  trainer.Train(*n, train, data, 1500, rng);
  double sse = 0;
  for (const auto& e : data) {
    double d = n->Predict(e.Input)[0] - e.Response[0];
    sse += d * d;
  }
  EXPECT_LT(sse / data.size(), 0.001);
}

// SGD under another type: the trainer then takes its weight-by-weight path, which
// computes each neuron on its own through Neural::Forward.
class PlainSGD final : public Solver {
 public:
  // Takes a copy of the solver, so both paths start from the same rate, momentum and decay.
  explicit PlainSGD(const SGD& s) : sgd(s) {}
  void Init(int size) override { sgd.Init(size); }
  double Update(double value, double gradient, int iteration, int idx) override {
    return sgd.Update(value, gradient, iteration, idx);
  }
  SGD sgd;
};

TEST(OnlineTrainerTest, LayerWideSGDGivesTheWeightsOfTheNeuronByNeuronPath) {
  struct Case {
    const char* name;
    int inputs;
    std::vector<int> layout;
    int activation, mode;
    bool bias, nesterov;
    double momentum;
  };
  const Case cases[] = {
      {"network learner's shape", 3, {3, 9, 1}, neuralnet::ActivationSigmoid,
       neuralnet::ModeRegression, true, true, 0.7},
      {"binary, wide hidden layer", 2, {2, 17, 1}, neuralnet::ActivationTanh,
       neuralnet::ModeBinary, true, false, 0.3},
      {"three hidden layers", 4, {6, 13, 3, 1}, neuralnet::ActivationReLU,
       neuralnet::ModeRegression, true, true, 0.5},
      {"several outputs, no bias", 5, {7, 3}, neuralnet::ActivationSigmoid,
       neuralnet::ModeDefault, false, true, 0.9},
      {"one layer", 2, {1}, neuralnet::ActivationSigmoid, neuralnet::ModeBinary, true, false, 0},
      {"a one-neuron layer before a wider one", 2, {1, 4, 1}, neuralnet::ActivationTanh,
       neuralnet::ModeRegression, true, false, 0.2},
      // Softmax outputs are not their neurons' own values: both solvers go neuron by neuron.
      {"softmax outputs", 3, {4, 3}, neuralnet::ActivationSigmoid, neuralnet::ModeMultiClass,
       true, true, 0.6},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kova::Rng init(5);
    Config c;
    c.Inputs = tc.inputs;
    c.Layout = tc.layout;
    c.Activation = tc.activation;
    c.Mode = tc.mode;
    c.Bias = tc.bias;
    c.Weight = neuralnet::NewNormal(1, 0, init);
    auto made = Neural::NewNeural(c);
    ASSERT_TRUE(made.ok());
    const size_t outputs = static_cast<size_t>(tc.layout.back());
    Examples data;
    kova::Rng draw(11);
    for (int r = 0; r < 40; ++r) {
      Example e;
      for (int i = 0; i < tc.inputs; ++i) e.Input.push_back(draw.NormFloat64());
      // Drawn for each example in every mode, though only the multi-class one uses it; drawing it
      // conditionally would shift the random data of the other cases.
      const int64_t hot = draw.Intn(static_cast<int64_t>(outputs));
      for (size_t o = 0; o < outputs; ++o) {
        if (tc.mode == neuralnet::ModeMultiClass)
          e.Response.push_back(static_cast<int64_t>(o) == hot ? 1.0 : 0.0);
        else
          e.Response.push_back(tc.mode == neuralnet::ModeBinary ? double(draw.Intn(2)) : draw.NormFloat64());
      }
      data.push_back(e);
    }
    // Examples that do not fit the network are passed over by both.
    data[7].Input.push_back(1.0);
    // Row 7 has one input too many and row 19 no response. Both paths must skip the same rows, or
    // their weights drift apart from there on.
    data[19].Response.clear();

    struct Trained {
      Neural net;
      std::vector<neuralnet::WeightList> seen;  // what after_epoch saw
      int epochs = 0;
      std::vector<double> moments;
    };
    // Each call trains its own copy of the made network and shuffles with a new generator of the
    // same seed, so the solver's type is the only difference between the two results.
    auto train = [&](bool layer_wide) {
      Trained t{*made, {}, 0, {}};
      const SGD sgd(0.05, tc.momentum, 0.01, tc.nesterov);
      // The first branch is converted to the base pointer explicitly, since unique_ptr<SGD> and
      // unique_ptr<PlainSGD> have no common type for the conditional operator.
      OnlineTrainer trainer(layer_wide ? std::unique_ptr<Solver>(std::make_unique<SGD>(sgd))
                                       : std::make_unique<PlainSGD>(sgd),
                            0);
      trainer.after_epoch = [&](int epoch) {
        t.seen.push_back(t.net.Weights());
        // Epochs count from 1; false at epoch 6 ends the training, so 6 of the 10 allowed are made
        // and recorded.
        return epoch < 6;
      };
      Examples order = data;
      kova::Rng shuffle(3);
      t.epochs = trainer.Train(t.net, order, {}, 10, shuffle);
      t.moments = layer_wide ? static_cast<SGD&>(*trainer.solver).moments
                             : static_cast<PlainSGD&>(*trainer.solver).sgd.moments;
      return t;
    };
    const Trained wide = train(true), plain = train(false);
    EXPECT_EQ(wide.epochs, 6);
    EXPECT_EQ(plain.epochs, 6);
    ASSERT_EQ(wide.seen.size(), 6u);
    ASSERT_EQ(plain.seen.size(), 6u);
    // Equality is exact, so the layer-wide path must round the same way as the other; even a
    // reordered sum can break this. Comparing per epoch shows where a difference begins.
    for (size_t e = 0; e < wide.seen.size(); ++e) EXPECT_EQ(wide.seen[e], plain.seen[e]) << "epoch " << e + 1;
    EXPECT_EQ(wide.net.Weights(), plain.net.Weights());
    EXPECT_EQ(wide.moments, plain.moments);
    // Rules out agreement merely because neither path changed the weights.
    EXPECT_NE(wide.net.Weights(), made->Weights());
  }
}

TEST(StatsPrinterTest, TableHeaderAndProgressLineAreAligned) {
  Config c;
  c.Inputs = 1;
  c.Layout = {1};
  c.Mode = neuralnet::ModeRegression;
  auto n = Neural::NewNeural(c);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(n->ApplyWeights({{{2}}}).ok());
  StatsPrinter p;
  p.Init(*n);
  // A column is 16 characters wide, as in "50" plus 14 blanks. The header prepared by Init and
  // this row appear together in last_flushed().
  p.PrintProgress(*n, {{{1}, {1}}, {{2}, {2}}}, std::chrono::milliseconds(1500), 50);
  // Outputs 2 and 4 against 1 and 2: (1 + 4) / 2 = 2.5.
  EXPECT_EQ(p.last_flushed(),
            "Epochs          Elapsed         Loss (MSE)      \n"
            "---             ---             ---             \n"
            "50              1.5s            2.5000          \n");
}

TEST(StatsPrinterTest, DurationTexts) {
  using namespace std::chrono;
  // Zero is written in seconds. Below one second the largest unit that gives at least 1 is used,
  // and trailing zeros are dropped, so 2500 microseconds become 2.5ms. The micro sign is the two
  // UTF-8 bytes C2 B5.
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(nanoseconds(999)), "999ns");
  EXPECT_EQ(FormatDuration(nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(FormatDuration(microseconds(2500)), "2.5ms");
  EXPECT_EQ(FormatDuration(milliseconds(61500)), "1m1.5s");
  EXPECT_EQ(FormatDuration(seconds(3723)), "1h2m3s");
}

}  // namespace
}  // namespace training
