/*
 * Drives Opendb through its numeric modes and checks the outcome both by its answers and by direct
 * SQL on the kv table. As used here, mode 1 stores a record in a bucket, 0 reads it back as JSON,
 * 4 lists the buckets, 41 adds an "Optimal" entry and 30 reads a setting. Record builds the input,
 * and Consistent checks that the fields of one reading stem from one write. Database paths are
 * mostly relative, so the tests count on a working directory with no older kova.db in it. The last
 * tests put threads and processes on the same file.
 */
#include "kovdb/kovdb.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/temp_dir.h"

namespace {

using kova::json::Json;
using kovdb::Opendb;

// The tag is worked into five fields, so a reading that mixes two writes can be told from a whole
// one: tag "7" gives y7, /data/7.csv, "a,b,7", "to 7" and a Created that ends in .7Z.
std::string Record(const std::string& algokey, const std::string& tag, double accuracy,
                   int deployed) {
  Json j;
  j["Algokey"] = algokey;
  j["Algo"] = algokey + "gp";
  j["DependentVariable"] = "y" + tag;
  j["Forecastaccuracy"] = accuracy;
  j["Filename"] = "/data/" + tag + ".csv";
  j["Fieldnames"] = "a,b," + tag;
  j["TestResultsFile"] = "./models/" + algokey + "_predictions.csv";
  j["Deployed"] = deployed;
  j["DeployedTo"] = "to " + tag;
  j["Created"] = "2024-05-01T10:00:00." + tag + "Z";
  return kova::json::DumpIndented(j);
}

// Direct SQL on the file, independent of Opendb.
std::string SqlValue(const std::string& db, const std::string& bucket, const std::string& key) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "SELECT value FROM kv WHERE bucket=? AND key=?", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, bucket.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, key.c_str(), -1, SQLITE_TRANSIENT);
  // A stored empty value comes back as "", so this marker lets a test tell an empty field from an
  // absent row.
  std::string out = "<missing>";
  if (sqlite3_step(s) == SQLITE_ROW) {
    // A blob has no terminating zero, so the length has to come from sqlite3_column_bytes.
    out.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// sqlite3_exec runs all statements of a semicolon-separated string, so one call can update and
// insert. A failed ASSERT returns from this helper only; the calling test goes on.
void SqlExec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_close(h);
}

class KovdbTest : public kovatest::InTempDirTest {};

TEST_F(KovdbTest, StoresAndReadsRecordInRegistryForm) {
  auto put = Opendb("kova.db", "sales_json", 1, Record("sales_json", "1", 0.847, 2));
  ASSERT_TRUE(put.ok()) << put.message();
  EXPECT_EQ(*put, "");
  // The number is stored as text in exponent form, while the read below gives it back as the plain
  // JSON number 0.847.
  EXPECT_EQ(SqlValue("kova.db", "sales_json", "Forecastaccuracy"), "8.47E-01");
  EXPECT_EQ(SqlValue("kova.db", "sales_json", "Deployed"), "2");

  auto got = Opendb("kova.db", "sales_json", 0);
  ASSERT_TRUE(got.ok()) << got.message();
  // The whole text is compared, which pins the field order and the one-space indent as well as the
  // values.
  EXPECT_EQ(*got,
            "{\n"
            " \"Algokey\": \"sales_json\",\n"
            " \"Algo\": \"sales_jsongp\",\n"
            " \"DependentVariable\": \"y1\",\n"
            " \"Forecastaccuracy\": 0.847,\n"
            " \"Filename\": \"/data/1.csv\",\n"
            " \"Fieldnames\": \"a,b,1\",\n"
            " \"TestResultsFile\": \"./models/sales_json_predictions.csv\",\n"
            " \"Deployed\": 2,\n"
            " \"DeployedTo\": \"to 1\",\n"
            " \"Created\": \"2024-05-01T10:00:00.1Z\"\n"
            "}");

  struct stat st{};
  ASSERT_EQ(::stat("kova.db", &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(KovdbTest, NumberFormsRoundTrip) {
  struct Case {
    double accuracy;
    const char* stored;
    double read_back;
  };
  // The stored text keeps at most eight significant digits here, so 0.123456789 becomes
  // 1.2345679E-01 and reads back as 0.12345679. The other values are short enough to survive
  // unchanged.
  const Case cases[] = {
      {0.5, "5E-01", 0.5},     {0.847, "8.47E-01", 0.847}, {-1, "-1E+00", -1},
      {0, "0E+00", 0},         {0.123456789, "1.2345679E-01", 0.12345679},
      {1234.5, "1.2345E+03", 1234.5},
  };
  for (const auto& c : cases) {
    // Each round writes to the same bucket, so the stored value also shows that a later write
    // replaces the earlier one.
    ASSERT_TRUE(Opendb("kova.db", "k_json", 1, Record("k_json", "1", c.accuracy, 0)).ok());
    EXPECT_EQ(SqlValue("kova.db", "k_json", "Forecastaccuracy"), c.stored) << c.accuracy;
    Json rec;
    ASSERT_TRUE(kova::json::Parse(*Opendb("kova.db", "k_json", 0), rec));
    EXPECT_DOUBLE_EQ(rec["Forecastaccuracy"].get<double>(), c.read_back) << c.accuracy;
  }
}

TEST_F(KovdbTest, MissingOrWrongFieldsGiveDefaults) {
  // Algo is a number where text is expected, Deployed is not an integer and Forecastaccuracy is
  // absent. The write still succeeds, and the three get "", 0 and 0E+00.
  ASSERT_TRUE(Opendb("kova.db", "m_json", 1, R"({"Algokey":"m_json","Algo":7,"Deployed":1.5})").ok());
  EXPECT_EQ(SqlValue("kova.db", "m_json", "Algo"), "");
  EXPECT_EQ(SqlValue("kova.db", "m_json", "Forecastaccuracy"), "0E+00");
  EXPECT_EQ(SqlValue("kova.db", "m_json", "Deployed"), "0");

  // Not a JSON object: every field empty, the bucket still written.
  ASSERT_TRUE(Opendb("kova.db", "n_json", 1, "not json").ok());
  EXPECT_EQ(SqlValue("kova.db", "n_json", "Algokey"), "");

  // A stored "Deployed" that is not an integer reads back as 0; extra keys are ignored.
  SqlExec("kova.db", "UPDATE kv SET value='x1' WHERE bucket='m_json' AND key='Deployed';"
                     "INSERT INTO kv VALUES('m_json','Zzz','extra');");
  Json rec;
  ASSERT_TRUE(kova::json::Parse(*Opendb("kova.db", "m_json", 0), rec));
  EXPECT_EQ(rec["Deployed"], 0);
  EXPECT_EQ(rec["Algokey"], "m_json");
  // Ten is the number of record fields, so the inserted Zzz row added none and the fields missing
  // from the input are still present.
  EXPECT_EQ(rec.size(), 10u);
}

TEST_F(KovdbTest, UnknownBucketAnswersEmptyWithoutError) {
  ASSERT_TRUE(Opendb("kova.db", "a_json", 1, Record("a_json", "1", 0.5, 0)).ok());
  testing::internal::CaptureStdout();
  auto got = Opendb("kova.db", "nothere_json", 0);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok());
  // An unknown bucket is told from a failure by the status: the call is ok with empty text, and
  // the miss shows only in the log on stdout.
  EXPECT_EQ(*got, "");
  EXPECT_NE(out.find("] ERROR [opendb no bucket]"), std::string::npos) << out;
  EXPECT_NE(out.find("] INFO [opendb kovdb]"), std::string::npos) << out;
}

TEST_F(KovdbTest, EmptyBucketNameWritesNothing) {
  testing::internal::CaptureStdout();
  auto r = Opendb("kova.db", "", 1, Record("x", "1", 0.5, 0));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok());
  EXPECT_NE(out.find("ERROR [opendb kovdb - bucket name required]"), std::string::npos) << out;
  // The listing proves that the refused write, which still returned ok, left no bucket behind.
  // Mode 4 lists the same buckets whatever bucket name it is given.
  EXPECT_EQ(*Opendb("kova.db", "x", 4), R"({"KOVAALGOKEYS":[]})");
}

TEST_F(KovdbTest, ListsKeysInByteOrderWithEscaping) {
  EXPECT_EQ(*Opendb("kova.db", "all", 4), R"({"KOVAALGOKEYS":[]})");
  ASSERT_TRUE(Opendb("kova.db", "b_json", 1, Record("b_json", "1", 0.5, 0)).ok());
  ASSERT_TRUE(Opendb("kova.db", "a_json", 1, Record("a_json", "1", 0.5, 0)).ok());
  // A second write to a_json must replace the record, not add another entry to the listing.
  ASSERT_TRUE(Opendb("kova.db", "a_json", 1, Record("a_json", "2", 0.6, 0)).ok());
  // Mode 41 on a bucket with no record creates the bucket, so it shows up in the listing too.
  ASSERT_TRUE(Opendb("kova.db", "B_json", 41, R"({"x":1})").ok());
  testing::internal::CaptureStdout();
  auto list = Opendb("kova.db", "", 4);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(list.ok());
  // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61, so B_json precedes a_json
  // although it was written last. The keyN numbers follow this order.
  EXPECT_EQ(*list, R"({"KOVAALGOKEYS":[{"key1":"B_json"},{"key2":"a_json"},{"key3":"b_json"}]})");
  EXPECT_NE(out.find(*list + "\n"), std::string::npos);

  ASSERT_TRUE(Opendb("kova.db", "q\"uote\\_json", 1, Record("q", "1", 0.5, 0)).ok());
  Json parsed;
  ASSERT_TRUE(kova::json::Parse(*Opendb("kova.db", "", 4), parsed));
  // The name starts with "q" and sorts after "b_json", hence index 3 and key4. Parsing the listing
  // proves that the quote and the backslash were escaped.
  EXPECT_EQ(parsed["KOVAALGOKEYS"][3]["key4"], "q\"uote\\_json");
}

TEST_F(KovdbTest, OptimalEntryLeavesRecordAlone) {
  const std::string rec = Record("o_json", "1", 0.25, 1);
  ASSERT_TRUE(Opendb("kova.db", "o_json", 1, rec).ok());
  const std::string before = *Opendb("kova.db", "o_json", 0);
  ASSERT_TRUE(Opendb("kova.db", "o_json", 41, R"({"Optimal":[1,2]})").ok());
  // Mode 41 stores its input text unchanged under the key Optimal, next to the record fields in
  // the same bucket.
  EXPECT_EQ(SqlValue("kova.db", "o_json", "Optimal"), R"({"Optimal":[1,2]})");
  EXPECT_EQ(*Opendb("kova.db", "o_json", 0), before);
  // Any unlisted mode reads the record.
  EXPECT_EQ(*Opendb("kova.db", "o_json", 7), before);
}

// The settings database as a user makes it with the sqlite3 tool (see docs/registry-db.md).
TEST_F(KovdbTest, ReadsSettingsFromToolMadeDatabase) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  ASSERT_EQ(std::system(
                "sqlite3 orvel.db \"CREATE TABLE kv (bucket TEXT NOT NULL COLLATE BINARY, "
                "key TEXT NOT NULL COLLATE BINARY, value BLOB, PRIMARY KEY (bucket, key)) "
                "WITHOUT ROWID; INSERT INTO kv VALUES ('KAFKA_USER','KAFKA_USER','alice'); "
                "INSERT INTO kv VALUES ('KAFKA_PASS','other','x');\""),
            0);
  // Mode 30 looks for a key with the same name as the bucket. KAFKA_PASS exists but holds only the
  // key "other", so it answers empty just as a missing bucket does.
  EXPECT_EQ(*Opendb("orvel.db", "KAFKA_USER", 30), "alice");
  EXPECT_EQ(*Opendb("orvel.db", "KAFKA_PASS", 30), "");
  EXPECT_EQ(*Opendb("orvel.db", "MISSING", 30), "");
}

TEST_F(KovdbTest, OpenFailuresAreReported) {
  testing::internal::CaptureStdout();
  // SQLite creates a missing database file but not a missing folder, so this open has to fail.
  auto r = Opendb("nofolder/kova.db", "a", 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(out.find("INFO [opendb kovdb]"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [opendb kovdb - "), std::string::npos) << out;

  kovatest::TempDir d;
  // A page of "j" bytes lacks the SQLite file header, so the file exists but cannot be used as a
  // database.
  d.Write("junk.db", std::string(4096, 'j'));
  EXPECT_FALSE(Opendb(d.File("junk.db"), "a", 4).ok());
}

// Another connection holds the file: Opendb waits for it instead of failing.
TEST_F(KovdbTest, WaitsForLockHeldElsewhere) {
  ASSERT_TRUE(Opendb("kova.db", "a_json", 1, Record("a_json", "1", 0.5, 0)).ok());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open("kova.db", &h), SQLITE_OK);
  // An exclusive transaction takes the lock at once, before any statement writes, so the call in
  // the thread has to wait.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> done{false};
  kova::Result<std::string> r = std::string();
  std::thread t([&] {
    r = Opendb("kova.db", "a_json", 1, Record("a_json", "2", 0.75, 0));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The call must still be blocked after the pause. The lock is released only afterwards, and r is
  // read only after the join, which keeps the two threads from touching it together.
  EXPECT_FALSE(done.load());
  ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  t.join();
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(SqlValue("kova.db", "a_json", "Forecastaccuracy"), "7.5E-01");
}

// Every field of a record carries the writer's version; a reader must never see two.
bool Consistent(const std::string& text) {
  if (text.empty()) return true;
  Json rec;
  if (!kova::json::Parse(text, rec)) return false;
  // The tag is recovered from DependentVariable by dropping its leading "y"; the other four tagged
  // fields must then match it.
  std::string tag = rec["DependentVariable"].get<std::string>().substr(1);
  return rec["Filename"] == "/data/" + tag + ".csv" && rec["Fieldnames"] == "a,b," + tag &&
         rec["DeployedTo"] == "to " + tag && rec["Created"] == "2024-05-01T10:00:00." + tag + "Z";
}

TEST_F(KovdbTest, ThreadsSeeWholeRecordsOnly) {
  ASSERT_TRUE(Opendb("kova.db", "c_json", 1, Record("c_json", "0", 0.5, 0)).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 25; ++i) {
        // The two writers use separate tags, 0 to 24 and 1000 to 1024, so a record mixed from both
        // would fail Consistent.
        auto tag = std::to_string(w * 1000 + i);
        (void)Opendb("kova.db", "c_json", 1, Record("c_json", tag, 0.5, 0));
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto r = Opendb("kova.db", "c_json", 0);
      if (!r.ok() || !Consistent(*r)) ++bad;
    }
  });
  for (auto& t : writers) t.join();
  // The reader loops until this flag is set, so it has to be set after the writers end and before
  // the reader is joined.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(KovdbTest, ProcessesShareTheFile) {
  constexpr int kProcs = 3;
  constexpr int kWrites = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // SQLite connections must not be carried across a fork; the parent calls Opendb in this test
    // only after the children have ended.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child cannot report test failures to the parent's gtest, so it counts them and passes
      // the result on as its exit code. It leaves by _exit, which skips the exit handlers and
      // buffers inherited from the parent.
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        std::string tag = std::to_string(p * 100 + i);
        if (!Opendb("kova.db", "p" + std::to_string(p), 1, Record("p", tag, 0.5, 0)).ok()) ++failures;
        if (!Opendb("kova.db", "shared", 1, Record("s", tag, 0.5, 0)).ok()) ++failures;
        auto r = Opendb("kova.db", "shared", 0);
        if (!r.ok() || !Consistent(*r)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(*Opendb("kova.db", "", 4),
            R"({"KOVAALGOKEYS":[{"key1":"p0"},{"key2":"p1"},{"key3":"p2"},{"key4":"shared"}]})");
  for (int p = 0; p < kProcs; ++p) {
    // Each child's last write must have survived: with ten writes the final tags are 9, 109 and
    // 209, giving y9, y109 and y209.
    EXPECT_EQ(SqlValue("kova.db", "p" + std::to_string(p), "DependentVariable"),
              "y" + std::to_string(p * 100 + kWrites - 1));
  }
}

}  // namespace
