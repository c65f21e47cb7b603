// Faults from outside the process: a thread limit, clients that never finish their
// request head, a registry locked by another process, a read-only working folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/kova_server.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// User ids of no account: limits on processes count per user, and file permissions
// only hold for someone other than root.
constexpr uid_t kThreadLimitUid = 61873;
constexpr uid_t kReadOnlyUid = 61874;

// Returns a command prefix; the program to run is appended after the closing "--", which keeps its
// own options from being read by setpriv. Clearing the supplementary groups matters because the
// child would otherwise keep those of root.
std::vector<std::string> AsUser(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Whether this process may run programs under another user id.
bool CanSwitchUser(const std::string& dir) {
  // Only root can take on another user id, so anyone else is turned down without a probe. For root
  // a harmless program is really started, because setpriv may be absent or the switch forbidden,
  // as in some containers.
  if (::geteuid() != 0) return false;
  std::vector<std::string> probe = AsUser(kReadOnlyUid);
  probe.push_back("/bin/true");
  return kovatest::RunBinary(probe, dir, nullptr) == 0;
}

// The assertions end only this helper, not the test that called it; the failure is still recorded
// there.
void ChownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::chown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lchown changes a symbolic link itself and not the file it points to, which might lie outside
    // the tree.
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// Removes (or gives back) the owner's and everyone's write bits on a whole tree.
void SetWritable(const std::string& root, bool writable) {
  // The two directions are not exact opposites. Removing clears the three write bits, while giving
  // back sets only the owner's: mode 0666 becomes 0444 and then 0644.
  const auto bits = writable ? fs::perms::owner_write
                             : fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const auto how = writable ? fs::perm_options::add : fs::perm_options::remove;
  // The root may lose its write bit first: changing the mode of an entry needs ownership of it,
  // not write permission on its folder.
  fs::permissions(root, bits, how);
  for (const auto& e : fs::recursive_directory_iterator(root)) fs::permissions(e.path(), bits, how);
}

TEST(ThreadLimit, AnswersBusyOrServesAndNeverAborts) {
  struct Case {
    int nproc;      // threads the server's user may have, the main thread included
    bool all_busy;  // no worker can start: every request is refused
  };
  // With a limit of 1 the main thread uses up the whole allowance. With 3 there is room for two
  // more threads, so some requests can be served.
  const Case cases[] = {{1, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("nproc " + std::to_string(c.nproc));
    TempDir dir;
    if (!CanSwitchUser(dir.path())) GTEST_SKIP() << "needs root and setpriv to run kova under a user of its own";
    ChownTree(dir.path(), kThreadLimitUid);
    // The command runs prlimit, then setpriv, then the server. The limit is set while still root
    // and survives both the change of user and the start of the next program. The change is needed
    // because Linux does not hold root to this limit.
    std::vector<std::string> wrapper = {"/usr/bin/prlimit", "--nproc=" + std::to_string(c.nproc), "--"};
    for (const auto& a : AsUser(kThreadLimitUid)) wrapper.push_back(a);
    KovaServer server(dir.path(), {}, KovaServer::KOVA_BINARY_PATH_DEFAULT(), wrapper);

    std::vector<std::future<int>> answers;
    for (int i = 0; i < 16; ++i) {
      answers.push_back(std::async(std::launch::async, [&server] {
        auto r = server.Get("/getalgokeys?algokey=all");
        // A request without any answer becomes -1, which fails the check for 200 or 503 below.
        return r ? r->status : -1;
      }));
    }
    int ok = 0, busy = 0;
    for (auto& a : answers) {
      int status = a.get();
      EXPECT_TRUE(status == 200 || status == 503) << status;
      ok += status == 200;
      busy += status == 503;
    }
    if (c.all_busy) {
      EXPECT_EQ(busy, 16);
      // The futures carry only status codes, so one more request is made to read the text of the
      // refusal.
      auto r = server.Get("/getalgokeys?algokey=all");
      ASSERT_TRUE(r);
      EXPECT_NE(r->body.find("cannot start a thread"), std::string::npos) << r->body;
    } else {
      // How many requests find a free worker depends on timing, so just one success is demanded.
      EXPECT_GT(ok, 0);
    }
    EXPECT_TRUE(server.Alive()) << server.Output();
    // The C++ runtime prints this text when an exception goes uncaught, as a std::system_error
    // from a failed thread start would.
    EXPECT_EQ(server.Output().find("terminate called"), std::string::npos);
  }
}

TEST(SlowClients, UnfinishedHeadsTimeOutWhileOthersAreServed) {
  TempDir dir;
  KovaServer server(dir.path(), {{"KOVA_HEADER_TIMEOUT_SECONDS", "1"}});
  std::vector<int> partial;
  for (int i = 0; i < 200; ++i) {
    int fd = kovatest::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    // The empty line that ends a request head is left out, so the server has to keep waiting for
    // more.
    ASSERT_TRUE(kovatest::SendAll(fd, "GET /getalgokeys?algokey=all HTTP/1.1\r\nHost: a\r\n"));
    partial.push_back(fd);
  }
  // This complete request is sent while the test still holds its 200 unfinished connections open.
  auto r = server.Get("/getalgokeys?algokey=all");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"KOVAALGOKEYS\":[]}");
  for (int fd : partial) {
    // rfind with position 0 can match only at the start, so this checks that the reply begins with
    // the 408 status line.
    EXPECT_EQ(kovatest::ReadUntilClosed(fd, std::chrono::seconds(20)).rfind("HTTP/1.1 408", 0), 0u);
    ::close(fd);
  }
}

TEST(RegistryLock, HeldElsewhereIsWaitedForBoundedly) {
  TempDir dir;
  KovaServer server(dir.path(), {{"KOVA_REGISTRY_WAIT_SECONDS", "1"}});
  const std::string empty = "{\"KOVAALGOKEYS\":[]}";
  auto before = server.Get("/getalgokeys?algokey=all");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, empty);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("kova.db").c_str(), &db), SQLITE_OK);
  // The test process plays the other process through its own connection. BEGIN EXCLUSIVE takes the
  // lock at once instead of at the first write.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto held = server.Get("/getalgokeys?algokey=all");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body,
            "{Error:registry database is locked: another process held kova.db for more than 1 s "
            "(KOVA_REGISTRY_WAIT_SECONDS)}");
  // Nothing was written under the lock, so after the release the same server must give its first
  // answer again, without a restart.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  auto after = server.Get("/getalgokeys?algokey=all");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, empty);
}

std::string SmallCsv() {
  std::ostringstream os;
  os << "Id,x1,Sales,x2\n";
  for (int i = 0; i < 24; ++i) {
    // Sales is 3*x1 - 2*x2 + 40; row 1 has x1 = 7.5 and x2 = 3.75, which gives 55. The target
    // column stands between the inputs, so an input row for a prediction is just x1,x2.
    double x1 = (i * 7) % 13 + 0.5;
    double x2 = (i * 5) % 11 * 0.75;
    os << "r" << i << "," << x1 << "," << 3 * x1 - 2 * x2 + 40 << "," << x2 << "\n";
  }
  return os.str();
}

TEST(ReadOnlyFolder, ReadingRoutesAnswerAsBefore) {
  TempDir dir;
  dir.Write("sales.csv", SmallCsv());
  const std::string prediction = "/sarvopredict?algokey=sales_json&inputdata=4.5,2.25";
  std::string keys, info;
  Json predicted;
  {
    // The inner block ends this server's lifetime before the folder changes owner and loses its
    // write bits.
    KovaServer server(dir.path());
    auto t = server.Get("/training?csvfile=" + dir.File("sales.csv") + "&depvar=Sales&modelruns=1");
    ASSERT_TRUE(t);
    auto k = server.Get("/getalgokeys?algokey=all");
    auto i = server.Get("/algoinfo?algokey=sales_json");
    auto p = server.Get(prediction);
    ASSERT_TRUE(k && i && p);
    keys = k->body;
    info = i->body;
    predicted = Json::parse(p->body, nullptr, false);
    ASSERT_EQ(keys, "{\"KOVAALGOKEYS\":[{\"key1\":\"sales_json\"}]}");
    ASSERT_TRUE(predicted.is_object()) << p->body;
  }

  // The prefix stays empty for an ordinary user, whom the permission bits already bind. Root would
  // ignore them, so its server is run under another id.
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    if (!CanSwitchUser(dir.path())) GTEST_SKIP() << "needs setpriv to run kova as a user other than root";
    // The tree is handed over first, so that the server's user owns it and clearing the owner's
    // write bit is what shuts that user out.
    ChownTree(dir.path(), kReadOnlyUid);
    wrapper = AsUser(kReadOnlyUid);
  }
  SetWritable(dir.path(), false);
  // The folder really is closed to the server's user.
  std::vector<std::string> probe = wrapper;
  probe.insert(probe.end(), {"/usr/bin/touch", dir.File("probe")});
  // The probe uses the same prefix as the server. If touch succeeded, the checks below would prove
  // nothing about a read-only folder.
  ASSERT_NE(kovatest::RunBinary(probe, "/", nullptr), 0);

  KovaServer server(dir.path(), {}, KovaServer::KOVA_BINARY_PATH_DEFAULT(), wrapper);
  auto k = server.Get("/getalgokeys?algokey=all");
  auto i = server.Get("/algoinfo?algokey=sales_json");
  auto p = server.Get(prediction);
  ASSERT_TRUE(k && i && p);
  EXPECT_EQ(k->body, keys);
  EXPECT_EQ(i->body, info);
  Json again = Json::parse(p->body, nullptr, false);
  ASSERT_TRUE(again.is_object()) << p->body;
  // The key list and the description must match byte for byte, but of the prediction answer only
  // the predicted value is compared.
  EXPECT_EQ(again["Sarvoprediction"], predicted["Sarvoprediction"]);

  SetWritable(dir.path(), true);  // so the folder can be removed
}

}  // namespace
