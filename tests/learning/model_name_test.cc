#include <gtest/gtest.h>

#include "learning/pipeline.h"

namespace {

// A name becomes file names and model keys: only names that cannot leave the models
// folder, and that end as every algorithm key does, pass.
TEST(ModelName, OnlySafeNamesEndingInJson) {
  const std::pair<const char*, bool> cases[] = {
      {"sales_json", true},      {"sales_x2-b_json", true}, {"_json", false},
      {"sales", false},          {"sales_json.csv", false}, {"../sales_json", false},
      {"a/b_json", false},       {"sales json", false},     {"", false},
      {"sales.v2_json", false},  {"SALES_json", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(learning::IsModelName(name), ok) << name;
  EXPECT_FALSE(learning::IsModelName(std::string(200, 'a') + "_json"));
}

}  // namespace
