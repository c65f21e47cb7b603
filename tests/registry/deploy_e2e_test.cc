// A model trained on one instance is sent to a second instance over SFTP and predicts there.
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/kova_server.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace {

using kova::json::Json;

std::string LinearCsv(int rows) {
  std::ostringstream os;
  os << "Date,x1,Sales,x2\n";
  for (int i = 0; i < rows; ++i) {
    double x1 = (i * 7) % 13 + 0.5;
    double x2 = (i * 5) % 11 * 0.75;
    os << "2024-01-" << (i % 28) + 1 << "," << x1 << "," << 3 * x1 - 2 * x2 + 40 << "," << x2
       << "\n";
  }
  return os.str();
}

class SecondInstanceTest : public ::testing::Test {
 protected:
  // Start hands over an owning pointer, which is null when no server could be started; why_not_
  // then holds the reason shown by the skip. The suite owns the raw pointer until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { sshd_ = kovatest::SshdServer::Start(&why_not_).release(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << why_not_;
    // The second machine's working folder, writable by the SFTP user.
    remote_ = sshd_->MakeUserFolder("second");
    ASSERT_EQ(::mkdir((remote_ + "/models").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((remote_ + "/deploy").c_str(), 0755), 0);
    ASSERT_TRUE(sshd_->GiveToUser(remote_));
    local_.Write("sales.csv", LinearCsv(40));
    local_.Write("creds", "FTPHost:127.0.0.1\nFTPPort:" + std::to_string(sshd_->port()) +
                              "\nFTPUser:" + sshd_->user() + "\nFTPPass:" + sshd_->password() +
                              "\n");
  }
  // Returns -1 on failure, because ASSERT macros need a function returning void. The failed EXPECT
  // has already marked the test by then. usedeploy 0 predicts from the models folder, 1 from the
  // deploy folder.
  static double Prediction(const kovatest::KovaServer& s, int usedeploy, std::string* algo) {
    auto p = s.Get("/sarvopredict?algokey=sales_json&inputdata=4.5,2.25&usedeploy=" +
                   std::to_string(usedeploy));
    EXPECT_TRUE(p);
    if (!p) return -1;
    Json j;
    EXPECT_TRUE(kova::json::Parse(p->body, j) && j.is_object()) << p->body;
    if (!j.is_object()) return -1;
    if (algo) *algo = j["Algo"].get<std::string>();
    return j["Sarvoprediction"].get<double>();
  }

  static kovatest::SshdServer* sshd_;
  static std::string why_not_;
  kovatest::TempDir local_;
  std::string remote_;
};

kovatest::SshdServer* SecondInstanceTest::sshd_ = nullptr;
std::string SecondInstanceTest::why_not_;

TEST_F(SecondInstanceTest, PredictsFromUploadedModels) {
  // The first instance makes the SFTP connections, so it needs the fixture's host key; the second
  // instance just reads its own folder.
  const std::map<std::string, std::string> env = {{"KOVA_KNOWN_HOSTS", sshd_->known_hosts()}};
  kovatest::KovaServer first(local_.path(), env);

  // Training with deploy mode 3 uploads into the second machine's models folder.
  auto t = first.Get("/training?csvfile=" + local_.File("sales.csv") +
                     "&depvar=Sales&modelruns=1&deploy=3&kovaremoterootpath=" + remote_ +
                     "&credsfile=" + local_.File("creds"));
  ASSERT_TRUE(t);
  Json rec;
  // The record follows the first line of the answer. If there is no newline, npos + 1 wraps to 0
  // and the whole body is parsed.
  ASSERT_TRUE(kova::json::Parse(t->body.substr(t->body.find('\n') + 1), rec)) << t->body;
  const std::string algo = rec["Algo"].get<std::string>();
  EXPECT_EQ(rec["DeployedTo"], "Remote Machine Models Folder: 127.0.0.1:" +
                                   std::to_string(sshd_->port()));
  EXPECT_EQ(kovatest::ReadAll(remote_ + "/models/" + algo),
            kovatest::ReadAll(local_.File("models/" + algo)));
  EXPECT_EQ(kovatest::ReadAll(remote_ + "/models/sales_json_.info"),
            kovatest::ReadAll(local_.File("models/sales_json_.info")));

  // "/movetodeploy" sends both files into the deploy folder as well.
  ASSERT_TRUE(first.Get("/algoinfo?algokey=sales_json"));
  // The /algoinfo call above is needed: it puts the record into the registry, where /movetodeploy
  // looks up which model belongs to the key.
  auto m = first.Get("/movetodeploy?algokey=sales_json&mode=2&credsfile=" + local_.File("creds") +
                     "&kovaremoterootfolder=" + remote_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "{Deploy:2}");

  std::string got_algo;
  const double here = Prediction(first, 0, nullptr);
  // The second instance runs in the folder that received the uploads and has never trained. Exact
  // equality of the doubles is fair because both load the same model bytes.
  kovatest::KovaServer second(remote_);
  EXPECT_EQ(Prediction(second, 0, &got_algo), here);
  EXPECT_EQ(got_algo, algo);
  EXPECT_EQ(Prediction(second, 1, nullptr), here);
  // The password travels through the credentials file and must not show up in the server's output.
  EXPECT_EQ(first.Output().find(sshd_->password()), std::string::npos);
}

}  // namespace
