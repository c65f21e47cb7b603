// What a browser may make this service do: host names it answers to (against DNS
// rebinding), state-changing requests from other sites, the API token, and the
// cross-origin answer of reading routes.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

namespace service {

inline constexpr const char* kAllowedOriginsSetting = "KOVA_ALLOWED_ORIGINS";
inline constexpr const char* kAllowedHostsSetting = "KOVA_ALLOWED_HOSTS";

struct GuardSettings {
  std::string bound_host;                    // the listening address as given
  std::vector<std::string> allowed_origins;  // "scheme://host[:port]", lower case
  std::vector<std::string> allowed_hosts;    // names, lower case; "*" any
  // The settings from the environment for a listener on `bound_host`.
  static GuardSettings FromEnvironment(const std::string& bound_host);
};

// A refused request: its status and plain text.
struct Refusal {
  int status;
  std::string text;
};

// Routes that change models or jobs (the JSON API's by method and path).
bool ChangesState(const std::string& method, const std::string& path);

// Whether the "Host" header names this service: no header, "localhost", any address
// (a rebinding needs a name), the bound name, this machine's name, or a listed name.
std::optional<Refusal> CheckHost(const GuardSettings& s, const httplib::Request& req);

// A state-changing request a browser sent from another origin that is not listed.
std::optional<Refusal> CheckCrossSite(const GuardSettings& s, const httplib::Request& req);

// A change authorised by the console's cookie alone (no header token): it must carry
// the console header or come from the service's own origin.
std::optional<Refusal> CheckCookieChange(const httplib::Request& req);

// With allowed origins set, reading routes answer "Access-Control-Allow-Origin" only
// to those origins (and the service's own); otherwise the answer stays as it is.
void NarrowCors(const GuardSettings& s, const httplib::Request& req, httplib::Response& res);

// Installs the checks above and the API token check on the server.
void InstallRequestGuard(httplib::Server& server, GuardSettings settings);

}  // namespace service
