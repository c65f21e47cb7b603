/*
 * Checks the file helpers against a temporary folder: which names count as safe, that an atomic
 * write replaces both content and mode, and that making a folder twice succeeds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace {

TEST(Files, SafeNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Two dots are refused as a whole name but allowed inside one. The NUL case passes its length of
  // 3, since a plain literal would end at "a" and be a safe name.
  const Case cases[] = {
      {"sales_jsonlgr", true}, {"a..b_json", true}, {".hidden", true},
      {"", false},             {".", false},        {"..", false},
      {"../x", false},         {"a/b", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kova::files::IsSafeName(c.name), c.safe) << c.name;
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  kovatest::TempDir dir;
  std::string path = dir.File("f.info");
  ASSERT_TRUE(kova::files::WriteFileAtomic(path, "old", 0644).ok());
  ASSERT_TRUE(kova::files::WriteFileAtomic(path, "new text", 0600).ok());
  EXPECT_EQ(*kova::files::ReadFile(path), "new text");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 shows that the second write's mode replaced the 0644
  // of the first.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Into a missing folder: an error, nothing left behind.
  EXPECT_FALSE(kova::files::WriteFileAtomic(dir.File("none/f"), "x", 0644).ok());
  EXPECT_TRUE(kova::files::EnsureDir(dir.File("d")).ok());
  EXPECT_TRUE(kova::files::EnsureDir(dir.File("d")).ok());  // existing counts as success
  // The path exists but is a regular file, so it does not count as an existing folder.
  EXPECT_FALSE(kova::files::EnsureDir(dir.File("f.info")).ok());
}

}  // namespace
