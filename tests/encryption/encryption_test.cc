/*
 * Tests the sealing of files under a passphrase and the choice of that passphrase. A sealed file
 * is a 12-byte nonce, the ciphertext and a 16-byte tag; the tests write one with EncryptFile,
 * inspect or alter its raw bytes, and read it back with DecryptFile. StageModels is tested as a
 * scoped redirection of files in the models folder. The passphrase tests depend on an environment
 * variable and on a file in the working directory, so their fixture clears the variable first.
 */
#include "encryption/encryption.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace {

using encryption::DecryptFile;
using encryption::EncryptFile;

class SealedFileTest : public kovatest::InTempDirTest {};

TEST_F(SealedFileTest, RoundTripsWithFreshNonce) {
  const std::string text = "model text\n1.5,2.5\n";
  ASSERT_TRUE(EncryptFile("a", text, "secret").ok());
  ASSERT_TRUE(EncryptFile("b", text, "secret").ok());
  auto a = kova::files::ReadFile("a");
  auto b = kova::files::ReadFile("b");
  ASSERT_TRUE(a.ok() && b.ok());
  // 28 is the nonce plus the tag: the 19 bytes of text become 47.
  EXPECT_EQ(a->size(), text.size() + 28);
  // The same text under the same passphrase must still give different bytes, because the nonce is
  // drawn anew for each file.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("model text"), std::string::npos);
  for (const char* f : {"a", "b"}) {
    auto plain = DecryptFile(f, "secret");
    ASSERT_TRUE(plain.ok()) << plain.message();
    EXPECT_EQ(*plain, text);
  }
}

TEST_F(SealedFileTest, EmptyPlaintextSealsTo28Bytes) {
  ASSERT_TRUE(EncryptFile("empty", "", "pw").ok());
  auto bytes = kova::files::ReadFile("empty");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 28u);
  auto plain = DecryptFile("empty", "pw");
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, "");
}

TEST_F(SealedFileTest, EveryAlteredByteIsRejected) {
  const std::string text = "abc";
  ASSERT_TRUE(EncryptFile("m", text, "pw").ok());
  const std::string sealed = *kova::files::ReadFile("m");
  // With 3 bytes of text the file has 31: indices 0 to 11 are the nonce, 12 to 14 the ciphertext
  // and 15 to 30 the tag. Starting from the intact copy each time means that one flipped bit alone
  // has to cause the refusal.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    ASSERT_TRUE(kova::files::WriteFileAtomic("m", bad, 0644).ok());
    EXPECT_FALSE(DecryptFile("m", "pw").ok()) << "byte " << i;
  }
}

TEST_F(SealedFileTest, WrongPassphraseShortAndMissingFilesFail) {
  ASSERT_TRUE(EncryptFile("m", "abc", "pw").ok());
  EXPECT_FALSE(DecryptFile("m", "other").ok());

  // One byte less than nonce and tag together, so the file cannot be split into its parts.
  ASSERT_TRUE(kova::files::WriteFileAtomic("short", std::string(27, 'x'), 0644).ok());
  EXPECT_FALSE(DecryptFile("short", "pw").ok());

  testing::internal::CaptureStdout();
  auto missing = DecryptFile("nope", "pw");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(out.rfind("ERROR: Cannot read file:  ", 0), 0u) << out;
}

TEST_F(SealedFileTest, SealingIntoMissingFolderFails) {
  EXPECT_FALSE(EncryptFile("nofolder/m", "abc", "pw").ok());
}

TEST_F(SealedFileTest, FileBitsAreOwnerOnlyWhateverTheCreationMask) {
  // A mask of 0 takes no bits away, so the 0600 seen below must come from the code that creates
  // the file.
  const mode_t old_mask = ::umask(0);
  const bool ok = EncryptFile("m", "abc", "pw").ok();
  ::umask(old_mask);
  // Asserted only after the mask is back: a failing ASSERT leaves the function at once and would
  // leave later tests running with mask 0.
  ASSERT_TRUE(ok);
  struct stat st{};
  ASSERT_EQ(::stat("m", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SealedFileTest, StagingRedirectsThisThreadsModelsFolderFiles) {
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  ASSERT_TRUE(kova::files::EnsureDir("stage").ok());
  ASSERT_TRUE(EncryptFile("./models/k_jsongp", "old", "pw").ok());
  {
    encryption::StageModels staged("stage", "k_json");
    ASSERT_TRUE(EncryptFile("./models/k_jsongp", "new", "pw").ok());
    // Written through a relative path and read through an absolute one, so both spellings of the
    // models folder must lead to the staged file.
    EXPECT_EQ(*DecryptFile(kova::files::WorkingDir() + "/models/k_jsongp", "pw"), "new");
    // Another thread still sees the models folder as it was.
    std::string other;
    std::thread([&] { other = *DecryptFile("./models/k_jsongp", "pw"); }).join();
    EXPECT_EQ(other, "old");
    // The key's models that a helper thread seals are staged too; other keys' are not.
    std::thread([] {
      EXPECT_TRUE(EncryptFile("./models/k_jsonnn", "helper", "pw").ok());
      // This name also starts with "k_json", so matching on the bare prefix would stage another
      // key's model by mistake.
      EXPECT_TRUE(EncryptFile("./models/k_jsonx_jsongp", "other key", "pw").ok());
    }).join();
    EXPECT_TRUE(kova::files::Exists("stage/k_jsonnn"));
    EXPECT_FALSE(kova::files::Exists("models/k_jsonnn"));
    EXPECT_TRUE(kova::files::Exists("models/k_jsonx_jsongp"));
    // Files outside the models folder are not redirected.
    ASSERT_TRUE(EncryptFile("plain", "x", "pw").ok());
    EXPECT_TRUE(kova::files::Exists("plain"));
  }
  // Leaving the scope ends the redirection but moves nothing: the old model is still in the models
  // folder and the new one is still in the staging folder.
  EXPECT_EQ(*DecryptFile("./models/k_jsongp", "pw"), "old");
  EXPECT_EQ(*DecryptFile("stage/k_jsongp", "pw"), "new");
  EXPECT_FALSE(kova::files::Exists("stage/plain"));
}

// The key is the 32 ASCII bytes of the hex MD5 of the passphrase; check against
// the openssl command-line tool, which knows nothing about our code.
TEST_F(SealedFileTest, KeyDerivationMatchesIndependentTool) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  ASSERT_TRUE(EncryptFile("m", "hello world", "pw").ok());
  std::string sealed = *kova::files::ReadFile("m");
  // AES-256-CTR with counter block nonce||00000002 gives the GCM keystream.
  std::string iv;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 12; ++i) {
    // The cast keeps bytes of 0x80 and above from becoming negative table indices where char is
    // signed.
    unsigned char c = static_cast<unsigned char>(sealed[i]);
    iv += hex[c >> 4];
    iv += hex[c & 15];
  }
  // GCM with a 12-byte nonce uses counter 1 for the tag and starts the data at counter 2. The 24
  // nonce digits and these 8 make the 32 hex digits of a full counter block.
  iv += "00000002";
  // The tag is dropped because plain CTR does not check it. Here the file has 39 bytes, which
  // leaves 11 for "hello world".
  std::string ct = sealed.substr(12, sealed.size() - 28);
  ASSERT_TRUE(kova::files::WriteFileAtomic("ct", ct, 0644).ok());
  // printf adds no newline, which would change the digest. od then writes each of the 32 digest
  // characters as two hex digits, giving the 64 that a 256-bit key needs.
  std::string cmd =
      "k=$(printf %s pw | openssl md5 -r | cut -c1-32 | tr -d '\\n' | od -An -tx1 | tr -d ' \\n'); "
      "openssl enc -d -aes-256-ctr -K $k -iv " + iv + " -in ct -out pt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(kovatest::ReadAll("pt"), "hello world");
}

class PassphraseTest : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    // Copied into a string because the pointer from getenv may not survive the unsetenv that
    // follows.
    if (const char* v = std::getenv("KOVA_MODEL_PASSPHRASE")) saved_ = v, had_ = true;
    ::unsetenv("KOVA_MODEL_PASSPHRASE");
  }
  void TearDown() override {
    if (had_) ::setenv("KOVA_MODEL_PASSPHRASE", saved_.c_str(), 1);
    InTempDirTest::TearDown();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(PassphraseTest, SettingWins) {
  ::setenv("KOVA_MODEL_PASSPHRASE", "from-env", 1);
  EXPECT_EQ(encryption::ModelPassphrase(), "from-env");
  EXPECT_FALSE(kova::files::Exists(".kova_passphrase"));
}

TEST_F(PassphraseTest, GeneratedOnceKeptPrivateAndNeverLogged) {
  testing::internal::CaptureStdout();
  std::string first = encryption::ModelPassphrase();
  std::string out = testing::internal::GetCapturedStdout();
  // This also guards the search below: an empty passphrase would be found in any output.
  ASSERT_GE(first.size(), 32u);
  EXPECT_NE(out.find("INFO"), std::string::npos);
  EXPECT_EQ(out.find(first), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(".kova_passphrase", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(encryption::ModelPassphrase(), first);
}

TEST_F(PassphraseTest, ConcurrentProcessesAgree) {
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string p = encryption::ModelPassphrase();
      // The temporary stream is destroyed at the end of this statement, which flushes the file.
      // _exit then skips the exit handlers and stdio buffers inherited from the test process.
      std::ofstream("out" + std::to_string(i)) << p;
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // The parent waits before it asks for the passphrase itself, so the children race only among
  // themselves and their files are finished when they are read.
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::string kept = encryption::ModelPassphrase();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kovatest::ReadAll("out" + std::to_string(i)), kept);
}

}  // namespace
