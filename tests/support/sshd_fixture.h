// A private OpenSSH server on a free loopback port for SFTP tests.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kovatest {

class SshdServer {
 public:
  // Starts `/usr/sbin/sshd -D` with its own host key and configuration in a fresh
  // temporary folder, allowing password logins for one test user (created with a
  // fresh random password; needs root). Returns null and the reason in *why_not
  // when that is not possible here.
  static std::unique_ptr<SshdServer> Start(std::string* why_not);
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // A known-hosts file holding this server's key (made with ssh-keyscan).
  const std::string& known_hosts() const { return known_hosts_; }
  // A known-hosts file holding some other server's key for the same address.
  std::string ForeignKnownHosts() const;
  // A fresh folder (0755, owned by the test user) the user may write into,
  // removed with the server.
  std::string MakeUserFolder(const std::string& name) const;
  // Hands an existing folder to the test user.
  bool GiveToUser(const std::string& path) const;
  std::string Log() const;

 private:
  SshdServer() = default;
  std::string dir_;
  std::string user_;
  std::string password_;
  std::string known_hosts_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kovatest
