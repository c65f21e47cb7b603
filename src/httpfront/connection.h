// One accepted client connection: its socket, the bytes read ahead, and the stream
// the HTTP library reads requests from and writes answers to.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace httpfront {

using Clock = std::chrono::steady_clock;

// Largest request head accepted before the HTTP library is left to answer it.
inline constexpr size_t kMaxRequestHead = 16 * 1024;
// Most of a request body the front holds before a worker reads the rest.
inline constexpr size_t kMaxBufferedBody = 1024 * 1024;

class Connection : public httplib::Stream {
 public:
  // Takes ownership of the non-blocking socket `fd`; read and write waits are
  // bounded by the given time-outs.
  Connection(int fd, std::chrono::milliseconds read_timeout,
             std::chrono::milliseconds write_timeout);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads whatever the socket holds now, without waiting, up to the request head
  // and the body bytes BodyToBuffer asks for. False at the end of the stream or on
  // an error; true otherwise, also when nothing was there.
  bool ReadAvailable();
  // The buffered bytes start with a complete request head (request line and headers).
  bool HasRequestHead() const;
  // The body bytes the front waits for before a worker takes the request: its
  // Content-Length up to kMaxBufferedBody; 0 without a head, for chunked bodies and
  // for clients that wait for "100 Continue" before they send.
  size_t BodyToBuffer() const;
  // Body bytes buffered after a complete head.
  size_t BufferedBody() const;
  // More is buffered than a request head may hold: the HTTP library answers it.
  bool HeadTooLong() const;
  // The path of the buffered request line, percent-decoded, without the query.
  std::string RequestPath() const;
  bool HasBufferedBytes() const { return pos_ < buf_.size(); }

  // Writes `text` if the socket takes it at once; for last words before closing.
  void WriteNow(std::string_view text);

  // Sends what the answer wrote so far; false when the client took it not in time.
  // An answer's pieces go out together: one packet for a small answer.
  bool Flush() const;
  // Waits up to `timeout` for the client's next bytes and reads them.
  bool AwaitMore(std::chrono::milliseconds timeout);

  // What a worker reads of a request from the socket (a chunked body, one that
  // waited for "100 Continue", the part past kMaxBufferedBody) must come within
  // `grace` plus one second per `min_rate` bytes since the worker took it; a slower
  // client's read fails, so a trickle cannot hold a worker. 0 rate: no pace.
  void PaceReads(std::chrono::milliseconds grace, size_t min_rate) {
    pace_grace_ = grace;
    pace_rate_ = min_rate;
  }
  // A worker takes the buffered request: its pace starts now.
  void StartPace() {
    paced_since_ = Clock::now();
    paced_bytes_ = 0;
  }

  // When the connection gives up waiting for its next request head.
  Clock::time_point deadline;
  // Requests answered on this connection so far.
  size_t served = 0;
  // When the front began to wait for the buffered request's body; unset otherwise.
  std::optional<Clock::time_point> body_since;

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // The poll events seen within `timeout`, 0 when none.
  short WaitFor(short events, std::chrono::milliseconds timeout) const;

  // Sends all of `data`, waiting while the socket is full.
  bool SendAll(const char* data, size_t size) const;

  int fd_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::string buf_;
  size_t pos_ = 0;
  mutable std::string out_;  // written, not yet sent (is_writable sends it)
  mutable bool failed_ = false;
  std::chrono::milliseconds pace_grace_{0};
  size_t pace_rate_ = 0;
  Clock::time_point paced_since_{};
  size_t paced_bytes_ = 0;
  // How long a worker's read may still wait for the client; negative once it is late.
  std::chrono::milliseconds ReadWait() const;
  // A client behind its pace: answers 408 and fails every further read and write, so
  // the connection closes instead of taking what follows as a new request.
  ssize_t CutSlowClient();
  // Both ends' addresses, asked of the system once per connection, not per request.
  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };
  mutable Address remote_;
  mutable Address local_;
  void Known(Address& address, int (*ask)(int, sockaddr*, socklen_t*), std::string& ip,
             int& port) const;
  // Bytes of the buffered head with its blank line; 0 while it is incomplete.
  size_t HeadLength() const;
};

}  // namespace httpfront
