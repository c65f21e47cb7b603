/*
 * Tests the layered network from construction to text dump and back. Most tests build a network
 * with Make, whose weights come from a seeded generator so runs repeat, and then compare two
 * routes to the same output: original against rebuilt, folded against standardised inputs, library
 * against a plain loop. Where both routes must do the same arithmetic the comparison is exact;
 * where the formula is rearranged a small tolerance is used. The rest covers refused shapes and
 * texts, and the helper functions on values small enough to work out by hand.
 */
#include "neuralnet/neural.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/random.h"

namespace neuralnet {
namespace {

// The generator is taken by reference and advances with every network built, so adding or
// reordering calls in a test changes the weights of later networks.
Neural Make(int inputs, std::vector<int> layout, int mode, bool bias, kova::RandomSource& rng,
            int activation = ActivationNone) {
  Config c;
  c.Inputs = inputs;
  c.Layout = std::move(layout);
  c.Mode = mode;
  c.Activation = activation;
  c.Bias = bias;
  c.Weight = NewNormal(1, 0, rng);
  auto n = Neural::NewNeural(c);
  EXPECT_TRUE(n.ok());
  return std::move(*n);
}

TEST(NeuralTest, WeightCountsAndOutputRangesByMode) {
  struct Case {
    int mode;
    std::vector<int> layout;
    int weights;
  };
  // With three inputs and a bias, the first layer has 3 * (3 + 1) = 12 weights and the second 5 *
  // (3 + 1) = 20. One output neuron adds 5 + 1 = 6, or 5 without its bias, giving 38 or 37; three
  // add 18.
  const std::vector<Case> cases = {
      {ModeRegression, {3, 5, 1}, 37},  // no bias on the linear output neuron
      {ModeBinary, {3, 5, 1}, 38},
      {ModeMultiClass, {3, 5, 3}, 12 + 20 + 18},
      {ModeDefault, {3, 5, 1}, 38},
  };
  kova::Rng rng(7);
  for (const auto& c : cases) {
    Neural n = Make(3, c.layout, c.mode, true, rng);
    EXPECT_EQ(n.NumWeights(), c.weights) << "mode " << c.mode;
    std::vector<double> out = n.Predict({0.3, -1.2, 2.0});
    ASSERT_EQ(out.size(), static_cast<size_t>(c.layout.back()));
    if (c.mode == ModeBinary) {
      EXPECT_GT(out[0], 0.0);
      EXPECT_LT(out[0], 1.0);
    }
    if (c.mode == ModeMultiClass) {
      double sum = 0;
      for (double v : out) {
        EXPECT_GT(v, 0.0);
        sum += v;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
  }
}

TEST(NeuralTest, ConfigurationIsCompletedAndDumpedCompactly) {
  struct Case {
    int mode;
    int loss;
  };
  for (const Case& c : std::vector<Case>{{ModeRegression, LossMeanSquared},
                                         {ModeBinary, LossBinaryCrossEntropy},
                                         {ModeMultiClass, LossCrossEntropy},
                                         {ModeMultiLabel, LossCrossEntropy},
                                         {ModeDefault, LossMeanSquared}}) {
    Config cfg;
    cfg.Inputs = 1;
    cfg.Layout = {1};
    cfg.Mode = c.mode;
    cfg.Bias = false;
    auto n = Neural::NewNeural(cfg);
    ASSERT_TRUE(n.ok());
    // The checks read the caller's own Config: NewNeural writes the activation and loss it chose
    // back into it.
    EXPECT_EQ(cfg.Activation, ActivationSigmoid);
    EXPECT_EQ(cfg.Loss, c.loss);
    // One known weight makes the whole dump predictable, so the comparison below also pins member
    // order, spacing and the numeric form of the enums.
    n->ApplyWeights({{{0.5}}}).ok();
    auto text = n->Marshal();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "{\"Config\":{\"Inputs\":1,\"Layout\":[1],\"Activation\":1,\"Mode\":" +
                         std::to_string(c.mode) + ",\"Loss\":" + std::to_string(c.loss) +
                         ",\"Bias\":false},\"Weights\":[[[0.5]]]}");
  }
}

TEST(NeuralTest, DumpAndRebuildPredictIdentically) {
  kova::Rng rng(11);
  for (int mode : {ModeRegression, ModeBinary, ModeMultiClass}) {
    Neural n = Make(4, {4, 7, mode == ModeMultiClass ? 3 : 1}, mode, true, rng);
    auto text = n.Marshal();
    ASSERT_TRUE(text.ok());
    auto back = Neural::Unmarshal(*text);
    ASSERT_TRUE(back.ok()) << back.message();
    // Equal text and equal weights together require the dump to print enough digits to restore
    // each double exactly.
    EXPECT_EQ(*back->Marshal(), *text);
    EXPECT_EQ(back->Weights(), n.Weights());
    kova::Rng inputs(3);
    for (int i = 0; i < 20; ++i) {
      std::vector<double> x(4);
      for (double& v : x) v = inputs.NormFloat64() * 3;
      EXPECT_EQ(back->Predict(x), n.Predict(x));  // bit for bit
    }
  }
}

TEST(NeuralTest, OptionalMembersMapTheOutputAndRoundTrip) {
  kova::Rng rng(4);
  Neural n = Make(2, {3, 1}, ModeRegression, true, rng);
  const std::string plain = *n.Marshal();
  EXPECT_EQ(plain.find("Target"), std::string::npos);  // a dump without members stays as it was
  EXPECT_EQ(plain.find("Probabilities"), std::string::npos);
  // Taken before the target map is set, so it is the unscaled output that the later checks
  // multiply by 4 and then shift by 100.
  const double raw = n.Predict({0.5, -1})[0];

  n.set_target(TargetMap{100, 4});
  n.set_probabilities(true);
  EXPECT_EQ(n.Predict({0.5, -1})[0], raw * 4 + 100);
  auto text = n.Marshal();
  ASSERT_TRUE(text.ok());
  // After the two members every dump has, in that order.
  EXPECT_LT(text->find("\"Weights\":"), text->find("\"Target\":{\"Offset\":100"));
  // The expected tail, with its quotes and closing brace, is 21 characters long.
  EXPECT_EQ(text->substr(text->size() - 21), "\"Probabilities\":true}");
  auto back = Neural::Unmarshal(*text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back->Marshal(), *text);
  EXPECT_EQ(back->Predict({0.5, -1})[0], raw * 4 + 100);
  EXPECT_TRUE(back->probabilities());

  // Dropping the final brace lets each bad member below complete the object, so the text stays
  // valid JSON and the refusal must come from the member itself.
  const std::string head = plain.substr(0, plain.size() - 1);
  for (const std::string bad : {",\"Target\":[1,2]}", ",\"Target\":{\"Offset\":1}}",
                                ",\"Target\":{\"Offset\":1,\"Scale\":\"2\"}}",
                                ",\"Probabilities\":1}"}) {
    EXPECT_FALSE(Neural::Unmarshal(head + bad).ok()) << bad;
  }
  // Setting a NaN offset is accepted; the refusal comes at the dump, since JSON has no way to
  // write NaN.
  n.set_target(TargetMap{std::nan(""), 1});
  EXPECT_FALSE(n.Marshal().ok());
}

TEST(NeuralTest, FoldedInputScalingTakesRawInputs) {
  kova::Rng rng(8);
  const std::vector<double> mean = {1000, -0.5, 0}, scale = {250, 0.01, 1};
  for (int mode : {ModeRegression, ModeBinary}) {
    Neural trained = Make(3, {3, 5, 1}, mode, true, rng);
    Neural folded = trained;
    // Since standard = (raw - mean) / scale, the same sums follow from dividing each input weight
    // by its scale and moving the mean's share into the bias. For the first input, raw 1250 is
    // standard 1.
    ASSERT_TRUE(folded.FoldInputScaling(mean, scale).ok());
    kova::Rng inputs(2);
    for (int i = 0; i < 20; ++i) {
      std::vector<double> raw(3), standard(3);
      for (size_t c = 0; c < 3; ++c) {
        standard[c] = inputs.NormFloat64();
        raw[c] = standard[c] * scale[c] + mean[c];
      }
      EXPECT_NEAR(folded.Predict(raw)[0], trained.Predict(standard)[0], 1e-9);
    }
  }
  Neural n = Make(2, {2, 1}, ModeBinary, true, rng);
  EXPECT_FALSE(n.FoldInputScaling({0}, {1}).ok());
  // A zero scale would mean dividing by zero, so it is refused.
  EXPECT_FALSE(n.FoldInputScaling({0, 0}, {1, 0}).ok());
  Neural nobias = Make(2, {2, 1}, ModeBinary, false, rng);
  // Without a bias there is nowhere to put a non-zero mean, whereas pure scaling, as in the next
  // check, still fits in the weights.
  EXPECT_FALSE(nobias.FoldInputScaling({1, 0}, {1, 1}).ok());
  EXPECT_TRUE(nobias.FoldInputScaling({0, 0}, {2, 1}).ok());
}

// Layers wider than eight neurons are computed several neurons at a time; every value
// must still be the plain sum in input order, then bias, bit for bit.
TEST(NeuralTest, WideLayersMatchPlainSums) {
  kova::Rng rng(23);
  for (bool bias : {true, false}) {
    // Neither 11 nor 19 is a multiple of eight, so neurons left over after full groups are covered
    // too.
    Neural n = Make(13, {11, 19, 1}, ModeRegression, bias, rng);
    kova::Rng inputs(4);
    for (int t = 0; t < 10; ++t) {
      std::vector<double> x(13);
      for (double& v : x) v = inputs.NormFloat64() * 2;
      std::vector<double> in = x;
      for (const auto& layer : n.layers()) {
        std::vector<double> next(static_cast<size_t>(layer.size));
        for (int j = 0; j < layer.size; ++j) {
          // Each neuron's weights are one row of a flat array: rows start stride() apart, and the
          // bias sits right after the fanin input weights.
          const double* w = layer.w.data() + static_cast<size_t>(j) * layer.stride();
          double sum = 0;
          // Floating-point addition depends on order, so summing in any other order could break
          // the exact comparison.
          for (int i = 0; i < layer.fanin; ++i) sum += w[i] * in[static_cast<size_t>(i)];
          if (layer.bias) sum += w[layer.fanin];
          next[static_cast<size_t>(j)] = neuralnet::ActivationF(layer.neuron_a, sum);
        }
        in = next;
      }
      EXPECT_EQ(n.Predict(x), in);  // bit for bit
    }
  }
}

TEST(NeuralTest, SigmoidIsThePlainFormulaEverywhere) {
  // The values crowd the places where the formula changes character: exp(-x) overflows between
  // -709.7 and -709.8, giving 0, and between 36.5 and 37 the sum 1 + exp(-x) starts to round to 1.
  std::vector<double> xs = {-1e308, -1e5, -745.2, -710.5, -710, -709.8, -709.7, -300, -36.5, 0,
                            36.5, 37, 39.99, 40, 40.01, 745.2, 1e5, 1e308,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double x = -800; x <= 800; x += 0.37) xs.push_back(x);
  for (double x : xs) {
    const double plain = 1.0 / (1.0 + std::exp(-x));
    EXPECT_EQ(neuralnet::ActivationF(neuralnet::ActivationSigmoid, x), plain) << x;
  }
  // NaN never equals itself, so it cannot go through the loop's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(neuralnet::ActivationF(neuralnet::ActivationSigmoid, NAN)));
}

TEST(NeuralTest, ForwardRefusesWrongDimensionAndKeepsOutputs) {
  kova::Rng rng(5);
  Neural n = Make(3, {3, 2, 1}, ModeBinary, true, rng);
  std::vector<double> before = n.Predict({1, 2, 3});
  kova::Status st = n.Forward({1, 2});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Invalid input dimension - expected: 3 got: 2");
  // The last layer still holds the outputs of the earlier Predict, so the length check must come
  // before any layer is written.
  EXPECT_EQ(n.layers().back().value, before);
}

TEST(NeuralTest, BrokenShapesAndTextsAreErrors) {
  Config empty;
  EXPECT_FALSE(Neural::NewNeural(empty).ok());
  Config zero;
  zero.Inputs = 2;
  zero.Layout = {2, 0, 1};
  EXPECT_FALSE(Neural::NewNeural(zero).ok());

  kova::Rng rng(1);
  Neural n = Make(2, {2, 1}, ModeBinary, true, rng);
  EXPECT_FALSE(n.ApplyWeights({{{1, 2, 3}, {1, 2, 3}}}).ok());    // one layer missing
  EXPECT_FALSE(n.ApplyWeights({{{1, 2}, {1, 2, 3}}, {{1, 2, 3}}}).ok());  // short neuron

  // The Bias false text fails on its count: one input without a bias allows one weight per neuron,
  // and it gives two.
  for (const std::string text :
       {"", "not json", "[1,2]", "{\"Config\":{\"Inputs\":2,\"Layout\":[]},\"Weights\":[]}",
        "{\"Config\":{\"Inputs\":1,\"Layout\":[1],\"Bias\":false},\"Weights\":[[[1,2]]]}",
        "{\"Config\":{\"Inputs\":\"1\",\"Layout\":[1]},\"Weights\":[[[1]]]}"}) {
    EXPECT_FALSE(Neural::Unmarshal(text).ok()) << text;
  }

  auto w = n.Weights();
  w[0][0][0] = std::nan("");
  // ApplyWeights checks shape, not values, so a NaN weight gets in and is only refused by Marshal.
  ASSERT_TRUE(n.ApplyWeights(w).ok());
  EXPECT_FALSE(n.Marshal().ok());
}

TEST(NeuralTest, Helpers) {
  // On a tie the first index wins.
  EXPECT_EQ(ArgMax({1, 3, 3}), 1u);
  // All values are negative, so a maximum that started from zero would be caught here.
  EXPECT_EQ(Max({-4, -2, -3}), -2);
  std::vector<double> s = Softmax({1, 2, 3});
  EXPECT_NEAR(s[0] + s[1] + s[2], 1.0, 1e-15);
  EXPECT_NEAR(s[2] / s[1], std::exp(1.0), 1e-12);
  EXPECT_EQ(LossTypeString(LossCrossEntropy), "CE");
  EXPECT_EQ(LossTypeString(LossBinaryCrossEntropy), "BinCE");
  EXPECT_EQ(LossTypeString(LossMeanSquared), "MSE");
  EXPECT_EQ(LossTypeString(LossNone), "N/A");
  EXPECT_DOUBLE_EQ(ActivationF(ActivationTanh, 0.5), std::tanh(0.5));
  EXPECT_EQ(ActivationDf(ActivationReLU, 0.0), 0.0);
  // Mean squared loss multiplies the difference by the last argument, (3 - 1) * 0.5 = 1; binary
  // cross entropy leaves that factor out and gives 2.
  EXPECT_EQ(LossDf(LossMeanSquared, 3, 1, 0.5), 1.0);
  EXPECT_EQ(LossDf(LossBinaryCrossEntropy, 3, 1, 0.5), 2.0);
  // The squared errors 1 + 4 + 0 + 0 are averaged over all four values, not over the two rows.
  EXPECT_NEAR(LossF(LossMeanSquared, {{1, 3}, {2, 2}}, {{0, 1}, {2, 2}}), 5.0 / 4, 1e-15);
}

TEST(NeuralTest, StringListsIncomingWeightsPerLayer) {
  Config c;
  c.Inputs = 2;
  c.Layout = {2, 1};
  c.Mode = ModeRegression;
  c.Bias = true;
  auto n = Neural::NewNeural(c);
  ASSERT_TRUE(n.ok());
  // First-layer neurons take two inputs and a bias; the regression output neuron takes two weights
  // only, even with Bias set.
  ASSERT_TRUE(n->ApplyWeights({{{1, 2, 0.5}, {3, 4, 0.25}}, {{-1, 1.5}}}).ok());
  EXPECT_EQ(n->String(), "\n[[1 2 0.5] [3 4 0.25]]\n[[-1 1.5]]");
}

}  // namespace
}  // namespace neuralnet
