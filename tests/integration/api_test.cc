// The JSON API through the real binary: its document, predictions by input name in
// every accepted body form, models, trainings and the errors of each.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service/route_handlers.h"
#include "support/csv_sets.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::json;

// One reply, where status 0 means that none came. text keeps the raw bytes, so a failed check can
// show what the server sent even when it was not JSON.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

Answer Call(const KovaServer& s, const std::string& method, const std::string& path,
            const std::string& body = "") {
  auto c = s.Client();
  httplib::Result r = method == "GET"      ? c->Get(path)
                      : method == "DELETE" ? c->Delete(path, body, "application/json")
                                           : c->Post(path, body, "application/json");
  EXPECT_TRUE(r) << method << " " << path;
  if (!r) return {};
  // With exceptions turned off, parse returns a discarded value for a reply that is not JSON, so
  // the test goes on to its own checks.
  return {r->status, Json::parse(r->body, nullptr, false), r->body};
}

// Every error has the one form: {"error": {"code", "message"}}.
void ExpectError(const Answer& a, int status, const std::string& code, const std::string& names) {
  EXPECT_EQ(a.status, status) << a.text;
  // Stops here when the form is wrong, as the lines below index into the body. names only has to
  // occur somewhere in the message, and an empty one matches any message.
  ASSERT_TRUE(a.body.is_object() && a.body.contains("error")) << a.text;
  EXPECT_EQ(a.body["error"]["code"], code) << a.text;
  EXPECT_NE(a.body["error"]["message"].get<std::string>().find(names), std::string::npos) << a.text;
}

// Each test gets its own directory, data files and server, so model names and version numbers
// start afresh. There are two ways to train: TrainPart uses the older route, whose answer already
// holds the result, and AwaitTraining polls a training started through the API.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sales.csv", kovatest::RegressionCsv(40));
    dir_.Write("label.csv", kovatest::ClassCsv(60));
    // The limits shape the tests: 50 rows lets 51 be refused, 3 versions lets a fourth training
    // prune, and 20000 runs lets a training last long enough to be cancelled.
    server_ = std::make_unique<KovaServer>(
        dir_.path(), std::map<std::string, std::string>{{"KOVA_MAX_MODELRUNS", "20000"},
                                                        {"KOVA_API_MAX_ROWS", "50"},
                                                        {"KOVA_MODEL_VERSIONS", "3"}});
  }
  void TrainPart(const std::string& query) {
    auto r = server_->Get("/training?" + query);
    ASSERT_TRUE(r);
    // An answer without Algo counts as a failed training, and the body is printed to show why.
    ASSERT_NE(r->body.find("\"Algo\""), std::string::npos) << r->body;
  }
  // Polls a training until it leaves the running states.
  Json AwaitTraining(int64_t id) {
    // At most 600 polls 200 ms apart, about two minutes. An error reply is handed back as it is,
    // and running out of polls records a failure and yields null.
    for (int i = 0; i < 600; ++i) {
      Answer a = Call(*server_, "GET", "/api/v1/trainings/" + std::to_string(id));
      if (a.status != 200) return a.body;
      const std::string state = a.body["state"];
      if (state != "queued" && state != "running") return a.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "training " << id << " did not finish";
    return Json();
  }
  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the server goes before the directory it
  // works in.
  std::unique_ptr<KovaServer> server_;
};

// Every route the binary registers is in the document, and every path of the
// document is served (not the "no route" answer).
TEST_F(ApiTest, DocumentDescribesEveryServedRoute) {
  Answer doc = Call(*server_, "GET", "/api/v1/openapi.json");
  ASSERT_EQ(doc.status, 200);
  ASSERT_TRUE(doc.body.is_object()) << doc.text;
  EXPECT_EQ(doc.body["openapi"].get<std::string>().substr(0, 2), "3.");
  size_t operations = 0;
  for (const auto& [path, item] : doc.body["paths"].items()) {
    // A path item may hold a parameters entry beside its methods; leaving it out makes the sum a
    // count of operations.
    for (const auto& [method, _] : item.items()) operations += method != "parameters";
  }
  // Equal counts together with the lookups below mean a match both ways: no route is undocumented
  // and no documented operation lacks a route.
  EXPECT_EQ(operations, service::ApiRoutes().size());
  for (const auto& r : service::ApiRoutes()) {
    std::string method = r.method;
    std::transform(method.begin(), method.end(), method.begin(), ::tolower);
    ASSERT_TRUE(doc.body["paths"].contains(r.path)) << r.path;
    EXPECT_TRUE(doc.body["paths"][r.path].contains(method)) << r.method << " " << r.path;
    // Fills each placeholder with 0, so a path ending in /trainings/{id} would be called as
    // /trainings/0. Errors about a missing model or training are fine here; only a message
    // beginning with "no route" counts against the path.
    const std::string concrete = std::regex_replace(std::string(r.path), std::regex(R"(\{[a-z]+\})"), "0");
    Answer a = Call(*server_, r.method, concrete, "{}");
    const bool unrouted = a.body.contains("error") && a.body["error"]["message"].get<std::string>().rfind("no route", 0) == 0;
    EXPECT_FALSE(unrouted) << r.method << " " << concrete;
  }
  ExpectError(Call(*server_, "GET", "/api/v1/nothing"), 404, "not_found", "no route");
  // The state-changing list the front's checks read.
  const std::tuple<const char*, const char*, bool> changes[] = {
      {"POST", "/api/v1/trainings", true},
      {"DELETE", "/api/v1/models/sales_json", true},
      {"DELETE", "/api/v1/trainings/3", true},
      {"POST", "/api/v1/models/sales_json/versions/1/promote", true},
      {"POST", "/api/v1/models/sales_json/predict", false},
      {"GET", "/api/v1/models/sales_json", false},
      {"DELETE", "/api/v1/models/", false},
      {"DELETE", "/api/v1/models/a/b", false},
      {"POST", "/api/v1/models//versions/1/promote", false},
      {"POST", "/api/v1/trainingsx", false},
      {"POST", "/training", false},
  };
  // The answer depends on method and path alone: predict is a POST that changes nothing, and an
  // empty name, an extra segment or a longer word must not match.
  for (const auto& [method, path, want] : changes) EXPECT_EQ(service::ApiChangesState(method, path), want) << method << " " << path;
}

TEST_F(ApiTest, PredictsByNameInEveryBodyFormAtFullPrecision) {
  TrainPart("csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=1");
  // Three rows; the records name the inputs out of the model's order.
  const std::vector<std::pair<double, double>> rows = {{4.5, 2.25}, {1, 1}, {0.12345, 7}};
  Json records = Json::array(), data = Json::array(), columns = {{"x2", Json::array()}, {"x1", Json::array()}};
  std::string batch;
  for (const auto& [x1, x2] : rows) {
    records.push_back(Json{{"x2", x2}, {"x1", x1}});
    data.push_back(Json::array({x2, x1}));
    columns["x2"].push_back(x2);
    columns["x1"].push_back(x1);
    // The batch route takes bare values without names, so they go in the model's own order, x1
    // then x2.
    batch += Json(x1).dump() + "," + Json(x2).dump() + "\n";
  }
  // Here the order is part of the body: names and values both put x2 first, so reading by position
  // would swap the inputs and change the predictions.
  const Json split = {{"columns", {"x2", "x1"}}, {"data", data}};
  auto b = server_->Client()->Post("/sarvopredictbatch?algokey=sales_json", batch, "text/csv");
  ASSERT_TRUE(b);
  const Json rounded = Json::parse(b->body);
  const Json forms[] = {records,
                        Json{{"records", records}},
                        Json{{"dataframe_records", records}},
                        split,
                        Json{{"dataframe_split", split}},
                        Json{{"inputs", columns}},
                        Json{{"inputs", records}}};
  Json first;
  for (const auto& body : forms) {
    SCOPED_TRACE(body.dump());
    Answer a = Call(*server_, "POST", "/api/v1/models/sales_json/predict", body.dump());
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["model"], "sales_json");
    EXPECT_EQ(a.body["version"], 1);
    EXPECT_FALSE(a.body.contains("probabilities"));
    ASSERT_EQ(a.body["predictions"].size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const double v = a.body["predictions"][i];
      // The batch answer is rounded to three decimals, so the two may differ by half of the last
      // digit, 0.0005; the 1e-12 covers floating-point error.
      EXPECT_NEAR(v, rounded[i].get<double>(), 0.0005 + 1e-12);
    }
    // The first form's predictions become the reference, and the other forms must equal them
    // exactly, not just within the rounding.
    if (first.is_null()) first = a.body["predictions"];
    EXPECT_EQ(a.body["predictions"], first);
  }
  // Unrounded: at least one of the answers carries more than three decimals.
  bool finer = false;
  // Scaled by 1000, a value with at most three decimals is whole. 49.1234 becomes 49123.4, which
  // is 0.4 away from the nearest whole number, and so counts as finer.
  for (const auto& v : first) finer = finer || std::fabs(v.get<double>() * 1000 - std::round(v.get<double>() * 1000)) > 1e-6;
  EXPECT_TRUE(finer) << first.dump();

  struct Bad {
    std::string path, body;
    int status;
    std::string code, names;
  };
  // One row more than the KOVA_API_MAX_ROWS of 50 set for this server.
  Json too_many = Json::array();
  for (int i = 0; i < 51; ++i) too_many.push_back(Json{{"x1", i}, {"x2", 1}});
  // The last two differ in how the encoded name is taken: %2E%2E reaches the route and is refused
  // as a name, while %2F stands for a slash, and that path fits no route.
  const Bad bad[] = {
      {"/api/v1/models/sales_json/predict", R"([{"x1": 1}])", 400, "bad_request", "missing input \"x2\""},
      {"/api/v1/models/sales_json/predict", R"([{"x1": 1, "x2": 2, "age": 3}])", 400, "bad_request", "unknown input \"age\""},
      {"/api/v1/models/sales_json/predict", R"({"columns": ["x1"], "data": [[1]]})", 400, "bad_request", "missing input \"x2\""},
      {"/api/v1/models/sales_json/predict", R"({"columns": ["x1", "x2"], "data": [[1]]})", 400, "bad_request", "row 1"},
      {"/api/v1/models/sales_json/predict", R"([{"x1": "a", "x2": 2}])", 400, "bad_request", "\"x1\" is not a finite number"},
      {"/api/v1/models/sales_json/predict", "not json", 400, "bad_request", "not JSON"},
      {"/api/v1/models/sales_json/predict", too_many.dump(), 413, "too_large", "KOVA_API_MAX_ROWS"},
      {"/api/v1/models/nosuch_json/predict", R"([{"x1": 1, "x2": 2}])", 404, "not_found", "nosuch_json"},
      {"/api/v1/models/%2E%2E/predict", R"([{"x1": 1, "x2": 2}])", 400, "bad_request", ""},
      {"/api/v1/models/..%2Fkova.db/predict", R"([{"x1": 1, "x2": 2}])", 404, "not_found", "no route"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body.substr(0, 80));
    ExpectError(Call(*server_, "POST", c.path, c.body), c.status, c.code, c.names);
  }
}

TEST_F(ApiTest, ClassifierAnswersClassAndProbabilities) {
  // Seeded: the rows' classes below are what a good model answers, and an unseeded run
  // now and then chose a weak one.
  TrainPart("csvfile=" + dir_.File("label.csv") + "&depvar=Label&modelruns=2&classify=1&seed=7");
  Answer a = Call(*server_, "POST", "/api/v1/models/label_json/predict",
                  R"({"dataframe_records": [{"a": 12, "b": 10}, {"a": 0, "b": 1}]})");
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(a.body["probabilities"].size(), 2u) << a.text;
  const char* rows[] = {"12,10", "0,1"};
  for (size_t i = 0; i < 2; ++i) {
    // Probabilities are keyed by class label as text and must add up to 1; the answered class is 1
    // from a probability of 0.5 up.
    const double p1 = a.body["probabilities"][i]["1"], p0 = a.body["probabilities"][i]["0"];
    EXPECT_NEAR(p0 + p1, 1.0, 1e-12);
    EXPECT_EQ(a.body["predictions"][i].get<int>(), p1 >= 0.5 ? 1 : 0);
    // The older route takes the values by position, a then b, and rounds to three decimals, hence
    // the wider tolerance.
    auto one = server_->Get(std::string("/sarvopredict?algokey=label_json&inputdata=") + rows[i]);
    ASSERT_TRUE(one);
    EXPECT_NEAR(Json::parse(one->body)["Probability1"].get<double>(), p1, 0.0005 + 1e-12);
  }
  EXPECT_EQ(a.body["predictions"][0], 1);
  EXPECT_EQ(a.body["predictions"][1], 0);
}

TEST_F(ApiTest, ModelsListShowAndDelete) {
  TrainPart("csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=1");
  TrainPart("csvfile=" + dir_.File("label.csv") + "&depvar=Label&modelruns=1&classify=1");
  Answer list = Call(*server_, "GET", "/api/v1/models");
  ASSERT_EQ(list.status, 200);
  // Indexed by name because the order of the list is not part of what is checked.
  std::map<std::string, Json> by_name;
  for (const auto& m : list.body["models"]) by_name[m["name"]] = m;
  ASSERT_EQ(by_name.size(), 2u) << list.text;
  EXPECT_EQ(by_name["sales_json"]["task"], "regression");
  EXPECT_EQ(by_name["label_json"]["task"], "classification");

  Answer show = Call(*server_, "GET", "/api/v1/models/sales_json");
  ASSERT_EQ(show.status, 200);
  // The target must not appear among the inputs. Their order is checked too, since the older
  // prediction route takes values by position.
  EXPECT_EQ(show.body["inputs"], Json::parse(R"([{"name":"x1","kind":"number"},{"name":"x2","kind":"number"}])"));
  EXPECT_EQ(show.body["target"], "Sales");
  EXPECT_EQ(show.body["metric"], "Forecastaccuracy");
  // The candidate that answers must be the one the leaderboard marks as chosen.
  EXPECT_EQ(show.body["leaderboard"]["Chosen"], show.body["model"]);
  ExpectError(Call(*server_, "GET", "/api/v1/models/nosuch_json"), 404, "not_found", "nosuch_json");

  // After the delete, show, a second delete and predict must all answer 404, while the other model
  // stays listed.
  Answer del = Call(*server_, "DELETE", "/api/v1/models/sales_json");
  ASSERT_EQ(del.status, 200) << del.text;
  ExpectError(Call(*server_, "GET", "/api/v1/models/sales_json"), 404, "not_found", "sales_json");
  ExpectError(Call(*server_, "DELETE", "/api/v1/models/sales_json"), 404, "not_found", "sales_json");
  ExpectError(Call(*server_, "POST", "/api/v1/models/sales_json/predict", R"([{"x1":1,"x2":2}])"), 404,
              "not_found", "sales_json");
  list = Call(*server_, "GET", "/api/v1/models");
  ASSERT_EQ(list.body["models"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["models"][0]["name"], "label_json");
  // The older prediction route sees the model gone too.
  auto old = server_->Get("/sarvopredict?algokey=sales_json&inputdata=1,2");
  ASSERT_TRUE(old);
  EXPECT_NE(old->body.find("Cannot read algo file"), std::string::npos) << old->body;
}

TEST_F(ApiTest, TrainingAnswersAtOnceAndTrainsAsTheOlderRoute) {
  const std::string file = dir_.File("sales.csv");
  const auto started = std::chrono::steady_clock::now();
  Answer a = Call(*server_, "POST", "/api/v1/trainings",
                  Json{{"csvfile", file}, {"depvar", "Sales"}, {"modelruns", 1}, {"seed", 11}}.dump());
  ASSERT_EQ(a.status, 202) << a.text;
  // A 202 within two seconds shows that the request does not wait for the training, whose result
  // is fetched by id afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(a.body["name"], "sales_json");
  const Json done = AwaitTraining(a.body["id"]);
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["version"], 1);
  ASSERT_TRUE(done["leaderboard"].is_object()) << done.dump();
  const Json board = done["leaderboard"];
  // The same seed through "/training" trains the same candidates with the same scores.
  TrainPart("csvfile=" + file + "&depvar=Sales&modelruns=1&seed=11");
  Answer again = Call(*server_, "GET", "/api/v1/models/sales_json");
  ASSERT_EQ(again.status, 200);
  ASSERT_EQ(again.body["leaderboard"]["Entries"].size(), board["Entries"].size());
  for (size_t i = 0; i < board["Entries"].size(); ++i) {
    // Only these four fields are compared; with one seed they must agree to the last digit.
    for (const char* k : {"Model", "Score", "Metrics", "Runs"}) {
      EXPECT_EQ(again.body["leaderboard"]["Entries"][i][k], board["Entries"][i][k]) << i << " " << k;
    }
  }
  EXPECT_EQ(again.body["model"], board["Chosen"]);

  struct Bad {
    Json body;
    std::string names;
  };
  // The message has to name the field or value that was refused. The name other is turned down
  // here, whereas sales_x2_json is accepted in the next test.
  const Bad bad[] = {
      {Json{{"csvfile", file}}, "depvar"},
      {Json{{"csvfile", file}, {"depvar", "Sales"}, {"metric", "nosuch"}}, "nosuch"},
      {Json{{"csvfile", file}, {"depvar", "Sales"}, {"modelruns", 0}}, "modelruns"},
      {Json{{"csvfile", file}, {"depvar", "Sales"}, {"seed", "x"}}, "seed"},
      {Json{{"csvfile", file}, {"depvar", "Sales"}, {"task", "ranking"}}, "ranking"},
      {Json{{"csvfile", file}, {"depvar", "Sales"}, {"name", "other"}}, "other"},
      {Json::array(), "JSON object"},
  };
  for (const auto& c : bad) {
    ExpectError(Call(*server_, "POST", "/api/v1/trainings", c.body.dump()), 400, "bad_request", c.names);
  }
  ExpectError(Call(*server_, "GET", "/api/v1/trainings/999"), 404, "not_found", "999");
  ExpectError(Call(*server_, "DELETE", "/api/v1/trainings/999"), 404, "not_found", "999");
}

// A name keeps a second target of the same file beside the first, each with its own inputs.
TEST_F(ApiTest, NamedTrainingsOfOneFileAreTwoModels) {
  TrainPart("csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=1");
  const std::string row = R"([{"x1": 4.5, "x2": 2.25}])";
  // Taken before the second training, so the comparison at the end shows whether that training
  // disturbed the first model, its version number included.
  Answer before = Call(*server_, "POST", "/api/v1/models/sales_json/predict", row);
  ASSERT_EQ(before.status, 200) << before.text;
  // With x2 as the target, Sales turns into an input. Without a name this training would go under
  // sales_json, as the first one did.
  Answer a = Call(*server_, "POST", "/api/v1/trainings",
                  Json{{"csvfile", dir_.File("sales.csv")}, {"depvar", "x2"}, {"name", "sales_x2_json"}}.dump());
  ASSERT_EQ(a.status, 202) << a.text;
  EXPECT_EQ(a.body["name"], "sales_x2_json");
  const Json done = AwaitTraining(a.body["id"]);
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["name"], "sales_x2_json");
  EXPECT_EQ(done["model"], "sales_x2_json");

  Answer show = Call(*server_, "GET", "/api/v1/models/sales_x2_json");
  ASSERT_EQ(show.status, 200) << show.text;
  EXPECT_EQ(show.body["target"], "x2");
  EXPECT_EQ(show.body["inputs"], Json::parse(R"([{"name":"x1","kind":"number"},{"name":"Sales","kind":"number"}])"));
  // rfind with position 0 is a prefix test: the chosen candidate's name has to begin with the
  // training's name.
  EXPECT_EQ(show.body["model"].get<std::string>().rfind("sales_x2_json", 0), 0u) << show.text;
  // 49 is the Sales value that belongs to x1 = 4.5 and x2 = 2.25: 3 * 4.5 - 2 * 2.25 + 40.
  Answer second = Call(*server_, "POST", "/api/v1/models/sales_x2_json/predict", R"([{"x1": 4.5, "Sales": 49}])");
  EXPECT_EQ(second.status, 200) << second.text;
  // The first model answers as before, through both kinds of route.
  EXPECT_EQ(Call(*server_, "POST", "/api/v1/models/sales_json/predict", row).body, before.body);
  auto old = server_->Get("/sarvopredict?algokey=sales_x2_json&inputdata=4.5,49");
  ASSERT_TRUE(old);
  EXPECT_NE(old->body.find("\"Sarvoprediction\""), std::string::npos) << old->body;
  EXPECT_EQ(Call(*server_, "GET", "/api/v1/models").body["models"].size(), 2u);
}

// Each training is a version; promoting an older one is seen by every route at once,
// and the oldest beyond the setting (3 here) are pruned.
TEST_F(ApiTest, VersionsPromoteBackAndPruneBeyondTheSetting) {
  const std::string file = dir_.File("sales.csv");
  const auto train = [&](const std::string& csv) {
    // Overwrites the same file, so the trainings share a name and become successive versions of
    // one model.
    dir_.Write("sales.csv", csv);
    Answer a = Call(*server_, "POST", "/api/v1/trainings",
                    Json{{"csvfile", file}, {"depvar", "Sales"}, {"modelruns", 1}}.dump());
    EXPECT_EQ(a.status, 202) << a.text;
    const Json done = AwaitTraining(a.body["id"]);
    EXPECT_EQ(done["state"], "done") << done.dump();
    // Returned by value, as done ends with the lambda.
    return done["version"];
  };
  const std::string row = R"([{"x1": 4.5, "x2": 2.25}])";
  const auto predict = [&] { return Call(*server_, "POST", "/api/v1/models/sales_json/predict", row).body; };
  const auto older = [&] {  // the older route's value and model, without its answer time
    auto r = server_->Get("/sarvopredict?algokey=sales_json&inputdata=4.5,2.25");
    Json j = r ? Json::parse(r->body, nullptr, false) : Json();
    // Puts value and model in one array so that both are compared at once; an answer that is not
    // an object is returned as it is.
    return j.is_object() ? Json{j["Sarvoprediction"], j["Algo"]} : j;
  };
  // The second file doubles the target, so the versions predict apart.
  const std::string doubled = kovatest::RegressionCsv(40, 2);
  EXPECT_EQ(train(kovatest::RegressionCsv(40)), 1);
  const Json v1 = predict();
  const Json v1_older = older();
  EXPECT_EQ(v1["version"], 1);
  EXPECT_EQ(train(doubled), 2);
  const Json v2 = predict();
  EXPECT_EQ(v2["version"], 2);
  EXPECT_NE(v2["predictions"], v1["predictions"]);
  EXPECT_NE(older(), v1_older);

  // This makes version 1 current again without a new training. Predictions, the model's own page
  // and the older route must switch together, so none may go on answering from version 2.
  Answer back = Call(*server_, "POST", "/api/v1/models/sales_json/versions/1/promote");
  ASSERT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(back.body["version"], 1);
  Json now = predict();
  EXPECT_EQ(now["predictions"], v1["predictions"]);
  EXPECT_EQ(now["version"], 1);
  EXPECT_EQ(older(), v1_older);
  EXPECT_EQ(Call(*server_, "GET", "/api/v1/models/sales_json").body["version"], 1);
  Answer listed = Call(*server_, "GET", "/api/v1/models/sales_json/versions");
  ASSERT_EQ(listed.status, 200) << listed.text;
  // Promoting removes nothing: both versions are listed in ascending order and only the current
  // mark moves.
  ASSERT_EQ(listed.body["versions"].size(), 2u) << listed.text;
  EXPECT_EQ(listed.body["current"], 1);
  EXPECT_TRUE(listed.body["versions"][0]["current"]);
  EXPECT_FALSE(listed.body["versions"][1]["current"]);
  EXPECT_EQ(listed.body["versions"][1]["version"], 2);

  // A training after a rollback is a new number; the newer version stays promotable.
  EXPECT_EQ(train(doubled), 3);
  // Version 2 was not current when version 3 was trained, yet it must still be there and answer as
  // it did.
  ASSERT_EQ(Call(*server_, "POST", "/api/v1/models/sales_json/versions/2/promote").status, 200);
  EXPECT_EQ(predict()["predictions"], v2["predictions"]);
  // The fourth training exceeds the limit of 3, so version 1 goes and 2, 3 and 4 remain. The new
  // version is current at once and, trained on the first data again, gives 3 * 4.5 - 2 * 2.25 + 40
  // = 49.
  EXPECT_EQ(train(kovatest::RegressionCsv(40)), 4);
  EXPECT_NEAR(predict()["predictions"][0].get<double>(), 49, 1e-6);
  listed = Call(*server_, "GET", "/api/v1/models/sales_json/versions");
  std::vector<int> numbers;
  for (const auto& v : listed.body["versions"]) numbers.push_back(v["version"]);
  EXPECT_EQ(numbers, (std::vector<int>{2, 3, 4})) << listed.text;

  struct Refused {
    std::string path;
    int status;
    std::string code, names;
  };
  // Version 1 did exist but has been pruned, so it counts as not found, while x is no number and
  // makes the request itself bad.
  const Refused refused[] = {
      {"/api/v1/models/sales_json/versions/1/promote", 404, "not_found", "version 1"},
      {"/api/v1/models/sales_json/versions/x/promote", 400, "bad_request", "x"},
      {"/api/v1/models/nosuch_json/versions/1/promote", 404, "not_found", "nosuch_json"},
  };
  for (const auto& r : refused) ExpectError(Call(*server_, "POST", r.path), r.status, r.code, r.names);
  ExpectError(Call(*server_, "GET", "/api/v1/models/nosuch_json/versions"), 404, "not_found", "nosuch_json");
}

TEST_F(ApiTest, RunningTrainingRefusesASecondAndDeleteCancels) {
  // file and target are accepted as other names for csvfile and depvar. The 20000 runs keep the
  // training going while the next requests arrive.
  const Json body = {{"file", dir_.File("sales.csv")}, {"target", "Sales"}, {"modelruns", 20000}};
  Answer a = Call(*server_, "POST", "/api/v1/trainings", body.dump());
  ASSERT_EQ(a.status, 202) << a.text;
  const int64_t id = a.body["id"];
  ExpectError(Call(*server_, "POST", "/api/v1/trainings", body.dump()), 409, "conflict", "sales_json");
  // The name is taken by the running training, but no model exists under it yet.
  ExpectError(Call(*server_, "DELETE", "/api/v1/models/sales_json"), 404, "not_found", "sales_json");
  // 202 only accepts the request to stop; the cancelled state comes later, hence the polling.
  Answer c = Call(*server_, "DELETE", "/api/v1/trainings/" + std::to_string(id));
  ASSERT_EQ(c.status, 202) << c.text;
  const Json end = AwaitTraining(id);
  EXPECT_EQ(end["state"], "cancelled") << end.dump();
  EXPECT_FALSE(end["error"].get<std::string>().empty());
  // A training that has ended cannot be cancelled again. The answer is a conflict and not 404, as
  // its state can still be read.
  ExpectError(Call(*server_, "DELETE", "/api/v1/trainings/" + std::to_string(id)), 409, "conflict",
              "finished");
  // Once it has stopped, the name may be trained again; a seed above 2^63 reads whole.
  Answer again = Call(*server_, "POST", "/api/v1/trainings",
                      R"({"file": ")" + dir_.File("sales.csv") + R"(", "target": "Sales", "seed": 9999999999999999999})");
  // The seed lies between 2^63, about 9.2e18, and 2^64, about 1.8e19, so it fits an unsigned
  // 64-bit integer but not a signed one.
  ASSERT_EQ(again.status, 202) << again.text;
  EXPECT_EQ(AwaitTraining(again.body["id"])["state"], "done");
}

// A follower of a training's events gets its state as GET answers it each time it
// changes, the last event named after the final state; one that cancels sees it end.
TEST_F(ApiTest, TrainingEventsFollowToTheFinalState) {
  struct Event {
    std::string name;
    Json data;
  };
  // Reads the stream to its end; `on_first` runs once the first event has arrived.
  const auto follow = [&](int64_t id, const std::function<void()>& on_first, std::string* type) {
    std::vector<Event> events;
    // Network pieces need not match events, so bytes collect here until a blank line closes a
    // block. One piece may hold several events, which the inner loop takes out in turn.
    std::string buffer;
    auto c = server_->Client();
    c->set_read_timeout(60, 0);
    auto r = c->Get("/api/v1/trainings/" + std::to_string(id) + "/events", [&](const char* data, size_t n) {
      buffer.append(data, n);
      for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
        const std::string block = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (block.rfind(':', 0) == 0) continue;  // a comment
        Event e;
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
          // 7 and 6 are the lengths of the two prefixes, leaving the bare name and the JSON text.
          if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
          if (line.rfind("data: ", 0) == 0) e.data = Json::parse(line.substr(6), nullptr, false);
        }
        events.push_back(e);
        // Runs while the stream is still open, which is how the second half of the test cancels a
        // training it is following.
        if (events.size() == 1 && on_first) on_first();
      }
      return true;
    });
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    if (r) *type = r->get_header_value("Content-Type");
    return events;
  };

  Answer a = Call(*server_, "POST", "/api/v1/trainings",
                  Json{{"csvfile", dir_.File("sales.csv")}, {"depvar", "Sales"}, {"modelruns", 3}}.dump());
  ASSERT_EQ(a.status, 202) << a.text;
  std::string type;
  std::vector<Event> events = follow(a.body["id"], nullptr, &type);
  EXPECT_EQ(type, "text/event-stream");
  ASSERT_FALSE(events.empty());
  double progress = 0;
  // The events before the last are all progress, and their figures may repeat but must not fall.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "progress") << i;
    EXPECT_GE(events[i].data["progress"].get<double>(), progress) << i;
    progress = events[i].data["progress"];
  }
  EXPECT_EQ(events.back().name, "done");
  // The stream and the plain GET must agree on the final state field by field.
  EXPECT_EQ(events.back().data, Call(*server_, "GET", "/api/v1/trainings/" + std::to_string(a.body["id"].get<int64_t>())).body);
  EXPECT_EQ(events.back().data["version"], 1);

  Answer slow = Call(*server_, "POST", "/api/v1/trainings",
                     Json{{"csvfile", dir_.File("sales.csv")}, {"depvar", "Sales"}, {"modelruns", 20000}}.dump());
  ASSERT_EQ(slow.status, 202) << slow.text;
  const int64_t id = slow.body["id"];
  // The DELETE goes through a client of its own, as the one reading the stream is busy inside this
  // callback. The stream must then end by itself with the cancelled event.
  events = follow(id, [&] { EXPECT_EQ(Call(*server_, "DELETE", "/api/v1/trainings/" + std::to_string(id)).status, 202); },
                  &type);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "cancelled");
  EXPECT_EQ(events.back().data["state"], "cancelled");
  ExpectError(Call(*server_, "GET", "/api/v1/trainings/999/events"), 404, "not_found", "999");
}

}  // namespace

namespace {

// Runs a Python program with Debian's Python (where python3-xgboost lives); its stdout.
std::string RunPython(const std::string& program, TempDir& dir) {
  dir.Write("client.py", program);
  const std::string path = dir.File("client.py");
  std::string out;
  // Error output is merged in, so when Python fails the caller gets the traceback in place of JSON
  // and can print it.
  FILE* p = ::popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
  if (p == nullptr) return "cannot run python";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Exported models predict what KOVA predicts, read by the tools that read them.
TEST_F(ApiTest, ExportsTreesForXGBoostAndLinearModelsAsCoefficients) {
  TrainPart("csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=1&seed=4");
  // Sales = 3 x1 - 2 x2 + 40 exactly: ridge's coefficients on the raw inputs say so.
  Answer ridge = Call(*server_, "GET", "/api/v1/models/sales_json/export?format=json&model=sales_jsonrdg");
  ASSERT_EQ(ridge.status, 200) << ridge.text;
  EXPECT_EQ(ridge.body["inputs"], Json::array({"x1", "x2"}));
  EXPECT_NEAR(ridge.body["intercept"].get<double>(), 40, 1e-6) << ridge.text;
  EXPECT_NEAR(ridge.body["coefficients"][0].get<double>(), 3, 1e-6) << ridge.text;
  EXPECT_NEAR(ridge.body["coefficients"][1].get<double>(), -2, 1e-6) << ridge.text;
  // The linear gradient model's exported formula gives its own test-row predictions.
  Answer lgr = Call(*server_, "GET", "/api/v1/models/sales_json/export?format=json&model=sales_jsonlgr");
  ASSERT_EQ(lgr.status, 200) << lgr.text;
  auto ex = server_->Get("/explain?algokey=sales_json&model=sales_jsonlgr");
  ASSERT_TRUE(ex);
  const Json rows = Json::parse(ex->body)["TestRows"];
  std::istringstream csv(kovatest::ReadAll(dir_.File("sales.csv")));
  std::vector<std::vector<double>> x;  // x1, x2 of every data row
  std::string line;
  // Skips the heading line; in the data lines the fields 1 and 3, counted from zero, are x1 and
  // x2.
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    x.push_back({std::stod(f[1]), std::stod(f[3])});
  }
  // 40 rows leave 10 for testing, which is why the index below starts at 30.
  ASSERT_EQ(rows["Predicted"].size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const auto& row = x[30 + i];  // the test rows: the last quarter
    const double mine = lgr.body["intercept"].get<double>() +
                        lgr.body["coefficients"][0].get<double>() * row[0] +
                        lgr.body["coefficients"][1].get<double>() * row[1];
    const double kova = rows["Predicted"][i];
    // A relative tolerance with a floor: near 49 it allows 4.9e-8, and for values below 1 in size
    // it stays at 1e-9.
    EXPECT_NEAR(mine, kova, 1e-9 * std::max(1.0, std::abs(kova))) << i;
  }
  // A format the model cannot take names the one it can; an unknown candidate is 404.
  ExpectError(Call(*server_, "GET", "/api/v1/models/sales_json/export?format=xgboost&model=sales_jsonrdg"),
              400, "bad_request", "exports as json");
  // sales_jsonnn is a candidate of this training that has no export, hence 400; label_jsonnn is no
  // candidate here, hence 404.
  ExpectError(Call(*server_, "GET", "/api/v1/models/sales_json/export?format=json&model=sales_jsonnn"),
              400, "bad_request", "none of the formats");
  ExpectError(Call(*server_, "GET", "/api/v1/models/sales_json/export?format=json&model=label_jsonnn"),
              404, "not_found", "label_jsonnn");

  // Trees, read by XGBoost's own Python package: the same predictions.
  TrainPart("csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=2&learners=trees&seed=4");
  // No model is named, so the export has to be the model that predict answers with; the comparison
  // below relies on it.
  auto trees = server_->Get("/api/v1/models/sales_json/export?format=xgboost");
  ASSERT_TRUE(trees);
  ASSERT_EQ(trees->status, 200) << trees->body;
  dir_.Write("trees.json", trees->body);
  Json records = Json::array(), rows_py = Json::array();
  // Every third of the 40 rows makes 14, which stays under the limit of 50 rows a request.
  for (size_t i = 0; i < x.size(); i += 3) {
    records.push_back({{"x1", x[i][0]}, {"x2", x[i][1]}});
    rows_py.push_back({x[i][0], x[i][1]});
  }
  Answer kova = Call(*server_, "POST", "/api/v1/models/sales_json/predict", records.dump());
  ASSERT_EQ(kova.status, 200) << kova.text;
  const std::string out = RunPython(
      "import xgboost, numpy, json\n"
      "b = xgboost.Booster(model_file='" + dir_.File("trees.json") + "')\n"
      "x = numpy.array(json.loads('" + rows_py.dump() + "'), dtype=numpy.float64)\n"
      "print(json.dumps([float(v) for v in b.predict(xgboost.DMatrix(x))]))\n",
      dir_);
  const Json theirs = Json::parse(out, nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << out;
  ASSERT_EQ(theirs.size(), kova.body["predictions"].size()) << out;
  for (size_t i = 0; i < theirs.size(); ++i) {
    const double k = kova.body["predictions"][i];
    // XGBoost predicts in 32-bit floats, so the match is held to 1e-6 relative, not to the 1e-9
    // used for the linear model.
    EXPECT_NEAR(theirs[i].get<double>(), k, 1e-6 * std::max(1.0, std::abs(k))) << i;
  }
}

// Runs a shell command; its standard output (and error).
std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "cannot run " + cmd;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The ONNX runtime the set-up script installs into the build tree (beside apps/kova/kova).
std::string OnnxRuntime() {
  const std::string binary = KovaServer::KOVA_BINARY_PATH_DEFAULT();
  // Cuts at the last /apps/: a binary at build/apps/kova/kova gives
  // build/onnxruntime/node_modules/onnxruntime-node.
  return binary.substr(0, binary.rfind("/apps/")) + "/onnxruntime/node_modules/onnxruntime-node";
}

// Every candidate of a training in every format it exports to, run by that format's
// own client (ONNX Runtime for Node, Debian's Python with NumPy, the C compiler) on the
// training's test rows: the values KOVA predicted for them, to 1e-9 relative.
TEST_F(ApiTest, ExportsRunInTheirClientsAndPredictAsKova) {
  // Checked first, so a machine without the runtime gets the install hint and not one failure for
  // each candidate.
  ASSERT_TRUE(kovatest::ReadAll(OnnxRuntime() + "/package.json").size() > 0)
      << "no ONNX runtime at " << OnnxRuntime() << " (scripts/setup.sh installs it)";
  TrainPart("csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=2&seed=8");
  Answer show = Call(*server_, "GET", "/api/v1/models/sales_json");
  ASSERT_EQ(show.status, 200) << show.text;
  // The test rows: the last quarter of the file, x1 and x2.
  std::istringstream csv(kovatest::ReadAll(dir_.File("sales.csv")));
  Json rows = Json::array();
  std::string line;
  std::getline(csv, line);
  for (int i = 0; std::getline(csv, line); ++i) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    // Keeps rows 30 to 39 in file order, the order in which /explain lists its predictions.
    if (i >= 30) rows.push_back({std::stod(f[1]), std::stod(f[3])});
  }
  // The exported graph takes a 64-bit float tensor X with one line per row and two columns, and
  // gives Y; the script prints Y as a JSON array, or the error text.
  dir_.Write("run.js",
             "const ort = require('" + OnnxRuntime() + "');\n"
             "(async () => {\n"
             "  const s = await ort.InferenceSession.create(process.argv[2]);\n"
             "  const rows = " + rows.dump() + ";\n"
             "  const x = new ort.Tensor('float64', Float64Array.from(rows.flat()), [rows.length, 2]);\n"
             "  const out = await s.run({X: x});\n"
             "  console.log(JSON.stringify(Array.from(out.Y.data)));\n"
             "})().catch(e => { console.log(String(e)); });\n");
  // Declares kova_predict itself and is linked with the exported source. It prints with %.17g,
  // enough digits to carry a double exactly, and writes a JSON array so that all three clients are
  // read the same way.
  dir_.Write("main.c",
             "#include <stdio.h>\n"
             "double kova_predict(const double* x);\n"
             "int main(void) {\n"
             "  double x[2];\n"
             "  int first = 1;\n"
             "  printf(\"[\");\n"
             "  while (scanf(\"%lf,%lf\", &x[0], &x[1]) == 2) {\n"
             "    printf(\"%s%.17g\", first ? \"\" : \",\", kova_predict(x));\n"
             "    first = 0;\n"
             "  }\n"
             "  printf(\"]\\n\");\n"
             "  return 0;\n"
             "}\n");
  std::string rows_csv;
  for (const auto& r : rows) rows_csv += r[0].dump() + "," + r[1].dump() + "\n";
  dir_.Write("rows.csv", rows_csv);

  std::map<std::string, int> verified;  // format: candidates checked
  // Each candidate overwrites the exported files of the one before, so its clients have to run
  // before the next export is written.
  for (const auto& entry : show.body["leaderboard"]["Entries"]) {
    const std::string model = entry["Model"];
    auto ex = server_->Get("/explain?algokey=sales_json&model=" + model);
    ASSERT_TRUE(ex);
    const Json kova = Json::parse(ex->body)["TestRows"]["Predicted"];
    ASSERT_EQ(kova.size(), rows.size()) << model;
    for (const std::string format : {"onnx", "python", "c"}) {
      auto r = server_->Get("/api/v1/models/sales_json/export?format=" + format + "&model=" + model);
      ASSERT_TRUE(r);
      // A candidate that cannot take this format is passed over, provided the message says what it
      // exports as; it is not counted in verified.
      if (r->status == 400) {
        EXPECT_NE(r->body.find("exports as"), std::string::npos) << r->body;
        continue;
      }
      ASSERT_EQ(r->status, 200) << model << " " << format << ": " << r->body;
      std::string out;
      if (format == "onnx") {
        dir_.Write("model.onnx", r->body);
        out = RunShell("node " + dir_.File("run.js") + " " + dir_.File("model.onnx"));
      } else if (format == "python") {
        dir_.Write("exported.py", r->body);
        // Runs in the test's directory because import finds exported.py there.
        out = RunShell("cd " + dir_.path() + " && /usr/bin/python3 -c 'import exported, json; "
                       "print(json.dumps([float(v) for v in exported.predict(" + rows.dump() + ")]))'");
      } else {
        dir_.Write("exported.c", r->body);
        // The && runs the program only after cc has succeeded; otherwise out holds the messages of
        // cc, which the check below prints.
        out = RunShell("cd " + dir_.path() + " && cc -std=c99 -O2 -o exported exported.c main.c -lm && ./exported < rows.csv");
      }
      const Json theirs = Json::parse(out, nullptr, false);
      ASSERT_TRUE(theirs.is_array() && theirs.size() == kova.size()) << model << " " << format << ": " << out;
      for (size_t i = 0; i < kova.size(); ++i) {
        const double k = kova[i];
        EXPECT_NEAR(theirs[i].get<double>(), k, 1e-9 * std::max(1.0, std::abs(k))) << model << " " << format << " " << i;
      }
      ++verified[format];
    }
  }
  // The linear and ridge models as ONNX; the program and boosted program models as source.
  EXPECT_GE(verified["onnx"], 2);
  // Without these floors the test would pass even if every export had been refused. A format never
  // verified reads as 0, as operator[] adds the missing entry.
  EXPECT_GE(verified["python"], 2);
  EXPECT_GE(verified["c"], 2);
}

}  // namespace
