/*
 * Tests reading an SFTP credentials file and uploading a model or its description to another
 * machine. The first group needs no server: it covers the parser and the logins that fail before
 * or during connecting. The second group sends files to an OpenSSH server on loopback and compares
 * them byte for byte with the local ones. The server is shared by the suite, while each test gets
 * a new local directory and a new remote folder. The known-hosts file reaches the code through an
 * environment variable, which the fixture saves and restores.
 */
#include "registry/kovftp.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kNoConnection = "ERROR: Cannot make FTP connection. Check credentials.";

// Returns what f printed to standard output. An ASSERT inside f leaves only f, so checks placed
// after the call still run.
std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

class ReadcredsTest : public kovatest::InTempDirTest {};

TEST_F(ReadcredsTest, ParsesTheFourLines) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* user;
    const char* pass;
  };
  // A value is the text between the first and second colon and is taken as it is. So "FTPPort: 22"
  // yields " 22", which does not read as a number and becomes 0. An empty file is still a readable
  // one: its port is 0, not the -1 that marks an unreadable file.
  const Case cases[] = {
      {"FTPHost:10.0.0.5\nFTPPort:2222\nFTPUser:deploy\nFTPPass:s3cret\n", "10.0.0.5", 2222,
       "deploy", "s3cret"},
      // Any order, leading blanks and tabs, CRLF, later lines win, no trimming of values.
      {"\t FTPPass:a b\r\nFTPUser:u\r\n  FTPHost:h1\r\nFTPHost:h2\r\nFTPPort:22\r\n", "h2", 22,
       "u", "a b"},
      // Value ends at the second colon; lines without a colon are ignored.
      {"FTPHost:host:ignored\nFTPPort 99\nFTPPort:7\nother:line\n", "host", 7, "", ""},
      // A port that does not read is 0.
      {"FTPHost:x\nFTPPort:22a\n", "x", 0, "", ""},
      {"FTPPort: 22\n", "", 0, "", ""},
      {"", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    dir_.Write("creds", c.text);
    kovftp::Credentials got = kovftp::readcreds("creds");
    EXPECT_EQ(got.host, c.host) << c.text;
    EXPECT_EQ(got.port, c.port) << c.text;
    EXPECT_EQ(got.user, c.user) << c.text;
    EXPECT_EQ(got.password, c.pass) << c.text;
  }
}

TEST_F(ReadcredsTest, UnreadableFilesGivePortMinusOne) {
  std::string out = Captured([] { EXPECT_EQ(kovftp::readcreds("missing").port, -1); });
  EXPECT_NE(out.find("INFO [readcreds kovftp]"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [readcreds kovftp - ERROR: cannot read credentials file:  missing\n]"),
            std::string::npos)
      << out;

  // A directory exists but cannot be read as a file, which leads to the second of the two error
  // texts.
  ASSERT_TRUE(kova::files::EnsureDir("adir").ok());
  out = Captured([] { EXPECT_EQ(kovftp::readcreds("adir").port, -1); });
  EXPECT_NE(out.find("ERROR [readcreds kovftp - ERROR: cannot read ftp credential file:  adir\n]"),
            std::string::npos)
      << out;
}

// The port of -1 stops the login early. The absence of the "Making FTP" line shows that no
// connection was tried.
TEST_F(ReadcredsTest, LoginFailsBeforeConnectingWithoutCredentials) {
  std::string out = Captured([] {
    auto r = kovftp::Sftplogin("a_json", "a_jsongp", 3, "/opt/kova", "missing", 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), kNoConnection);
  });
  EXPECT_NE(out.find("ERROR [Sftplogin kovftp cannot make FTP conenction]"), std::string::npos);
  EXPECT_EQ(out.find("Making FTP conenction"), std::string::npos);
}

// Port 0 does not count as missing credentials: the login goes on to connect and fails there, with
// the connection's own message instead of kNoConnection.
TEST_F(ReadcredsTest, PortThatDoesNotReadFailsToConnect) {
  dir_.Write("creds", "FTPHost:127.0.0.1\nFTPPort:22a\nFTPUser:u\nFTPPass:p\n");
  std::string out = Captured([] {
    auto r = kovftp::Sftplogin("a_json", "a_jsongp", 3, "/opt/kova", "creds", 0);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message(), kNoConnection);
  });
  EXPECT_NE(out.find("INFO [Sftplogin kovftp Making FTP conenction]"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [Sftplogin kovftp - "), std::string::npos) << out;
}

// Uploads against a real OpenSSH server on loopback.
class SftpTest : public kovatest::InTempDirTest {
 public:
  // Starting sshd once per suite saves time. A null pointer means it could not start, and why_not_
  // then gives the reason for the skip.
  static void SetUpTestSuite() { server_ = kovatest::SshdServer::Start(&why_not_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << why_not_;
    InTempDirTest::SetUp();
    // The value is copied into a string because the setenv that follows may invalidate the pointer
    // from getenv. The comma puts both assignments under the if.
    if (const char* v = std::getenv(kovftp::kKnownHostsEnv)) saved_known_ = v, had_known_ = true;
    ::setenv(kovftp::kKnownHostsEnv, server_->known_hosts().c_str(), 1);
    // The second machine's working folder, with its models and deploy folders.
    remote_ = server_->MakeUserFolder("remote" + std::to_string(++counter_));
    ASSERT_EQ(::mkdir((remote_ + "/models").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((remote_ + "/deploy").c_str(), 0755), 0);
    ASSERT_TRUE(server_->GiveToUser(remote_));

    ASSERT_TRUE(kova::files::EnsureDir("models").ok());
    // The length 13 is given so that the zero byte inside the literal does not end the string: 6 +
    // 1 + 5 + 1 bytes. With the padding the file has 100013 bytes, so an upload that handles text
    // only, or stops after one small block, is noticed.
    dir_.Write("models/s_jsongp", std::string("sealed\0bytes\xff", 13) + std::string(100000, 'z'));
    dir_.Write("models/s_json_.info", "{\n \"Algokey\": \"s_json\"\n}");
    WriteCreds(server_->password());
  }
  void TearDown() override {
    // Google Test calls TearDown even when SetUp has skipped. The base SetUp has not run in that
    // case, so its TearDown must not run either.
    if (server_ == nullptr) return;
    if (had_known_) {
      ::setenv(kovftp::kKnownHostsEnv, saved_known_.c_str(), 1);
    } else {
      ::unsetenv(kovftp::kKnownHostsEnv);
    }
    InTempDirTest::TearDown();
  }
  void WriteCreds(const std::string& password) {
    dir_.Write("creds", "FTPHost:127.0.0.1\nFTPPort:" + std::to_string(server_->port()) +
                            "\nFTPUser:" + server_->user() + "\nFTPPass:" + password + "\n");
  }
  // sendinfo chooses the file: 0 sends the model, 1 the description. The mode chooses the remote
  // folder: 3 for models, 2 for deploy.
  kova::Result<std::string> Send(int mode, int sendinfo) {
    return kovftp::Sftplogin("s_json", "s_jsongp", mode, remote_, "creds", sendinfo);
  }
  // The host and port that Sftplogin returns on success.
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  using InTempDirTest::dir_;
  static kovatest::SshdServer* server_;
  static std::string why_not_;
  static int counter_;
  std::string remote_;
  std::string saved_known_;
  bool had_known_ = false;
};

kovatest::SshdServer* SftpTest::server_ = nullptr;
std::string SftpTest::why_not_;
// Static because Google Test builds a new fixture object for each test. It grows with each SetUp,
// so no two uploads share a remote folder and files left by one case cannot satisfy or spoil
// another.
int SftpTest::counter_ = 0;

TEST_F(SftpTest, UploadsModelAndDescriptionIntoModelsAndDeployFolders) {
  for (int mode : {3, 2}) {
    const std::string folder = remote_ + (mode == 3 ? "/models/" : "/deploy/");
    std::string out = Captured([&] {
      auto model = Send(mode, 0);
      ASSERT_TRUE(model.ok()) << model.message();
      EXPECT_EQ(*model, Address());
      auto info = Send(mode, 1);
      ASSERT_TRUE(info.ok()) << info.message();
    });
    EXPECT_EQ(kovatest::ReadAll(folder + "s_jsongp"), kovatest::ReadAll("models/s_jsongp"));
    EXPECT_EQ(kovatest::ReadAll(folder + "s_json_.info"), kovatest::ReadAll("models/s_json_.info"));
    EXPECT_NE(out.find("INFO [storesftp kovftp Atempting to Transfer " + dir_.path() +
                       "/models/s_jsongp To " + folder + "s_jsongp\n]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO [storesftp kovftp Checking Remote File Details:  "),
              std::string::npos);
    // Differs from the line before by the dash alone: two separate log lines are expected.
    EXPECT_NE(out.find("INFO [storesftp kovftp - Checking Remote File Details:  "),
              std::string::npos);
    EXPECT_NE(out.find("INFO [storesftp kovftp Files successfully and securely transfered]"),
              std::string::npos);
    EXPECT_EQ(out.find(server_->password()), std::string::npos);
  }
}

// Sending does not promote the twin. The file keeps its .infow name on the other machine, where a
// reader there can promote it.
TEST_F(SftpTest, TwinIsSentUnderTheTwinName) {
  ASSERT_EQ(::rename("models/s_json_.info", "models/s_json_.infow"), 0);
  auto r = Send(3, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(kovatest::ReadAll(remote_ + "/models/s_json_.infow"), "{\n \"Algokey\": \"s_json\"\n}");
  EXPECT_FALSE(kova::files::Exists(remote_ + "/models/s_json_.info"));
}

TEST_F(SftpTest, FailuresSendNothing) {
  struct Case {
    const char* name;
    // The lambdas reach the fixture through a reference to SftpTest from inside a derived test
    // class. C++ forbids protected access that way, which is why the fixture's members are public.
    std::function<void(SftpTest&)> arrange;
    int mode;
    int sendinfo;
  };
  const Case cases[] = {
      {"wrong password", [](SftpTest& t) { t.WriteCreds("not-the-password"); }, 3, 0},
      {"unknown host key",
       [](SftpTest& t) {
         // An empty file knows no host, so the server's key cannot be confirmed and the login must
         // fail before anything is sent.
         t.dir_.Write("empty_known_hosts", "");
         ::setenv(kovftp::kKnownHostsEnv, t.dir_.File("empty_known_hosts").c_str(), 1);
       },
       3, 0},
      {"changed host key",
       [](SftpTest&) {
         ::setenv(kovftp::kKnownHostsEnv, server_->ForeignKnownHosts().c_str(), 1);
       },
       3, 0},
      {"missing remote folder", [](SftpTest& t) { ::rmdir((t.remote_ + "/models").c_str()); }, 3, 0},
      {"missing local model", [](SftpTest&) { ::unlink("models/s_jsongp"); }, 2, 0},
      {"missing description and twin", [](SftpTest&) { ::unlink("models/s_json_.info"); }, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Google Test has already run SetUp, so each case first undoes the previous state and then
    // builds a new one. This also resets the environment variable, the credentials and any files
    // the last case removed. The final TearDown by the framework closes the last case.
    TearDown();
    SetUp();
    c.arrange(*this);
    std::string out = Captured([&] {
      auto r = Send(c.mode, c.sendinfo);
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.message().empty());
    });
    EXPECT_NE(out.find("ERROR [Sftplogin kovftp - "), std::string::npos) << out;
    EXPECT_EQ(out.find(server_->password()), std::string::npos);
    // Looks for the model and the description in both folders, whichever was the target, since a
    // failed transfer must not leave a partial file behind.
    for (const char* f : {"/models/s_jsongp", "/deploy/s_jsongp", "/models/s_json_.info",
                          "/deploy/s_json_.info", "/deploy/s_json_.infow"}) {
      EXPECT_FALSE(kova::files::Exists(remote_ + f)) << f;
    }
  }
}

// Each call puts the folder part into the name that is used: the model name when the model is
// sent, the key when the description is sent.
TEST_F(SftpTest, KeysWithFolderPartsAreRefused) {
  auto r = kovftp::Sftplogin("s_json", "../s_jsongp", 3, remote_, "creds", 0);
  EXPECT_FALSE(r.ok());
  r = kovftp::Sftplogin("../s_json", "s_jsongp", 3, remote_, "creds", 1);
  EXPECT_FALSE(r.ok());
}

}  // namespace
