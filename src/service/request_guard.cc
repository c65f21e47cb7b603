/*
 * Decides before routing whether a request may reach its handler, and afterwards narrows the
 * cross-origin header of the answer. The pre-routing handler checks the host name, then the API
 * token if one is set, then cross-site changes, and for cookie-only callers also the console
 * header or own origin. Each check returns an empty optional to let the request pass, or a Refusal
 * that Answer writes into the response. Both handlers share one constant copy of the settings.
 * Comparisons rely on both sides being lower case and trimmed the same way, so new settings must
 * go through the same helpers.
 */
#include "service/request_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/api_token.h"
#include "common/json.h"
#include "service/route_handlers.h"

namespace service {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// An unset variable gives an empty list, and blank items are dropped. " Foo/ ,,bar" becomes "foo"
// and "bar". Final slashes go because RequestOrigin strips them too, and Listed compares whole
// strings.
std::vector<std::string> CommaList(const char* setting) {
  std::vector<std::string> out;
  const char* v = std::getenv(setting);
  if (v == nullptr) return out;
  const std::string all = v;
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    std::string item = Lower(Trim(all.substr(at, end - at)));
    while (!item.empty() && item.back() == '/') item.pop_back();
    if (!item.empty()) out.push_back(item);
    at = end + 1;
  }
  return out;
}

// The host part of a "Host" header value: no port, no brackets, no final dot.
std::string HostName(const std::string& header) {
  // Exactly one colon means a port follows; an IPv6 address without brackets has several and stays
  // whole. The port has to go before the final dot is tested, so "Foo.:8080" first becomes "foo."
  // and then "foo".
  std::string h = Lower(Trim(header));
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// An address, not a name: a page rebinds names only, so an address in "Host" is
// either a client that is no browser or a page of that address itself.
bool IsAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool IsThisMachineName(const std::string& host) {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name ends in a
  // zero even if it was cut.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 && Lower(name) == host;
}

// "http://" and the request's own "Host": the origin of a page this service served.
std::string OwnOrigin(const httplib::Request& req) {
  // The port stays in, unlike in HostName, because an Origin header names the port as well.
  return "http://" + Lower(Trim(req.get_header_value("Host")));
}

bool Listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string RequestOrigin(const httplib::Request& req) {
  std::string o = Lower(Trim(req.get_header_value("Origin")));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// Tells how the token arrived. A browser attaches a cookie by itself, so a cookie proves less
// about who meant the request than a header does.
enum class TokenBy { kNone, kHeader, kCookie };

// Headers are tried before the cookie, so a request carrying the token both ways counts as kHeader
// and skips the extra cookie check.
TokenBy CarriesToken(const httplib::Request& req, const std::string& token) {
  if (req.has_header(kova::kApiTokenHeader) &&
      kova::SameSecret(req.get_header_value(kova::kApiTokenHeader), token)) {
    return TokenBy::kHeader;
  }
  const std::string auth = req.get_header_value("Authorization");
  const std::string bearer = "Bearer ";
  if (auth.rfind(bearer, 0) == 0 && kova::SameSecret(auth.substr(bearer.size()), token)) {
    return TokenBy::kHeader;
  }
  const std::string cookies = req.get_header_value("Cookie");
  // The "=" belongs to the prefix, so a cookie whose longer name merely starts the same way does
  // not match.
  const std::string name = std::string(kova::kApiTokenCookie) + "=";
  for (size_t at = 0; at < cookies.size();) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string c = cookies.substr(at, end - at);
    // Cookies are separated by "; ", which leaves a blank in front of the later ones. For a piece
    // of blanks only the position is npos, and the whole piece is erased.
    c.erase(0, c.find_first_not_of(' '));
    if (c.rfind(name, 0) == 0 && kova::SameSecret(c.substr(name.size()), token)) {
      return TokenBy::kCookie;
    }
    at = end + 1;
  }
  return TokenBy::kNone;
}

// True means that the response is complete and the caller must stop handling the request.
bool Answer(const std::optional<Refusal>& refusal, httplib::Response& res) {
  if (!refusal) return false;
  res.status = refusal->status;
  res.set_content(refusal->text + "\n", "text/plain; charset=utf-8");
  return true;
}

}  // namespace

GuardSettings GuardSettings::FromEnvironment(const std::string& bound_host) {
  GuardSettings s;
  s.bound_host = HostName(bound_host);
  s.allowed_origins = CommaList(kAllowedOriginsSetting);
  s.allowed_hosts = CommaList(kAllowedHostsSetting);
  // Listed names get the same form as the incoming Host header, so an entry written with a port
  // still matches, whatever port the request names.
  for (auto& h : s.allowed_hosts) h = h == "*" ? h : HostName(h);
  return s;
}

bool ChangesState(const std::string& method, const std::string& path) {
  if (ApiChangesState(method, path)) return true;
  // These routes count as changes whatever the method, so a plain GET to them is checked as well.
  // The match is on the exact path; a new route that changes state has to be added here or to
  // ApiChangesState.
  for (const char* route : {kRouteTraining, kRouteOrveltraining, kRouteMovetodeploy,
                            kRouteKovaoptimize, kRouteAnomalyTrain, kRouteJobsCancel,
                            kRouteConsoleTrain, kRouteConsoleDeploy}) {
    if (path == route) return true;
  }
  return false;
}

std::optional<Refusal> CheckHost(const GuardSettings& s, const httplib::Request& req) {
  if (!req.has_header("Host")) return std::nullopt;  // an HTTP/1.0 client: no browser
  const std::string host = HostName(req.get_header_value("Host"));
  // The machine name is asked for last, so the system call happens only when the comparisons
  // before it have failed.
  if (host == "localhost" || IsAddress(host) || host == s.bound_host ||
      Listed(s.allowed_hosts, "*") || Listed(s.allowed_hosts, host) || IsThisMachineName(host)) {
    return std::nullopt;
  }
  return Refusal{421, "host name \"" + host + "\" is not one this service answers to" +
                          " (a page that rebound a name to this address?); list it in " +
                          kAllowedHostsSetting};
}

std::optional<Refusal> CheckCrossSite(const GuardSettings& s, const httplib::Request& req) {
  // A preflight runs nothing; the request that follows it is checked.
  const bool preflight = req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method");
  if (!ChangesState(req.method, req.path) || preflight) return std::nullopt;
  const std::string origin = RequestOrigin(req);
  // An Origin header settles the matter alone. The "null" that browsers send for an opaque origin
  // is not empty, so it is refused unless listed.
  if (!origin.empty()) {
    if (origin == OwnOrigin(req) || Listed(s.allowed_origins, origin)) return std::nullopt;
    return Refusal{403, "cross-site request refused: origin \"" + origin +
                            "\" may not change models; list it in " + kAllowedOriginsSetting};
  }
  // Without an origin to look up, a request the browser marks as another site's
  // cannot be one from a listed origin.
  const std::string site = Lower(Trim(req.get_header_value("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site") {
    return Refusal{403, "cross-site request refused: a page of another site (Sec-Fetch-Site: " +
                            site + ") may not change models; a page of an origin listed in " +
                            kAllowedOriginsSetting + " must send its Origin"};
  }
  // A request with neither an Origin nor one of these marks passes, which lets command-line
  // clients work.
  return std::nullopt;
}

std::optional<Refusal> CheckCookieChange(const httplib::Request& req) {
  if (!ChangesState(req.method, req.path) || req.has_header(kConsoleHeader)) return std::nullopt;
  if (RequestOrigin(req) == OwnOrigin(req)) return std::nullopt;
  return Refusal{403, std::string("the API token cookie alone does not authorise a change: send ") +
                          kConsoleHeader + " or the token in " + kova::kApiTokenHeader};
}

void NarrowCors(const GuardSettings& s, const httplib::Request& req, httplib::Response& res) {
  // Answers that had no such header do not gain one here.
  if (s.allowed_origins.empty() || !res.has_header("Access-Control-Allow-Origin")) return;
  res.headers.erase("Access-Control-Allow-Origin");
  // The answer now depends on the asking origin, so caches must keep the answers for different
  // origins apart.
  res.set_header("Vary", "Origin");
  const std::string origin = RequestOrigin(req);
  if (!origin.empty() && (Listed(s.allowed_origins, origin) || origin == OwnOrigin(req))) {
    // Sends back the header as received, not the lower-case form used for comparing, because
    // browsers compare the value exactly.
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  }
}

void InstallRequestGuard(httplib::Server& server, GuardSettings settings) {
  auto shared = std::make_shared<const GuardSettings>(std::move(settings));
  server.set_pre_routing_handler([shared](const Request& req, Response& res) {
    using R = httplib::Server::HandlerResponse;
    // Handled ends the request with the response as filled in; Unhandled lets the server go on to
    // the route.
    if (Answer(CheckHost(*shared, req), res)) return R::Handled;
    const std::string& token = kova::ApiToken();
    if (!token.empty()) {
      const TokenBy by = CarriesToken(req, token);
      if (by == TokenBy::kNone) {
        // A browser opens "/?token=..." once; the cookie then carries the token for
        // the page's own requests only (SameSite=Strict).
        if (req.path == "/" && req.has_param("token") &&
            kova::SameSecret(req.get_param_value("token"), token)) {
          res.set_header("Set-Cookie", std::string(kova::kApiTokenCookie) + "=" + token +
                                           "; Path=/; HttpOnly; SameSite=Strict");
          res.set_redirect("/");
          return R::Handled;
        }
        res.status = 401;
        res.set_content(kova::json::ErrorObject("this service asks for its API token"),
                        "application/json");
        return R::Handled;
      }
      if (Answer(CheckCrossSite(*shared, req), res)) return R::Handled;
      // Only a token that came by cookie needs this second proof; a header token has already shown
      // that the client set it on purpose.
      if (by == TokenBy::kCookie && Answer(CheckCookieChange(req), res)) return R::Handled;
      return R::Unhandled;
    }
    // With no token configured, the host and cross-site checks still apply.
    return Answer(CheckCrossSite(*shared, req), res) ? R::Handled : R::Unhandled;
  });
  // Runs after the route, since the header to narrow is set by the handlers themselves.
  server.set_post_routing_handler(
      [shared](const Request& req, Response& res) { NarrowCors(*shared, req, res); });
}

}  // namespace service
