// Serving at volume through the real binary: kept models answer as files read each
// time, batch rows as single predictions, health and metrics.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::json;

// A linear relation with noise-free targets, date first and target in the middle.
std::string SalesCsv(int rows, double slope) {
  std::ostringstream os;
  os << "Date,x1,Sales,x2\n";
  for (int i = 0; i < rows; ++i) {
    // 7 and 13 share no factor, nor do 5 and 11, so x1 runs through 13 values (0.5 to 12.5), x2
    // through 11 (0 to 7.5), and no pair repeats within 143 rows. For i = 1 and slope 3: x1 is
    // 7.5, x2 is 3.75 and Sales is 22.5 - 7.5 + 40 = 55.
    double x1 = (i * 7) % 13 + 0.5;
    double x2 = (i * 5) % 11 * 0.75;
    os << "2024-01-" << (i % 28) + 1 << "," << x1 << "," << slope * x1 - 2 * x2 + 40 << "," << x2
       << "\n";
  }
  return os.str();
}

// The answer without its moment of creation.
std::string Timeless(const std::string& body) {
  // The false asks for a discarded value in place of an exception. An error text is no JSON object
  // and comes back unchanged, so it is compared word for word.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  j.erase("Created");
  return j.dump();
}

// Runs a shell command, giving its standard output and exit status.
int Shell(const std::string& cmd, std::string* out) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = ::pclose(p);
  // pclose gives a wait status, not an exit code; a command ended by a signal gives -1, like a
  // pipe that did not open.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first five rows give x1 and x2; the last two hold a value too many and one too few, so wrong
// counts are compared as well.
const std::vector<std::string> kRows = {"4.5,2.25", "1,1", "0,0", "-3.25,7", "12,0.5", "1,2,3", "9"};

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sales.csv", SalesCsv(40, 3));
    // Both servers work in one folder, so a model trained through either is read by both. With 0
    // MB uncached_ keeps no models and is the measure for cached_.
    cached_ = std::make_unique<KovaServer>(dir_.path());
    uncached_ = std::make_unique<KovaServer>(dir_.path(),
                                             std::map<std::string, std::string>{{"KOVA_MODEL_CACHE_MB", "0"}});
  }
  void Train(KovaServer& s) {
    auto r = s.Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=1");
    ASSERT_TRUE(r);
    ASSERT_NE(r->body.find("\"Algo\""), std::string::npos) << r->body;
  }
  // gtest's ASSERT macros need a void function, so a missing answer is only recorded here and
  // gives an empty body.
  std::string Predict(KovaServer& s, const std::string& row) {
    auto r = s.Get("/sarvopredict?algokey=sales_json&inputdata=" + row);
    EXPECT_TRUE(r);
    return r ? r->body : "";
  }
  // Both servers answer every row alike, twice over (the second time from memory).
  void ExpectSameAnswers(const std::string& when) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& row : kRows) {
        EXPECT_EQ(Timeless(Predict(*uncached_, row)), Timeless(Predict(*cached_, row))) << when << " " << row;
      }
    }
  }
  TempDir dir_;
  std::unique_ptr<KovaServer> cached_, uncached_;
};

TEST_F(ServingTest, KeptModelsAnswerAsReadFilesAndSeeReplacements) {
  Train(*cached_);
  ExpectSameAnswers("first model");
  // A second training replaces the description and model files.
  dir_.Write("sales.csv", SalesCsv(40, -5));
  // This training runs in the other server, so cached_ has to notice the new files by itself; an
  // old kept model would still answer with slope 3 instead of -5.
  Train(*uncached_);
  ExpectSameAnswers("after retraining");
  // A file that no longer opens fails the same way in both.
  Json info = Json::parse(kovatest::ReadAll(dir_.File("models/sales_json_.info")));
  // The Algo field holds the model's file name inside models/. It is read first, because the steps
  // below spoil the model's content, then remove the model and last the description.
  const std::string model = dir_.File("models/" + info["Algo"].get<std::string>());
  dir_.Write("models/" + info["Algo"].get<std::string>(), "not a sealed file at all");
  ExpectSameAnswers("tampered");
  ASSERT_EQ(std::remove(model.c_str()), 0);
  ExpectSameAnswers("removed");
  ASSERT_EQ(std::remove(dir_.File("models/sales_json_.info").c_str()), 0);
  ExpectSameAnswers("no description");
}

TEST_F(ServingTest, BatchRouteAndCommandAnswerAsSinglePredictions) {
  Train(*cached_);
  std::string csv;
  Json want = Json::array(), as_json = Json::array();
  for (const auto& row : kRows) {
    csv += row + "\n";
    // Single predictions set the expected batch: the number where the body is a JSON object,
    // otherwise an object with the text under ERROR, so each row keeps its position.
    Json one = Json::parse(Predict(*cached_, row), nullptr, false);
    if (one.is_object()) {
      want.push_back(one["Sarvoprediction"]);
    } else {  // the learner's error text
      auto r = cached_->Get("/sarvopredict?algokey=sales_json&inputdata=" + row);
      want.push_back(Json{{"ERROR", r->body}});
    }
    Json values = Json::array();
    std::stringstream ss(row);
    for (std::string v; std::getline(ss, v, ',');) values.push_back(std::stod(v));
    as_json.push_back(values);
  }
  auto c = cached_->Client();
  auto from_csv = c->Post("/sarvopredictbatch?algokey=sales_json", csv, "text/csv");
  ASSERT_TRUE(from_csv);
  EXPECT_EQ(from_csv->status, 200);
  EXPECT_EQ(Json::parse(from_csv->body, nullptr, false), want) << from_csv->body;
  // Form-encoded by a careless client: the body is still the rows.
  auto from_form = c->Post("/sarvopredictbatch?algokey=sales_json", csv, "application/x-www-form-urlencoded");
  ASSERT_TRUE(from_form);
  EXPECT_EQ(Json::parse(from_form->body, nullptr, false), want);
  // This row is the eighth, after the seven of kRows. Rows and values count from 1, so the null is
  // value 2 of row 8.
  as_json.push_back(Json::array({1, nullptr}));
  want.push_back(Json{{"ERROR", "row 8 value 2 is neither a number nor a text"}});
  auto from_json = c->Post("/sarvopredictbatch?algokey=sales_json", as_json.dump(), "application/json");
  ASSERT_TRUE(from_json);
  EXPECT_EQ(Json::parse(from_json->body, nullptr, false), want) << from_json->body;

  struct Refused {
    std::string target, body;
    int status;
  };
  // These fail as a whole with one ERROR object, unlike a bad row, which leaves the others their
  // results.
  const Refused refused[] = {
      {"/sarvopredictbatch?algokey=nothing_json", "1,2\n", 404},
      {"/sarvopredictbatch?algokey=sales_json&usedeploy=1", "1,2\n", 404},  // never deployed
      {"/sarvopredictbatch?algokey=sales_json&usedeploy=x", "1,2\n", 400},
      {"/sarvopredictbatch?algokey=sales_json", "[[1,2]", 400},
  };
  for (const auto& r : refused) {
    auto got = c->Post(r.target, r.body, "text/csv");
    ASSERT_TRUE(got) << r.target;
    EXPECT_EQ(got->status, r.status) << r.target << " " << got->body;
    EXPECT_TRUE(Json::parse(got->body, nullptr, false).contains("ERROR")) << got->body;
  }

  // The command line form: one line per row on standard output.
  dir_.Write("rows.csv", csv);
  std::string out;
  // The command is not started by KovaServer, so the passphrase for the model is given here.
  // Dropping standard error leaves only the row lines in out.
  int rc = Shell("cd '" + dir_.path() + "' && KOVA_MODEL_PASSPHRASE=test-passphrase '" +
                     KovaServer::KOVA_BINARY_PATH_DEFAULT() + "' predict sales_json rows.csv 2>/dev/null",
                 &out);
  std::string expected;
  bool all_ok = true;
  // Bounded by kRows, not by want, which also holds the eighth entry of the JSON batch that
  // rows.csv lacks.
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (want[i].is_object()) {
      expected += "ERROR: " + want[i]["ERROR"].get<std::string>() + "\n";
      all_ok = false;
    } else {
      expected += Json(want[i]).dump() + "\n";
    }
  }
  EXPECT_EQ(out, expected);
  // 0 when all rows were predicted, 2 when some answered an error; the 1 further down is for a
  // model that does not exist, with nothing printed.
  EXPECT_EQ(rc, all_ok ? 0 : 2);
  out.clear();
  EXPECT_EQ(Shell("cd '" + dir_.path() + "' && '" + KovaServer::KOVA_BINARY_PATH_DEFAULT() +
                      "' predict nothing_json rows.csv 2>/dev/null",
                  &out),
            1);
  EXPECT_EQ(out, "");
}

TEST_F(ServingTest, HealthAndMetricsInTheExpositionFormat) {
  auto health = cached_->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Train(*cached_);
  // The first prediction loads the model (one miss) and the other two find it (two hits). The
  // refused usedeploy=x counts under status 400 and changes neither number.
  for (int i = 0; i < 3; ++i) Predict(*cached_, "1,2");
  (void)cached_->Get("/training?csvfile=" + dir_.File("none.csv") + "&depvar=Sales&modelruns=1");
  (void)cached_->Get("/sarvopredict?algokey=sales_json&usedeploy=x");

  auto m = cached_->Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  const std::string& text = m->body;
  // Both trainings answer 200, so the +Inf bucket, which counts every request, holds 2, while
  // finished and failed hold 1 each. The line break that ends each text keeps a 3 from matching
  // 30.
  for (const char* want : {
           "kova_http_requests_total{route=\"/sarvopredict\",status=\"200\"} 3\n",
           "kova_http_requests_total{route=\"/sarvopredict\",status=\"400\"} 1\n",
           "kova_http_requests_total{route=\"/health\",status=\"200\"} 1\n",
           "kova_http_request_duration_seconds_count{route=\"/sarvopredict\",status=\"200\"} 3\n",
           "kova_http_request_duration_seconds_bucket{route=\"/training\",status=\"200\",le=\"+Inf\"} 2\n",
           "kova_trainings_running 0\n", "kova_trainings_finished_total 1\n",
           "kova_trainings_failed_total 1\n", "kova_model_cache_hits_total 2\n",
           "kova_model_cache_misses_total 1\n", "kova_description_cache_hits_total 2\n",
           "# TYPE process_resident_memory_bytes gauge\n", "# TYPE process_threads gauge\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  dir_.Write("metrics.txt", text);
  std::string lint;
  // Needs promtool on the PATH. Standard error is joined in, so a remark lands in lint, which has
  // to stay empty as well.
  EXPECT_EQ(Shell("promtool check metrics < '" + dir_.File("metrics.txt") + "' 2>&1", &lint), 0) << lint;
  EXPECT_EQ(lint, "") << lint;
}

}  // namespace
