/*
 * Seals data with AES-256-GCM and keeps it in files, each holding a nonce, the ciphertext and a
 * tag. Writing seals in memory first and then picks the path; reading picks the path, loads the
 * bytes and authenticates them before handing any out. Both consult a mutex-guarded map of staging
 * folders, which StageModels objects fill and clear, so files named in the models folder can be
 * redirected while a training runs. The passphrase for both directions comes from the environment,
 * or else from a file created on first need and shared between processes.
 */
#include "encryption/encryption.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>

#include "common/files.h"
#include "common/log.h"

namespace encryption {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Writes two digits per byte, high nibble first: 0x3a becomes "3a", and 32 bytes become 64
// characters.
std::string ToHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0f]);
  }
  return out;
}

// The AES key is the 32 ASCII bytes of the lower-case hex MD5 of the passphrase.
kova::Result<std::string> createHash(const std::string& passphrase) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    return kova::MakeError("cipher: cannot derive key");
  }
  return ToHex(digest, len);
}

// Builds the whole sealed message in one buffer. For 100 bytes of data, the nonce fills bytes
// 0-11, the ciphertext 12-111 and the tag 112-127. The nonce is drawn anew on each call, because
// GCM loses its protection when a nonce repeats under the same key.
kova::Result<std::string> Seal(const std::string& data, const std::string& passphrase) {
  auto key = createHash(passphrase);
  if (!key) return key.error();
  std::string out(kNonceSize + data.size() + kTagSize, '\0');
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(base, kNonceSize) != 1) return kova::MakeError("cipher: cannot draw nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kova::MakeError("cipher: out of memory");
  int len = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  // The cipher is chosen first and the nonce length set next; only then are key and nonce loaded,
  // since the length decides how many nonce bytes are read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, base) != 1) {
    return kova::MakeError("cipher: cannot initialise AES-GCM");
  }
  unsigned char* ct = base + kNonceSize;
  // Empty data skips this step and leaves len at 0, so the result is just nonce and tag, 28 bytes.
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1) {
    return kova::MakeError("cipher: encryption failed");
  }
  int fin = 0;
  // GCM adds no padding, so the final call writes no further ciphertext; it completes the tag,
  // which can be fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + data.size()) != 1) {
    return kova::MakeError("cipher: encryption failed");
  }
  return out;
}

kova::Result<std::string> Open(const std::string& sealed, const std::string& passphrase) {
  // Keeps the unsigned subtraction for ct_len from wrapping. Exactly 28 bytes passes and stands
  // for empty data.
  if (sealed.size() < kNonceSize + kTagSize) {
    return kova::MakeError("cipher: message authentication failed");
  }
  auto key = createHash(passphrase);
  if (!key) return key.error();
  const auto* base = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t ct_len = sealed.size() - kNonceSize - kTagSize;
  std::string plain(ct_len, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kova::MakeError("cipher: out of memory");
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, base) != 1) {
    return kova::MakeError("cipher: cannot initialise AES-GCM");
  }
  int len = 0;
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  if (ct_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), pt, &len, base + kNonceSize, static_cast<int>(ct_len)) != 1) {
    return kova::MakeError("cipher: message authentication failed");
  }
  // The tag lives at the end; OpenSSL wants a mutable pointer for it.
  std::string tag = sealed.substr(sealed.size() - kTagSize);
  int fin = 0;
  // The tag has to be set before the final call, which does the comparison. The bytes decrypted so
  // far are unauthenticated until it succeeds, so plain is returned only after it. A wrong
  // passphrase ends here too, with the same error as altered data.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1) {
    return kova::MakeError("cipher: message authentication failed");
  }
  return plain;
}

// Strips trailing line ends and spaces only, so the newline ModelPassphrase stores after the value
// does not become part of it.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Staging folders by algorithm key, with the thread that opened each: that thread
// writes and reads every models-folder file there, any thread that key's models.
struct StagingFolder {
  std::string folder;
  std::thread::id owner;
};
std::mutex g_staging_mu;
std::map<std::string, StagingFolder> g_staging;

// The staging folder the calling thread opened, if any.
std::optional<std::string> OwnStaging() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(g_staging_mu);
  for (const auto& [algokey, staged] : g_staging) {
    if (staged.owner == me) return staged.folder;
  }
  return std::nullopt;
}

// The file name when `path` names a file directly inside the models folder.
std::optional<std::string> ModelsFolderName(const std::string& path) {
  // A path equal to the bare prefix names no file and is passed over; "models/k1rf" gives "k1rf",
  // provided IsSafeName accepts it.
  for (const std::string& prefix :
       {std::string("./models/"), std::string("models/"), kova::files::WorkingDir() + "/models/"}) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      std::string name = path.substr(prefix.size());
      if (kova::files::IsSafeName(name)) return name;
    }
  }
  return std::nullopt;
}

// Where a sealed file meant for `filename` is written.
std::string WriteTarget(const std::string& filename) {
  auto name = ModelsFolderName(filename);
  if (!name) return filename;
  // OwnStaging takes and releases g_staging_mu itself, so it must run before the lock below:
  // std::mutex is not recursive. The thread's own folder also wins over a match by key.
  if (auto own = OwnStaging()) return *own + "/" + *name;
  std::lock_guard lock(g_staging_mu);
  for (const auto& [algokey, staged] : g_staging) {
    if (IsModelOf(algokey, *name)) return staged.folder + "/" + *name;
  }
  return filename;
}

}  // namespace

// At least one suffix letter is required, and only a-z counts. For key "k1", "k1rf" matches, while
// "k1" and "k12rf" do not.
bool IsModelOf(const std::string& algokey, const std::string& name) {
  if (name.size() <= algokey.size() || name.compare(0, algokey.size(), algokey) != 0) return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(algokey.size()), name.end(),
                     [](unsigned char c) { return c >= 'a' && c <= 'z'; });
}

StageModels::StageModels(std::string folder, std::string algokey)
    : folder_(std::move(folder)), algokey_(std::move(algokey)) {
  std::lock_guard lock(g_staging_mu);
  // The constructing thread becomes the owner, so build the object on the thread whose reads and
  // writes are to be redirected. An entry already held under this key is replaced.
  g_staging[algokey_] = StagingFolder{folder_, std::this_thread::get_id()};
}

StageModels::~StageModels() {
  std::lock_guard lock(g_staging_mu);
  // Only the redirection ends here; files in the folder are left for the caller to move or delete.
  g_staging.erase(algokey_);
}

// Sealing comes before any file is touched, so a cipher error leaves an existing file as it was.
kova::Status EncryptFile(const std::string& filename, const std::string& data,
                         const std::string& passphrase) {
  auto sealed = Seal(data, passphrase);
  if (!sealed) return sealed.error();
  const std::string target = WriteTarget(filename);
  // Through a temporary file and a rename, so a reader never opens half a model;
  // private to the owner whatever the creation mask.
  return kova::files::WriteFileAtomic(target, *sealed, kModelFileMode);
}

// Only the owner thread is redirected when reading, and only if the staged file exists; otherwise
// the path is used as given. Writes differ: there, other threads are redirected by key as well.
kova::Result<std::string> DecryptFile(const std::string& filename, const std::string& passphrase) {
  std::string source = filename;
  if (auto own = OwnStaging()) {
    if (auto name = ModelsFolderName(filename)) {
      std::string staged = *own + "/" + *name;
      if (kova::files::Exists(staged)) source = staged;
    }
  }
  auto bytes = kova::files::ReadFile(source);
  if (!bytes) {
    kova::log::Out("ERROR: Cannot read file:  " + bytes.message() + "\n");
    return bytes.error();
  }
  return Open(*bytes, passphrase);
}

std::string ModelPassphrase() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv(kPassphraseEnv); env != nullptr && env[0] != '\0') {
    return env;
  }
  // Serialises threads; link() below settles races between processes.
  static std::mutex mu;
  std::lock_guard lock(mu);

  // A missing or blank file leads on to generating a new value.
  if (auto kept = kova::files::ReadFile(kPassphraseFile); kept) {
    std::string value = Trimmed(*kept);
    if (!value.empty()) return value;
  }

  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    kova::log::Err("ModelPassphrase - cannot draw a random passphrase");
    // An empty string tells the caller that no passphrase could be made.
    return std::string();
  }
  const std::string value = ToHex(raw, sizeof raw);

  // Write the whole value into a private temporary file, then link it into place:
  // link() fails when another process got there first, and nobody reads half a file.
  std::string tmp = std::string(kPassphraseFile) + ".tmp" + std::to_string(::getpid());
  // The process id keeps processes off each other's temporary file, and the mutex does the same
  // for threads. O_TRUNC clears leftovers from an earlier process that had the same id.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    kova::log::Err(std::string("ModelPassphrase - cannot create ") + kPassphraseFile + " - " +
                   std::strerror(errno));
    return value;
  }
  ::fchmod(fd, 0600);
  const std::string content = value + "\n";
  // A short write counts as failure, so a truncated passphrase is never linked into place.
  bool written = ::write(fd, content.data(), content.size()) ==
                 static_cast<ssize_t>(content.size());
  ::close(fd);
  if (written && ::link(tmp.c_str(), kPassphraseFile) == 0) {
    ::unlink(tmp.c_str());
    kova::log::Info(std::string("ModelPassphrase - ") + kPassphraseEnv +
                    " is not set; created a random model passphrase in " + kPassphraseFile);
    return value;
  }
  ::unlink(tmp.c_str());
  // When another process won the race, its stored value is adopted and the one drawn here dropped,
  // so both seal and open files under the same passphrase.
  if (auto kept = kova::files::ReadFile(kPassphraseFile); kept && !Trimmed(*kept).empty()) {
    return Trimmed(*kept);
  }
  kova::log::Err(std::string("ModelPassphrase - cannot store the model passphrase in ") +
                 kPassphraseFile);
  return value;
}

}  // namespace encryption
