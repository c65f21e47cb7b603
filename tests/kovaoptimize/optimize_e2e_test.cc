// "/kovaoptimize" through the real binary.
// The learners' headers come before the HTTP header, whose system macros
// would break the matrix library's.
#include "base/dataset.h"
#include "lineargradient/lineargradient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using kovatest::KovaServer;
using kovatest::TempDir;
using ::testing::HasSubstr;

std::string StoredOptimal(const std::string& db, const std::string& bucket) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT value FROM kv WHERE bucket = ? AND key = 'Optimal'", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, bucket.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// y = 4 x1 - 3 x2 on x1 in [0, 12], x2 in [0, 7.5]: the minimum at (0, 7.5),
// the maximum at (12, 0). No intercept, so every linear learner can fit it.
std::string LinearCsv(int rows) {
  std::ostringstream os;
  os << "Date,x1,y,x2\n";
  for (int i = 0; i < rows; ++i) {
    double x1 = (i * 7) % 13;
    double x2 = (i * 5) % 11 * 0.75;
    os << "2024-02-" << (i % 28) + 1 << "," << x1 << "," << 4 * x1 - 3 * x2 << "," << x2
       << "\n";
  }
  return os.str();
}

class OptimizeE2E : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<KovaServer>(dir_.path()); }
  std::string Body(const std::string& query) {
    auto r = server_->Client()->Get(query);
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  }
  // A model record made by hand whose model key no learner answers, so every
  // candidate predicts -999 and no trained model is needed.
  void WriteRecord(const std::string& algokey, const std::string& algo, const std::string& file,
                   const std::string& depvar) {
    Json rec;
    rec["Algokey"] = algokey;
    rec["Algo"] = algo;
    rec["DependentVariable"] = depvar;
    rec["Forecastaccuracy"] = 0.5;
    rec["Filename"] = file;
    rec["Fieldnames"] = "Date,a,b";
    rec["TestResultsFile"] = "./models/" + algokey + "_predictions.csv";
    rec["Deployed"] = 0;
    rec["DeployedTo"] = "Local Machine Models Folder";
    rec["Created"] = "2024-01-01T00:00:00Z";
    std::filesystem::create_directories(dir_.File("models"));
    dir_.Write("models/" + algokey + "_.info", rec.dump(1));
  }
  // A model record made by hand whose model key no learner answers, so every
  // candidate predicts -999 and no trained model is needed.
  void HandMadeModel() {
    dir_.Write("hand.csv", "Date,a,y,b\nd1,1,5,10\nd2,3,6,20\nd3,2,7,30\n");
    WriteRecord("hand_json", "hand_jsonnone", dir_.File("hand.csv"), "y");
  }
  // "lin_json": the linear learner's own training operation in the service's folder.
  void TrainLinearModel() {
    dir_.Write("lin.csv", LinearCsv(60));
    ::setenv("KOVA_MODEL_PASSPHRASE", "test-passphrase", 1);  // the server's setting
    const std::string old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    auto ds = base::LoadDataFromCSVCol(dir_.File("lin.csv"), "y", 0.75);
    auto cfg = lineargradient::ReadLearnerOptions({}, "y", 1);
    base::TrainResult lgr;
    if (ds.ok() && cfg.ok()) {
      lgr = lineargradient::RunConfigured(*cfg, ds->XTrain, ds->YTrain, ds->XTest, ds->YTest,
                                          dir_.File("lin.csv"), 1);
    }
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(ds.ok()) << ds.message();
    ASSERT_TRUE(cfg.ok()) << cfg.message();
    ASSERT_TRUE(lgr.status.ok()) << lgr.status.message();
    ASSERT_EQ(lgr.model_key, "lin_jsonlgr");
    WriteRecord("lin_json", lgr.model_key, dir_.File("lin.csv"), "y");
  }
  TempDir dir_;
  std::unique_ptr<KovaServer> server_;
};

TEST_F(OptimizeE2E, ErrorAnswers) {
  struct Case {
    const char* query;
    const char* want;  // part of the "ERROR" text
  };
  const Case cases[] = {
      {"/kovaoptimize?algokey=x_json", "Must enter algokey and inputdata"},
      {"/kovaoptimize?constraints=Best", "Must enter algokey and inputdata"},
      {"/kovaoptimize?algokey=never_json&constraints=Best", "{Error:Key not found}"},
      {"/kovaoptimize?algokey=never_json&constraints=Best&a1constype=5", "a1constype"},
  };
  for (const Case& c : cases) {
    Json j = Json::parse(Body(c.query), nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.query;
    ASSERT_EQ(j.size(), 1u) << c.query;
    EXPECT_THAT(j["ERROR"].get<std::string>(), HasSubstr(c.want)) << c.query;
  }
  // The record is read as "/algoinfo" reads it, with that route's log lines.
  EXPECT_THAT(server_->Output(), HasSubstr("ERROR [algoinfo Key not found]"));
  auto bad = server_->Get("/kovaoptimize?algokey=x_json&constraints=Best&ismin=abc");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(kovatest::ReadAll(dir_.File("kovalogs/kovalogs.txt")), HasSubstr("KOVA optimize error"));
}

TEST_F(OptimizeE2E, FullSearchFromTheRecordAndStoredAnswer) {
  HandMadeModel();
  const std::string body =
      Body("/kovaoptimize?algokey=hand_json&constraints=a%3Anone%3A2.5%2Cb%3A12%3Anone&ismin=1");
  Json j = Json::parse(body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << body;
  ASSERT_TRUE(j.contains("OptimizedValues")) << body;
  EXPECT_EQ(j["OptimizedValues"]["ObjectiveFunctionValue"], -999);
  EXPECT_EQ(j["OptimizedValues"]["Model"], "hand_json");
  EXPECT_EQ(j["UserDetails"]["KOVAHOST"], "127.0.0.1:" + std::to_string(server_->port()));
  // The first candidate of the first phase wins every tie, and the answer's
  // bounds are 10% around it; it was drawn inside the caller's bounds.
  const double a = j["OptimizedValues"]["OptimalValues"][0]["a"].get<double>();
  const double b = j["OptimizedValues"]["OptimalValues"][1]["b"].get<double>();
  EXPECT_GE(a, 0.9 * 1 - 1e-9);
  EXPECT_LE(a, 1.1 * 2.5 + 1e-9);
  EXPECT_GE(b, 0.9 * 12 - 1e-9);
  EXPECT_LE(b, 1.1 * 30 + 1e-9);
  EXPECT_EQ(j["DescriptiveStats"][0]["Mean"], 2);
  EXPECT_EQ(StoredOptimal(dir_.File("kova.db"), "hand_json"), body);
}

// A model trained with the linear learner's own training operation in the
// service's folder, then searched through the service: the optimum of a
// linear relation sits on the bounds.
TEST_F(OptimizeE2E, TrainedLinearModelMinAndMax) {
  ASSERT_NO_FATAL_FAILURE(TrainLinearModel());

  const std::string min_body = Body("/kovaoptimize?algokey=lin_json&constraints=Best");
  Json min = Json::parse(min_body, nullptr, false);
  ASSERT_TRUE(min.contains("OptimizedValues")) << min_body;
  const auto& mv = min["OptimizedValues"]["OptimalValues"];
  // First phase samples [0, 12) x [0, 7.5); the second may go 10% beyond.
  EXPECT_LT(mv[0]["x1"].get<double>(), 1.0) << min_body;
  EXPECT_GT(mv[1]["x2"].get<double>(), 6.5) << min_body;
  const double best = min["OptimizedValues"]["ObjectiveFunctionValue"].get<double>();
  // The answered value is the model's own prediction of the answered row.
  auto p = server_->Get("/sarvopredict?algokey=lin_json&inputdata=" +
                        std::to_string(mv[0]["x1"].get<double>()) + "," +
                        std::to_string(mv[1]["x2"].get<double>()));
  ASSERT_TRUE(p);
  Json pj = Json::parse(p->body, nullptr, false);
  ASSERT_TRUE(pj.is_object()) << p->body;
  EXPECT_NEAR(pj["Sarvoprediction"].get<double>(), best, 1e-9);
  EXPECT_EQ(StoredOptimal(dir_.File("kova.db"), "lin_json"), min_body);

  const std::string max_body =
      Body("/kovaoptimize?algokey=lin_json&constraints=x2%3Anone%3A3&ismin=0&a1constype=2");
  Json max = Json::parse(max_body, nullptr, false);
  ASSERT_TRUE(max.contains("OptimizedValues")) << max_body;
  EXPECT_EQ(max["OptimizedValues"]["Objective"], "Maximization");
  EXPECT_FALSE(max["OptimizedValues"].contains("Model"));
  EXPECT_EQ(max["UserDetails"]["ConstraintType"], "USE min-std, max+std for bounds");
  EXPECT_GT(max["OptimizedValues"]["ObjectiveFunctionValue"].get<double>(), best);
  const auto& xv = max["OptimizedValues"]["OptimalValues"];
  EXPECT_GT(xv[0]["x1"].get<double>(), 12.0) << max_body;  // beyond the data by up to one std
  EXPECT_LT(xv[1]["x2"].get<double>(), 0.0) << max_body;
  // The later answer replaces the stored one.
  EXPECT_EQ(StoredOptimal(dir_.File("kova.db"), "lin_json"), max_body);
}

// The answer keeps to the caller's bounds in both phases, and a constraint that
// cannot apply is refused by name.
TEST_F(OptimizeE2E, BoundsHoldAndUnusableConstraintsAreNamed) {
  ASSERT_NO_FATAL_FAILURE(TrainLinearModel());
  struct Case {
    std::string query;
    double x1_lo, x1_hi, x2_lo, x2_hi;  // the bounds the answer must keep
    std::string error;                  // or the "ERROR" text must hold this
  };
  const Case cases[] = {
      // The optimum sits on a corner, so an unclipped second phase leaves the box.
      {"constraints=x1%3A2%3A3%2Cx2%3A1%3A2&ismin=1", 2, 3, 1, 2, ""},
      {"constraints=x1%3A2%3A3%2Cx2%3A1%3A2&ismin=0", 2, 3, 1, 2, ""},
      {"constraints=x1%3A5%3A6&ismin=0", 5, 6, 0, 7.5, ""},
      {"constraints=ROOMS%3A6%3A7", 0, 0, 0, 0, "\"ROOMS:6:7\""},
      {"constraints=x1%3A6", 0, 0, 0, 0, "\"x1:6\""},
      {"constraints=x1%3A1%3A2%3A3", 0, 0, 0, 0, "\"x1:1:2:3\""},
  };
  for (const Case& c : cases) {
    const std::string body = Body("/kovaoptimize?algokey=lin_json&" + c.query);
    Json j = Json::parse(body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.query << ": " << body;
    if (!c.error.empty()) {
      ASSERT_TRUE(j.contains("ERROR")) << c.query << ": " << body;
      EXPECT_THAT(j["ERROR"].get<std::string>(), HasSubstr(c.error)) << c.query;
      continue;
    }
    ASSERT_TRUE(j.contains("OptimizedValues")) << c.query << ": " << body;
    const auto& v = j["OptimizedValues"]["OptimalValues"];
    const double x1 = v[0]["x1"].get<double>(), x2 = v[1]["x2"].get<double>();
    EXPECT_GE(x1, c.x1_lo) << c.query;
    EXPECT_LE(x1, c.x1_hi) << c.query;
    EXPECT_GE(x2, c.x2_lo) << c.query;
    EXPECT_LE(x2, c.x2_hi) << c.query;
    for (const auto& b : j["Constraints"]) {
      const double lo = b["Variable"] == "x1" ? c.x1_lo : c.x2_lo;
      const double hi = b["Variable"] == "x1" ? c.x1_hi : c.x2_hi;
      EXPECT_GE(b["Min"].get<double>(), lo) << c.query;
      EXPECT_LE(b["Max"].get<double>(), hi) << c.query;
    }
  }
}

}  // namespace
