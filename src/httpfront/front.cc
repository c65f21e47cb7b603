/*
 * Runs one epoll loop that holds idle and half-received connections and hands requests to worker
 * pools. A connection goes from AcceptAll through Watch into waiting_, and OnReadable fills it
 * until ReadyToServe lets Dispatch pass it on. ServeConnection answers on a worker thread, then
 * either drops the connection, which closes it, or parks it and wakes the loop to watch it again.
 * The loop and a worker never use a connection at the same time; parked_, under its mutex, is the
 * way back. Bind must succeed before Run.
 */
#include "httpfront/front.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"

namespace httpfront {
namespace {

// Also the most connections one AcceptAll call takes, so a rush of clients cannot keep the loop
// from its other sockets.
constexpr int kMaxEvents = 256;
// The longest sleep of the loop and the least time between sweeps, so a connection may outlive its
// deadline by about this much.
constexpr std::chrono::milliseconds kTick{100};
// After running out of descriptors, how long the listener rests before accepting again.
constexpr std::chrono::milliseconds kAcceptPause{50};

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 76\r\n\r\n"
    "{Error: the server cannot start a thread for this request; try again later}\n";
// Sent for a body that came too slowly as well as for an unfinished head.
constexpr std::string_view kHeadTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";

std::string ErrnoText() { return std::strerror(errno); }

// Each waiting connection is a descriptor: let the process have as many as it may.
void RaiseOpenFileLimit() {
  // Raising the soft limit up to the hard one needs no privilege. If it fails, the old limit
  // simply stays.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// Counts the bytes after the blank line, so changing the message without its Content-Length header
// stops the build.
static_assert(kBusyAnswer.size() - kBusyAnswer.find("\r\n\r\n") - 4 == 76,
              "Content-Length of the busy answer");

Front::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Front::Front(FrontOptions options, ServeFn serve, IsLongFn is_long)
    : opt_(options),
      serve_(std::move(serve)),
      is_long_(std::move(is_long)),
      quick_(options.quick_workers),
      long_(options.long_workers, options.long_nice) {}

Front::~Front() = default;

kova::Result<int> Front::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // A null host together with AI_PASSIVE asks for the wildcard address, so an empty host listens
  // on all interfaces.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return kova::MakeError(::gai_strerror(rc));
  }
  std::string error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, because AcceptAll accepts until the queue is empty and would otherwise hang
    // the loop there.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = ErrnoText();
      continue;
    }
    // Address reuse only, never port sharing: a second instance must fail to listen.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) {
      // Lets a socket on the IPv6 wildcard address take IPv4 clients as well.
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, opt_.backlog) != 0) {
      // Taken before close, which may change errno. If no address works, the last failure is the
      // one reported.
      error = ErrnoText();
      ::close(fd);
      continue;
    }
    listen_.fd = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listen_.fd < 0) return kova::MakeError(error);

  // With port 0 the kernel picks the port, so it is read back from the socket.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return kova::MakeError(ErrnoText());
  }
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

kova::Status Front::Run() {
  if (listen_.fd < 0) return kova::MakeError("not bound");
  RaiseOpenFileLimit();
  epoll_.fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_.fd < 0 || wake_.fd < 0) return kova::MakeError(ErrnoText());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.fd;
  ::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, wake_.fd, &ev);
  ev.data.fd = listen_.fd;
  if (::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, listen_.fd, &ev) != 0) return kova::MakeError(ErrnoText());
  accept_watched_ = true;

  epoll_event events[kMaxEvents];
  auto next_sweep = Clock::now() + kTick;
  while (!stop_.load()) {
    // The time-out lets the sweep and the accept pause go on when no socket has anything to
    // report.
    int n = ::epoll_wait(epoll_.fd, events, kMaxEvents, static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) return kova::MakeError("epoll: " + ErrnoText());
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_.fd) {
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          return kova::MakeError(std::strerror(err ? err : EINVAL));
        }
        AcceptAll();
      } else if (fd == wake_.fd) {
        uint64_t count;
        // The counter is emptied before parked_ is taken. In the other order, a connection parked
        // between the two steps would lose its wake-up and lie there until another one came.
        while (::read(wake_.fd, &count, sizeof count) > 0) {
        }
        std::vector<ConnPtr> back;
        {
          std::lock_guard lock(parked_mu_);
          // Swapping keeps the lock short: Watch may dispatch, and workers need this mutex to
          // park.
          back.swap(parked_);
        }
        for (auto& conn : back) Watch(std::move(conn));
      } else {
        OnReadable(fd);
      }
    }
    const auto now = Clock::now();
    if (now >= next_sweep) {
      CloseExpired();
      next_sweep = now + kTick;
    }
    if (!accept_watched_ && now >= accept_paused_until_) {
      epoll_event again{};
      again.events = EPOLLIN;
      again.data.fd = listen_.fd;
      // If adding the listener fails, the flag stays false and the next turn of the loop tries
      // again.
      accept_watched_ = ::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, listen_.fd, &again) == 0;
    }
  }
  return kova::Status::Ok();
}

void Front::Stop() {
  stop_.store(true);
  Wake();
}

void Front::Wake() {
  if (wake_.fd < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_.fd, &one, sizeof one);
}

void Front::AcceptAll() {
  for (int i = 0; i < kMaxEvents; ++i) {
    int fd = ::accept4(listen_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          // The queue is empty or only this attempt failed. The listener stays watched, and epoll
          // reports it again while clients wait.
          return;
        default:
          // Out of descriptors or memory: stop watching the listener for a moment
          // instead of spinning on it; the kernel keeps the queue meanwhile.
          kova::log::Warn("server - accept: " + ErrnoText());
          ::epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, listen_.fd, nullptr);
          accept_watched_ = false;
          accept_paused_until_ = Clock::now() + kAcceptPause;
          return;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(fd, opt_.read_timeout, opt_.write_timeout);
    conn->PaceReads(opt_.body_grace, opt_.body_min_rate);
    // Must be set before Watch: a default time point would count as expired at the next sweep.
    conn->deadline = Clock::now() + opt_.head_timeout;
    Watch(std::move(conn));
  }
}

bool Front::ReadyToServe(Connection& conn) {
  // The deadline stays as set at accept or after the last answer, so sending a head byte by byte
  // gains no time.
  if (!conn.HasRequestHead()) return conn.HeadTooLong();  // the library answers it
  const size_t body = conn.BufferedBody();
  if (body >= conn.BodyToBuffer()) return true;
  // A slow body holds a socket here, never a worker, and only while it keeps a
  // minimum rate.
  if (!conn.body_since) conn.body_since = Clock::now();
  // Counted from body_since, not from now: at 16384 bytes per second, 49152 bytes earn 3000 ms, so
  // with a grace of 10000 ms the deadline is 13 s after the wait began. The max avoids dividing by
  // a zero rate.
  const auto earned = std::chrono::milliseconds(body * 1000 / std::max<size_t>(1, opt_.body_min_rate));
  conn.deadline = *conn.body_since + opt_.body_grace + earned;
  return false;
}

void Front::Watch(ConnPtr conn) {
  // Asked before epoll, which tells only of bytes still in the socket: a parked connection may
  // already hold a whole request in its buffer.
  if (ReadyToServe(*conn)) {
    Dispatch(std::move(conn));
    return;
  }
  const int fd = conn->socket();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closes it
  waiting_.emplace(fd, std::move(conn));
}

void Front::OnReadable(int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  const bool open = it->second->ReadAvailable();
  // Tested before the end of the stream, so a client that sends a whole request and then shuts
  // down its sending side still gets its answer.
  if (ReadyToServe(*it->second)) {
    // The connection leaves waiting_ and epoll before Dispatch, because from then on a worker uses
    // it and the loop must not read from it.
    ConnPtr conn = std::move(it->second);
    waiting_.erase(it);
    ::epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, fd, nullptr);
    Dispatch(std::move(conn));
  } else if (!open) {
    ::epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(it);
  }
}

void Front::CloseExpired() {
  const auto now = Clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second->deadline > now) {
      ++it;
      continue;
    }
    // A started head gets an answer; an idle keep-alive connection just ends.
    if (it->second->HasBufferedBytes()) it->second->WriteNow(kHeadTimeoutAnswer);
    ::epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, it->first, nullptr);
    // Erasing drops the loop's reference and so closes the socket, which is why it is taken out of
    // epoll first.
    it = waiting_.erase(it);
  }
}

void Front::Dispatch(ConnPtr conn) {
  // The next request on this connection must start its own body clock.
  conn->body_since.reset();
  // Without an is_long function every request is quick.
  WorkerPool& pool = is_long_ && is_long_(conn->RequestPath()) ? long_ : quick_;
  // The task holds its own reference, so conn is still usable for the busy answer when Submit
  // refuses; the connection closes once both are gone.
  auto task = [this, conn, &pool] { ServeConnection(conn, pool); };
  if (!pool.Submit(std::move(task))) conn->WriteNow(kBusyAnswer);
}

void Front::ServeConnection(const ConnPtr& conn, const WorkerPool& pool) {
  while (true) {
    // With keep_alive_max 1000, the thousandth request is told to close the connection.
    const bool last = ++conn->served >= opt_.keep_alive_max;
    bool closed = false;
    bool ok = false;
    conn->StartPace();
    try {
      ok = serve_(*conn, last, closed);
    } catch (const std::exception& e) {
      kova::log::Err(std::string("server - ") + e.what());
    } catch (...) {
      kova::log::Err("server - unknown error");
    }
    // Flush comes first so that the answer goes out even when the connection ends here. After an
    // exception ok is still false, so the connection is not used again.
    if (!conn->Flush() || !ok || closed || last) return;
    if (conn->HasRequestHead()) continue;  // pipelined: answer it on this thread
    // A busy client sends its next request within moments: waiting for it here,
    // while no other request waits for a thread, saves two thread hand-overs.
    if (opt_.linger.count() > 0 && pool.queued() == 0 && conn->AwaitMore(opt_.linger) &&
        conn->HasRequestHead()) {
      continue;
    }
    break;
  }
  // Set before Park, since the loop may take the connection at once and the worker must not touch
  // it afterwards.
  conn->deadline = Clock::now() + opt_.keep_alive_timeout;
  Park(conn);
}

void Front::Park(ConnPtr conn) {
  {
    std::lock_guard lock(parked_mu_);
    // Stored before Wake, so the loop finds the connection when it wakes.
    parked_.push_back(std::move(conn));
  }
  Wake();
}

}  // namespace httpfront
