/*
 * Checks the text form of log lines and what the log writer leaves in a file. The fixture pins the
 * process to US Eastern time and puts the earlier zone back afterwards, so the expected strings do
 * not depend on the machine's zone. Times are built from one fixed second plus nanoseconds and go
 * to the formatters, or to the writer, whose file is then read back. The zone belongs to the whole
 * process, so a test that changes TZ calls tzset before it formats again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/log.h"
#include "support/temp_dir.h"

namespace {

using kova::log::FormatLine;
using kova::log::FormatTimestamp;
using kova::log::Layout;
using kova::log::Level;

class LogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv may not survive the setenv below.
    // had_tz_ keeps an unset TZ apart from an empty one, which TearDown must restore differently.
    old_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "EST5EDT", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // 2023-11-14 22:13:20 UTC plus the given nanoseconds.
  static kova::log::TimePoint At(long long nanos) {
    return kova::log::TimePoint(std::chrono::seconds(1700000000)) +
           std::chrono::duration_cast<kova::log::TimePoint::duration>(std::chrono::nanoseconds(nanos));
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(LogFormatTest, FractionIsCutNotRounded) {
  struct Case {
    long long nanos;
    Layout layout;
    const char* want;
  };
  // Rounding to four digits would carry .999999999 into the next second and turn .123456789 into
  // .1235; cutting gives .9999 and .1234. The last case, 50000 ns, is .00005 s and must stay
  // .0000.
  const Case cases[] = {
      {999999999, Layout::kLong, "Tue, 14 Nov 2023 17:13:20.9999 EST"},
      {999999999, Layout::kShort, "Tue, 14 Nov 2023 17:13:20 EST"},
      {0, Layout::kLong, "Tue, 14 Nov 2023 17:13:20.0000 EST"},
      {123456789, Layout::kLong, "Tue, 14 Nov 2023 17:13:20.1234 EST"},
      {50000, Layout::kLong, "Tue, 14 Nov 2023 17:13:20.0000 EST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimestamp(At(c.nanos), c.layout), c.want) << c.nanos;
  }
}

TEST_F(LogFormatTest, SummerTimeZoneAbbreviation) {
  auto july = kova::log::TimePoint(std::chrono::seconds(1688212800));  // 2023-07-01 12:00 UTC
  EXPECT_EQ(FormatTimestamp(july, Layout::kShort), "Sat, 01 Jul 2023 08:00:00 EDT");
}

// The same second after the process's zone changed is written in the new zone.
TEST_F(LogFormatTest, SameSecondAfterAZoneChange) {
  EXPECT_EQ(FormatTimestamp(At(0), Layout::kShort), "Tue, 14 Nov 2023 17:13:20 EST");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(At(0), Layout::kShort), "Tue, 14 Nov 2023 22:13:20 UTC");
  // XYZ0 has the same offset as UTC0 and differs only in its abbreviation, so a formatter that
  // reused earlier text after comparing offsets alone would fail here.
  setenv("TZ", "XYZ0", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(At(0), Layout::kLong), "Tue, 14 Nov 2023 22:13:20.0000 XYZ");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(At(1), Layout::kShort), "Tue, 14 Nov 2023 17:13:20 EST");
}

TEST_F(LogFormatTest, LineForm) {
  EXPECT_EQ(FormatLine(At(999999999), Level::kInfo, Layout::kLong, "training"),
            "[Tue, 14 Nov 2023 17:13:20.9999 EST] INFO [training]\n");
  EXPECT_EQ(FormatLine(At(0), Level::kWarn, Layout::kShort, "main - x"),
            "[Tue, 14 Nov 2023 17:13:20 EST] WARN [main - x]\n");
  EXPECT_EQ(FormatLine(At(0), Level::kError, Layout::kShort, "opendb kovdb - e"),
            "[Tue, 14 Nov 2023 17:13:20 EST] ERROR [opendb kovdb - e]\n");
}

TEST_F(LogFormatTest, LogFileAppendsWholeRecords) {
  kovatest::TempDir dir;
  std::string path = dir.File("kovalogs.txt");
  writelogs::WritekovalogsAt(path, At(999999999), "Starting KOVA");
  // This record carries the earlier time, so the order in the file must follow the calls and not
  // the timestamps.
  writelogs::WritekovalogsAt(path, At(0), "KOVA successfully started");
  EXPECT_EQ(kovatest::ReadAll(path),
            "[Tue, 14 Nov 2023 17:13:20.9999 EST] INFO [Starting KOVA]\n"
            "[Tue, 14 Nov 2023 17:13:20.0000 EST] INFO [KOVA successfully started]\n");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogFormatTest, MissingFolderIsReportedAndSurvived) {
  kovatest::TempDir dir;
  std::string path = dir.File("gone/kovalogs.txt");
  testing::internal::CaptureStdout();
  writelogs::WritekovalogsAt(path, At(0), "x");
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start of the output; what follows the comma is left
  // open.
  EXPECT_EQ(out.rfind("ERROR: Cannot write to file: " + path + ":,", 0), 0u) << out;
}

}  // namespace
