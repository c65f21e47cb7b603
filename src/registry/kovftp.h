// Remote deployment: sends a sealed model file or a description file over SFTP.
#pragma once

#include <libssh/sftp.h>

#include <string>

#include "common/result.h"

namespace kovftp {

// Environment setting naming the known-hosts file whose keys are accepted
// (default: ~/.ssh/known_hosts).
inline constexpr const char* kKnownHostsEnv = "KOVA_KNOWN_HOSTS";

struct Credentials {
  std::string host;
  int port = -1;  // -1 when the file cannot be read
  std::string user;
  std::string password;
};

// Reads the "FTPHost:", "FTPPort:", "FTPUser:" and "FTPPass:" lines of `credsfile`.
Credentials readcreds(const std::string& credsfile);

// Connects (password login, host key checked), sends one file with storesftp and
// disconnects. `deploytype` 2 sends into <kovroot>/deploy/, 3 into <kovroot>/models/;
// `sendinfo` 0 sends the sealed model file <akey>, 1 the description file of <pkey>.
// Answers "host:port" on success. `local_models` is the folder the files are
// read from, the models folder when empty.
kova::Result<std::string> Sftplogin(const std::string& pkey, const std::string& akey,
                                    int deploytype, const std::string& kovroot,
                                    const std::string& credsfile, int sendinfo,
                                    const std::string& local_models = "");

// Sends one file over an open SFTP client (see Sftplogin for the arguments).
kova::Status storesftp(const std::string& pkey, const std::string& akey, int deploy,
                       const std::string& kovaremoterootpath, sftp_session sftp, int sendinfo,
                       const std::string& local_models = "");

}  // namespace kovftp
