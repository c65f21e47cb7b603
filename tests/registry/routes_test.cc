// The model management routes against the real binary.
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "support/kova_server.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace {

using kova::json::Json;

// Classification records put "Forecastaccuracy" right after "Algo".
std::string Info(const std::string& algokey, const std::string& algo, double accuracy,
                 bool classification = false) {
  // Json keeps members in the order they are added, so the position of "Forecastaccuracy" ends up
  // in the file. The tests compare whole texts and key positions, and so depend on this order.
  Json j;
  j["Algokey"] = algokey;
  j["Algo"] = algo;
  if (classification) j["Forecastaccuracy"] = accuracy;
  j["DependentVariable"] = "y";
  if (!classification) j["Forecastaccuracy"] = accuracy;
  j["Filename"] = "/data/" + algokey + ".csv";
  j["Fieldnames"] = "a,b";
  j["TestResultsFile"] = "./models/" + algokey + "_predictions.csv";
  j["Deployed"] = 0;
  j["DeployedTo"] = "Local Machine Models Folder";
  j["Created"] = "2024-05-01T10:00:00.5+02:00";
  return kova::json::DumpIndented(j);
}

class ManageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are in place before the server starts, so the first requests already find them on
    // disk.
    ASSERT_TRUE(kova::files::EnsureDir(dir_.File("models")).ok());
    AddModel("b_json", "b_jsongp", 0.847);
    AddModel("a_json", "a_jsonlgt", 0.5);
    server_ = std::make_unique<kovatest::KovaServer>(dir_.path(), env_);
  }
  void AddModel(const std::string& key, const std::string& algo, double accuracy) {
    // The name decides the layout: "lgt" in a_jsonlgt gives a classification record, b_jsongp gets
    // the other one.
    dir_.Write("models/" + key + "_.info", Info(key, algo, accuracy, algo.find("lgt") != std::string::npos));
    dir_.Write("models/" + algo, "sealed bytes of " + algo);
  }
  // Most failures in these routes are answered with status 200 and an "{Error:...}" text, hence
  // the default. The tests pass 400 for numbers that do not parse.
  std::string Body(const std::string& path, int status = 200) {
    auto r = server_->Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return "";
    EXPECT_EQ(r->status, status) << path;
    return r->body;
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the folder it runs in.
  kovatest::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<kovatest::KovaServer> server_;
};

TEST_F(ManageRoutesTest, AlgoinfoRefreshesRegistryAndGetalgokeysListsIt) {
  // Description files on disk are not enough to be listed; a key shows up once /algoinfo has
  // copied its record into the registry.
  EXPECT_EQ(Body("/getalgokeys"), R"({"KOVAALGOKEYS":[]})");

  const std::string rec = Body("/algoinfo?algokey=b_json");
  Json j;
  ASSERT_TRUE(kova::json::Parse(rec, j)) << rec;
  // Holds byte for byte, including 0.847 and the time with its fraction and offset, so nothing may
  // be reformatted on the way through the registry.
  EXPECT_EQ(rec, Info("b_json", "b_jsongp", 0.847)) << "the record passes through its registry form";
  // Nothing has been deployed and there is no deploy folder yet, but the answer is the same.
  EXPECT_EQ(Body("/algoinfo?algokey=b_json&usedeploy=1"), rec);

  // A classification record's keys come back in the registry's order.
  Json a;
  ASSERT_TRUE(kova::json::Parse(Body("/algoinfo?algokey=a_json"), a));
  EXPECT_EQ(a.begin().key(), "Algokey");
  // In the file this member is third, at index 2; the registry puts "DependentVariable" before it,
  // which moves it to index 3.
  EXPECT_EQ(std::next(a.begin(), 3).key(), "Forecastaccuracy");

  // b_json was requested first but is listed second: the numbering follows the sorted keys, not
  // the order of the requests.
  EXPECT_EQ(Body("/getalgokeys"), R"({"KOVAALGOKEYS":[{"key1":"a_json"},{"key2":"b_json"}]})");
  EXPECT_EQ(Body("/getalgokeys?algokey=all"), Body("/getalgokeys"));
}

TEST_F(ManageRoutesTest, AlgoinfoErrors) {
  EXPECT_EQ(Body("/algoinfo?algokey=nothere_json"), "{Error:Key not found}");
  // %2F decodes to a slash, so the key is "../../etc". It gets the same answer as an unknown key.
  EXPECT_EQ(Body("/algoinfo?algokey=..%2F..%2Fetc"), "{Error:Key not found}");
  EXPECT_NE(Body("/algoinfo?algokey=b_json&usedeploy=x", 400).find("invalid syntax"),
            std::string::npos);
  EXPECT_NE(server_->Output().find("ERROR [algoinfo Key not found]"), std::string::npos);
}

TEST_F(ManageRoutesTest, MovetodeployLocally) {
  // Before /algoinfo the registry holds no record: nothing to deploy.
  std::string none = Body("/movetodeploy?algokey=b_json&mode=1");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(none.rfind("{Error:", 0), 0u) << none;
  EXPECT_FALSE(kova::files::Exists(dir_.File("deploy/b_jsongp")));

  // Fills the registry record, without which the same request has just failed.
  Body("/algoinfo?algokey=b_json");
  EXPECT_EQ(Body("/movetodeploy?algokey=b_json&mode=1"), "{Deploy:1}");
  EXPECT_EQ(kovatest::ReadAll(dir_.File("deploy/b_jsongp")), "sealed bytes of b_jsongp");
  EXPECT_EQ(kovatest::ReadAll(dir_.File("deploy/b_json_.info")),
            kovatest::ReadAll(dir_.File("models/b_json_.info")));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File("deploy").c_str(), &st), 0);
  // The fixture creates models only, so the deploy folder and its permissions come from the route
  // itself.
  EXPECT_EQ(st.st_mode & 0777, 0755);

  // A mode that is a number but not a known one gets status 200 with an error text, unlike "one"
  // below, which does not parse and gets 400.
  EXPECT_EQ(Body("/movetodeploy?algokey=b_json&mode=5"), "{Error:unknown mode 5: use 1, 2 or 3}");

  // Model file gone: the read error's text alone.
  ::unlink(dir_.File("models/b_jsongp").c_str());
  const std::string missing = Body("/movetodeploy?algokey=b_json&mode=1");
  EXPECT_NE(missing.find("b_jsongp"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("{Error:"), std::string::npos) << missing;

  const std::string outside = Body("/movetodeploy?algokey=..%2Fb_json&mode=1");
  EXPECT_EQ(outside.rfind("{Error:", 0), 0u) << outside;
  EXPECT_NE(Body("/movetodeploy?algokey=b_json&mode=one", 400).find("invalid syntax"),
            std::string::npos);
}

// The twin's accuracy is 0.9 and the main file's 0.847, so the deployed copy shows that the twin
// was promoted before the copying. It arrives under the plain .info name.
TEST_F(ManageRoutesTest, MovetodeployPromotesTheTwin) {
  Body("/algoinfo?algokey=b_json");
  dir_.Write("models/b_json_.infow", Info("b_json", "b_jsongp", 0.9));
  EXPECT_EQ(Body("/movetodeploy?algokey=b_json&mode=1"), "{Deploy:1}");
  EXPECT_FALSE(kova::files::Exists(dir_.File("models/b_json_.infow")));
  EXPECT_EQ(kovatest::ReadAll(dir_.File("deploy/b_json_.info")), Info("b_json", "b_jsongp", 0.9));
}

TEST_F(ManageRoutesTest, MovetodeployRemoteWithoutCredentials) {
  Body("/algoinfo?algokey=b_json");
  // The inner "ERROR:" belongs to the SFTP code's message, which the route wraps whole in its own
  // "{Error:...}" form.
  EXPECT_EQ(Body("/movetodeploy?algokey=b_json&mode=3&credsfile=nofile&kovaremoterootfolder=/tmp"),
            "{Error:ERROR: Cannot make FTP connection. Check credentials.}");
}

// Adds a second machine to the local fixture: an SFTP server whose user owns a folder with models
// and deploy inside.
class RemoteDeployTest : public ManageRoutesTest {
 protected:
  static void SetUpTestSuite() { sshd_ = kovatest::SshdServer::Start(&why_not_).release(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    // Skipping before the base SetUp leaves server_ null, and there is nothing to undo because
    // neither class overrides TearDown.
    if (sshd_ == nullptr) GTEST_SKIP() << why_not_;
    // Has to be set before the base SetUp, which starts the server process with env_; a later
    // change would not reach it.
    env_["KOVA_KNOWN_HOSTS"] = sshd_->known_hosts();
    ManageRoutesTest::SetUp();
    remote_ = sshd_->MakeUserFolder("remote" + std::to_string(++counter_));
    ASSERT_EQ(::mkdir((remote_ + "/models").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((remote_ + "/deploy").c_str(), 0755), 0);
    ASSERT_TRUE(sshd_->GiveToUser(remote_));
    dir_.Write("creds", "FTPHost:127.0.0.1\nFTPPort:" + std::to_string(sshd_->port()) +
                            "\nFTPUser:" + sshd_->user() + "\nFTPPass:" + sshd_->password() + "\n");
  }
  // Mode 3 targets the remote models folder, mode 2 the remote deploy folder. The model and its
  // description go with one request.
  std::string Move(int mode) {
    return Body("/movetodeploy?algokey=b_json&mode=" + std::to_string(mode) +
                "&credsfile=" + dir_.File("creds") + "&kovaremoterootfolder=" + remote_);
  }

  static kovatest::SshdServer* sshd_;
  static std::string why_not_;
  static int counter_;
  std::string remote_;
};

kovatest::SshdServer* RemoteDeployTest::sshd_ = nullptr;
std::string RemoteDeployTest::why_not_;
int RemoteDeployTest::counter_ = 0;

TEST_F(RemoteDeployTest, SendsModelAndDescription) {
  Body("/algoinfo?algokey=b_json");
  EXPECT_EQ(Move(3), "{Deploy:3}");
  EXPECT_EQ(kovatest::ReadAll(remote_ + "/models/b_jsongp"), "sealed bytes of b_jsongp");
  EXPECT_EQ(kovatest::ReadAll(remote_ + "/models/b_json_.info"),
            kovatest::ReadAll(dir_.File("models/b_json_.info")));
  EXPECT_EQ(Move(2), "{Deploy:2}");
  EXPECT_EQ(kovatest::ReadAll(remote_ + "/deploy/b_jsongp"), "sealed bytes of b_jsongp");
  EXPECT_EQ(server_->Output().find(sshd_->password()), std::string::npos);

  // The registry record keeps the training run's deployment fields.
  Json j;
  // Read after two uploads: the value is still the 0 from the description file, so it cannot be
  // used to tell whether a model was sent.
  ASSERT_TRUE(kova::json::Parse(Body("/algoinfo?algokey=b_json"), j));
  EXPECT_EQ(j["Deployed"], 0);
}

TEST_F(RemoteDeployTest, MissingRemoteFolderIsAnswered) {
  Body("/algoinfo?algokey=b_json");
  // rmdir removes empty folders only, so the assertion also confirms that nothing had been
  // uploaded there yet.
  ASSERT_EQ(::rmdir((remote_ + "/deploy").c_str()), 0);
  const std::string body = Move(2);
  EXPECT_EQ(body.rfind("{Error:sftp: create ", 0), 0u) << body;
  // The upload does not create a missing target folder. The remote machine must have models and
  // deploy in place beforehand.
  EXPECT_FALSE(kova::files::Exists(remote_ + "/deploy"));
}

}  // namespace
