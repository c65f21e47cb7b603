// Models sealed by an earlier version, one of every learner kind: each learner's
// own prediction gives the very value (to the bit) it gave when they were sealed.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/temp_dir.h"
#include "symreg/dispatch.h"

namespace {

const std::string kFixtures = std::string(KOVA_TEST_DATA) + "/legacy_models";

class LegacyModelsTest : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    setenv("KOVA_MODEL_PASSPHRASE", "legacy-fixture-passphrase", 1);
    std::filesystem::copy(kFixtures + "/models", "models",
                          std::filesystem::copy_options::recursive);
  }
};

TEST_F(LegacyModelsTest, EveryLearnerPredictsTheSameBits) {
  kova::json::Json cases;
  ASSERT_TRUE(kova::json::Parse(kovatest::ReadAll(kFixtures + "/answers.json"), cases));
  int checked = 0;
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    kova::json::Json info;
    ASSERT_TRUE(kova::json::Parse(
        kovatest::ReadAll("models/" + c["algokey"].get<std::string>() + "_.info"), info));
    const std::string model = info["Algo"].get<std::string>();
    const std::string input = c["inputdata"].get<std::string>();
    const double want = std::strtod(c["value"].get<std::string>().c_str(), nullptr);
    const symreg::DispatchRow* row = symreg::FindDispatch(model);
    ASSERT_NE(row, nullptr) << model;
    const base::PredictResult single = row->predict(model, input, 0);
    ASSERT_TRUE(single.status.ok()) << model << " " << single.status.message();
    EXPECT_EQ(std::bit_cast<uint64_t>(single.value), std::bit_cast<uint64_t>(want))
        << model << " " << input << " " << single.value << " " << want;
    auto opened = row->open(model, 0);
    ASSERT_TRUE(opened.ok()) << model;
    EXPECT_EQ(std::bit_cast<uint64_t>((*opened)(input).value), std::bit_cast<uint64_t>(want))
        << model << " " << input;
    ++checked;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GE(checked, 30);
}

// Models that predict many rows together answer each row as the single-row
// predictor does: the same bits, the same errors, whatever else is in the batch.
TEST_F(LegacyModelsTest, ManyRowsAtOnceAnswerAsOneByOne) {
  kova::json::Json cases;
  ASSERT_TRUE(kova::json::Parse(kovatest::ReadAll(kFixtures + "/answers.json"), cases));
  std::map<std::string, std::vector<std::string>> inputs;  // model key -> fixture inputs
  for (const auto& c : cases) {
    kova::json::Json info;
    ASSERT_TRUE(kova::json::Parse(
        kovatest::ReadAll("models/" + c["algokey"].get<std::string>() + "_.info"), info));
    inputs[info["Algo"].get<std::string>()].push_back(c["inputdata"].get<std::string>());
  }
  testing::internal::CaptureStdout();
  int models = 0;
  for (const auto& [model, given] : inputs) {
    const symreg::DispatchRow* row = symreg::FindDispatch(model);
    ASSERT_NE(row, nullptr) << model;
    if (!row->share) continue;
    auto shared = row->share(model, 0);
    ASSERT_TRUE(shared.ok()) << model;
    if (!shared->predict_rows) continue;
    ++models;
    // Each fixture input scaled a little, over more rows than one evaluation block,
    // with rows that fail in between.
    std::vector<std::string> rows;
    for (int k = -300; k <= 300; ++k) {
      const std::string& base_row = given[static_cast<size_t>(k + 300) % given.size()];
      std::string text;
      size_t start = 0;
      while (start <= base_row.size()) {
        size_t comma = std::min(base_row.find(',', start), base_row.size());
        const double v = std::strtod(base_row.substr(start, comma - start).c_str(), nullptr);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.6f", v * (1 + k / 1000.0));
        text += (text.empty() ? "" : ",") + std::string(buf);
        start = comma + 1;
      }
      rows.push_back(text);
      if (k % 97 == 0) rows.push_back(text + ",1");                     // one value too many
      if (k % 89 == 0) rows.push_back(text.substr(0, text.rfind(',')));  // one too few
      if (k % 83 == 0) rows.push_back("abc," + text);
    }
    const auto together = shared->predict_rows(rows);
    ASSERT_EQ(together.size(), rows.size()) << model;
    for (size_t i = 0; i < rows.size(); ++i) {
      const base::PredictResult one = shared->predict(rows[i]);
      ASSERT_EQ(together[i].status.ok(), one.status.ok()) << model << " " << rows[i];
      if (!one.status.ok()) {
        EXPECT_EQ(together[i].status.message(), one.status.message()) << model;
        continue;
      }
      ASSERT_EQ(std::bit_cast<uint64_t>(together[i].value), std::bit_cast<uint64_t>(one.value))
          << model << " " << rows[i] << ": " << together[i].value << " vs " << one.value;
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GE(models, 2);  // the program and the boosting fixtures
}

}  // namespace
