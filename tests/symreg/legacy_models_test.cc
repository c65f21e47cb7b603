// Models sealed by an earlier version, one of every learner kind: each learner's
// own prediction gives the very value (to the bit) it gave when they were sealed.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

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

}  // namespace
