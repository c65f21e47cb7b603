// The listener in front of the HTTP library: it accepts connections, holds them
// without a thread until a whole request head has arrived (or gives up after a
// time-out), then runs the request on one of two bounded worker pools, one for
// quick requests and one for long ones, so that long work never holds up quick
// answers. Between keep-alive requests a connection again waits without a thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "httpfront/connection.h"
#include "httpfront/worker_pool.h"

namespace httpfront {

struct FrontOptions {
  size_t quick_workers = 64;  // threads for quick requests
  size_t long_workers = 16;   // threads for long requests; more wait their turn
  int long_nice = 5;          // long requests yield the processor to quick ones
  std::chrono::milliseconds head_timeout{5000};        // a new request head must arrive
  std::chrono::milliseconds keep_alive_timeout{10000};  // idle time between requests
  std::chrono::milliseconds read_timeout{30000};       // a stalled request body
  // A body's first bytes, up to kMaxBufferedBody, arrive while the connection waits
  // without a worker: within `body_grace` plus one second per `body_min_rate` bytes
  // received so far, else the connection gets 408 and is closed. What a worker reads
  // itself (chunked bodies, bodies after "100 Continue", past the first MiB) keeps the
  // same pace from when it took the request, else the read fails and the connection
  // closes.
  std::chrono::milliseconds body_grace{10000};
  size_t body_min_rate = 16 * 1024;  // bytes per second
  std::chrono::milliseconds write_timeout{60000};      // a client that reads no answer
  size_t keep_alive_max = 1000;                        // requests per connection
  // How long a worker waits for a keep-alive client's next request before handing
  // the connection back to the listener (only while no request waits for a worker).
  std::chrono::milliseconds linger{2};
  int backlog = 4096;                                  // the kernel caps it at somaxconn
};

// Reads one request from `stream`, answers it and tells whether the connection may
// carry another; `close_connection` asks to close it after this answer.
using ServeFn = std::function<bool(httplib::Stream& stream, bool close_connection,
                                   bool& connection_closed)>;
// Whether a request for `path` is long work.
using IsLongFn = std::function<bool(const std::string& path)>;

class Front {
 public:
  Front(FrontOptions options, ServeFn serve, IsLongFn is_long);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Opens the listening socket on `host` and `port` (0: any free port) and returns
  // the port.
  kova::Result<int> Bind(const std::string& host, int port);
  int listen_fd() const { return listen_.fd; }

  // Serves on the calling thread until Stop; an error when the listener fails.
  kova::Status Run();
  // Makes Run return; callable from any thread.
  void Stop();

  // Queues work that answers no request (a training started by one) on the long
  // requests' threads; false when no thread can take it.
  [[nodiscard]] bool SubmitLong(std::function<void()> task) { return long_.Submit(std::move(task)); }

  const WorkerPool& quick_pool() const { return quick_; }
  const WorkerPool& long_pool() const { return long_; }

 private:
  using ConnPtr = std::shared_ptr<Connection>;

  void AcceptAll();
  void Watch(ConnPtr conn);
  void OnReadable(int fd);
  void CloseExpired();
  void Dispatch(ConnPtr conn);
  // Whether the buffered request may go to a worker; else sets its deadline.
  bool ReadyToServe(Connection& conn);
  void ServeConnection(const ConnPtr& conn, const WorkerPool& pool);
  void Park(ConnPtr conn);
  void Wake();

  FrontOptions opt_;
  ServeFn serve_;
  IsLongFn is_long_;
  // Closed on destruction, after the workers that may still use them are joined.
  struct Fd {
    int fd = -1;
    ~Fd();
  };
  Fd listen_;
  Fd epoll_;
  Fd wake_;
  std::atomic<bool> stop_{false};
  Clock::time_point accept_paused_until_{};
  bool accept_watched_ = false;

  // Connections waiting for a request head, by socket; only Run's thread uses it.
  std::unordered_map<int, ConnPtr> waiting_;
  // Connections handed back by workers after an answer.
  std::mutex parked_mu_;
  std::vector<ConnPtr> parked_;

  // Last members: their destructors join the workers while the rest still exists.
  WorkerPool quick_;
  WorkerPool long_;
};

}  // namespace httpfront
