/*
 * Runs programs as child processes: a server that stays up behind a loopback port, or one command
 * that ends by itself. Both go through Spawn, which sends the child's output to a file in the
 * working folder, while the parent polls waitpid against a steady-clock deadline. The KovaServer
 * constructor returns only once HTTP answers. Until then pid_ stays -1, the value by which Stop
 * and Alive know there is no process.
 */
#include "support/kova_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kovatest {

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released before returning, so another process may take it first; callers must be ready to retry.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string KovaServer::KOVA_BINARY_PATH_DEFAULT() {
#ifdef KOVA_BINARY
  return KOVA_BINARY;
#else
  return "kova";
#endif
}

namespace {

// The child never returns from here: it becomes the program or exits with 127. execv does not
// search PATH, so args must start with a program path, and a relative one counts from workdir.
pid_t Spawn(const std::vector<std::string>& args, const std::string& workdir,
            const std::map<std::string, std::string>& env, const std::string& out_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    // Append mode keeps the output of earlier start attempts.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only if execv failed; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

KovaServer::KovaServer(const std::string& workdir, std::map<std::string, std::string> env,
                       const std::string& binary, const std::vector<std::string>& wrapper)
    : workdir_(workdir) {
  // Looks only at the caller's map, so a value inherited from the test's environment is replaced.
  if (env.find("KOVA_MODEL_PASSPHRASE") == env.end()) env["KOVA_MODEL_PASSPHRASE"] = "test-passphrase";
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {binary, "127.0.0.1", std::to_string(port_)});
    pid_t pid = Spawn(args, workdir_, env, workdir_ + "/kova.out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken, retry
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(0, 200000);
      // Any HTTP response counts, even a 404; the result is empty only when the exchange itself
      // failed.
      if (auto r = c.Get("/no-such-route")) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("kova did not start");
}

KovaServer::~KovaServer() { Stop(); }

bool KovaServer::Alive() const {
  if (pid_ <= 0) return false;
  // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid
  // staying 0 tells the two apart.
  siginfo_t info{};
  // WNOWAIT: look without reaping, so Stop still finds the process.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void KovaServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing, such as the destructor's after an explicit Stop.
    pid_ = -1;
  }
}

std::unique_ptr<httplib::Client> KovaServer::Client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(600, 0);
  c->set_write_timeout(60, 0);
  return c;
}

httplib::Result KovaServer::Get(const std::string& path_and_query) const {
  return Client()->Get(path_and_query);
}

std::string KovaServer::Output() const { return ReadAll(workdir_ + "/kova.out"); }

int RunBinary(const std::vector<std::string>& args, const std::string& workdir,
              std::string* output, int timeout_s) {
  std::string out_path = workdir + "/run.out";
  ::unlink(out_path.c_str());
  pid_t pid = Spawn(args, workdir, {}, out_path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  int rc = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child killed by a signal also leaves rc at -1, but it is already reaped, so waitpid does not
  // answer 0 and no kill follows.
  if (rc == -1 && ::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (output) *output = ReadAll(out_path);
  return rc;
}

}  // namespace kovatest
