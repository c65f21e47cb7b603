// Models sealed by an earlier version (one of every learner kind, with their
// description files) must keep predicting exactly the text they answered then.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <map>
#include <set>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::json;

const std::string kFixtures = std::string(KOVA_TEST_DATA) + "/legacy_models";

// The answer's time of creation is the only part that may differ.
std::string WithoutTime(const std::string& body) {
  static const std::regex created("\"Created\": \"[^\"]*\"");
  return std::regex_replace(body, created, "\"Created\": \"\"");
}

std::string Encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',') out += "%2C";
    else if (c == '+') out += "%2B";
    else out += c;
  }
  return out;
}

TEST(LegacyModels, PredictBitForBitAsWhenSealed) {
  // Kept in memory (every answer after a key's first) and read from the file each time.
  for (const char* cache_mb : {"256", "0"}) {
    TempDir dir;
    std::filesystem::copy(kFixtures + "/models", dir.File("models"),
                          std::filesystem::copy_options::recursive);
    KovaServer server(dir.path(), {{"KOVA_MODEL_PASSPHRASE", "legacy-fixture-passphrase"},
                                   {"KOVA_MODEL_CACHE_MB", cache_mb}});
    const Json cases = Json::parse(kovatest::ReadAll(kFixtures + "/answers.json"));
    ASSERT_TRUE(cases.is_array());
    std::set<std::string> kinds;
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        const std::string key = c["algokey"], input = c["inputdata"], want = c["answer"];
        auto r = server.Get("/sarvopredict?algokey=" + key + "&inputdata=" + Encoded(input));
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(WithoutTime(r->body), want) << key << " " << input << " cache " << cache_mb;
        EXPECT_NE(want.find("\"Sarvoprediction\""), std::string::npos) << key;
        kinds.insert(key);
      }
    }
    // Every learner's kind of model is among them.
    for (const char* kind : {"_lgr", "_gp", "_gb", "reg_nn", "_rdg", "_lgt", "cls_nn", "_fm"}) {
      bool found = false;
      for (const auto& k : kinds) found = found || k.find(kind) != std::string::npos;
      EXPECT_TRUE(found) << kind;
    }
  }
}

TEST(LegacyModels, BatchRowsAnswerAsSinglePredictions) {
  TempDir dir;
  std::filesystem::copy(kFixtures + "/models", dir.File("models"),
                        std::filesystem::copy_options::recursive);
  KovaServer server(dir.path(), {{"KOVA_MODEL_PASSPHRASE", "legacy-fixture-passphrase"}});
  const Json cases = Json::parse(kovatest::ReadAll(kFixtures + "/answers.json"));
  std::map<std::string, std::pair<std::string, Json>> by_key;  // CSV rows, wanted values
  for (const auto& c : cases) {
    auto& [csv, want] = by_key[c["algokey"].get<std::string>()];
    csv += c["inputdata"].get<std::string>() + "\n";
    want.push_back(Json::parse(c["answer"].get<std::string>())["Sarvoprediction"]);
  }
  auto client = server.Client();
  for (const auto& [key, rows] : by_key) {
    auto r = client->Post("/sarvopredictbatch?algokey=" + key, rows.first, "text/csv");
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->status, 200) << key;
    EXPECT_EQ(Json::parse(r->body, nullptr, false), rows.second) << key << " " << r->body;
  }
}

}  // namespace
