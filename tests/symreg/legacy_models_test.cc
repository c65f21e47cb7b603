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

#include "batchpredict/batchpredict.h"
#include "common/json.h"
#include "modelcache/modelcache.h"
#include "support/temp_dir.h"
#include "learning/table.h"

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
    const base::ModelKind* row = learning::FindModelKind(model);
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

// model key -> the fixture inputs of its algorithm keys
std::map<std::string, std::vector<std::string>> FixtureInputs() {
  kova::json::Json cases;
  EXPECT_TRUE(kova::json::Parse(kovatest::ReadAll(kFixtures + "/answers.json"), cases));
  std::map<std::string, std::vector<std::string>> inputs;
  for (const auto& c : cases) {
    kova::json::Json info;
    EXPECT_TRUE(kova::json::Parse(
        kovatest::ReadAll("models/" + c["algokey"].get<std::string>() + "_.info"), info));
    inputs[info["Algo"].get<std::string>()].push_back(c["inputdata"].get<std::string>());
  }
  return inputs;
}

// Each fixture input scaled a little (k from -half to half), with rows that fail in
// between: too many or too few values, a value that is not a number.
std::vector<std::string> ScaledRows(const std::vector<std::string>& given, int half) {
  std::vector<std::string> rows;
  for (int k = -half; k <= half; ++k) {
    const std::string& base_row = given[static_cast<size_t>(k + half) % given.size()];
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
  return rows;
}

// Models that predict many rows together answer each row as the single-row
// predictor does: the same bits, the same errors, whatever else is in the batch.
TEST_F(LegacyModelsTest, ManyRowsAtOnceAnswerAsOneByOne) {
  const auto inputs = FixtureInputs();
  testing::internal::CaptureStdout();
  int models = 0;
  for (const auto& [model, given] : inputs) {
    const base::ModelKind* row = learning::FindModelKind(model);
    ASSERT_NE(row, nullptr) << model;
    if (!row->share) continue;
    auto shared = row->share(model, 0);
    ASSERT_TRUE(shared.ok()) << model;
    if (!shared->predict_rows) continue;
    ++models;
    // More rows than one evaluation block.
    const std::vector<std::string> rows = ScaledRows(given, 300);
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

// A CSV body through the batch route's reading and prediction, every learner, the
// model kept or opened afresh: each row's answer is the single-row predictor's,
// bits and error texts, whichever form (numbers read together, texts together,
// one by one) the learner predicts the batch with.
TEST_F(LegacyModelsTest, BatchRowsAnswerAsOneByOneForEveryLearner) {
  const auto inputs = FixtureInputs();
  // Pieces the plain decimal reader does not take, put in place of the first value.
  const std::vector<std::string> odd = {"", " 1", "1 ", "+1.5", "-0", "0", "0x1p3", "1e-310",
                                        "1e999", "nan", "inf", "-inf", "1e5x", "١"};
  int read_together = 0;
  for (const auto& [model, given] : inputs) {
    const base::ModelKind* row = learning::FindModelKind(model);
    ASSERT_NE(row, nullptr) << model;
    // Over two parts of 1,024 rows, so both threads take some.
    std::vector<std::string> rows = ScaledRows(given, 1050);
    for (size_t i = 0; i < odd.size(); ++i) {
      const std::string& text = rows[i * 7];
      const size_t comma = text.find(',');
      rows.insert(rows.begin() + static_cast<long>(i * 131),
                  odd[i] + (comma == std::string::npos ? "" : text.substr(comma)));
    }
    rows.push_back(rows.front() + ",");  // an empty last piece
    std::string body;
    for (const auto& r : rows) body += r + (r.size() % 3 == 0 ? "\r\n" : "\n");
    auto batch = batchpredict::ParseRows(body);
    ASSERT_TRUE(batch.ok()) << model;
    ASSERT_EQ(batch->rows.size(), rows.size()) << model;
    // Every answer first (opens and predictions print console lines), then the checks.
    std::vector<base::PredictResult> one;
    std::vector<std::vector<base::PredictResult>> got;
    testing::internal::CaptureStdout();
    auto opened = row->open(model, 0);
    for (size_t i = 0; opened.ok() && i < rows.size(); ++i) one.push_back((*opened)(rows[i]));
    for (size_t budget : {size_t{0}, size_t{1} << 24}) {
      modelcache::ModelCache cache(budget);
      auto shared = cache.OpenShared(*row, model, 0);
      if (!shared.ok()) break;
      if (budget == 0 && shared->predict_values.predict) ++read_together;
      got.push_back(batchpredict::PredictAll(*shared, batch->rows, 2));
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(one.size(), rows.size()) << model;
    ASSERT_EQ(got.size(), 2u) << model;
    for (const auto& answers : got) {
      ASSERT_EQ(answers.size(), rows.size()) << model;
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(answers[i].status.ok(), one[i].status.ok()) << model << " '" << rows[i] << "'";
        if (!one[i].status.ok()) {
          EXPECT_EQ(answers[i].status.message(), one[i].status.message()) << model << " " << rows[i];
          continue;
        }
        ASSERT_EQ(std::bit_cast<uint64_t>(answers[i].value), std::bit_cast<uint64_t>(one[i].value))
            << model << " " << rows[i] << ": " << answers[i].value << " vs " << one[i].value;
      }
    }
  }
  EXPECT_GE(read_together, 1);  // the linear fixture reads its rows as numbers
}

}  // namespace
