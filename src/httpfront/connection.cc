/*
 * Buffers one client's bytes from a non-blocking socket, measures the request head and body in
 * them, and feeds them to the HTTP library before reading more. While the connection waits, the
 * front calls ReadAvailable and the head and body tests; a worker then calls StartPace and goes
 * through read and write. Bytes before pos_ are consumed, so the tests look only at what follows.
 * Answers gather in out_ until Flush, and failed_, once set, stays set and makes write and Flush
 * fail. There is no lock here, so only one thread at a time may use a connection.
 */
#include "httpfront/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace httpfront {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// An answer is held until it ends or grows this large.
constexpr size_t kWriteHold = 64 * 1024;

// Gives -1 for a character that is no hex digit, on which RequestPath keeps the text as it stands.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The numeric flags keep getnameinfo from asking a name server, which could block. On failure ip
// and port keep their former values.
void NameOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

}  // namespace

Connection::Connection(int fd, std::chrono::milliseconds read_timeout,
                       std::chrono::milliseconds write_timeout)
    : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

// The descriptor ends with the object: whoever drops the last reference closes the connection, and
// the front relies on this.
Connection::~Connection() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

bool Connection::ReadAvailable() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[kReadChunk];
  // Reads on past kMaxRequestHead, since HeadTooLong must see more than the limit. The second test
  // goes on for a body: a 200-byte head with Content-Length 50000 reads until 50200 bytes are
  // there. Both are checked between chunks, so the last chunk may overshoot.
  while (buf_.size() - pos_ <= kMaxRequestHead ||
         buf_.size() - pos_ < HeadLength() + BodyToBuffer()) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // Bytes appended before the end stay buffered, so a caller can still find a complete request
    // after false.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool Connection::HasRequestHead() const {
  return std::string_view(buf_).substr(pos_).find("\r\n\r\n") != std::string_view::npos;
}

size_t Connection::HeadLength() const {
  const size_t end = std::string_view(buf_).substr(pos_).find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

size_t Connection::BodyToBuffer() const {
  const size_t head = HeadLength();
  if (head == 0) return 0;
  // Leaving off the last two bytes drops the blank line but keeps the line end of the last header.
  std::string_view rest = std::string_view(buf_).substr(pos_, head - 2);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));  // the request line
  size_t length = 0;
  auto named = [](std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
  };
  // The scan goes on after a Content-Length, so a later Transfer-Encoding or Expect still gives 0.
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    if (named(line, "transfer-encoding") || named(line, "expect")) return 0;
    if (named(line, "content-length")) {
      // 15 is the name's 14 characters and the colon.
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      size_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') break;
        // Clamping at each digit keeps a number of any length from overflowing: 20000000 is at
        // 200000 after six digits, is held at 1048576 from the seventh and stays there.
        n = std::min(n * 10 + static_cast<size_t>(c - '0'), kMaxBufferedBody);
      }
      length = n;
    }
  }
  return std::min(length, kMaxBufferedBody);
}

size_t Connection::BufferedBody() const {
  const size_t head = HeadLength();
  return head == 0 ? 0 : buf_.size() - pos_ - head;
}

bool Connection::HeadTooLong() const { return buf_.size() - pos_ > kMaxRequestHead; }

std::string Connection::RequestPath() const {
  std::string_view line = std::string_view(buf_).substr(pos_);
  line = line.substr(0, line.find("\r\n"));
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view target = line.substr(sp + 1);
  // An absent character gives npos, the largest value, so the smaller result is the end that comes
  // first, or the whole target.
  target = target.substr(0, std::min(target.find(' '), target.find('?')));
  std::string path;
  for (size_t i = 0; i < target.size(); ++i) {
    // Both digits must lie inside the target: "/a%2Fb" becomes "/a/b", while "%zz" or a cut-off
    // "%2" is copied unchanged.
    if (target[i] == '%' && i + 2 < target.size()) {
      int hi = HexDigit(target[i + 1]);
      int lo = HexDigit(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    path += target[i];
  }
  return path;
}

// Goes straight to the socket and so overtakes text still held in out_. MSG_NOSIGNAL makes a
// closed peer an error instead of a SIGPIPE that ends the process.
void Connection::WriteNow(std::string_view text) {
  (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

short Connection::WaitFor(short events, std::chrono::milliseconds timeout) const {
  pollfd p{fd_, events, 0};
  const auto until = Clock::now() + timeout;
  while (true) {
    // Worked out anew on each turn, so signals that interrupt poll cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return p.revents;
    if (rc == 0 || errno != EINTR) return 0;
  }
}

bool Connection::is_readable() const {
  if (pos_ < buf_.size()) return true;
  if (failed_) return false;
  const std::chrono::milliseconds wait = ReadWait();
  // A hang-up counts as readable too, so that the next read reports the end or the error.
  return wait.count() > 0 && WaitFor(POLLIN, wait) != 0;
}

bool Connection::is_writable() const {
  // A streamed answer asks this (its DataSink's is_writable) to push what it has
  // written so far: a client following a stream sees each piece as it happens.
  if (!Flush()) return false;
  short revents = WaitFor(POLLOUT, write_timeout_);
  return (revents & POLLOUT) != 0 && (revents & (POLLHUP | POLLERR)) == 0;
}

ssize_t Connection::read(char* ptr, size_t size) {
  // What was written must reach the client before waiting on it (an interim
  // "100 Continue" answer, say).
  if (pos_ == buf_.size() && (failed_ || (!out_.empty() && !Flush()))) return -1;
  if (pos_ == buf_.size()) {
    // A client behind its pace is cut even while its bytes keep coming.
    if (ReadWait().count() <= 0) return CutSlowClient();
    buf_.clear();
    pos_ = 0;
    char chunk[kReadChunk];
    while (true) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.assign(chunk, static_cast<size_t>(n));
        break;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const std::chrono::milliseconds wait = ReadWait();
      if (wait.count() <= 0) return CutSlowClient();
      // A wait shorter than read_timeout_ was set by the pace, so running out of it means a late
      // client and a 408; a full read_timeout_ without data is just a failed read.
      if (WaitFor(POLLIN, wait) == 0) return wait < read_timeout_ ? CutSlowClient() : -1;
    }
    // Only bytes fetched here earn time, not those buffered before the worker began.
    paced_bytes_ += buf_.size();
  }
  size_t n = std::min(size, buf_.size() - pos_);
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  out_.append(ptr, size);
  if (out_.size() >= kWriteHold && !Flush()) return -1;
  // The bytes may only be held so far; a failure to send them shows in a later write or Flush.
  return static_cast<ssize_t>(size);
}

bool Connection::Flush() const {
  if (failed_) return false;
  if (out_.empty()) return true;
  failed_ = !SendAll(out_.data(), out_.size());
  out_.clear();
  return !failed_;
}

bool Connection::SendAll(const char* data, size_t size) const {
  while (size > 0) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The time-out bounds one stall, not the whole answer: the wait starts afresh whenever the
    // socket is full again.
    if (WaitFor(POLLOUT, write_timeout_) == 0) return false;
  }
  return true;
}

ssize_t Connection::CutSlowClient() {
  if (!failed_) {
    out_.clear();
    WriteNow("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // The worker's next Flush now returns false, on which ServeConnection lets the connection go.
    failed_ = true;
  }
  return -1;
}

std::chrono::milliseconds Connection::ReadWait() const {
  if (pace_rate_ == 0) return read_timeout_;
  // At 16384 bytes per second, 32768 bytes earn 2000 ms. With a grace of 10000 ms the client is
  // late 12000 ms after StartPace, so at 11500 ms there are 500 ms left.
  const auto earned = std::chrono::milliseconds(paced_bytes_ * 1000 / pace_rate_);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      paced_since_ + pace_grace_ + earned - Clock::now());
  return std::min(read_timeout_, left);
}

bool Connection::AwaitMore(std::chrono::milliseconds timeout) {
  return (WaitFor(POLLIN, timeout) & POLLIN) != 0 && ReadAvailable();
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  Known(remote_, ::getpeername, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  Known(local_, ::getsockname, ip, port);
}

void Connection::Known(Address& address, int (*ask)(int, sockaddr*, socklen_t*),
                       std::string& ip, int& port) const {
  // Only a successful query is kept; after a failed one the caller gets an empty ip and port 0,
  // and the next call asks again.
  if (!address.known) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (ask(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      NameOf(addr, len, address.ip, address.port);
      address.known = true;
    }
  }
  ip = address.ip;
  port = address.port;
}

}  // namespace httpfront
