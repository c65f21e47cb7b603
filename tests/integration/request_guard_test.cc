// What a browser's request may make the real binary do: host names it answers to,
// changes from other sites, the token cookie and the cross-origin answer of reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;

// A training of a missing file: answered at once, with the request echo, when the
// request gets through.
const std::string kTraining = "/training?csvfile=missing.csv&depvar=y&modelruns=1";
// Part of the echo in a training answer; a body that holds it shows that the request got past the
// checks to the route.
constexpr const char* kEcho = R"("Filename":"missing.csv")";

struct Case {
  std::string name;
  std::string method;  // GET, POST, DELETE or OPTIONS
  std::string target;
  httplib::Headers headers;  // "{own}" in a value becomes http://127.0.0.1:<port>
  int want_status;
  std::string want_in_body;
  std::string want_allow_origin = "-";  // "-": not checked; "": absent
};

// Sends the cases in order over one client. A case without an answer ends this function, not the
// calling test, so the cases after it are not run.
void RunCases(const KovaServer& server, const std::vector<Case>& cases) {
  auto client = server.Client();
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  // Taken by value, since "{own}" is replaced in the headers and the list is const. The port is
  // known only once the server runs, so the tables cannot hold it.
  for (Case c : cases) {
    for (auto& [k, v] : c.headers) {
      if (v == "{own}") v = own;
    }
    httplib::Result r = c.method == "OPTIONS" ? client->Options(c.target, c.headers)
                        : c.method == "POST"  ? client->Post(c.target, c.headers, "", "text/plain")
                        : c.method == "DELETE" ? client->Delete(c.target, c.headers)
                                              : client->Get(c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.want_status) << c.name << ": " << r->body;
    // An empty want_in_body is found at position 0 of any body, so such a case demands nothing of
    // it.
    EXPECT_NE(r->body.find(c.want_in_body), std::string::npos) << c.name << ": " << r->body;
    if (c.want_allow_origin != "-") {
      // get_header_value gives an empty string for an absent header, which is how "" comes to mean
      // absent.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.want_allow_origin) << c.name;
    }
  }
}

TEST(RequestGuard, RefusesChangesFromOtherSitesAndNamesThatAreNotThisService) {
  TempDir dir;
  KovaServer server(dir.path());
  // The status tells the checks apart: 403 for a change asked by another site, 421 for a Host that
  // is a foreign name. Sec-Fetch-Site same-site is refused like cross-site, while none, a typed
  // address, passes. Hosts compare without regard to case or port (LocalHost:1), and the literal
  // addresses are answered. Reads stay open to other sites with "*".
  RunCases(server, {
      {"no browser headers", "GET", kTraining, {}, 200, kEcho},
      {"browser, cross-site", "GET", kTraining, {{"Sec-Fetch-Site", "cross-site"}}, 403,
       "KOVA_ALLOWED_ORIGINS"},
      {"browser, another port", "GET", "/movetodeploy?algokey=a_json&mode=1",
       {{"Sec-Fetch-Site", "same-site"}}, 403, "Sec-Fetch-Site: same-site"},
      {"browser, typed address", "GET", kTraining, {{"Sec-Fetch-Site", "none"}}, 200, kEcho},
      {"foreign Origin", "POST", kTraining, {{"Origin", "http://evil.test"}}, 403,
       "origin \"http://evil.test\""},
      {"foreign Origin, optimiser", "GET", "/kovaoptimize?algokey=a_json",
       {{"Origin", "http://evil.test"}}, 403, "KOVA_ALLOWED_ORIGINS"},
      {"foreign Origin, JSON API training", "POST", "/api/v1/trainings",
       {{"Origin", "http://evil.test"}}, 403, "KOVA_ALLOWED_ORIGINS"},
      {"cross-site JSON API delete", "DELETE", "/api/v1/models/a_json",
       {{"Sec-Fetch-Site", "cross-site"}}, 403, "Sec-Fetch-Site: cross-site"},
      {"foreign Origin, anomaly training", "GET", "/orvelanomalytrainkova",
       {{"Origin", "null"}}, 403, "KOVA_ALLOWED_ORIGINS"},
      {"foreign Origin with the console header", "POST", "/jobs/cancel?id=1",
       {{"Origin", "http://evil.test"}, {"X-Kova-Console", "1"}}, 403, "KOVA_ALLOWED_ORIGINS"},
      {"own Origin", "POST", kTraining,
       {{"Origin", "{own}"}, {"Sec-Fetch-Site", "same-origin"}}, 200, kEcho},
      {"preflight runs nothing", "OPTIONS", kTraining,
       {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}}, 204, "", "*"},
      {"reading from another site", "GET", "/getalgokeys?algokey=all",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.test"}}, 200, "", "*"},
      {"rebound name", "GET", "/getalgokeys?algokey=all", {{"Host", "attacker.example"}}, 421,
       "KOVA_ALLOWED_HOSTS"},
      {"rebound name, console page", "GET", "/", {{"Host", "attacker.example:8000"}}, 421,
       "attacker.example"},
      {"localhost", "GET", "/getalgokeys?algokey=all", {{"Host", "LocalHost:1"}}, 200, ""},
      {"an address", "GET", "/getalgokeys?algokey=all", {{"Host", "192.0.2.7:8000"}}, 200, ""},
      {"an IPv6 address", "GET", "/health", {{"Host", "[::1]:8000"}}, 200, ""},
  });
}

TEST(RequestGuard, ListedOriginsMayChangeAndAloneReadAcrossSites) {
  TempDir dir;
  // The setting has a space after the comma and a trailing slash, which a browser's Origin does
  // not carry; both entries still have to match.
  KovaServer server(dir.path(), {{"KOVA_ALLOWED_ORIGINS", "http://friend.test, https://b.test/"},
                                 {"KOVA_ALLOWED_HOSTS", "kova.lan"}});
  // Once origins are listed, a read from another one still answers 200 but without
  // Access-Control-Allow-Origin, so a browser keeps the body from the page. The listed origin is
  // sent back by name in place of "*". A host has to match whole: KOVA.lan:8000 passes,
  // kova.lan.evil.test does not.
  RunCases(server, {
      {"listed Origin changes", "POST", kTraining,
       {{"Origin", "http://friend.test"}, {"Sec-Fetch-Site", "cross-site"}}, 200, kEcho},
      {"listed Origin, trailing slash in the setting", "GET", kTraining,
       {{"Origin", "https://b.test"}}, 200, kEcho},
      {"unlisted Origin", "POST", kTraining, {{"Origin", "http://evil.test"}}, 403, "evil.test"},
      {"listed Origin reads", "GET", "/getalgokeys?algokey=all", {{"Origin", "http://friend.test"}},
       200, "", "http://friend.test"},
      {"unlisted Origin reads without the header", "GET", "/getalgokeys?algokey=all",
       {{"Origin", "http://evil.test"}}, 200, "", ""},
      {"no Origin reads without the header", "GET", "/getalgokeys?algokey=all", {}, 200, "", ""},
      {"listed host", "GET", "/health", {{"Host", "KOVA.lan:8000"}}, 200, ""},
      {"unlisted host", "GET", "/health", {{"Host", "kova.lan.evil.test"}}, 421, ""},
  });
}

TEST(RequestGuard, WithTheTokenACookieAloneChangesNothing) {
  TempDir dir;
  KovaServer server(dir.path(), {{"KOVA_API_TOKEN", "s3cret"}});
  const httplib::Headers cookie = {{"Cookie", "kova_token=s3cret"}};
  // The parameter is a copy, so adding the cookie to one case's headers leaves the shared list as
  // it is.
  auto with = [&cookie](httplib::Headers more) {
    more.insert(cookie.begin(), cookie.end());
    return more;
  };
  // A browser attaches cookies by itself, so for a change the cookie needs a second sign:
  // X-Kova-Console or the service's own Origin. Reads need the cookie only. The X-Kova-Token
  // header suffices without that sign, yet a cross-site request stays 403 even with it; no token
  // at all is 401.
  RunCases(server, {
      {"cookie alone", "GET", kTraining, cookie, 403, "X-Kova-Console"},
      {"cookie alone, deploy", "GET", "/movetodeploy?algokey=a_json&mode=1", cookie, 403,
       "cookie alone"},
      {"cookie and console header", "GET", kTraining, with({{"X-Kova-Console", "1"}}), 200, kEcho},
      {"cookie and own Origin", "POST", kTraining, with({{"Origin", "{own}"}}), 200, kEcho},
      {"cookie reads", "GET", "/getalgokeys?algokey=all", cookie, 200, ""},
      {"token header", "GET", kTraining, {{"X-Kova-Token", "s3cret"}}, 200, kEcho},
      {"token header from another site", "GET", kTraining,
       {{"X-Kova-Token", "s3cret"}, {"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site"},
      {"no token", "GET", kTraining, {}, 401, "API token"},
  });
}

}  // namespace
