// Leaderboard, jobs and cancel through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/csv_sets.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::json;

using kovatest::ClassCsv;
using kovatest::RegressionCsv;

// A missing answer only records a failure here and the test goes on with a null Json; a body that
// is not JSON comes back as a discarded value instead of throwing at the parse. A caller that
// needs a particular type therefore has to check for it, or the later access throws.
Json JsonOf(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return Json();
  return Json::parse(r->body, nullptr, false);
}

// Each test gets a directory and a server of its own, so job lists, counters and models start
// empty. The server sits behind a pointer because the CSV files are written before it is started.
class ConsoleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sales.csv", RegressionCsv(40));
    dir_.Write("label.csv", ClassCsv(60));
    // Room for a training far longer than any test waits for.
    server_ = std::make_unique<KovaServer>(
        dir_.path(), std::map<std::string, std::string>{{"KOVA_MAX_MODELRUNS", "20000"}});
  }
  // Every call asks the server again, so the result is a snapshot. Newest job first: tests rely on
  // index 0 being the job started last.
  Json Jobs() { return JsonOf(server_->Get("/jobs"))["Jobs"]; }
  // Declared before the server on purpose: members are destroyed in reverse order, so the server
  // goes away while its directory still exists.
  TempDir dir_;
  std::unique_ptr<KovaServer> server_;
};

// Checks the board against the record that the same training returned, then uses the two finished
// trainings to look at the jobs, the models list and the explanation.
TEST_F(ConsoleRoutesTest, LeaderboardBesideEveryCommittedTraining) {
  struct Case {
    std::string query, algokey, choice;
    std::vector<std::string> metrics;
    size_t learners;
  };
  // Neither query names a metric, so the third value is the default that the choice falls back to
  // for that kind of training. The learner count covers failed entries too, since it is compared
  // with the size of the whole list.
  const Case cases[] = {
      {"csvfile=" + dir_.File("sales.csv") + "&depvar=sales&modelruns=1", "sales_json",
       "Forecastaccuracy", {"R2", "RMSE", "MAE"}, 5},
      {"csvfile=" + dir_.File("label.csv") + "&depvar=label&modelruns=2&classify=1", "label_json",
       "Accuracy", {"Accuracy", "LogLoss", "AUC"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algokey);
    auto t = server_->Get("/training?" + c.query);
    ASSERT_TRUE(t);
    // The record follows the first line of the body. With no newline, find gives npos and adding 1
    // wraps to 0, so the whole body is parsed.
    const Json rec = Json::parse(t->body.substr(t->body.find('\n') + 1), nullptr, false);
    ASSERT_TRUE(rec.is_object()) << t->body;
    EXPECT_FALSE(rec.contains("Leaderboard"));  // the record stays as it was

    auto r = server_->Get("/leaderboard?algokey=" + c.algokey);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json board = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(board["Algokey"], c.algokey);
    EXPECT_EQ(board["Chosen"], rec["Algo"]);
    EXPECT_EQ(board["ChoiceMetric"], c.choice);
    ASSERT_EQ(board["Entries"].size(), c.learners) << r->body;
    int chosen = 0;
    for (const auto& e : board["Entries"]) {
      EXPECT_GT(e["Runs"].get<int>(), 0);
      EXPECT_GE(e["FitSeconds"].get<double>(), 0);
      // A failed learner still has to report its runs and fit time, checked above, but from here
      // on it owes only an error text. It is skipped before the metrics and can't count as the
      // chosen one.
      if (e["Failed"].get<bool>()) {
        EXPECT_FALSE(e["Error"].get<std::string>().empty());
        continue;
      }
      for (const auto& m : c.metrics) EXPECT_TRUE(e["Metrics"].contains(m)) << e.dump();
      if (e["Chosen"].get<bool>()) {
        ++chosen;
        // The board and the record may differ by up to 0.0005: 0.9234 against 0.923 passes, 0.9234
        // against 0.924 does not.
        EXPECT_NEAR(e["Score"].get<double>(), rec["Forecastaccuracy"].get<double>(), 5e-4);
      }
    }
    EXPECT_EQ(chosen, 1);
  }
  const Json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // The regression ran first and the classification second, so newest first puts the
  // classification at index 0.
  EXPECT_EQ(jobs[0]["Kind"], "classification");
  EXPECT_EQ(jobs[1]["Kind"], "training");
  for (const auto& j : jobs) {
    EXPECT_EQ(j["State"], "done");
    EXPECT_EQ(j["Progress"], 1.0);
  }
  EXPECT_EQ(jobs[1]["Algokey"], "sales_json");
  EXPECT_EQ(server_->Get("/leaderboard?algokey=nothing")->status, 404);

  // The models list and a model's explanation.
  const Json models = JsonOf(server_->Get("/models"))["Models"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["Algokey"], "label_json");
  EXPECT_EQ(models[1]["HasLeaderboard"], true);
  const Json ex = JsonOf(server_->Get("/explain?algokey=sales_json"));
  // The target is asked for as "sales" although the file's column is "Sales", as the inputs after
  // the second training show; the target itself must not appear among the inputs.
  EXPECT_EQ(ex["Inputs"], Json::array({"x1", "x2"}));
  // These counts go with the RegressionCsv(40) written in SetUp; a change of that size has to be
  // carried over to here and to the candidate test below.
  EXPECT_EQ(ex["TestRows"]["Actual"].size(), 10u);
  EXPECT_EQ(ex["TestRows"]["Predicted"].size(), 10u);
  ASSERT_EQ(ex["Importance"].size(), 2u) << ex.dump();
  EXPECT_EQ(ex["Importance"][0]["Input"], "x1");
  EXPECT_FALSE(ex["Model"]["Kind"].get<std::string>().empty()) << ex.dump();
  EXPECT_EQ(server_->Get("/explain?algokey=nothing")->status, 404);

  // Kept between requests, and made anew once the training's files change.
  const std::string kept = server_->Get("/explain?algokey=sales_json")->body;
  EXPECT_EQ(server_->Get("/explain?algokey=sales_json")->body, kept);
  // The key comes from the file name and not from the target, so training the same file on x1
  // replaces sales_json. An explanation kept from before would still name the old target and list
  // x1 as an input.
  ASSERT_TRUE(server_->Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=x1&modelruns=1"));
  const Json again = JsonOf(server_->Get("/explain?algokey=sales_json"));
  EXPECT_EQ(again["Record"]["DependentVariable"], "x1") << again.dump();
  EXPECT_EQ(again["Inputs"], Json::array({"Sales", "x2"}));
}

// Every candidate of a training can be explained by name, not only the chosen model.
TEST_F(ConsoleRoutesTest, ExplainsAnyCandidateOfATraining) {
  // The label training is needed only for the refusals at the end, where label_jsonnn stands for a
  // model that belongs to another key.
  for (const std::string q : {"csvfile=" + dir_.File("sales.csv") + "&depvar=sales&modelruns=1",
                              "csvfile=" + dir_.File("label.csv") + "&depvar=label&modelruns=1&classify=1"}) {
    ASSERT_TRUE(server_->Get("/training?" + q));
  }
  const Json board = JsonOf(server_->Get("/leaderboard?algokey=sales_json"));
  // A model's name is the algokey followed by its learner's suffix. The lookup below uses at(),
  // which throws for a name not listed, so a new regression learner needs an entry here.
  const std::map<std::string, std::string> kinds = {
      {"sales_jsonlgr", "linear"}, {"sales_jsongp", "program"}, {"sales_jsongb", "boosting"},
      {"sales_jsonnn", "network"}, {"sales_jsonrdg", "ridge"}};
  int explained = 0;
  for (const auto& e : board["Entries"]) {
    if (e["Failed"].get<bool>()) continue;
    const std::string model = e["Model"];
    SCOPED_TRACE(model);
    auto r = server_->Get("/explain?algokey=sales_json&model=" + model);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json ex = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(ex["Model"]["Algo"], model);
    EXPECT_EQ(ex["Model"]["Kind"], kinds.at(model)) << r->body;
    EXPECT_EQ(ex["Record"]["Algo"], board["Chosen"]);  // the record stays the chosen model's
    // The extra member marks an explanation of a model that was not chosen; asking for the chosen
    // model by name must leave it out.
    EXPECT_EQ(ex.contains("Candidate"), model != board["Chosen"]);
    ASSERT_EQ(ex["TestRows"]["Predicted"].size(), 10u);
    EXPECT_EQ(ex["Importance"].size(), 2u);
    ++explained;
  }
  // Failed learners are skipped above, so without this floor the loop could pass having explained
  // nothing.
  EXPECT_GE(explained, 3);
  // A candidate's own test-row predictions, not the chosen model's: a program and ridge differ.
  const Json gp = JsonOf(server_->Get("/explain?algokey=sales_json&model=sales_jsongp"));
  const Json rdg = JsonOf(server_->Get("/explain?algokey=sales_json&model=sales_jsonrdg"));
  EXPECT_NE(gp["TestRows"]["Predicted"], rdg["TestRows"]["Predicted"]);

  // Only a model this training sealed: not another training's, a kind it did not train, or a path.
  for (const std::string bad : {"label_jsonnn", "sales_jsonxgr", "sales_jsonzz", "..%2Fsales_jsonnn",
                                "sales_json"}) {
    auto r = server_->Get("/explain?algokey=sales_json&model=" + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << bad << ": " << r->body;
  }
}

// A training chosen by another metric shows that metric and each learner's value on it.
TEST_F(ConsoleRoutesTest, LeaderboardScoresByTheRequestedMetric) {
  // The metric is spelled as in the query, which is also how the board reports it; the member is
  // the key of the same figure inside an entry's metrics. So "rmse" is compared with "RMSE".
  struct Case {
    std::string query, algokey, metric, member;
    bool classify, lower_is_better;
  };
  const Case cases[] = {
      {"csvfile=" + dir_.File("sales.csv") + "&depvar=sales&modelruns=1&metric=rmse",
       "sales_json", "rmse", "RMSE", false, true},
      {"csvfile=" + dir_.File("label.csv") + "&depvar=label&modelruns=1&classify=1&metric=auc",
       "label_json", "auc", "AUC", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    auto t = server_->Get("/training?" + c.query);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->status, 200) << t->body;
    const Json board = JsonOf(server_->Get("/leaderboard?algokey=" + c.algokey));
    EXPECT_EQ(board["ChoiceMetric"], c.metric);
    EXPECT_EQ(board["Classification"], c.classify);
    // The infinities let the first real score replace them in either direction. The chosen score
    // starts as NaN, which equals nothing, so a board with no chosen entry fails the comparison at
    // the end.
    double chosen = NAN, best = c.lower_is_better ? INFINITY : -INFINITY;
    for (const auto& e : board["Entries"]) {
      if (e["Failed"].get<bool>()) {
        // A failed learner's score is null, and reading null as a double would throw, so the loop
        // must move on before the next read.
        EXPECT_TRUE(e["Score"].is_null());
        continue;
      }
      const double score = e["Score"].get<double>();
      EXPECT_NEAR(score, e["Metrics"][c.member].get<double>(), 1e-9) << e.dump();
      // For rmse, scores of 2.0 and 1.5 leave 1.5 as the best; for auc, 0.8 and 0.9 leave 0.9.
      best = c.lower_is_better ? std::min(best, score) : std::max(best, score);
      if (e["Chosen"].get<bool>()) chosen = score;
    }
    EXPECT_DOUBLE_EQ(chosen, best) << board.dump();
    // The console's explanation still tells the kind apart.
    EXPECT_EQ(JsonOf(server_->Get("/explain?algokey=" + c.algokey))["Classify"], c.classify);
  }
}

TEST_F(ConsoleRoutesTest, ServesThePagesFromTheBinary) {
  struct Case {
    std::string path, type, text;
  };
  const Case cases[] = {
      {"/", "text/html", "<title>KOVA console</title>"},
      {"/index.html", "text/html", "/console.js"},
      {"/console.js", "text/javascript", "X-Kova-Console"},
      {"/console.css", "text/css", "font"},
  };
  for (const auto& c : cases) {
    auto r = server_->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and a charset after the type is accepted.
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << c.path;
    // Nothing is fetched from elsewhere: the machine may be offline.
    for (const char* remote : {"src=\"http", "href=\"http", "url(http", "src=\"//", "href=\"//"}) {
      EXPECT_EQ(r->body.find(remote), std::string::npos) << remote << " in " << c.path;
    }
  }
  EXPECT_EQ(server_->Get("/nothing.js")->status, 404);
  // Starting a training from the console needs POST and the console header.
  auto cli = server_->Client();
  const std::string train =
      "/console/train?csvfile=" + dir_.File("sales.csv") + "&depvar=sales&modelruns=1";
  EXPECT_EQ(cli->Post(train)->status, 403);
  auto started = cli->Post(train, httplib::Headers{{"X-Kova-Console", "1"}}, "", "text/plain");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  // The answer carries a job number, not a result: the training goes on after the POST returns, so
  // its end has to be polled for.
  const int64_t id = Json::parse(started->body)["Job"].get<int64_t>();
  Json job;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  do {
    // The last state seen is kept, so a timeout fails below with that state printed. The new job
    // has to be in the list from the first poll, because value() throws on a Json that is not an
    // object.
    for (const auto& j : Jobs())
      if (j["Id"] == id) job = j;
    if (job.value("State", "") == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(job["State"], "done") << job.dump();
  EXPECT_EQ(job["Algokey"], "sales_json");
  EXPECT_EQ(server_->Get("/leaderboard?algokey=sales_json")->status, 200);
}

TEST_F(ConsoleRoutesTest, CancelStopsAtARunBoundaryAndKeepsTheOldModel) {
  auto first = server_->Get("/training?csvfile=" + dir_.File("sales.csv") +
                            "&depvar=sales&modelruns=1");
  ASSERT_TRUE(first);
  // %2C is an encoded comma, so the row sent is 4.5 and 2.25 for x1 and x2.
  const std::string predict = "/sarvopredict?algokey=sales_json&inputdata=4.5%2C2.25";
  // The prediction and the model that gave it (the answer's time stamp changes per call).
  auto predicted = [&] {
    const Json a = JsonOf(server_->Get(predict));
    return a.value("Algo", "") + " " + a["Sarvoprediction"].dump();
  };
  const std::string before = predicted();
  const std::string board_before = server_->Get("/leaderboard?algokey=sales_json")->body;

  // A training far too long to finish, started on a thread of its own.
  auto long_training = std::async(std::launch::async, [this] {
    auto cli = server_->Client();
    auto r = cli->Get("/training?csvfile=" + dir_.File("sales.csv") +
                      "&depvar=sales&modelruns=20000");
    return r ? r->body : std::string("no answer");
  });
  int64_t id = -1;
  Json running;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (id < 0 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& j : Jobs()) {
      // The finished first training is in the list as well, so the state tells the two apart.
      // Waiting for a run of at least 1 makes sure the cancel meets a training that is under way,
      // not one still being set up.
      if (j["State"] == "running" && j["Run"].get<int>() >= 1) {
        id = j["Id"].get<int64_t>();
        running = j;
      }
    }
    if (id < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(id, 0) << "the long training never showed progress";
  EXPECT_EQ(running["LearnerIndex"], 1);
  EXPECT_EQ(running["LearnerCount"], 5);
  EXPECT_GT(running["Runs"].get<int>(), 1000);

  auto cli = server_->Client();
  const std::string cancel = "/jobs/cancel?id=" + std::to_string(id);
  // Without the console header (what a cross-site form could send) nothing happens.
  auto refused = cli->Post(cancel);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(cli->Get(cancel)->status, 404);  // no change on GET either
  auto accepted = cli->Post(cancel, httplib::Headers{{"X-Kova-Console", "1"}}, "", "text/plain");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;

  // The time limit keeps a cancel that does nothing from hanging here on get(). The cancelled
  // request still gets an answer, with the error in its body.
  ASSERT_EQ(long_training.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const std::string answer = long_training.get();
  EXPECT_NE(answer.find("{Error: cancelled"), std::string::npos) << answer;
  // A cancelled job stays in the list with its state and reason; the flag catches the case where
  // it vanished and the loop checked nothing.
  bool seen = false;
  for (const auto& j : Jobs()) {
    if (j["Id"] == id) {
      seen = true;
      EXPECT_EQ(j["State"], "cancelled");
      EXPECT_NE(j["Error"].get<std::string>().find("cancelled"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(predicted(), before);
  EXPECT_EQ(server_->Get("/leaderboard?algokey=sales_json")->body, board_before);
  EXPECT_EQ(cli->Post(cancel, httplib::Headers{{"X-Kova-Console", "1"}}, "", "text/plain")->status,
            404);  // already over
}

}  // namespace

namespace {

// The optional API token: asked of every route once set, never logged.
class ApiTokenTest : public ::testing::Test {
 protected:
  // Given to the server and later searched for in its output, so it has to be a text that the
  // output would not contain for some other reason.
  static constexpr const char* kToken = "s3cret-token-for-tests";
  // No data is written to the directory, which the last two requests of the test count on: neither
  // the model nor the CSV file they name exists.
  void SetUp() override {
    server_ = std::make_unique<KovaServer>(dir_.path(),
                                           std::map<std::string, std::string>{{"KOVA_API_TOKEN", kToken}});
  }
  TempDir dir_;
  std::unique_ptr<KovaServer> server_;
};

TEST_F(ApiTokenTest, EveryRouteAsksForTheToken) {
  auto cli = server_->Client();
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // Wrong or absent tokens are tried on data routes and on the console's own pages. The right one
  // is then sent in each of the three accepted carriers: its own header, a bearer authorization,
  // and a cookie that follows an unrelated one and so has to be picked out of the list.
  const Case cases[] = {
      {"/algoinfo?algokey=x_json", {}, 401},
      {"/getalgokeys?algokey=all", {{"X-Kova-Token", "wrong"}}, 401},
      {"/jobs", {{"Authorization", "Bearer wrong"}}, 401},
      {"/", {}, 401},
      {"/console.js", {}, 401},
      {"/jobs", {{"X-Kova-Token", kToken}}, 200},
      {"/jobs", {{"Authorization", std::string("Bearer ") + kToken}}, 200},
      {"/jobs", {{"Cookie", std::string("a=b; kova_token=") + kToken}}, 200},
      {"/", {{"X-Kova-Token", kToken}}, 200},
  };
  for (const auto& c : cases) {
    auto r = cli->Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
  }
  // A browser opens "/?token=..." once and gets the cookie.
  auto opened = cli->Get(std::string("/?token=") + kToken);
  ASSERT_TRUE(opened);
  // The redirect itself is checked, not the page behind it, because the cookie is set on this
  // answer.
  EXPECT_EQ(opened->status, 302);
  EXPECT_NE(opened->get_header_value("Set-Cookie").find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cli->Get("/?token=wrong")->status, 401);

  // The optimiser reads the model record itself, behind the route's token
  // check: the answer is about the missing model, not about the token.
  auto opt = cli->Get("/kovaoptimize?algokey=never_json&constraints=Best",
                      httplib::Headers{{"X-Kova-Token", kToken}});
  ASSERT_TRUE(opt);
  EXPECT_NE(opt->body.find("Key not found"), std::string::npos) << opt->body;

  // Training requests are logged with their headers; the token is not.
  (void)cli->Get("/training?csvfile=none.csv&depvar=y&modelruns=1",
                 httplib::Headers{{"X-Kova-Token", kToken}});
  // Read last, so that the output covers all the requests above, including the one that carried
  // the token in its query.
  EXPECT_EQ(server_->Output().find(kToken), std::string::npos);
}

}  // namespace

namespace {

// A console training takes the checks and counters of "/training".
TEST_F(ConsoleRoutesTest, TrainingIsCheckedAndCountedAsTrainingIs) {
  auto cli = server_->Client();
  const httplib::Headers console = {{"X-Kova-Console", "1"}};
  const std::string train = "/console/train?csvfile=" + dir_.File("sales.csv") + "&depvar=sales";
  // The metric auc is a known one, but it needs a classification and this query asks for none. The
  // other values are an unknown metric and two classify numbers out of range.
  for (const std::string bad : {"&metric=nonsense", "&metric=auc", "&classify=5", "&classify=-1"}) {
    auto r = cli->Post(train + bad, console, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
  }
  auto started = cli->Post(train + "&metric=rmse&modelruns=1", console, "", "text/plain");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  std::string metrics;
  do {
    metrics = server_->Get("/metrics")->body;
    // The four refused requests must not count. If they did, the counter would end at 5 and this
    // text would never appear.
    if (metrics.find("kova_trainings_finished_total 1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(metrics.find("kova_trainings_finished_total 1"), std::string::npos) << metrics;
  auto board = JsonOf(server_->Get("/leaderboard?algokey=sales_json"));
  EXPECT_EQ(board["ChoiceMetric"], "rmse") << board.dump();
}

// Console trainings keep to the long-request threads: with one, a second waits its turn.
TEST(ConsoleTrainingThreads, ASecondWaitsForTheOneLongThread) {
  TempDir dir;
  dir.Write("sales.csv", RegressionCsv(40));
  dir.Write("other.csv", RegressionCsv(40));
  // This test starts its own server because the fixture does not limit the long-request threads.
  // The huge number of runs keeps the first training busy for as long as the test looks.
  KovaServer server(dir.path(), {{"KOVA_MAX_MODELRUNS", "20000"}, {"KOVA_LONG_WORKER_THREADS", "1"}});
  auto cli = server.Client();
  const httplib::Headers console = {{"X-Kova-Console", "1"}};
  // Both requests are answered with 200 straight away: the second is accepted and listed while it
  // waits. Two file names give two keys.
  for (const char* file : {"sales.csv", "other.csv"}) {
    auto r = cli->Post("/console/train?csvfile=" + dir.File(file) + "&depvar=sales&modelruns=20000",
                       console, "", "text/plain");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The first trains; the second has not started a learner while the first runs.
  Json jobs;
  // Waits up to 300 times 50 ms, about 15 seconds, for the older job, at index 1, to begin. A
  // learner count above 0 is the sign that it has.
  for (int i = 0; i < 300; ++i) {
    jobs = JsonOf(server.Get("/jobs"))["Jobs"];
    if (jobs.size() == 2 && jobs[1]["LearnerCount"].get<int>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_GT(jobs[1]["LearnerCount"].get<int>(), 0) << jobs.dump();
  // Gives the second training time to start if it were able to. Without the pause, a count of 0
  // could just mean that the list was read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  jobs = JsonOf(server.Get("/jobs"))["Jobs"];
  EXPECT_EQ(jobs[0]["LearnerCount"], 0) << jobs.dump();
  // Neither training would end by itself in reasonable time. The list is newest first, so the
  // waiting job is cancelled before the running one, and the freed thread has nothing left to pick
  // up.
  for (const auto& j : jobs) {
    ASSERT_TRUE(cli->Post("/jobs/cancel?id=" + std::to_string(j["Id"].get<int>()), console, "",
                          "text/plain"));
  }
}

// The console reads a deploy's outcome from the status and a JSON body.
TEST_F(ConsoleRoutesTest, DeployAnswersJsonAndAFailureStatus) {
  ASSERT_TRUE(server_->Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=sales&modelruns=1"));
  auto cli = server_->Client();
  const httplib::Headers console = {{"X-Kova-Console", "1"}};
  struct Case {
    std::string query;
    int want_status;
    std::string want_body;
  };
  // A mode that is a number but unknown gets as far as the deploy and fails there with 500, as a
  // missing model does; a mode that is not a number is refused earlier with 400.
  for (const Case& c : std::vector<Case>{
           {"algokey=sales_json&mode=1", 200, R"({"Deploy":1})"},
           {"algokey=none_json&mode=1", 500, R"({"ERROR":"deploy failed: )"},
           {"algokey=sales_json&mode=7", 500, R"({"ERROR":"deploy failed: unknown mode 7)"},
           {"algokey=sales_json&mode=x", 400, R"({"ERROR":"strconv.Atoi)"},
       }) {
    auto r = cli->Post("/console/deploy?" + c.query, console, "", "text/plain");
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.want_status) << c.query << "\n" << r->body;
    EXPECT_EQ(r->body.rfind(c.want_body, 0), 0u) << c.query << "\n" << r->body;
    // The check above looks only at the start of the body. Parsing all of it also catches an error
    // text that was cut off or not escaped for JSON.
    EXPECT_TRUE(Json::parse(r->body, nullptr, false).is_object()) << r->body;
  }
}

}  // namespace
