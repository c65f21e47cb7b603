/*
 * Checks what readers see of one key's model files while a training is open, after its commit,
 * after it is abandoned and after its registry write fails, then how old plain files and crash
 * leftovers are handled. The fixture's Train runs a whole begin, seal and commit cycle, and Open
 * reads a model back as text, so most tests lay down a set "one" and look for it or "two"
 * afterwards. Tests that must look inside an open training call Training::Begin themselves. Nearly
 * all paths are relative, so the working directory must stay put.
 */
#include "modelset/modelset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "encryption/encryption.h"
#include "kovdb/kovdb.h"
#include "support/temp_dir.h"

namespace {

using modelset::Training;

class ModelSetTest : public kovatest::InTempDirTest {
 protected:
  // One training of k_json that seals `model` for the given learners and commits.
  kova::Status Train(const std::string& model, const std::vector<std::string>& learners,
                     const std::string& algo) {
    auto t = Training::Begin("k_json");
    if (!t) return t.error();
    for (const auto& l : learners) {
      // The ordinary models path is passed on purpose: while this thread's training is open, the
      // sealed file lands in the staged folder under the same name.
      if (auto st = encryption::EncryptFile("./models/k_json" + l, model, "pw"); !st.ok()) return st;
    }
    if (auto st = kova::files::WriteFileAtomic((*t)->Staged("k_json_predictions.csv"), model, 0600);
        !st.ok())
      return st;
    // The early returns above drop the training uncommitted, so a failed seal leaves the previous
    // set in place.
    return (*t)->Commit(Record(algo, model), algo, 0);
  }
  static std::string Record(const std::string& algo, const std::string& tag) {
    return "{\n \"Algokey\": \"k_json\",\n \"Algo\": \"" + algo + "\",\n \"Filename\": \"" + tag +
           "\"\n}";
  }
  // A failed read comes back as its message in parentheses, so it cannot equal a tag such as "one"
  // and shows up in the test output.
  static std::string Open(const std::string& name) {
    auto r = encryption::DecryptFile(kova::files::WorkingDir() + "/models/" + name, "pw");
    return r.ok() ? *r : "(" + r.message() + ")";
  }
};

TEST_F(ModelSetTest, NothingIsVisibleBeforeTheCommitAndEverythingAfter) {
  ASSERT_TRUE(Train("one", {"gp", "nn"}, "k_jsongp").ok());
  EXPECT_EQ(Open("k_jsongp"), "one");
  {
    auto t = Training::Begin("k_json");
    ASSERT_TRUE(t.ok()) << t.message();
    ASSERT_TRUE(encryption::EncryptFile("./models/k_jsongp", "two", "pw").ok());
    // The training itself reads what it staged; everyone else the old set.
    EXPECT_EQ(Open("k_jsongp"), "two");
    std::string other;
    // The staged view belongs to the thread that began the training, so a fresh thread acts as an
    // outside reader. Joining at once makes `other` ready to compare.
    std::thread([&] { other = Open("k_jsongp"); }).join();
    EXPECT_EQ(other, "one");
    ASSERT_TRUE((*t)->Commit(Record("k_jsongp", "two"), "k_jsongp", 0).ok());
  }
  EXPECT_EQ(Open("k_jsongp"), "two");
  // The learner that did not run this time keeps its earlier file.
  EXPECT_EQ(Open("k_jsonnn"), "one");
  EXPECT_EQ(kovatest::ReadAll("models/k_json_.info"), Record("k_jsongp", "two"));
  auto stored = kovdb::Opendb("kova.db", "k_json", kovdb::kReadRecord);
  ASSERT_TRUE(stored.ok());
  EXPECT_NE(stored->find("\"Filename\": \"two\""), std::string::npos) << *stored;
}

TEST_F(ModelSetTest, AnAbandonedTrainingLeavesNoTrace) {
  ASSERT_TRUE(Train("one", {"gp"}, "k_jsongp").ok());
  {
    auto t = Training::Begin("k_json");
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(encryption::EncryptFile("./models/k_jsongp", "two", "pw").ok());
    // This learner has no committed file, so its name must vanish altogether, while k_jsongp must
    // fall back to "one".
    ASSERT_TRUE(encryption::EncryptFile("./models/k_jsonrdg", "two", "pw").ok());
  }
  EXPECT_EQ(Open("k_jsongp"), "one");
  EXPECT_FALSE(kova::files::Exists("models/k_jsonrdg"));
  EXPECT_EQ(kovatest::ReadAll("models/k_json_.info"), Record("k_jsongp", "one"));
}

TEST_F(ModelSetTest, ARegistryWriteFailureKeepsTheOldSet) {
  ASSERT_TRUE(Train("one", {"gp"}, "k_jsongp").ok());
  std::filesystem::remove("kova.db");
  ASSERT_TRUE(kova::files::EnsureDir("kova.db").ok());  // cannot be opened as a database
  // Both files are staged before the commit fails, which covers a replaced model (gp) and a brand
  // new one (nn).
  kova::Status st = Train("two", {"gp", "nn"}, "k_jsonnn");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("registry write failed: ", 0), 0u) << st.message();
  EXPECT_EQ(Open("k_jsongp"), "one");
  EXPECT_EQ(kovatest::ReadAll("models/k_json_.info"), Record("k_jsongp", "one"));
  EXPECT_FALSE(kova::files::Exists("models/k_jsonnn"));
}

TEST_F(ModelSetTest, PlainFilesOfEarlierVersionsAreAdoptedUnchanged) {
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  ASSERT_TRUE(encryption::EncryptFile("./models/k_jsonlgr", "old", "pw").ok());
  ASSERT_TRUE(kova::files::WriteFileAtomic("models/k_json_.info", Record("k_jsonlgr", "old"), 0644).ok());
  ASSERT_TRUE(kova::files::WriteFileAtomic("models/other_jsongp", "x", 0644).ok());
  {
    auto t = Training::Begin("k_json");
    ASSERT_TRUE(t.ok());
    // Adopted: still the same bytes under the same names, now through the set.
    EXPECT_EQ(Open("k_jsonlgr"), "old");
    // Begin does the adopting, not Commit: this training is never committed.
    EXPECT_TRUE(std::filesystem::is_symlink("models/k_jsonlgr"));
  }
  EXPECT_EQ(kovatest::ReadAll("models/k_json_.info"), Record("k_jsonlgr", "old"));
  // Files of other keys are not touched.
  EXPECT_FALSE(std::filesystem::is_symlink("models/other_jsongp"));
}

TEST_F(ModelSetTest, ATrainingHoldsItsKeyAndRecoveryTidiesLeftovers) {
  auto t = Training::Begin("k_json");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(encryption::EncryptFile("./models/k_jsongp", "staged", "pw").ok());
  // A separate open gives its own flock owner, so the probe conflicts with the training even
  // within one process.
  int fd = ::open("models/.sets/k_json/lock", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // A held key is left alone by the start-up recovery.
  const std::string staged = (*t)->Folder();
  modelset::RecoverAll();
  EXPECT_TRUE(kova::files::Exists(staged + "/k_jsongp"));
  // As if the process had died: the lock goes, the staged folder stays behind.
  std::filesystem::copy(staged, "keep", std::filesystem::copy_options::recursive);
  // Ending the training clears its staged folder, hence the copy taken first and renamed back.
  t->reset();
  std::filesystem::rename("keep", staged);
  ASSERT_TRUE(kova::files::WriteFileAtomic("models/x_jsongp.tmp12_34", "half", 0600).ok());
  // The probe now gets the lock and must give it back before recovery, which skips held keys.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  modelset::RecoverAll();
  EXPECT_FALSE(kova::files::Exists(staged));
  EXPECT_FALSE(kova::files::Exists("models/x_jsongp.tmp12_34"));
  EXPECT_FALSE(kova::files::Exists("models/k_jsongp"));
}

}  // namespace
