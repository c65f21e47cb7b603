// The listener and its worker pools over real loopback sockets.
#include "httpfront/front.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "support/raw_socket.h"

namespace {

using namespace std::chrono_literals;
using httpfront::Front;
using httpfront::FrontOptions;
using kovatest::ConnectLoopback;
using kovatest::ReadUntilClosed;

// ASSERT_TRUE is allowed only in functions returning void, so this wraps the call; on failure it
// ends this helper, not the test that called it.
void Send(int fd, const std::string& text) { ASSERT_TRUE(kovatest::SendAll(fd, text)); }

// Waits for `pred` up to `limit`, polling.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it gets at least one try even with a limit of
  // zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads until `count` complete answers (all with bodies of "ok") have arrived.
std::string ReadAnswers(int fd, size_t count) {
  std::string out;
  char buf[4096];
  auto answers = [&] {
    size_t n = 0;
    // Each answer is recognised by the blank line ending its head followed by ok; moving on by 6,
    // the length of that pattern, keeps one from counting twice.
    for (size_t at = 0; (at = out.find("\r\n\r\nok", at)) != std::string::npos; at += 6) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answers() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices so that the ten-second limit is checked even when nothing arrives. On
    // a closed connection the text so far is returned and the caller judges it.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A body well past what a connection holds back before sending.
std::string BigBody() {
  std::string body;
  for (int i = 0; body.size() < 1'000'000; ++i) body += std::to_string(i) + ',';
  return body;
}

// Opens httplib's request handling to a stream the front supplies, so the routes are served
// without httplib's own listener.
class Router : public httplib::Server {
 public:
  bool Serve(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
};

// "/quick" answers at once; "/long" waits until the test opens the gate.
class FrontTest : public ::testing::Test {
 protected:
  void Start(FrontOptions options) {
    router_.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    router_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(BigBody(), "text/plain");
    });
    router_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body == "hello" ? "ok" : "bad", "text/plain");
    });
    router_.Get("/long", [this](const httplib::Request&, httplib::Response& res) {
      // The count goes up before the wait, under the same mutex, so a test can see how many
      // handlers are parked. The wait releases the mutex, which lets LongRunning and OpenGate in.
      std::unique_lock lock(mu_);
      ++long_running_;
      cv_.wait(lock, [this] { return open_; });
      --long_running_;
      res.set_content("ok", "text/plain");
    });
    front_ = std::make_unique<Front>(
        options,
        [this](httplib::Stream& s, bool close, bool& closed) { return router_.Serve(s, close, closed); },
        [](const std::string& path) { return path == "/long"; });
    // Port 0 lets the system choose a free port. Binding comes before the thread starts, so port_
    // is known before the first client connects.
    auto port = front_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.message();
    port_ = *port;
    runner_ = std::thread([this] { EXPECT_TRUE(front_->Run().ok()); });
  }
  // Opens the gate first because handlers parked in /long cannot return until then. The runner is
  // joined before the front is destroyed, since Run still uses it. The checks on front_ and
  // joinable() allow a second call, which the pause test makes between its cases.
  void TearDown() override {
    OpenGate();
    if (front_) front_->Stop();
    if (runner_.joinable()) runner_.join();
    front_.reset();
  }
  void OpenGate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int LongRunning() {
    std::lock_guard lock(mu_);
    return long_running_;
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c.Get(path);
  }

  Router router_;
  std::unique_ptr<Front> front_;
  std::thread runner_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int long_running_ = 0;
};

TEST_F(FrontTest, QuickRequestsPassLongOnesThatFillTheirWorkers) {
  FrontOptions o;
  o.long_workers = 2;
  o.quick_workers = 2;
  Start(o);
  std::vector<std::future<int>> longs;
  for (int i = 0; i < 3; ++i) {
    longs.push_back(std::async(std::launch::async, [this] {
      auto r = Get("/long");
      return r ? r->status : -1;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return LongRunning() == 2; }));
  // Both long workers are parked by now, so these answers can only come from the quick ones.
  for (int i = 0; i < 5; ++i) {
    auto r = Get("/quick");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // The third long request waits for a long worker instead of taking a thread.
  EXPECT_EQ(LongRunning(), 2);
  EXPECT_EQ(front_->long_pool().threads(), 2u);
  OpenGate();
  for (auto& f : longs) EXPECT_EQ(f.get(), 200);
}

TEST_F(FrontTest, PartialHeadsHoldNoThreadAndTimeOut) {
  FrontOptions o;
  o.head_timeout = 1s;
  o.quick_workers = 4;
  Start(o);
  std::vector<int> partial;
  for (int i = 0; i < 300; ++i) {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    // The closing blank line is left out, so the head never completes.
    Send(fd, "GET /quick HTTP/1.1\r\nHost: a\r\n");
    partial.push_back(fd);
  }
  int silent = ConnectLoopback(port_);  // sends nothing at all
  ASSERT_GE(silent, 0);
  auto r = Get("/quick");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Only the request just made could need a worker; the 300 unfinished heads must not have started
  // one.
  EXPECT_LE(front_->quick_pool().threads(), 1u);
  // Every unfinished head gets a time-out answer and the connection ends.
  for (int fd : partial) {
    EXPECT_EQ(ReadUntilClosed(fd, 10s).rfind("HTTP/1.1 408", 0), 0u);
    ::close(fd);
  }
  EXPECT_EQ(ReadUntilClosed(silent, 10s), "");
  ::close(silent);
}

TEST_F(FrontTest, KeepAliveCarriesRequestsUpToItsLimit) {
  FrontOptions o;
  o.keep_alive_max = 3;
  Start(o);
  const std::string request = "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n";
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // One by one, then the last two in one piece (pipelined).
  Send(fd, request);
  std::string first = ReadAnswers(fd, 1);
  EXPECT_NE(first.find("Keep-Alive"), std::string::npos) << first;
  // Together with the first request this makes three, the limit, so the last answer has to
  // announce the close. The third may arrive in the same read as the second and must not be
  // dropped.
  Send(fd, request + request);
  std::string rest = ReadAnswers(fd, 2);
  EXPECT_NE(rest.find("Connection: close"), std::string::npos) << rest;
  EXPECT_EQ(ReadUntilClosed(fd, 10s), "");
  ::close(fd);
}

// Answers are held back and sent in one piece: a large one still arrives whole, and
// an interim answer reaches the client before the server waits for the body.
TEST_F(FrontTest, HeldBackAnswersArriveWholeAndInterimOnesAtOnce) {
  FrontOptions o;
  // Longer than the 5 s allowed for the interim answer below, so a server that held it back would
  // fail there before its own time-out could end the wait.
  o.read_timeout = 20s;
  Start(o);
  auto big = Get("/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of text.
  EXPECT_TRUE(big->body == BigBody()) << big->body.size() << " bytes";

  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  ASSERT_TRUE(Eventually(
      [&] {
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) interim.append(buf, static_cast<size_t>(n));
        }
        return interim.find("100 Continue\r\n\r\n") != std::string::npos;
      },
      5s))
      << "no interim answer before the body: " << interim;
  Send(fd, "hello");
  EXPECT_NE(ReadAnswers(fd, 1).find("\r\n\r\nok"), std::string::npos);
  ::close(fd);
}

// A worker waits briefly for a keep-alive client's next request; a client slower
// than that gets its connection watched by the listener again. Either way every
// request is answered and no worker stays taken.
TEST_F(FrontTest, KeepAliveRequestsAfterPausesLongerOrShorterThanTheWait) {
  struct Case {
    std::chrono::milliseconds linger;
    std::chrono::milliseconds pause;
  };
  // The cases cover no wait at all, a 2 ms wait that a 30 ms pause outlasts, and a 500 ms wait in
  // which the next request arrives while the worker still holds the connection.
  for (const Case c : {Case{0ms, 0ms}, Case{2ms, 30ms}, Case{500ms, 30ms}}) {
    SCOPED_TRACE(std::to_string(c.linger.count()) + " ms wait, " + std::to_string(c.pause.count()) +
                 " ms pause");
    TearDown();
    front_.reset();
    FrontOptions o;
    o.linger = c.linger;
    Start(o);
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 4; ++i) {
      Send(fd, "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(ReadAnswers(fd, 1).find("\r\n\r\nok"), std::string::npos) << "request " << i;
      std::this_thread::sleep_for(c.pause);
    }
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return front_->quick_pool().busy() == 0; }));
  }
}

TEST_F(FrontTest, IdleKeepAliveConnectionEnds) {
  FrontOptions o;
  o.keep_alive_timeout = 200ms;
  Start(o);
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  Send(fd, "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NE(ReadAnswers(fd, 1).find("ok"), std::string::npos);
  // An empty result means the server closed without sending anything after the answer already
  // read.
  EXPECT_EQ(ReadUntilClosed(fd, 10s), "");
  ::close(fd);
  EXPECT_EQ(front_->quick_pool().busy(), 0u);
}

TEST(WorkerPoolTest, NeverRunsMoreThreadsThanItsBound) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    httpfront::WorkerPool pool(3);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once this thread has raised the peak to
        // now or another has set it at least as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++done;
      }));
    }
    EXPECT_LE(pool.threads(), 3u);
  }
  // The pool's destructor has run by here and must have finished the queued jobs, not dropped
  // them.
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 3);
}

}  // namespace
