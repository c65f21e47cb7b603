/*
 * Uploads a model or its description file to another machine over SFTP with libssh. Sftplogin
 * reads the credentials, connects, checks the host key, logs in by password and then hands the
 * open SFTP session to storesftp, which picks the local and remote paths and sends the bytes
 * through WriteRemote. The host key check has to stay ahead of the password. Sessions and file
 * handles are held by unique_ptr, so each early return releases them, the SFTP session before the
 * SSH session it runs on.
 */
#include "registry/kovftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/files.h"
#include "common/log.h"

namespace kovftp {
namespace {

// Answered when readcreds sets port -1; later failures carry their own text.
constexpr const char* kNoConnection = "ERROR: Cannot make FTP connection. Check credentials.";
// Upper limit of one sftp_write: 70000 bytes go out as 32768, 32768 and 4464 when each write is
// taken in full.
constexpr size_t kChunk = 32 * 1024;

using kova::files::WorkingDir;

// Same reading as query integers: an optional sign and decimal digits only.
int ParsePort(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Covers the empty text and a lone sign; both read as 0.
  if (i == s.size()) return 0;
  // strtol alone would skip leading blanks and stop quietly at other characters, so " 22" and
  // "22x" are turned into 0 here.
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return 0;
  }
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  // long can be wider than int, so a number that fits long may still be out of range for the cast.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

std::string KnownHostsFile() {
  // A variable set to empty text counts as unset. Without HOME the path becomes
  // "/.ssh/known_hosts".
  if (const char* v = std::getenv(kKnownHostsEnv); v != nullptr && v[0] != '\0') return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.ssh/known_hosts";
}

// Call it right after the failed operation, because the session keeps only the latest error code.
// Codes without a text here show libssh's message and the number.
std::string SftpErrorText(sftp_session sftp, const std::string& what, const std::string& path) {
  int code = sftp_get_error(sftp);
  const char* text = nullptr;
  switch (code) {
    case SSH_FX_NO_SUCH_FILE: text = "file does not exist"; break;
    case SSH_FX_PERMISSION_DENIED: text = "permission denied"; break;
    case SSH_FX_NO_SUCH_PATH: text = "no such path"; break;
    case SSH_FX_FILE_ALREADY_EXISTS: text = "file already exists"; break;
    case SSH_FX_WRITE_PROTECT: text = "write protected"; break;
    case SSH_FX_NO_CONNECTION: text = "no connection"; break;
    case SSH_FX_CONNECTION_LOST: text = "connection lost"; break;
    case SSH_FX_OP_UNSUPPORTED: text = "operation unsupported"; break;
    default: break;
  }
  std::string msg = "sftp: " + what + " " + path + ": ";
  if (text) return msg + text;
  return msg + ssh_get_error(sftp->session) + " (sftp status " + std::to_string(code) + ")";
}

std::string Describe(sftp_attributes a) {
  char mode[8];
  // The mask drops the file type bits and keeps the permission bits: octal 0100644 prints as
  // "0644".
  std::snprintf(mode, sizeof mode, "%04o", a->permissions & 07777);
  char when[32] = "";
  // The 64-bit time is used when it is set; otherwise the 32-bit field supplies it.
  std::time_t t = static_cast<std::time_t>(a->mtime64 ? a->mtime64 : a->mtime);
  std::tm tm{};
  // If the time cannot be converted, `when` stays empty and the line is still complete.
  if (::gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string("name=") + (a->name ? a->name : "") + " size=" + std::to_string(a->size) +
         " mode=" + mode + " uid=" + std::to_string(a->uid) + " gid=" + std::to_string(a->gid) +
         " modified=" + when;
}

// Ends the connection before the session is freed; a session that never connected is only freed.
struct SshFree {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
// Closes the remote file when WriteRemote leaves early; on the normal path WriteRemote closes it
// itself to see the result.
struct SftpFileClose {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct AttrFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};

kova::Status WriteRemote(sftp_session sftp, const std::string& remote, const std::string& bytes) {
  // Creates the file or empties an existing one. The mode 0644 matters only for a new file and is
  // subject to the server's own rules.
  std::unique_ptr<sftp_file_struct, SftpFileClose> file(
      sftp_open(sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!file) return kova::MakeError(SftpErrorText(sftp, "create", remote));
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = std::min(kChunk, bytes.size() - done);
    ssize_t w = sftp_write(file.get(), bytes.data() + done, n);
    // Zero counts as a failure too, as otherwise the loop could repeat without progress.
    if (w <= 0) return kova::MakeError(SftpErrorText(sftp, "write", remote));
    done += static_cast<size_t>(w);
  }
  // release() takes the handle from the unique_ptr, so it is not closed twice. The close is
  // checked because a server can report a failed write as late as this.
  if (sftp_close(file.release()) != SSH_OK) {
    return kova::MakeError(SftpErrorText(sftp, "close", remote));
  }
  return kova::Status::Ok();
}

// Logs the remote file's attributes; a failed look-up is only logged.
void LogRemoteDetails(sftp_session sftp, const std::string& remote, const std::string& context) {
  std::unique_ptr<sftp_attributes_struct, AttrFree> attrs(sftp_stat(sftp, remote.c_str()));
  if (!attrs) {
    kova::log::ErrShort("storesftp kovftp " + SftpErrorText(sftp, "stat", remote));
    return;
  }
  kova::log::InfoShort(context + "Checking Remote File Details:  " + Describe(attrs.get()) + "\n");
}

// Logs the error and passes it on, so that storesftp can do both in one return.
kova::Status Fail(const kova::Error& e) {
  kova::log::ErrShort("storesftp kovftp " + e.message);
  return e;
}

// Host key check against our known-hosts file only; anything but a match refuses.
kova::Status VerifyHost(ssh_session s, const std::string& address, const std::string& file) {
  // Needs a connected session, since the server offers its key during the key exchange.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return kova::Status::Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
      return kova::MakeError("host key verification failed: the host key of " + address +
                             " has changed (known-hosts file " + file + ")");
    case SSH_KNOWN_HOSTS_OTHER:
      return kova::MakeError("host key verification failed: " + address +
                             " offered a key of another type than the one in " + file);
    // A missing known-hosts file and a missing entry get the same answer, which names the variable
    // that selects the file.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return kova::MakeError("host key verification failed: " + address +
                             " is not in the known-hosts file " + file + " (set " +
                             kKnownHostsEnv + ")");
    default:
      return kova::MakeError("host key verification failed for " + address + ": " +
                             ssh_get_error(s));
  }
}

}  // namespace

// Reads "name:value" lines. Port -1 marks a file that could not be opened, and Sftplogin tests for
// it; a file without a port line gives port 0.
Credentials readcreds(const std::string& credsfile) {
  kova::log::InfoShort("readcreds kovftp");
  Credentials c;
  int fd = ::open(credsfile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kova::log::ErrShort("readcreds kovftp - ERROR: cannot read credentials file:  " + credsfile +
                        "\n");
    c.port = -1;
    return c;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      kova::log::ErrShort("readcreds kovftp - ERROR: cannot read ftp credential file:  " +
                          credsfile + "\n");
      return Credentials{};
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  c.port = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A last line without a newline runs to the end of the content; `start` then passes the end
    // and stops the loop.
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    // Files with CRLF line ends would otherwise leave a carriage return at the end of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find(':');
    if (first == std::string::npos) continue;
    size_t second = line.find(':', first + 1);
    // The value lies between the first and the second colon, or runs to the line's end, and is not
    // trimmed: "FTPPort:22:x" gives "22", while "FTPPort: 22" gives " 22", which ParsePort reads
    // as 0.
    std::string value = line.substr(first + 1, second == std::string::npos
                                                   ? std::string::npos
                                                   : second - first - 1);
    // The names are searched in the whole line, and a later line with the same name replaces the
    // earlier value.
    if (line.find("FTPHost") != std::string::npos) c.host = value;
    if (line.find("FTPPort") != std::string::npos) c.port = ParsePort(value);
    if (line.find("FTPUser") != std::string::npos) c.user = value;
    if (line.find("FTPPass") != std::string::npos) c.password = value;
  }
  return c;
}

kova::Result<std::string> Sftplogin(const std::string& pkey, const std::string& akey,
                                    int deploytype, const std::string& kovroot,
                                    const std::string& credsfile, int sendinfo,
                                    const std::string& local_models) {
  const Credentials creds = readcreds(credsfile);
  kova::log::InfoShort("Sftplogin kovftp");
  if (creds.port == -1) {
    kova::log::ErrShort("Sftplogin kovftp cannot make FTP conenction");
    return kova::MakeError(kNoConnection);
  }
  const std::string address = creds.host + ":" + std::to_string(creds.port);
  kova::log::InfoShort("Sftplogin kovftp Making FTP conenction");

  // Logs and wraps a failure text. The callers build the text from ssh_get_error while the session
  // still exists.
  auto fail = [](const std::string& text) -> kova::Result<std::string> {
    kova::log::ErrShort("Sftplogin kovftp - " + text);
    return kova::MakeError(text);
  };

  // Declared before `sftp` so that it is destroyed after it; freeing the SFTP session still needs
  // this one.
  std::unique_ptr<ssh_session_struct, SshFree> ssh(ssh_new());
  if (!ssh) return fail("ssh: cannot create a session");
  ssh_session s = ssh.get();
  const std::string known_hosts = KnownHostsFile();
  // Keeps libssh from reading ssh configuration files, which could override the options set below.
  const bool no_config = false;
  const int port = creds.port;
  // All options must be in place before ssh_connect. Pointing the global known-hosts file at
  // /dev/null leaves `known_hosts` as the only source of accepted keys.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, creds.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, creds.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    return fail("ssh: cannot connect to " + address + ": " + ssh_get_error(s));
  }
  if (ssh_connect(s) != SSH_OK) {
    return fail("ssh: cannot connect to " + address + ": " + ssh_get_error(s));
  }
  // Must stay between connecting and logging in, so that the password goes only to a host whose
  // key matched.
  if (auto st = VerifyHost(s, address, known_hosts); !st.ok()) return fail(st.message());
  // The null user name makes libssh use the one set by SSH_OPTIONS_USER.
  if (ssh_userauth_password(s, nullptr, creds.password.c_str()) != SSH_AUTH_SUCCESS) {
    return fail("ssh: password authentication as " + creds.user + " on " + address +
                " failed: " + ssh_get_error(s));
  }

  std::unique_ptr<sftp_session_struct, SftpFree> sftp(sftp_new(s));
  if (!sftp) return fail(std::string("sftp: cannot start the client: ") + ssh_get_error(s));
  // Negotiates the protocol version; the session cannot transfer files before this.
  if (sftp_init(sftp.get()) != SSH_OK) {
    return fail(std::string("sftp: cannot start the client: ") + ssh_get_error(s));
  }
  // storesftp has logged its error already; fail logs it once more under this function's name.
  if (auto st = storesftp(pkey, akey, deploytype, kovroot, sftp.get(), sendinfo, local_models); !st.ok()) {
    return fail(st.message());
  }
  // The "host:port" text is what DeployByMode appends to its answer.
  return address;
}

// Sends the model file `akey` when sendinfo is 0, otherwise the description of `pkey`. The session
// stays owned by the caller.
kova::Status storesftp(const std::string& pkey, const std::string& akey, int deploy,
                       const std::string& kovaremoterootpath, sftp_session sftp, int sendinfo,
                       const std::string& local_models) {
  // An empty `local_models` means the models folder below the working folder; a given one must
  // come without its closing slash, which is added here.
  const std::string local_dir =
      local_models.empty() ? WorkingDir() + "/models/" : local_models + "/";
  // Another mode leaves the folder part empty, but such a path reaches only the log line, since
  // the mode is refused below.
  const std::string remote_dir =
      kovaremoterootpath + (deploy == 2 ? "/deploy/" : (deploy == 3 ? "/models/" : ""));
  const std::string local_model = local_dir + akey;
  const std::string remote_model = remote_dir + akey;
  kova::log::InfoShort("storesftp kovftp");
  kova::log::InfoShort("storesftp kovftp Atempting to Transfer " + local_model + " To " +
                       remote_model + "\n");

  if (deploy != 2 && deploy != 3) {
    return Fail(kova::MakeError("deploy mode must be 2 or 3, not " + std::to_string(deploy)));
  }
  // The names become file names on both machines: no folder parts.
  const std::string& name = sendinfo == 0 ? akey : pkey;
  // The longest suffix is tested as well, because the twin's name may be needed later.
  if (!kova::files::IsSafeName(name) || !kova::files::IsSafeName(name + "_.infow")) {
    return Fail(kova::MakeError("invalid key \"" + name + "\": it must be a plain file name"));
  }

  if (sendinfo == 0) {
    // The whole file is read before the remote one is opened, so an unreadable model leaves the
    // remote file untouched.
    auto bytes = kova::files::ReadFile(local_model);
    if (!bytes) return Fail(bytes.error());
    if (auto st = WriteRemote(sftp, remote_model, *bytes); !st.ok()) return Fail(st.error());
    LogRemoteDetails(sftp, remote_model, "storesftp kovftp ");
    return kova::Status::Ok();
  }

  std::string local = local_dir + pkey + "_.info";
  std::string remote = remote_dir + pkey + "_.info";
  auto bytes = kova::files::ReadFile(local);
  // Any read failure, not just a missing file, leads to the twin; only when that fails too is the
  // error returned.
  if (!bytes) {
    kova::log::ErrShort("storesftp kovftp " + bytes.message());
    // The twin goes under its own name; the remote reader promotes it.
    local = local_dir + pkey + "_.infow";
    remote = remote_dir + pkey + "_.infow";
    bytes = kova::files::ReadFile(local);
    if (!bytes) return Fail(bytes.error());
  }
  if (auto st = WriteRemote(sftp, remote, *bytes); !st.ok()) return Fail(st.error());
  LogRemoteDetails(sftp, remote, "storesftp kovftp - ");
  kova::log::InfoShort("storesftp kovftp Files successfully and securely transfered");
  return kova::Status::Ok();
}

}  // namespace kovftp
