// Retrainings under real faults: a killed process, a full disk, an open umask,
// two trainings of one key at once. After each, a key's record, description
// file and model files must belong to one training.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kovdb/kovdb.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::ReadAll;
using kovatest::TempDir;
using Json = nlohmann::ordered_json;

// The first training's file: two inputs.
std::string OldCsv() {
  std::ostringstream os;
  os << "Date,x1,Sales,x2\n";
  for (int i = 0; i < 40; ++i) {
    double x1 = (i * 7) % 13 + 0.5, x2 = (i * 5) % 11 * 0.75;
    os << "d" << i << "," << x1 << "," << 3 * x1 - 2 * x2 + 40 << "," << x2 << "\n";
  }
  return os.str();
}

// A file with the same stem in another folder and other columns: three inputs.
std::string NewCsv() {
  std::ostringstream os;
  os << "Date,a,b,c,Sales\n";
  for (int i = 0; i < 40; ++i) {
    double a = (i * 3) % 7 + 1, b = (i * 5) % 9 * 0.5, c = i % 4;
    os << "d" << i << "," << a << "," << b << "," << c << "," << 5 * a + b - c + 7 << "\n";
  }
  return os.str();
}

std::string Train(const KovaServer& s, const std::string& csv, int deploy = 0) {
  auto r = s.Get("/training?csvfile=" + csv + "&depvar=Sales&modelruns=1&deploy=" +
                 std::to_string(deploy));
  return r ? r->body : std::string("(no answer)");
}

Json RecordOf(const std::string& body) {
  auto nl = body.find('\n');
  if (nl == std::string::npos) return Json();
  return Json::parse(body.substr(nl + 1), nullptr, false);
}

// What a key shows to its users: description file, registry record, the
// model file the record names, and a prediction of one input row.
struct KeyView {
  std::string info;
  Json record;
  std::string model;
  std::string prediction;
};

KeyView View(const KovaServer& s, const TempDir& dir, const std::string& inputs) {
  KeyView v;
  // The registry as it is, before any route refreshes it from the description file.
  if (auto rec = kovdb::Opendb(dir.File("kova.db"), "sales_json", kovdb::kReadRecord); rec.ok())
    v.record = Json::parse(*rec, nullptr, false);
  v.info = ReadAll(dir.File("models/sales_json_.info"));
  Json info = Json::parse(v.info, nullptr, false);
  if (info.is_object()) v.model = ReadAll(dir.File("models/" + info["Algo"].get<std::string>()));
  auto p = s.Get("/sarvopredict?algokey=sales_json&inputdata=" + inputs);
  if (p) {
    Json ans = Json::parse(p->body, nullptr, false);
    if (ans.is_object() && ans.contains("Sarvoprediction")) v.prediction = ans["Sarvoprediction"].dump();
  }
  return v;
}

// Record, description file and model agree; the registry holds the same record.
void ExpectAgrees(const KeyView& v) {
  Json info = Json::parse(v.info, nullptr, false);
  ASSERT_TRUE(info.is_object()) << v.info;
  EXPECT_FALSE(v.model.empty()) << info["Algo"];
  ASSERT_TRUE(v.record.is_object());
  for (const char* key : {"Algo", "Filename", "Fieldnames", "Created"}) {
    EXPECT_EQ(v.record[key], info[key]) << key;
  }
  EXPECT_FALSE(v.prediction.empty());
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sales.csv", OldCsv());
    std::filesystem::create_directory(dir_.File("other"));
    dir_.Write("other/sales.csv", NewCsv());
  }

  // Trains the old set and returns what the key shows.
  KeyView TrainOld(int deploy = 0) {
    KovaServer s(dir_.path());
    const std::string body = Train(s, dir_.File("sales.csv"), deploy);
    EXPECT_TRUE(RecordOf(body).is_object()) << body;
    return View(s, dir_, "4.5,2.25");
  }

  TempDir dir_;
};

TEST_F(CrashSafetyTest, KilledRetrainingLeavesTheOldOrTheNewSet) {
  struct Case {
    const char* step;
    bool new_set;  // the kill came after the switch
  };
  const Case cases[] = {
      {"learner", false}, {"staged", false}, {"linked", false},
      {"switched", true}, {"stored", true},
  };
  KeyView old_view = TrainOld(1);
  ExpectAgrees(old_view);
  std::string old_deployed =
      ReadAll(dir_.File("deploy/" + old_view.record["Algo"].get<std::string>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    {
      KovaServer dying(dir_.path(), {{"KOVA_TEST_KILL_AT", c.step}});
      // No answer: the process killed itself at the step.
      EXPECT_EQ(Train(dying, dir_.File("other/sales.csv"), 1), "(no answer)");
    }
    KovaServer s(dir_.path());
    if (!c.new_set) {
      KeyView v = View(s, dir_, "4.5,2.25");
      ExpectAgrees(v);
      EXPECT_EQ(v.info, old_view.info);
      EXPECT_EQ(v.model, old_view.model);
      EXPECT_EQ(v.prediction, old_view.prediction);
      EXPECT_EQ(ReadAll(dir_.File("deploy/" + v.record["Algo"].get<std::string>())), old_deployed);
    } else {
      KeyView v = View(s, dir_, "2,1.5,3");
      ExpectAgrees(v);
      Json info = Json::parse(v.info);
      EXPECT_EQ(info["Fieldnames"], "Date,a,b,c");
      EXPECT_EQ(info["Filename"], dir_.File("other/sales.csv"));
      // The interrupted commit's deploy copy was finished at start.
      EXPECT_EQ(ReadAll(dir_.File("deploy/" + info["Algo"].get<std::string>())), v.model);
      // Back to the old file for the next case.
      ASSERT_TRUE(RecordOf(Train(s, dir_.File("sales.csv"), 1)).is_object());
      old_view = View(s, dir_, "4.5,2.25");
      ExpectAgrees(old_view);
      old_deployed = ReadAll(dir_.File("deploy/" + old_view.record["Algo"].get<std::string>()));
    }
    // Nothing of the killed training is left over.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.File("models"))) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// A rollback killed just after its switch: at the next start the promoted set is
// whole, its record stored in the registry and its deploy copy made.
TEST_F(CrashSafetyTest, KilledPromotionIsFinishedAtStart) {
  const KeyView first = TrainOld(1);
  {
    KovaServer s(dir_.path());
    ASSERT_TRUE(RecordOf(Train(s, dir_.File("other/sales.csv"), 1)).is_object());
  }
  {
    KovaServer dying(dir_.path(), {{"KOVA_TEST_KILL_AT", "promoted"}});
    EXPECT_FALSE(dying.Client()->Post("/api/v1/models/sales_json/versions/1/promote", "", "application/json"));
  }
  KovaServer s(dir_.path());
  KeyView v = View(s, dir_, "4.5,2.25");
  ExpectAgrees(v);
  EXPECT_EQ(v.info, first.info);
  EXPECT_EQ(v.model, first.model);
  EXPECT_EQ(v.prediction, first.prediction);
  EXPECT_EQ(ReadAll(dir_.File("deploy/" + v.record["Algo"].get<std::string>())), first.model);
}

TEST_F(CrashSafetyTest, FilesOfEarlierVersionsKeepServingAndAreAdopted) {
  const KeyView trained = TrainOld();
  // The layout an earlier version left: plain files under their final names.
  const std::string algo = trained.record["Algo"];
  for (const std::string& name : {std::string("sales_json_.info"), algo,
                                 std::string("sales_json_predictions.csv")}) {
    const std::string path = dir_.File("models/" + name);
    const std::string bytes = ReadAll(path);
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::filesystem::remove_all(dir_.File("models/.sets"));
  KovaServer s(dir_.path());
  KeyView before = View(s, dir_, "4.5,2.25");
  EXPECT_EQ(before.prediction, trained.prediction);
  // A failing retraining (no such column) changes nothing; a good one replaces all.
  auto r = s.Get("/training?csvfile=" + dir_.File("other/sales.csv") + "&depvar=Nope&modelruns=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(View(s, dir_, "4.5,2.25").prediction, trained.prediction);
  ASSERT_TRUE(RecordOf(Train(s, dir_.File("other/sales.csv"))).is_object());
  KeyView after = View(s, dir_, "2,1.5,3");
  ExpectAgrees(after);
  EXPECT_EQ(Json::parse(after.info)["Fieldnames"], "Date,a,b,c");
}

TEST_F(CrashSafetyTest, FullDiskFailsTheTrainingAndTheOldModelStillPredicts) {
  TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  std::ofstream(mnt.File("sales.csv")) << OldCsv();
  std::filesystem::create_directory(mnt.File("other"));
  std::ofstream(mnt.File("other/sales.csv")) << NewCsv();

  KovaServer s(mnt.path());
  ASSERT_TRUE(RecordOf(Train(s, mnt.File("sales.csv"))).is_object());
  const KeyView old_view = View(s, mnt, "4.5,2.25");
  ASSERT_FALSE(old_view.prediction.empty());

  // Fill the disk to the last byte.
  {
    std::ofstream fill(mnt.File("filler"), std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  std::ofstream(mnt.File("filler"), std::ios::app | std::ios::binary) << std::string(4096, 'x');
  const std::string body = Train(s, mnt.File("other/sales.csv"));
  EXPECT_NE(body.find("{Error: Fatal Error in SYMREG Runall"), std::string::npos) << body;
  // The answer names the cause after the text.
  EXPECT_NE(body.find("No space left on device"), std::string::npos) << body;

  const KeyView after = View(s, mnt, "4.5,2.25");
  EXPECT_EQ(after.info, old_view.info);
  EXPECT_EQ(after.model, old_view.model);
  EXPECT_EQ(after.prediction, old_view.prediction);
  // With room again, training works.
  std::filesystem::remove(mnt.File("filler"));
  ASSERT_TRUE(RecordOf(Train(s, mnt.File("other/sales.csv"))).is_object());
}

TEST_F(CrashSafetyTest, FilesAreOwnerOnlyWhateverTheUmask) {
  const mode_t old_mask = ::umask(0);
  std::unique_ptr<KovaServer> s;
  try {
    s = std::make_unique<KovaServer>(dir_.path());
  } catch (...) {
  }
  ::umask(old_mask);
  ASSERT_TRUE(s);
  const Json rec = RecordOf(Train(*s, dir_.File("sales.csv"), 1));
  ASSERT_TRUE(rec.is_object());
  const std::string algo = rec["Algo"];
  for (const std::string& path : {"models/" + algo, std::string("models/sales_json_.info"),
                                 std::string("models/sales_json_predictions.csv"),
                                 "deploy/" + algo}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir_.File(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(CrashSafetyTest, TwoTrainingsOfOneKeyRunOneAfterTheOther) {
  KovaServer s(dir_.path());
  auto first = std::async(std::launch::async, [&] { return Train(s, dir_.File("sales.csv")); });
  auto second =
      std::async(std::launch::async, [&] { return Train(s, dir_.File("other/sales.csv")); });
  const Json a = RecordOf(first.get());
  const Json b = RecordOf(second.get());
  ASSERT_TRUE(a.is_object() && b.is_object());
  // The one that committed last is the key's set, whole.
  const std::string info = ReadAll(dir_.File("models/sales_json_.info"));
  const Json last = Json::parse(info);
  EXPECT_TRUE(last == a || last == b);
  KeyView v = View(s, dir_, last["Fieldnames"] == "Date,a,b,c" ? "2,1.5,3" : "4.5,2.25");
  ExpectAgrees(v);
}

}  // namespace
