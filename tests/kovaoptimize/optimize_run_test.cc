// The whole search with an in-process model, and the reading of the model
// record through the reader the service gives.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "kovaoptimize/kovaoptimize.h"
#include "support/temp_dir.h"

namespace {

using kova::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys come back in the order the parsed document holds them. The lists expected below are not
// alphabetical, so these checks also fix the order in which the answer is written.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Splits a candidate row such as "1.000,2.500" at its commas. The last field takes the end of the
// text as its comma, which puts start past the size and ends the loop. An empty field, from an
// empty text or a trailing comma, makes std::stod throw.
std::vector<double> Numbers(const std::string& text) {
  std::vector<double> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t p = text.find(',', start);
    if (p == std::string::npos) p = text.size();
    out.push_back(std::stod(text.substr(start, p - start)));
    start = p + 1;
  }
  return out;
}

// y = 2a - 3b: the minimum over a in [0, 10], b in [0, 5] sits at a = 0, b = 5.
kovaoptimize::Opener LinearModel(int* opens) {
  // The opener checks that it is given the record's Algo and not the algokey of the request, and
  // counts its calls through the pointer, so the counter must outlive it.
  return [opens](const std::string& key, int) -> kova::Result<base::RowPredictor> {
    EXPECT_EQ(key, "lin_jsonlgr");
    ++*opens;
    return base::RowPredictor([](const std::string& text) {
      // at() throws if the row holds fewer than two inputs, so a wrongly built candidate cannot
      // pass as a prediction.
      auto v = Numbers(text);
      return base::PredictResult{kova::Status::Ok(), 2 * v.at(0) - 3 * v.at(1)};
    });
  };
}

// Reads the stored answer straight from the database, past the code under test. An empty string
// means that the file could not be opened or that no such row exists; the read-only flag keeps
// this helper from creating the file itself.
std::string ReadOptimal(const std::string& db, const std::string& bucket) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT value FROM kv WHERE bucket = ? AND key = 'Optimal'", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, bucket.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      // The bytes are copied before the statement is finalized, because SQLite's column pointer is
      // no longer valid after that.
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    // The statement has to go before the connection: sqlite3_close refuses to close while one is
    // still open.
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Gives each test a training file and a matching pair of record and settings, which the test then
// alters. Column a runs from 0 to 10 and b from 0 to 5, and those ranges are where the expected
// bounds below come from.
class OptimizeRun : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    std::string text = "Date,a,b,y\n";
    for (int i = 0; i <= 10; ++i) {
      // With b = i / 2, the target 2a - 3b is 2i - 1.5i, the relation LinearModel predicts. The
      // search only needs the input columns, since the predictions come from the model.
      text += "d" + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(i / 2.0) +
              "," + std::to_string(2 * i - 1.5 * i) + "\n";
    }
    dir_.Write("lin.csv", text);
    info_.Filename = dir_.File("lin.csv");
    info_.DependentVariable = "y";
    info_.Algo = "lin_jsonlgr";
    info_.Fieldnames = "Date,a,b";
    settings_.algokey = "lin_json";
    settings_.constraints = "Best";
    settings_.host_header = "127.0.0.1:8123";
  }
  kovaoptimize::AlgoInfo info_;
  kovaoptimize::Settings settings_;
};

TEST_F(OptimizeRun, MinimisationFindsTheCornerAndStoresTheAnswer) {
  int opens = 0;
  auto answer = kovaoptimize::Optimize(settings_, info_, LinearModel(&opens));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(opens, 1);  // one open for all 70000 predictions
  // The answer is compact JSON: no line breaks, and no space after a colon.
  EXPECT_EQ(answer->find('\n'), std::string::npos);
  EXPECT_EQ(answer->find("\": "), std::string::npos);
  Json j = Json::parse(*answer);
  EXPECT_THAT(Keys(j), ElementsAre("UserDetails", "OptimizedValues", "Constraints", "DescriptiveStats"));
  EXPECT_THAT(Keys(j["UserDetails"]), ElementsAre("CreatedOn", "Unixtime", "KOVAHOST", "ConstraintType",
                                                  "Epsilon", "StretchBounds", "Usedeploy"));
  EXPECT_EQ(j["UserDetails"]["KOVAHOST"], "127.0.0.1:8123");
  EXPECT_EQ(j["UserDetails"]["ConstraintType"], "USE min/max for bounds");
  EXPECT_EQ(j["UserDetails"]["Epsilon"], 10);
  const Json& ov = j["OptimizedValues"];
  EXPECT_THAT(Keys(ov), ElementsAre("Objective", "ObjectiveFunctionValue", "Model", "OptimalValues"));
  EXPECT_EQ(ov["Objective"], "Minimization");
  EXPECT_EQ(ov["Model"], "lin_json");
  ASSERT_EQ(ov["OptimalValues"].size(), 2u);
  // OptimalValues is a list of one-member objects in the order of the training file's columns, so
  // each value is looked up by position and name.
  const double a = ov["OptimalValues"][0]["a"].get<double>();
  const double b = ov["OptimalValues"][1]["b"].get<double>();
  const double best = ov["ObjectiveFunctionValue"].get<double>();
  // Three decimals in the text, the prediction of exactly those values.
  EXPECT_THAT(*answer, ::testing::MatchesRegex(R"(.*"OptimalValues":\[\{"a":-?[0-9]+\.[0-9]{3}\},\{"b":[0-9]+\.[0-9]{3}\}\].*)"));
  // The model is given the three-decimal text, so the prediction can be recomputed from the
  // answered values without a rounding gap.
  EXPECT_NEAR(best, 2 * a - 3 * b, 1e-9);
  // Near the corner, and the second phase stays inside the data's bounds.
  EXPECT_LT(best, -14.5);
  // -15 is the value at the corner a = 0, b = 5. Without the clipping of the second phase b could
  // reach about 5.5 and the result could fall below it.
  EXPECT_GE(best, -15);
  EXPECT_GE(a, 0);
  EXPECT_LT(a, 0.2);
  EXPECT_GT(b, 4.8);
  EXPECT_LE(b, 5);
  // The constraints are the second-phase bounds around the first-phase best,
  // clipped to the first phase's.
  const Json& cb = j["Constraints"][1];
  EXPECT_EQ(cb["Variable"], "b");
  // Ten percent above a first-phase best near 5 would be about 5.5, so this bound shows the
  // clipping at work.
  EXPECT_EQ(cb["Max"].get<double>(), 5);
  // The second phase is centred on the first phase's best b, which the answer does not show. If
  // that value and the final b both lie between 4.8 and 5, they differ by at most 0.2, and 0.9
  // times them by at most 0.18, hence the tolerance.
  EXPECT_NEAR(cb["Min"].get<double>(), 0.9 * b, 0.9 * 0.2);
  EXPECT_GE(b, cb["Min"].get<double>());
  EXPECT_LE(b, cb["Max"].get<double>());
  EXPECT_EQ(j["DescriptiveStats"][0]["Max"], 10);
  // The stored text must equal the answer byte for byte, not just as JSON.
  EXPECT_EQ(ReadOptimal("kova.db", "lin_json"), *answer);
}

TEST_F(OptimizeRun, MaximisationWithBoundType3AndConstraints) {
  settings_.ismin = 0;
  settings_.a1constype = 3;
  settings_.stretchbounds = 50;
  // The constraints are applied first and the stretch afterwards: a becomes 0 to 8 and then 0 to 8
  // + 4 = 12, while b becomes 1 to 5 and then 0.5 to 7.5. With this bound type the search may thus
  // go past the caller's own limits.
  settings_.constraints = "a:none:8,b:1:none";
  int opens = 0;
  auto answer = kovaoptimize::Optimize(settings_, info_, LinearModel(&opens));
  ASSERT_TRUE(answer.ok()) << answer.message();
  Json j = Json::parse(*answer);
  const Json& ov = j["OptimizedValues"];
  // A maximisation answer has no "Model" member, unlike the minimisation above.
  EXPECT_THAT(Keys(ov), ElementsAre("Objective", "ObjectiveFunctionValue", "OptimalValues"));
  EXPECT_EQ(ov["Objective"], "Maximization");
  EXPECT_EQ(j["UserDetails"]["ConstraintType"],
            "USE min-min*stretchbounds, max+max*stretchbounds for bounds");
  // a in [0, 12), b in [0.5, 7.5): the maximum 2*12 - 3*0.5 = 22.5, which the
  // second phase may not pass.
  const double best = ov["ObjectiveFunctionValue"].get<double>();
  // The candidates are random draws, so the best one only comes near 22.5; the lower limit leaves
  // room for that.
  EXPECT_GT(best, 21.5);
  EXPECT_LE(best, 22.5);
}

TEST_F(OptimizeRun, BoundType2WidensByTheStd) {
  settings_.a1constype = 2;
  int opens = 0;
  auto answer = kovaoptimize::Optimize(settings_, info_, LinearModel(&opens));
  ASSERT_TRUE(answer.ok()) << answer.message();
  Json j = Json::parse(*answer);
  // std of 0..10 is sqrt(10) = 3.162: a's first-phase interval is [-3.162, 13.162).
  EXPECT_EQ(j["DescriptiveStats"][0]["STD"], 3.162);
  // The data never goes below 0, so a value under -2.5 can only come from the widened interval.
  EXPECT_LT(j["OptimizedValues"]["OptimalValues"][0]["a"].get<double>(), -2.5);
}

TEST_F(OptimizeRun, OpenCases) {
  int opens = 0;
  // floatrandom knows type 4, drawing around a centre, but a caller of the search may not ask for
  // it.
  settings_.a1constype = 4;
  auto r = kovaoptimize::Optimize(settings_, info_, LinearModel(&opens));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), HasSubstr("a1constype"));
  // Back to a usable type, or the cases below would all stop at this same error.
  settings_.a1constype = 1;

  // No learner for the key: every candidate is -999.
  auto none = kovaoptimize::Optimize(
      settings_, info_, [](const std::string&, int) -> kova::Result<base::RowPredictor> {
        // An empty predictor in a good result means that no learner answers the key. That is not a
        // failure: the search goes through and answers -999.
        return base::RowPredictor{};
      });
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_THAT(*none, HasSubstr(R"("ObjectiveFunctionValue":-999.000,)"));

  auto fails = kovaoptimize::Optimize(
      settings_, info_, [](const std::string&, int) -> kova::Result<base::RowPredictor> {
        // Here the model opens but refuses each row. The -1 beside the failed status must not be
        // taken for a prediction, so the search ends with an error that gives the reason.
        return base::RowPredictor([](const std::string&) {
          return base::PredictResult{kova::MakeError("wrong input count"), -1};
        });
      });
  ASSERT_FALSE(fails.ok());
  EXPECT_THAT(fails.message(), HasSubstr("no candidate could be predicted: wrong input count"));

  auto cannot_open = kovaoptimize::Optimize(
      settings_, info_, [](const std::string&, int) -> kova::Result<base::RowPredictor> {
        // A failed open is different from the empty predictor above: it ends the search with the
        // opener's message.
        return kova::MakeError("no such model file");
      });
  ASSERT_FALSE(cannot_open.ok());
  EXPECT_THAT(cannot_open.message(), HasSubstr("no such model file"));

  // Once the target y and the identifier Date are dropped, no column is left to vary.
  dir_.Write("only_target.csv", "Date,y\nd,1\n");
  info_.Filename = dir_.File("only_target.csv");
  auto novars = kovaoptimize::Optimize(settings_, info_, LinearModel(&opens));
  ASSERT_FALSE(novars.ok());
  EXPECT_THAT(novars.message(), HasSubstr("no input variables"));

  info_.Filename = dir_.File("missing.csv");
  EXPECT_FALSE(kovaoptimize::Optimize(settings_, info_, LinearModel(&opens)).ok());
}

TEST_F(OptimizeRun, DooptimizeAnswersTheSearchOrTheError) {
  int opens = 0;
  int reads = 0;
  // The reader returns info_ as it stands at the time of the call, so a test can change the record
  // between two searches. It counts its calls to show which requests get as far as reading the
  // record.
  auto reader = [this, &reads](const std::string& key, int usedeploy) -> kova::Result<kovaoptimize::AlgoInfo> {
    ++reads;
    if (key != "lin_json") return kova::MakeError("no model record for algokey " + key);
    EXPECT_EQ(usedeploy, 1);
    return info_;
  };
  settings_.usedeploy = 1;
  kovaoptimize::Answer found = kovaoptimize::Dooptimize(settings_, reader, LinearModel(&opens));
  // Errors are answered with status 200 and plain text too, so a client has to look for the
  // "ERROR" member in the body.
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "text/plain; charset=utf-8");
  Json j = Json::parse(found.body);
  EXPECT_EQ(j["OptimizedValues"]["Model"], "lin_json");
  EXPECT_EQ(j["UserDetails"]["Usedeploy"], 1);
  EXPECT_EQ(ReadOptimal("kova.db", "lin_json"), found.body);

  struct Case {
    std::string algokey;
    int64_t a1constype;
    std::string error;  // the whole answer is {"ERROR":error}
    int reads;          // reads of the record so far
  };
  // The search above made the first read and the unknown key makes the second. The count stays at
  // 2 for bound type 5, which shows that it was refused earlier.
  const Case cases[] = {
      {"other_json", 1, "no model record for algokey other_json", 2},
      // A bound type that cannot apply is refused before the record is read.
      {"lin_json", 5, "a1constype must be 1, 2 or 3 (got 5)", 2},
  };
  for (const Case& c : cases) {
    settings_.algokey = c.algokey;
    settings_.a1constype = c.a1constype;
    kovaoptimize::Answer a = kovaoptimize::Dooptimize(settings_, reader, LinearModel(&opens));
    EXPECT_EQ(a.status, 200) << c.algokey;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.algokey;
    EXPECT_EQ(a.body, kova::json::ErrorObject(c.error)) << c.algokey;
    EXPECT_EQ(reads, c.reads) << c.algokey;
  }
  // Neither refused request got as far as opening the model.
  EXPECT_EQ(opens, 1);

  // A search that fails answers why.
  settings_.algokey = "lin_json";
  settings_.a1constype = 1;
  // The record is still found, but the training file it names is not there, so the error now comes
  // from the search itself.
  info_.Filename = dir_.File("missing.csv");
  kovaoptimize::Answer missing = kovaoptimize::Dooptimize(settings_, reader, LinearModel(&opens));
  EXPECT_THAT(missing.body, HasSubstr(R"({"ERROR":"cannot read the training file: open )"));
}

TEST(ParseRecord, TakesTheFourTextsOrSaysWhy) {
  // The record's own Algokey member is there but is not among the texts taken over.
  auto info = kovaoptimize::ParseRecord(
      "a b&c_json", R"({"Algokey":"a b&c_json","Algo":"a_jsonrdg","DependentVariable":"y",)"
                    R"("Filename":"/data/a.csv","Fieldnames":"Date,x"})");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->Algo, "a_jsonrdg");
  EXPECT_EQ(info->Filename, "/data/a.csv");
  EXPECT_EQ(info->DependentVariable, "y");
  EXPECT_EQ(info->Fieldnames, "Date,x");

  struct Case {
    std::string text;
    std::string error;  // the whole message
  };
  // A text that is no JSON object is quoted in the message, even valid JSON such as [1]. The quote
  // stops after 200 characters: the x and 199 of the 300 y's, followed by "...". Within an object,
  // a member that is missing and one that is no text, such as the number 5, give the same message,
  // and an empty Filename has its own.
  const Case cases[] = {
      {"{Error:Key not found}",
       R"(no model record for algokey k_json ("/algoinfo" answered: {Error:Key not found}))"},
      {"", R"(no model record for algokey k_json ("/algoinfo" answered: ))"},
      {"[1]", R"(no model record for algokey k_json ("/algoinfo" answered: [1]))"},
      // Long answers are cut.
      {"x" + std::string(300, 'y'),
       R"(no model record for algokey k_json ("/algoinfo" answered: x)" + std::string(199, 'y') +
           "...)"},
      {R"({"Filename":"/data/a.csv","DependentVariable":"y","Fieldnames":""})",
       R"(the model record of k_json has no text "Algo")"},
      {R"({"Filename":"/a.csv","DependentVariable":"y","Fieldnames":"","Algo":5})",
       R"(the model record of k_json has no text "Algo")"},
      {R"({"Filename":"","DependentVariable":"y","Fieldnames":"","Algo":"k_jsonrdg"})",
       "the model record of k_json names no training file or model"},
  };
  for (const Case& c : cases) {
    auto r = kovaoptimize::ParseRecord("k_json", c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The whole message is compared, so a change of wording in ParseRecord has to be repeated
    // here.
    EXPECT_EQ(r.message(), c.error);
  }
}

// Fills only two of the record's texts, which is enough because getalgoinfo passes on what the
// reader returns.
kova::Result<kovaoptimize::AlgoInfo> SomeRecord() {
  kovaoptimize::AlgoInfo info;
  info.Filename = "/data/a.csv";
  info.Algo = "a_jsonrdg";
  return info;
}

TEST(Getalgoinfo, HandsKeyAndDeployFlagToTheReader) {
  // One positive time-out and two values that mean no limit, zero and negative.
  for (int64_t timeout : {5, 0, -1}) {
    std::string key;
    // Starts at a value the test never passes, so a reader that was not called would show.
    int deploy = -1;
    std::thread::id on;
    auto info = kovaoptimize::getalgoinfo(
        "a b&c_json", timeout, 1,
        [&](const std::string& k, int d) -> kova::Result<kovaoptimize::AlgoInfo> {
          key = k;
          deploy = d;
          on = std::this_thread::get_id();
          return SomeRecord();
        });
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->Algo, "a_jsonrdg");
    EXPECT_EQ(key, "a b&c_json");
    EXPECT_EQ(deploy, 1);
    // Without a limit the read runs on the caller's thread.
    EXPECT_EQ(on == std::this_thread::get_id(), timeout <= 0) << timeout;
  }
  auto failed = kovaoptimize::getalgoinfo("x_json", 5, 0,
                                          [](const std::string&, int) -> kova::Result<kovaoptimize::AlgoInfo> {
                                            return kova::MakeError("registry locked");
                                          });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "registry locked");
  // An exception stays on the reading thread.
  auto thrown = kovaoptimize::getalgoinfo("x_json", 5, 0,
                                          [](const std::string&, int) -> kova::Result<kovaoptimize::AlgoInfo> {
                                            // An exception that leaves a std::thread's function
                                            // ends the whole process, so it has to be caught there
                                            // and handed back as a failed result.
                                            throw std::runtime_error("disk gone");
                                          });
  ASSERT_FALSE(thrown.ok());
  EXPECT_THAT(thrown.message(), HasSubstr("disk gone"));
  // A missing reader gives an error instead of the exception that calling an empty std::function
  // would throw.
  EXPECT_FALSE(kovaoptimize::getalgoinfo("x_json", 5, 0, nullptr).ok());
}

TEST(Getalgoinfo, GivesUpOnAReadPastTheTimeout) {
  // The reader's state outlives the call: the abandoned read finishes later.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slow = [finished](const std::string&, int) -> kova::Result<kovaoptimize::AlgoInfo> {
    // The read takes 2.5 s against a limit of 1 s, so it is still running when the call gives up,
    // with enough of a gap for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    finished->store(true);
    return SomeRecord();
  };
  const auto start = std::chrono::steady_clock::now();
  auto info = kovaoptimize::getalgoinfo("x_json", 1, 0, slow);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.message(), "the model record of x_json was not read within the time-out (1 s)");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // An upper limit below the 2.5 s of the read proves that the call does not wait for the reading
  // thread to end.
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_FALSE(finished->load());
  // Left to itself, the abandoned read still ends.
  for (int i = 0; i < 50 && !finished->load(); ++i) {
    // Polls for up to 50 * 100 ms = 5 s, although about 1.5 s should be left of the read. Waiting
    // here also lets the abandoned thread finish its work before the test returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(finished->load());
}

}  // namespace
