// Input names in formulas and permutation importance with a known model.
#include "explain/explain.h"

#include <gtest/gtest.h>

namespace {

TEST(ExplainTest, NamesInputsInFormulas) {
  const std::vector<std::string> names = {"price", "stock"};
  struct Case {
    std::string formula, want;
  };
  const Case cases[] = {
      {"x0+x1", "price+stock"},
      {"(x0+1.5)*max(x1, x0)", "(price+1.5)*max(stock, price)"},
      {"exp(x1)", "exp(stock)"},
      {"x12", "x12"},  // beyond the names: kept
      {"1.5e+07*x0", "1.5e+07*price"},
  };
  for (const auto& c : cases) EXPECT_EQ(explain::NameInputs(c.formula, names), c.want) << c.formula;
}

TEST(ExplainTest, PermutationImportanceFindsTheInputThatMatters) {
  // y = 5 x0; x1 is noise the model ignores.
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({static_cast<double>(i % 9), static_cast<double>((i * 7) % 5)});
    y.push_back(5.0 * (i % 9));
  }
  base::RowPredictor model = [](const std::string& text) {
    auto v = base::ParseInputRow(text);
    return base::PredictResult{kova::Status::Ok(), 5 * v[0]};
  };
  kova::Rng rng(7);
  auto imp = explain::PermutationImportance(model, rows, y, false, rng);
  ASSERT_EQ(imp.size(), 2u);
  EXPECT_GT(imp[0], 5.0);
  EXPECT_DOUBLE_EQ(imp[1], 0.0);
  // The same seed gives the same figures.
  kova::Rng again(7);
  EXPECT_EQ(explain::PermutationImportance(model, rows, y, false, again), imp);
  EXPECT_EQ(explain::RowText({0.1, 2}), "0.10000000000000001,2");
}

}  // namespace
