// Every learner's prediction reads its input the same way: a piece that is not a
// number, or a value past the model's inputs, is an error that names the place
// and the count the model takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "encryption/encryption.h"
#include "support/temp_dir.h"
#include "learning/table.h"

namespace {

const std::string kFixtures = std::string(KOVA_TEST_DATA) + "/legacy_models";
// The fixtures are opened with this passphrase, and files resealed in SetUp must use it too,
// because KOVA_MODEL_PASSPHRASE is set to it once for the whole test.
const std::string kPass = "legacy-fixture-passphrase";

// The size check comes first because the subtraction is unsigned and would wrap if s were shorter
// than tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class InputRowsTest : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    // The relative path "models" depends on the working directory that the base SetUp leaves, so
    // this call has to come before the copy.
    InTempDirTest::SetUp();
    setenv("KOVA_MODEL_PASSPHRASE", kPass.c_str(), 1);
    std::filesystem::copy(kFixtures + "/models", "models",
                          std::filesystem::copy_options::recursive);
    // Program models that know their input count, as the learners now store them.
    for (const char* kind : {"gp", "gb"}) {
      // The counted copy is sealed under a new key and the original stays as it was, so both forms
      // can be tested: one with a known input count, one without.
      auto text = encryption::DecryptFile("models/legreg_json" + std::string(kind), kPass);
      ASSERT_TRUE(text.ok());
      // The next step cuts off the last character unseen, so a text ending in anything but the
      // brace, even a newline, would turn into broken JSON.
      ASSERT_EQ(text->back(), '}');
      // For example {"a":1} becomes {"a":1,"inputs":3}.
      const std::string counted = text->substr(0, text->size() - 1) + ",\"inputs\":3}";
      ASSERT_TRUE(
          encryption::EncryptFile("models/counted_json" + std::string(kind), counted, kPass).ok());
    }
    // Three theta values stand beside two means and two scales. The table below expects two
    // inputs, so the count must not be taken from the length of theta.
    ASSERT_TRUE(encryption::EncryptFile(
                    "models/std_jsonlgt",
                    R"({"theta":[0.5,1,-1],"means":[1,2],"scales":[2,4]})", kPass)
                    .ok());
    // The intercept is kept apart from the three data values and must not be counted as an input.
    ASSERT_TRUE(encryption::EncryptFile("models/icpt_jsonrdg",
                                        R"({"rows":3,"data":[1,2,3],"intercept":4})", kPass)
                    .ok());
  }
};

TEST_F(InputRowsTest, EveryLearnerRefusesWhatIsNotItsInput) {
  struct Model {
    std::string key;
    std::size_t inputs;
    bool knows_count;  // program models sealed before the count was kept do not
  };
  const std::vector<Model> models = {
      {"legreg_jsonlgr", 3, true},  {"legreg_jsonrdg", 3, true}, {"icpt_jsonrdg", 3, true},
      {"legreg_jsonnn", 3, true},   {"legcls_jsonnn", 2, true},  {"legcls_jsonlgt", 2, true},
      {"std_jsonlgt", 2, true},     {"counted_jsongp", 3, true}, {"counted_jsongb", 3, true},
      {"legreg_jsongp", 3, false},  {"legreg_jsongb", 3, false},
  };
  testing::internal::CaptureStdout();
  for (const auto& m : models) {
    SCOPED_TRACE(m.key);
    const base::ModelKind* row = learning::FindModelKind(m.key);
    ASSERT_NE(row, nullptr);
    auto opened = row->open(m.key, 0);
    ASSERT_TRUE(opened.ok()) << opened.message();
    const std::string n = std::to_string(m.inputs);
    const std::string good = m.inputs == 3 ? "1,2,3" : "1,2";
    // Models without a stored count give the bare message, so for them the expected text ends at
    // "is not a number".
    const std::string takes = m.knows_count ? "; the model takes " + n + " input values" : "";
    struct Bad {
      std::string input, error;
    };
    // "1,abc" is also too short for the three-input models, yet the number error is expected, so
    // unreadable pieces have to be reported before a wrong count.
    const std::vector<Bad> bad = {
        {"1,abc", "Error: input value 2 (\"abc\") is not a number" + takes},
        {"1, 2", "Error: input value 2 (\" 2\") is not a number" + takes},
        {",1", "Error: input value 1 (\"\") is not a number" + takes},
        {"nan", "Error: input value 1 (\"nan\") is not a number" + takes},
    };
    for (const auto& b : bad) {
      // Both ways in are held to the same text: predicting by key, and calling the predictor
      // opened above.
      for (const base::PredictResult& r : {row->predict(m.key, b.input, 0), (*opened)(b.input)}) {
        EXPECT_FALSE(r.status.ok()) << b.input;
        EXPECT_EQ(r.status.message(), b.error);
        EXPECT_EQ(r.value, -1) << b.input;
      }
    }
    const base::PredictResult fine = row->predict(m.key, good, 0);
    EXPECT_TRUE(fine.status.ok()) << fine.status.message();
    // One value more than the model takes. Where the count is unknown, the call is made but its
    // result is left unchecked.
    const base::PredictResult more = row->predict(m.key, good + ",7", 0);
    if (m.knows_count) {
      EXPECT_FALSE(more.status.ok());
      // Only the tail is compared, since each learner puts its own words in front. With three
      // inputs the tail names value 4.
      EXPECT_TRUE(EndsWith(more.status.message(), " - input value " + std::to_string(m.inputs + 1) +
                                                      " is beyond the model's " + n + " inputs"))
          << more.status.message();
      EXPECT_EQ(more.value, -1);
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(InputRowsTest, LearnersKeepTheirOwnTextForAWrongCount) {
  struct Case {
    std::string key, input, error;
  };
  // Too many values add a tail that names the first surplus one, so five values against three name
  // value 4, not 5. Too few values get the learner's own text alone.
  const std::vector<Case> cases = {
      {"legreg_jsonnn", "1,2,3,4",
       "Invalid input dimension - expected: 3 got: 4 - input value 4 is beyond the model's 3 "
       "inputs"},
      {"legreg_jsonnn", "1,2", "Invalid input dimension - expected: 3 got: 2"},
      {"legcls_jsonlgt", "1,2,3",
       "Invalid input dimension - expected: 2 got: 3 - input value 3 is beyond the model's 2 "
       "inputs"},
      {"legreg_jsonlgr", "1,2,3,4,5",
       "ERROR: the input has 5 values, the model 3 - input value 4 is beyond the model's 3 inputs"},
      {"legreg_jsonlgr", "1,2", "ERROR: the input has 2 values, the model 3"},
      {"legreg_jsonrdg", "1,2,3,4",
       "ERROR: the input has 4 values, the model 3 - input value 4 is beyond the model's 3 inputs"},
      {"counted_jsongp", "1,2,3,4",
       "Error: the input has 4 values - input value 4 is beyond the model's 3 inputs"},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    const base::ModelKind* row = learning::FindModelKind(c.key);
    ASSERT_NE(row, nullptr);
    const base::PredictResult r = row->predict(c.key, c.input, 0);
    EXPECT_EQ(r.status.message(), c.error) << c.key << " " << c.input;
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
