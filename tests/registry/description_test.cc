/*
 * Exercises how a model's description file is written, read back and copied into the registry
 * database. Each key has a main file ending in ".info" and a twin ending in ".infow": the writer
 * uses the twin when the main file cannot be written, and a reader that finds a twin moves it over
 * the main file. One reader returns the model name, the other stores the record in kova.db, where
 * the tests look it up with Opendb. Paths are relative, so each test works in its own temporary
 * directory, and the log lines on standard output are checked along with the results.
 */
#include "registry/description.h"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "kovdb/kovdb.h"
#include "support/temp_dir.h"

namespace {

using kova::json::Json;

// A complete record: readinfoalgo stores it as it stands, and the incomplete cases below are made
// by erasing one member from it.
std::string Info(const std::string& algokey, const std::string& algo) {
  Json j;
  j["Algokey"] = algokey;
  j["Algo"] = algo;
  j["DependentVariable"] = "y";
  j["Forecastaccuracy"] = 0.912;
  j["Filename"] = "/data/" + algokey + ".csv";
  j["Fieldnames"] = "a,b";
  j["TestResultsFile"] = "./models/" + algokey + "_predictions.csv";
  j["Deployed"] = 0;
  j["DeployedTo"] = "Local Machine Models Folder";
  j["Created"] = "2024-05-01T10:00:00Z";
  return kova::json::DumpIndented(j);
}

// The functions under test log to standard output, so this returns what f printed. Google Test
// allows one stdout capture at a time, so f must not call Captured itself.
std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

class DescriptionTest : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    // The base class must go first: it sets up the temporary directory in which the relative
    // "models" is created.
    InTempDirTest::SetUp();
    ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  }
  // A failed ASSERT here leaves Put only; the calling test goes on.
  static void Put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(kova::files::WriteFileAtomic("models/" + name, text, 0644).ok());
  }
};

TEST_F(DescriptionTest, WriteInfoFileFallsBackToTwin) {
  ASSERT_TRUE(registry::WriteInfoFile("s_json", "one").ok());
  EXPECT_EQ(kovatest::ReadAll("models/s_json_.info"), "one");
  struct stat st{};
  ASSERT_EQ(::stat("models/s_json_.info", &st), 0);
  // The description is readable by its owner alone. The mask strips the file type bits that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(kova::files::Exists("models/s_json_.infow"));

  // A folder in the way of the ".info" file: the twin takes the text.
  ASSERT_TRUE(kova::files::EnsureDir("models/t_json_.info").ok());
  ASSERT_TRUE(registry::WriteInfoFile("t_json", "two").ok());
  EXPECT_EQ(kovatest::ReadAll("models/t_json_.infow"), "two");

  // With directories in the way of both names there is nowhere left to write, and the call must
  // report that.
  ASSERT_TRUE(kova::files::EnsureDir("models/u_json_.info").ok());
  ASSERT_TRUE(kova::files::EnsureDir("models/u_json_.infow").ok());
  EXPECT_FALSE(registry::WriteInfoFile("u_json", "three").ok());
}

TEST_F(DescriptionTest, KeysLeadingOutsideModelsAreRefused) {
  for (const std::string key : {"../x", "a/b", "", "..", "/etc/passwd"}) {
    EXPECT_FALSE(registry::WriteInfoFile(key, "x").ok()) << key;
    EXPECT_FALSE(registry::readinfoalgosarvo(key, 0).ok()) << key;
    EXPECT_FALSE(registry::readinfoalgo(key, 0).ok()) << key;
  }
  // For the key "../x" the path models/../x_.info would land here, beside the models folder.
  EXPECT_FALSE(kova::files::Exists("x_.info"));
}

// The two files name different models, so the returned name shows which was read. Promotion
// overwrites the older main file and removes the twin, so the second read finds the same answer
// with no twin left.
TEST_F(DescriptionTest, TwinIsPromotedOnceByTheFirstReader) {
  Put("p_json_.info", Info("p_json", "p_jsongp"));
  Put("p_json_.infow", Info("p_json", "p_jsonnn"));
  auto first = registry::readinfoalgosarvo("p_json", 1);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, "p_jsonnn");
  EXPECT_FALSE(kova::files::Exists("models/p_json_.infow"));
  EXPECT_EQ(kovatest::ReadAll("models/p_json_.info"), Info("p_json", "p_jsonnn"));
  EXPECT_EQ(*registry::readinfoalgosarvo("p_json", 0), "p_jsonnn");

  // Twin alone: readinfoalgo promotes it too and fills the registry from it.
  Put("q_json_.infow", Info("q_json", "q_jsonrdg"));
  ASSERT_TRUE(registry::readinfoalgo("q_json", 0).ok());
  EXPECT_TRUE(kova::files::Exists("models/q_json_.info"));
  Json rec;
  ASSERT_TRUE(kova::json::Parse(*kovdb::Opendb("kova.db", "q_json", 0), rec));
  EXPECT_EQ(rec["Algo"], "q_jsonrdg");
}

TEST_F(DescriptionTest, ReadinfoalgosarvoFailures) {
  std::string out = Captured([] { EXPECT_FALSE(registry::readinfoalgosarvo("none_json", 0).ok()); });
  EXPECT_NE(out.find("INFO [readinfoalgosarvo]"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [readinfoalgosarvo - "), std::string::npos) << out;

  Put("n_json_.info", R"({"Algokey":"n_json"})");
  out = Captured([] { EXPECT_FALSE(registry::readinfoalgosarvo("n_json", 0).ok()); });
  EXPECT_NE(out.find("ERROR [readinfoalgosarvo Algo not found- "), std::string::npos) << out;

  // The JSON is valid and has an Algo member, but the name would lead out of the models folder, so
  // it is refused like a bad key.
  Put("e_json_.info", R"({"Algo":"../../etc/passwd"})");
  EXPECT_FALSE(registry::readinfoalgosarvo("e_json", 0).ok());
}

TEST_F(DescriptionTest, ReadinfoalgoRefreshesTheRegistryFromTheFile) {
  // The bucket is named by the key inside the file.
  Put("r_json_.info", Info("r_json", "r_jsongb"));
  std::string out = Captured([] { EXPECT_TRUE(registry::readinfoalgo("r_json", 1).ok()); });
  EXPECT_NE(out.find("INFO [readinfoalgo]"), std::string::npos) << out;
  Json rec;
  ASSERT_TRUE(kova::json::Parse(*kovdb::Opendb("kova.db", "r_json", 0), rec));
  EXPECT_EQ(rec["Algo"], "r_jsongb");
  EXPECT_DOUBLE_EQ(rec["Forecastaccuracy"].get<double>(), 0.912);
  EXPECT_EQ(rec["Created"], "2024-05-01T10:00:00Z");

  // A file that cannot be read is a failure, unlike the incomplete files in the next test, which
  // are logged while the call still succeeds.
  out = Captured([] { EXPECT_FALSE(registry::readinfoalgo("gone_json", 0).ok()); });
  EXPECT_NE(out.find("ERROR [readinfoalgo Cannot read file - " + dir_.path() +
                     "/models/gone_json_.info - "),
            std::string::npos)
      << out;
}

// Success from readinfoalgo therefore does not mean that the registry holds the key; a caller has
// to look it up.
TEST_F(DescriptionTest, ReadinfoalgoLeavesRegistryAloneForIncompleteFiles) {
  struct Case {
    const char* drop;  // member removed from a full record
    const char* line;  // the ERROR line's context
  };
  const Case cases[] = {
      {"Algokey", "ERROR [movetodeploy Key not found - "},
      {"Algo", "ERROR [movetodeploy Algo`Key not found - "},
      {"DependentVariable", "ERROR [movetodeploy Dependent variable not found - "},
      {"Filename", "ERROR [movetodeploy Filename variable not found - "},
      {"Forecastaccuracy", "ERROR [readinfoalgo There was an error reading the algorithm]"},
      {"Deployed", "ERROR [readinfoalgo There was an error reading the algorithm]"},
  };
  for (const auto& c : cases) {
    Json j;
    ASSERT_TRUE(kova::json::Parse(Info("i_json", "i_jsongp"), j));
    j.erase(c.drop);
    Put("i_json_.info", kova::json::DumpIndented(j));
    std::string out = Captured([] { EXPECT_TRUE(registry::readinfoalgo("i_json", 0).ok()); });
    EXPECT_NE(out.find(c.line), std::string::npos) << c.drop << ": " << out;
    // For a key with no bucket, Opendb succeeds with an empty string and logs a line. All cases
    // can share i_json because none of them may create its bucket; a single stored record would
    // make the later checks fail.
    out = Captured([] { EXPECT_EQ(*kovdb::Opendb("kova.db", "i_json", 0), ""); });
    EXPECT_NE(out.find("opendb no bucket"), std::string::npos) << c.drop;
  }
  // Text that does not parse at all is treated like a missing member: an error line, but a
  // successful call.
  Put("i_json_.info", "not json at all");
  std::string out = Captured([] { EXPECT_TRUE(registry::readinfoalgo("i_json", 0).ok()); });
  EXPECT_NE(out.find("readinfoalgo There was an error reading the algorithm"), std::string::npos);
}

}  // namespace
