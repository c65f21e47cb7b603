// Connection settings of a streaming request and the client settings built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace stream {

// Per-request connection settings read from the connector's settings database.
// They are handed down explicitly; two requests never share them.
struct StreamSettings {
  std::string client_cert_file;  // "SSL_CLIENT_CERT_FILE": PEM client certificate
  std::string client_key_file;   // "SSL_CLIENT_KEY_FILE": PEM key of that certificate
  std::string ca_file;           // "SSL_SERVER_CERT_FILE": PEM roots for the brokers
  std::string username;          // "CLOUD_USERNAME": SASL user
  std::string password;          // "CLOUD_PASSWORD": SASL password, never logged
};

// "orvel.db" in the folder of the settings file.
std::string ConnectorDbPath(const std::string& orvelconfigfile);

// Reads the five settings from the connector database beside the settings file
// (one `kovdb::Opendb` mode 30 call each); what is missing reads as empty text.
StreamSettings ReadStreamSettings(const std::string& orvelconfigfile);

// TLS material, loaded and checked when the settings are built.
struct TlsSettings {
  std::string client_cert_pem;  // empty: no client certificate
  std::string client_key_pem;   // secret: never logged
  bool custom_roots = false;    // false: the system's default trust roots
  std::string ca_pem;           // the certificates found in the CA file, re-encoded
  int ca_count = 0;             // how many certificates ca_pem holds
};

struct TlsConfigResult {
  TlsSettings tls;
  kova::Status status;
};

// Loads the client certificate with its key and the CA file. On a failure the
// settings built so far come back with the error; callers go on with them and
// the connection then fails at the handshake if they are unusable.
TlsConfigResult NewTLSConfig(const std::string& clientcert, const std::string& clientkey,
                             const std::string& cafile);

// The settings of one Kafka client (one set per operation).
struct ClientSettings {
  std::string version = "1.0.0";  // Kafka protocol version
  int timeout_ms = 30000;         // connection time-out
  bool tls = false;
  TlsSettings tls_settings;
  bool sasl = false;  // mechanism PLAIN when on
  std::string sasl_user;
  std::string sasl_password;  // never logged
  bool consumer_return_errors = true;
  std::string producer_acks = "all";
  int producer_retries = 5;
  bool producer_return_successes = true;
};

// Protocol 1.0.0, 30 s time-out, TLS when enabletls is 1 (NewTLSConfig on the
// three certificate paths), SASL PLAIN when user and password are both set.
ClientSettings getsaslconfig(int64_t enabletls, const StreamSettings& settings);

// Splits a broker list "h1:p1,h2:p2" at ",".
std::vector<std::string> SplitBrokers(const std::string& list);

}  // namespace stream
