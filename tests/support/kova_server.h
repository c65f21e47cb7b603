// Starts the real kova binary in a working folder on a free loopback port.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kovatest {

int FreePort();

class KovaServer {
 public:
  // Starts `binary 127.0.0.1 <free port>` in `workdir` with extra environment
  // variables; stdout and stderr go to workdir/kova.out. Waits until it answers.
  // `wrapper` (absolute program path first) runs the binary, e.g. under limits.
  KovaServer(const std::string& workdir, std::map<std::string, std::string> env = {},
             const std::string& binary = KOVA_BINARY_PATH_DEFAULT(),
             const std::vector<std::string>& wrapper = {});
  ~KovaServer();
  KovaServer(const KovaServer&) = delete;
  KovaServer& operator=(const KovaServer&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  // The process has not exited (or been killed) since it started.
  bool Alive() const;
  // A client with generous time-outs for trainings.
  std::unique_ptr<httplib::Client> Client() const;
  httplib::Result Get(const std::string& path_and_query) const;
  std::string Output() const;  // what the process printed so far
  void Stop();

  static std::string KOVA_BINARY_PATH_DEFAULT();

 private:
  std::string workdir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs the binary with arguments, waits at most `timeout_s`, and returns its exit
// status (or -1 on time-out, after killing it); output is captured.
int RunBinary(const std::vector<std::string>& args, const std::string& workdir,
              std::string* output, int timeout_s = 10);

}  // namespace kovatest
