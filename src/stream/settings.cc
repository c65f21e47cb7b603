/*
 * Turns stored connector settings into the TLS and SASL options of a Kafka client. The settings
 * come from a database next to the configuration file; certificate and key files are then read,
 * parsed with OpenSSL and carried on as PEM text. OpenSSL's per-thread error queue is shared by
 * the parsing steps, so it is cleared around them to keep an old failure from being reported as a
 * new one.
 */
#include "stream/settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "kovdb/kovdb.h"

namespace stream {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string OpensslError(const std::string& what) {
  // Takes the oldest queued error, normally the root cause, and discards the rest. An empty queue
  // yields the caller's text alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return what + ": " + buf;
}

BioPtr MemBio(const std::string& s) {
  // The BIO reads the string's own bytes without copying, so the string must outlive it and stay
  // unmodified.
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string ToPem(X509* x) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(n));
}

// The client certificate and its key, checked to belong together.
kova::Status LoadKeyPair(const std::string& certfile, const std::string& keyfile,
                         TlsSettings* tls) {
  auto cert_text = kova::files::ReadFile(certfile);
  if (!cert_text) return cert_text.error();
  auto key_text = kova::files::ReadFile(keyfile);
  if (!key_text) return key_text.error();
  ERR_clear_error();
  BioPtr cb = MemBio(*cert_text);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return kova::MakeError(OpensslError("no PEM certificate in " + certfile));
  BioPtr kb = MemBio(*key_text);
  // An empty passphrase callback result keeps encrypted keys from prompting.
  PkeyPtr key(PEM_read_bio_PrivateKey(
      kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) return kova::MakeError(OpensslError("no usable PEM private key in " + keyfile));
  // Compares the key with the public key in the certificate, so a mismatched pair fails here and
  // not later during a handshake.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return kova::MakeError("private key in " + keyfile + " does not match the certificate in " +
                           certfile);
  }
  // Written after all checks have passed, so a failed load leaves the caller's settings untouched.
  // The file text is stored whole, which keeps any further certificates that follow the first.
  tls->client_cert_pem = *cert_text;
  tls->client_key_pem = *key_text;
  return kova::Status::Ok();
}

}  // namespace

std::string ConnectorDbPath(const std::string& orvelconfigfile) {
  // "/etc/kova/app.conf" gives "/etc/kova/orvel.db"; a bare "app.conf" has no parent directory and
  // gives "./orvel.db".
  std::string dir = std::filesystem::path(orvelconfigfile).parent_path().string();
  return (dir.empty() ? std::string(".") : dir) + "/orvel.db";
}

StreamSettings ReadStreamSettings(const std::string& orvelconfigfile) {
  const std::string db = ConnectorDbPath(orvelconfigfile);
  // A setting that cannot be read becomes an empty string, so callers see no difference between
  // absent and empty.
  auto read = [&db](const char* name) {
    auto v = kovdb::Opendb(db, name, kovdb::kReadSetting);
    return v ? *v : std::string();
  };
  StreamSettings s;
  s.client_cert_file = read("SSL_CLIENT_CERT_FILE");
  s.client_key_file = read("SSL_CLIENT_KEY_FILE");
  s.ca_file = read("SSL_SERVER_CERT_FILE");
  s.username = read("CLOUD_USERNAME");
  s.password = read("CLOUD_PASSWORD");
  return s;
}

TlsConfigResult NewTLSConfig(const std::string& clientcert, const std::string& clientkey,
                             const std::string& cafile) {
  kova::log::Info("NewTLSConfig KOVA Generating TLS configurations");
  TlsConfigResult r;
  kova::Status pair = LoadKeyPair(clientcert, clientkey, &r.tls);
  if (!pair.ok()) {
    kova::log::Err("NewTLSConfig KOVA Cannot config TLS - " + pair.message());
    r.tls = TlsSettings{};
    r.status = pair;
    return r;
  }
  auto ca_text = kova::files::ReadFile(cafile);
  if (!ca_text) {
    kova::log::Err("NewTLSConfig KOVA Cannot cannot read cert file- " + ca_text.message());
    r.status = ca_text.error();
    return r;
  }
  // Every certificate block of the file joins the pool; other blocks are skipped.
  r.tls.custom_roots = true;
  BioPtr b = MemBio(*ca_text);
  while (true) {
    X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!x) {
      // A failed parse means either the end of the file or a damaged block. End of data, or an
      // error saying that no further start line was found, ends the loop. The error is peeked at,
      // not removed, so it can be examined first. A file with a good, a damaged and another good
      // certificate ends with a count of 2.
      if (BIO_eof(b.get())) break;
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      ERR_clear_error();
      continue;  // a damaged block; the next one may still be good
    }
    // Each parsed certificate is encoded again, so text between blocks and unrelated blocks do not
    // reach the pool.
    r.tls.ca_pem += ToPem(x.get());
    ++r.tls.ca_count;
  }
  ERR_clear_error();
  return r;
}

ClientSettings getsaslconfig(int64_t enabletls, const StreamSettings& settings) {
  ClientSettings c;
  if (enabletls == 1) {
    c.tls = true;
    c.tls_settings =
        NewTLSConfig(settings.client_cert_file, settings.client_key_file, settings.ca_file).tls;
  }
  // SASL is independent of TLS but needs both values; a username with an empty password leaves the
  // SASL fields at their defaults.
  if (!settings.username.empty() && !settings.password.empty()) {
    c.sasl = true;
    c.sasl_user = settings.username;
    c.sasl_password = settings.password;
  }
  return c;
}

std::vector<std::string> SplitBrokers(const std::string& list) { return kova::Split(list, ','); }

}  // namespace stream
