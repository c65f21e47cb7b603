/*
 * Sets up a throwaway sshd with its own system account, host key and configuration, and takes it
 * all down again. Start works in a fixed order: check the tools and root rights, make the folder,
 * create the user, write the configuration, launch sshd, then scan its key. Each step records what
 * it made in the SshdServer members, and the destructor undoes just what they name. Account
 * changes go through ShRetry because parallel tests compete for the password file.
 */
#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/kova_server.h"

namespace kovatest {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUserPrefix = "kovasftp";

// Gives the command's exit status, or -1 when the shell could not be started or died of a signal.
int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The alphabet leaves out l, I, O, 0 and 1. Its first 25 characters are the lowercase letters,
// which lower_only picks for account names. It holds no quotes or blanks, so the text can stand
// inside a quoted shell command.
std::string RandomText(int n, bool lower_only) {
  std::random_device rd;
  static constexpr char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  const size_t range = lower_only ? 25 : sizeof kChars - 1;
  std::string p;
  for (int i = 0; i < n; ++i) p += kChars[rd() % range];
  return p;
}

// useradd, chpasswd and userdel fail while another process holds the password
// file's lock (tests run in parallel): retry for a while.
bool ShRetry(const std::string& cmd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    // Every non-zero exit is retried, not just a lock conflict, so a command that cannot succeed
    // costs the full 20 seconds.
    if (Sh(cmd) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<SshdServer> SshdServer::Start(std::string* why_not) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<SshdServer> {
    if (why_not) *why_not = why;
    return nullptr;
  };
  if (::access(kSshd, X_OK) != 0) return fail("no OpenSSH server at /usr/sbin/sshd");
  if (::geteuid() != 0) {
    return fail("the SFTP tests need root to run a password-login sshd with its own test user");
  }
  if (Sh("command -v ssh-keygen >/dev/null && command -v ssh-keyscan >/dev/null") != 0) {
    return fail("ssh-keygen or ssh-keyscan missing");
  }

  // Owned from here on, so each later failure return runs the destructor and removes whatever
  // exists by then. The private constructor rules out make_unique.
  std::unique_ptr<SshdServer> s(new SshdServer());
  char tmpl[] = "/tmp/kova_sshd_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("cannot make a temporary folder");
  // mkdtemp creates the folder with mode 0700; the chmod that follows lets the test user pass
  // through to its own folders inside.
  s->dir_ = tmpl;
  ::chmod(s->dir_.c_str(), 0755);
  // A user of our own per server, so servers in parallel test processes do not
  // reset each other's passwords; removed again with the server.
  s->password_ = RandomText(20, false);
  for (int attempt = 0; attempt < 5 && s->user_.empty(); ++attempt) {
    std::string name = kUserPrefix + RandomText(8, true);
    if (::getpwnam(name.c_str()) != nullptr) continue;
    if (ShRetry("useradd -M -d /nonexistent -s /bin/sh " + name + " >/dev/null 2>&1")) {
      // Set only after useradd succeeded, so the destructor never deletes an account this object
      // did not create.
      s->user_ = name;
    }
  }
  if (s->user_.empty()) return fail("cannot create a test user");
  if (!ShRetry("echo '" + s->user_ + ":" + s->password_ + "' | chpasswd 2>/dev/null")) {
    return fail("cannot set the test user's password");
  }

  ::mkdir("/run/sshd", 0755);

  const std::string key = s->dir_ + "/host_ed25519";
  if (Sh("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1") != 0) {
    return fail("ssh-keygen failed");
  }
  const std::string config = s->dir_ + "/sshd_config";
  {
    // The enclosing block closes the stream, which flushes the file before sshd reads it.
    std::ofstream c(config);
    c << "ListenAddress 127.0.0.1\n"
      << "HostKey " << key << "\n"
      << "PidFile " << s->dir_ << "/sshd.pid\n"
      << "UsePAM no\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication no\n"
      << "PermitRootLogin no\n"
      << "AllowUsers " << s->user_ << "\n"
      << "StrictModes no\n"
      << "Subsystem sftp internal-sftp\n"
      << "LogLevel VERBOSE\n";
  }

  // A free port can be taken between the probe and sshd's bind: try a few.
  for (int attempt = 0; attempt < 5 && s->pid_ < 0; ++attempt) {
    const int port = FreePort();
    const std::string log = s->dir_ + "/sshd.log";
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // With -D sshd stays in the foreground, so the forked pid is the server itself; -e sends its
      // log to stderr, which now leads to sshd.log.
      std::string p = std::to_string(port);
      ::execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), "-p", p.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The child is already reaped; -1 keeps the cleanup after the loop from signalling its old
        // pid, and the next attempt takes a new port.
        pid = -1;
        break;
      }
      if (PortOpen(port)) {
        s->pid_ = pid;
        s->port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // True only when the 10 seconds ran out with sshd alive but not accepting connections.
    if (s->pid_ < 0 && pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (s->pid_ < 0) return fail("sshd did not start: " + ReadText(s->dir_ + "/sshd.log"));

  s->known_hosts_ = s->dir_ + "/known_hosts";
  const std::string scan = "ssh-keyscan -p " + std::to_string(s->port_) + " -t ed25519 127.0.0.1 > " +
                           s->known_hosts_ + " 2>/dev/null";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The output is checked as well as the exit status, since an empty file would be of no use to
    // clients. Each scan overwrites the file, so retries do not pile up entries.
    if (Sh(scan) == 0 && !ReadText(s->known_hosts_).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ReadText(s->known_hosts_).empty()) return fail("ssh-keyscan found no host key");
  return s;
}

// The server is stopped first, because userdel refuses an account that still has running
// processes.
SshdServer::~SshdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) Sh("rm -rf '" + dir_ + "'");
  if (!user_.empty()) ShRetry("userdel " + user_ + " >/dev/null 2>&1");
}

std::string SshdServer::ForeignKnownHosts() const {
  const std::string key = dir_ + "/foreign_ed25519";
  const std::string file = dir_ + "/foreign_known_hosts";
  // The key pair is made on the first call and reused later, as ssh-keygen would ask before
  // overwriting it.
  if (!std::ifstream(key + ".pub")) {
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1");
  }
  std::string pub = ReadText(key + ".pub");
  std::istringstream in(pub);
  std::string type, blob;
  in >> type >> blob;
  std::ofstream(file) << "[127.0.0.1]:" << port_ << " " << type << " " << blob << "\n";
  return file;
}

// The path is put in single quotes for the shell, so it must not contain one itself.
bool SshdServer::GiveToUser(const std::string& path) const {
  return Sh("chown -R " + user_ + " '" + path + "'") == 0;
}

std::string SshdServer::MakeUserFolder(const std::string& name) const {
  const std::string path = dir_ + "/" + name;
  ::mkdir(path.c_str(), 0755);
  GiveToUser(path);
  return path;
}

std::string SshdServer::Log() const { return ReadText(dir_ + "/sshd.log"); }

}  // namespace kovatest
