#include <gtest/gtest.h>

#include "modelscore/modelscore.h"

namespace {

// Preference ranks: programs 0, boosting 1, linear gradient 2, network 3, ridge 4.
TEST(ChooseModel, StrictImprovementInPreferenceOrder) {
  struct Case {
    std::vector<std::pair<int, double>> choices;  // rank and accuracy, in run order
    size_t want;
  };
  const Case cases[] = {
      // run order: linear gradient, programs, boosting, network, ridge
      {{{2, 0.93}, {0, 0.91}, {1, 0.93}, {3, 0.95}, {4, 0.95}}, 3},  // network
      {{{0, 0.8}, {4, 0.8}}, 0},                                     // tie keeps programs
      {{{4, -3.5}}, 0},                                              // only ridge, even below 0
      {{{2, 0.5}, {0, 0.5}, {1, 0.5}}, 1},                           // all tied: programs
      {{{2, 0.99}, {0, 0.5}, {4, 0.7}}, 0},                          // linear gradient best
      {{{3, -1}, {4, -0.5}}, 1},
  };
  for (const auto& c : cases) {
    std::vector<modelscore::Candidate> candidates;
    for (const auto& [rank, accuracy] : c.choices) candidates.push_back({rank, accuracy, true});
    EXPECT_EQ(modelscore::Choose(candidates, modelscore::Metric::kFa), c.want);
  }
}

}  // namespace
