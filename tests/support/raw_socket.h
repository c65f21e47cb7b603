// Plain loopback sockets for tests that talk to a server below the HTTP client's level.
#pragma once

#include <chrono>
#include <string>

namespace kovatest {

// A connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// Sends all of `text`; false when the socket refuses.
bool SendAll(int fd, const std::string& text);

// What the peer sends until it closes; "<still open>" is appended when `limit`
// passes first.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit);

}  // namespace kovatest
