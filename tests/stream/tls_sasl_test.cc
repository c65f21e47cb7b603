// TLS and SASL client settings: certificates loaded, bad paths reported, the
// client configuration built, and the password kept out of every line printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "stream/client.h"
#include "stream/kafkaconsumer.h"
#include "stream/reading.h"
#include "stream/settings.h"
#include "support/kafka_fixture.h"
#include "support/temp_dir.h"

namespace {

// A throwaway CA, a client certificate it signs, and an unrelated key.
class TlsFiles : public ::testing::Test {
 protected:
  // The files are generated once for the suite with the openssl command line tool, which must be
  // on the PATH. The commands are joined with "&&", so the first failure gives a non-zero status,
  // and the parentheses let one redirection silence them all. ca.pem signs client.pem, other.key
  // belongs to neither, and two.pem holds both CA certificates.
  static void SetUpTestSuite() {
    dir_ = new kovatest::TempDir();
    std::string d = dir_->path();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd =
        "cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=kova-test-ca" +
        " && openssl req" + ec + " -keyout client.key -out client.csr -subj /CN=kova-client" +
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2" +
        " && openssl req -x509" + ec + " -keyout other.key -out other.pem -days 2 -subj /CN=other-ca" +
        " && cat ca.pem other.pem > two.pem";
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string F(const std::string& name) { return dir_->File(name); }
  static kovatest::TempDir* dir_;
};
kovatest::TempDir* TlsFiles::dir_ = nullptr;

TEST_F(TlsFiles, LoadsClientPairAndEveryCaCertificate) {
  auto r = stream::NewTLSConfig(F("client.pem"), F("client.key"), F("ca.pem"));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.tls.client_cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(r.tls.client_key_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(r.tls.custom_roots);
  EXPECT_EQ(r.tls.ca_count, 1);
  // The same client pair with a bundle of two certificates shows that reading goes on past the
  // first one.
  auto two = stream::NewTLSConfig(F("client.pem"), F("client.key"), F("two.pem"));
  EXPECT_EQ(two.tls.ca_count, 2);
}

TEST_F(TlsFiles, BadPathsAndMismatchesAreReported) {
  ::testing::internal::CaptureStdout();
  // Each call changes one argument of a working set, so each failure has a single cause: no
  // certificate file, a key that does not belong to the certificate, or no CA file.
  auto no_cert = stream::NewTLSConfig(F("missing.pem"), F("client.key"), F("ca.pem"));
  auto wrong_key = stream::NewTLSConfig(F("client.pem"), F("other.key"), F("ca.pem"));
  auto no_ca = stream::NewTLSConfig(F("client.pem"), F("client.key"), F("missing-ca.pem"));
  // The capture ends before the first check, so it holds the lines of all three calls.
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(no_cert.status.ok());
  EXPECT_NE(no_cert.status.message().find("missing.pem"), std::string::npos);
  EXPECT_TRUE(no_cert.tls.client_cert_pem.empty());  // nothing half-loaded
  EXPECT_FALSE(no_cert.tls.custom_roots);
  // Both files can be read here; only the comparison of key and certificate fails, and the pair is
  // then dropped as a whole.
  EXPECT_FALSE(wrong_key.status.ok());
  EXPECT_TRUE(wrong_key.tls.client_cert_pem.empty());
  // The CA file failing keeps the client certificate and the default roots.
  EXPECT_FALSE(no_ca.status.ok());
  EXPECT_FALSE(no_ca.tls.client_cert_pem.empty());
  EXPECT_FALSE(no_ca.tls.custom_roots);

  EXPECT_NE(out.find("ERROR [NewTLSConfig KOVA Cannot config TLS - "), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [NewTLSConfig KOVA Cannot cannot read cert file- "), std::string::npos);
  EXPECT_NE(out.find("INFO [NewTLSConfig KOVA Generating TLS configurations]"), std::string::npos);
  EXPECT_EQ(out.find("BEGIN"), std::string::npos);  // key material never printed
}

TEST_F(TlsFiles, CaFileWithoutCertificatesTrustsNobody) {
  // The client key serves as a readable PEM file that contains no certificate. Loading it succeeds
  // with zero CAs but custom_roots set, so the default roots are not silently used in their place.
  auto r = stream::NewTLSConfig(F("client.pem"), F("client.key"), F("client.key"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(r.tls.custom_roots);
  EXPECT_EQ(r.tls.ca_count, 0);
  stream::ClientSettings s;
  s.tls = true;
  s.tls_settings = r.tls;
  // The empty CA set is refused at this later step, before a client exists; the error names the CA
  // file so that the setting can be found.
  auto conf = stream::BuildConf({"127.0.0.1:1"}, s, stream::ClientKind::kConsumer);
  ASSERT_FALSE(conf.ok());
  EXPECT_NE(conf.message().find("CA file"), std::string::npos);
}

TEST_F(TlsFiles, SettingsChooseTlsAndSasl) {
  struct Case {
    int64_t enabletls;
    std::string user, password;
    bool tls, sasl;
    std::string protocol;
  };
  // The table covers both switches separately. A user without a password, or the reverse, leaves
  // SASL off, and an enabletls of 2 leaves TLS off, so nothing is enabled by a partial or
  // unexpected value.
  std::vector<Case> cases = {
      {0, "", "", false, false, "plaintext"},
      {1, "", "", true, false, "ssl"},
      {1, "u", "p", true, true, "sasl_ssl"},
      {0, "u", "p", false, true, "sasl_plaintext"},
      {0, "u", "", false, false, "plaintext"},   // SASL needs both
      {2, "", "p", false, false, "plaintext"},   // only 1 means TLS
  };
  for (const Case& c : cases) {
    // The initializer is positional: certificate, key, CA file, user, password. Reordering the
    // members of StreamSettings would silently swap these strings, since all five have the same
    // type.
    stream::StreamSettings st{F("client.pem"), F("client.key"), F("ca.pem"), c.user, c.password};
    stream::ClientSettings s = stream::getsaslconfig(c.enabletls, st);
    EXPECT_EQ(s.version, "1.0.0");
    EXPECT_EQ(s.timeout_ms, 30000);
    EXPECT_EQ(s.tls, c.tls) << c.enabletls << c.user << c.password;
    EXPECT_EQ(s.sasl, c.sasl) << c.enabletls << c.user << c.password;
    // The CA count is checked only with TLS on, where the files are expected to have been loaded.
    if (c.tls) EXPECT_EQ(s.tls_settings.ca_count, 1);
    // The values are read back from the built configuration, not from ClientSettings, so the
    // checks cover what the Kafka client will be given. The two brokers must come out joined by a
    // comma.
    auto conf = stream::BuildConf({"h:1", "g:2"}, s, stream::ClientKind::kProducer);
    ASSERT_TRUE(conf.ok()) << conf.message();
    std::string v;
    (*conf)->get("security.protocol", v);
    EXPECT_EQ(v, c.protocol);
    (*conf)->get("bootstrap.servers", v);
    EXPECT_EQ(v, "h:1,g:2");
    (*conf)->get("broker.version.fallback", v);
    EXPECT_EQ(v, "1.0.0");
    (*conf)->get("acks", v);
    EXPECT_EQ(v, "-1");  // all in-sync replicas
    (*conf)->get("message.send.max.retries", v);
    EXPECT_EQ(v, "5");
    // The mechanism and user name are checked only where SASL is on; in the row with a user but no
    // password they would have no meaning.
    if (c.sasl) {
      (*conf)->get("sasl.mechanisms", v);
      EXPECT_EQ(v, "PLAIN");
      (*conf)->get("sasl.username", v);
      EXPECT_EQ(v, c.user);
    }
  }
}

TEST_F(TlsFiles, ClientAcceptsTheLoadedCertificates) {
  // The client library itself must accept the PEM material handed to it.
  stream::StreamSettings st{F("client.pem"), F("client.key"), F("ca.pem"), "u", "p"};
  stream::ClientSettings s = stream::getsaslconfig(1, st);
  auto conf = stream::BuildConf({"127.0.0.1:1"}, s, stream::ClientKind::kConsumer);
  ASSERT_TRUE(conf.ok()) << conf.message();
  std::string err;
  // Creating the consumer makes librdkafka parse the certificate, key and CA. On failure it
  // returns null and fills err, and no broker has to answer at this address for the test to pass.
  std::unique_ptr<RdKafka::Consumer> c(RdKafka::Consumer::create(conf->get(), err));
  EXPECT_TRUE(c) << err;
}

TEST_F(TlsFiles, TlsAgainstAPlainBrokerFailsAtTheHandshakeWithoutLeakingThePassword) {
  // The mock cluster speaks plain text, so a client that opens with a TLS handshake cannot get
  // through, whatever its certificates.
  kovatest::MockKafka kafka;
  const std::string secret = "s3cr3t-Passw0rd";
  stream::StreamSettings st{F("client.pem"), F("client.key"), F("ca.pem"), "alice", secret};
  ::testing::internal::CaptureStdout();
  auto r = stream::getlastoffset(kafka.bootstraps(), "t", 1, 0, st);
  auto c = stream::consumelinux(kafka.bootstraps(), "t", 0, 0, "me", 1, 1, st);
  std::string out = ::testing::internal::GetCapturedStdout();
  // A failed connection is reported through the status while the offset stays 0, so callers must
  // look at the status before they use the offset.
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(c.text, "");
  EXPECT_NE(out.find("ERROR [getlastoffset Cannot configure TLS - "), std::string::npos) << out;
  // The password is searched for both in the printed lines and in the returned message, because
  // callers may print the latter themselves.
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(r.status.message().find(secret), std::string::npos);
}

TEST(ConnectorDatabase, SettingsReadFromOrvelDbBesideTheSettingsFile) {
  kovatest::TempDir dir;
  // Only the location of this file counts here: the database is looked for beside it under the
  // same base name, as orvel.db.
  dir.Write("orvel.env", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=h:1\n");
  // Written the way a user (or the connector) does it, with the sqlite3 tool.
  std::string sql =
      "CREATE TABLE kv (bucket TEXT NOT NULL COLLATE BINARY, key TEXT NOT NULL COLLATE BINARY, "
      "value BLOB, PRIMARY KEY (bucket, key)) WITHOUT ROWID;"
      "INSERT INTO kv VALUES ('SSL_CLIENT_CERT_FILE','SSL_CLIENT_CERT_FILE','/c.pem');"
      "INSERT INTO kv VALUES ('SSL_CLIENT_KEY_FILE','SSL_CLIENT_KEY_FILE','/k.pem');"
      "INSERT INTO kv VALUES ('SSL_SERVER_CERT_FILE','SSL_SERVER_CERT_FILE','/ca.pem');"
      "INSERT INTO kv VALUES ('CLOUD_USERNAME','CLOUD_USERNAME','bob');"
      "INSERT INTO kv VALUES ('CLOUD_PASSWORD','other-key','not this one');";
  // This needs the sqlite3 tool on the PATH. The shell receives the SQL inside double quotes, so
  // the statements may use single quotes only.
  ASSERT_EQ(std::system(("sqlite3 " + dir.File("orvel.db") + " \"" + sql + "\"").c_str()), 0);
  stream::StreamSettings s = stream::ReadStreamSettings(dir.File("orvel.env"));
  EXPECT_EQ(s.client_cert_file, "/c.pem");
  EXPECT_EQ(s.client_key_file, "/k.pem");
  EXPECT_EQ(s.ca_file, "/ca.pem");
  EXPECT_EQ(s.username, "bob");
  // The row exists in the CLOUD_PASSWORD bucket but under the key "other-key", so it must not be
  // picked up.
  EXPECT_EQ(s.password, "");  // the value must sit under the setting's own name

  kovatest::TempDir empty;
  // Neither the directory nor the database exists, and the result is five empty strings rather
  // than an error.
  stream::StreamSettings none = stream::ReadStreamSettings(empty.File("nowhere/orvel.env"));
  EXPECT_TRUE(none.client_cert_file.empty() && none.client_key_file.empty() &&
              none.ca_file.empty() && none.username.empty() && none.password.empty());
}

}  // namespace
