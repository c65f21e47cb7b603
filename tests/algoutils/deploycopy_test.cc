/*
 * Runs the copy of a model file into a deploy folder on real files, with stdout captured around
 * each call, because the outcome shows in three places: the result, the bytes on disk and the log
 * line. The cases set apart two kinds of trouble: a deploy folder that already exists or cannot be
 * made only warns and the copy goes on, while a missing source or an unwritable destination fails
 * the call.
 */
#include "algoutils/deploycopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace {

// Relative paths such as "deploy/model" resolve inside the fixture's temporary folder, which is
// the working folder when a test starts.
class DeploycopyTest : public kovatest::InTempDirTest {};

TEST_F(DeploycopyTest, CreatesDeployFolderAndCopiesBytes) {
  // The length 9 keeps the embedded zero byte and the two bytes after it; without it the string
  // would end after "sealed".
  const std::string bytes = std::string("sealed\0\x01\xff", 9) + std::string(70000, 'q');
  dir_.Write("model", bytes);
  testing::internal::CaptureStdout();
  auto r = algoutils::Deploycopy("model", "./deploy/model");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "1");
  EXPECT_EQ(kovatest::ReadAll("deploy/model"), bytes);
  EXPECT_NE(out.find("INFO [Deploycopy Algoutils]"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;

  struct stat st{};
  ASSERT_EQ(::stat("deploy", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_EQ(::stat("deploy/model", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DeploycopyTest, ExistingFolderWarnsAndStillCopies) {
  ASSERT_TRUE(kova::files::EnsureDir("deploy").ok());
  // Longer than the new text, so a copy that did not truncate would leave a tail behind.
  dir_.Write("deploy/model", "old and longer text");
  dir_.Write("model", "new");
  testing::internal::CaptureStdout();
  auto r = algoutils::Deploycopy("model", "deploy/model");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "1");
  EXPECT_EQ(kovatest::ReadAll("deploy/model"), "new");
  EXPECT_NE(out.find("WARN [Deploycopy Algoutils - "), std::string::npos) << out;
  // The folder-exists case prints no "Cannot create directory" message.
  EXPECT_EQ(out.find("Message: Cannot create directory"), std::string::npos) << out;
}

TEST_F(DeploycopyTest, MissingSourceLeavesDestinationAlone) {
  ASSERT_TRUE(kova::files::EnsureDir("deploy").ok());
  dir_.Write("deploy/model", "keep me");
  testing::internal::CaptureStdout();
  auto r = algoutils::Deploycopy("nothere", "deploy/model");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(kovatest::ReadAll("deploy/model"), "keep me");
  EXPECT_NE(out.find("WARN [Deploycopy Algoutils - " + r.message() + "]"), std::string::npos)
      << out;
}

TEST_F(DeploycopyTest, UnwritableDestinationIsAnError) {
  dir_.Write("model", "x");
  testing::internal::CaptureStdout();
  // Only "deploy" gets made, not "deploy/missing", so the destination cannot be written.
  auto r = algoutils::Deploycopy("model", "deploy/missing/model");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(out.find("ERROR [Deploycopy Algoutils - "), std::string::npos) << out;
}

TEST_F(DeploycopyTest, FolderThatCannotBeMadeIsReportedButCopyGoesOn) {
  dir_.Write("model", "x");
  // A working folder that has gone away: the deploy folder cannot be made.
  ASSERT_TRUE(kova::files::EnsureDir("gone").ok());
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir((dir_.path() + "/gone").c_str()), 0);
  testing::internal::CaptureStdout();
  // Absolute paths, since relative ones no longer resolve from the removed working folder.
  auto r = algoutils::Deploycopy(dir_.File("model"), dir_.File("copy"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(kovatest::ReadAll(dir_.File("copy")), "x");
  EXPECT_NE(out.find("WARN [Deploycopy Algoutils - "), std::string::npos) << out;
  EXPECT_NE(out.find("Message: Cannot create directory: "), std::string::npos) << out;
}

}  // namespace
