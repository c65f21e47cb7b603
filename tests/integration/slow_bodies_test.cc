// Clients that send a request body slowly, against the real binary: they hold no
// worker while it arrives, and one below the minimum rate is cut.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/kova_server.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A declared 1 MB body of which only the first byte comes.
const std::string kSlowUpload =
    "POST /sarvopredictbatch?algokey=a_json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Length: 1000000\r\n\r\n1";

TEST(SlowBodies, HoldNoWorkerAndAreCutBelowTheMinimumRate) {
  TempDir dir;
  // Far fewer workers than stalled uploads.
  KovaServer server(dir.path(), {{"KOVA_BODY_TIMEOUT_SECONDS", "2"}, {"KOVA_WORKER_THREADS", "4"}});
  std::vector<int> stalled;
  for (int i = 0; i < 500; ++i) {
    const int fd = kovatest::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kovatest::SendAll(fd, kSlowUpload));
    stalled.push_back(fd);
  }
  // One upload that keeps trickling, a byte every 300 ms: still below the rate.
  const int trickle = kovatest::ConnectLoopback(server.port());
  ASSERT_TRUE(kovatest::SendAll(trickle, kSlowUpload));
  const auto started = steady_clock::now();
  std::thread feeder([trickle] {
    for (int i = 0; i < 40 && kovatest::SendAll(trickle, "2"); ++i) {
      std::this_thread::sleep_for(milliseconds(300));
    }
  });

  auto client = server.Client();
  milliseconds slowest{0};
  for (int i = 0; i < 50; ++i) {
    const auto t0 = steady_clock::now();
    auto r = client->Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0));
  }
  EXPECT_LT(slowest.count(), 500) << "a quick request waited behind stalled uploads";

  const std::string answer = kovatest::ReadUntilClosed(trickle, std::chrono::seconds(15));
  const auto held = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  feeder.join();
  ::close(trickle);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  EXPECT_LT(held.count(), 6000);
  for (int fd : stalled) {
    EXPECT_EQ(kovatest::ReadUntilClosed(fd, std::chrono::seconds(10)).rfind("HTTP/1.1 408", 0), 0u);
    ::close(fd);
  }
  // A body sent at once is answered as before.
  auto batch = client->Post("/sarvopredictbatch?algokey=a_json", "1\n2\n", "text/plain");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 404) << batch->body;
}

// Bodies a worker reads itself: chunked, and after "100 Continue". A trickle below
// the minimum rate is cut after the grace, so a few such clients cannot keep the
// workers (4 here) from other requests for long.
TEST(SlowBodies, ChunkedAndContinuedBodiesKeepThePaceToo) {
  TempDir dir;
  KovaServer server(dir.path(), {{"KOVA_BODY_TIMEOUT_SECONDS", "2"}, {"KOVA_WORKER_THREADS", "4"}});
  struct Case {
    const char* name;
    std::string head;
    std::string piece;  // sent every 300 ms
  };
  const Case cases[] = {
      {"chunked",
       "POST /sarvopredictbatch?algokey=a_json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "1\r\n5\r\n"},
      {"continued",
       "POST /sarvopredictbatch?algokey=a_json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n",
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = steady_clock::now();
    std::vector<int> fds;
    std::vector<std::thread> feeders;
    for (int i = 0; i < 6; ++i) {
      const int fd = kovatest::ConnectLoopback(server.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(kovatest::SendAll(fd, c.head));
      fds.push_back(fd);
      feeders.emplace_back([fd, piece = c.piece] {
        for (int k = 0; k < 60 && kovatest::SendAll(fd, piece); ++k) {
          std::this_thread::sleep_for(milliseconds(300));
        }
      });
    }
    // Unpaced, each would hold its worker for as long as it trickles (18 s).
    for (int fd : fds) {
      // After "100 Continue" for the continued body.
      const std::string answer = kovatest::ReadUntilClosed(fd, std::chrono::seconds(15));
      EXPECT_NE(answer.find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << answer;
    }
    const auto held = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
    EXPECT_LT(held.count(), 8000);
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : feeders) t.join();
    for (int fd : fds) ::close(fd);
    auto r = server.Client()->Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
