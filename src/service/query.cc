/*
 * Turns the raw query string and form body of a request into typed variables of a route handler.
 * Decode drives the work: ParseRequestParams runs ParseQuery on the query and, for form posts, on
 * the body, and ParseQuery unescapes keys and values one by one. Decode then copies the first
 * value of each table key into its target, passing integers through ParseInt. No state is shared
 * between calls; failures travel up as error results until Decode turns them into a 400 answer.
 */
#include "service/query.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace service {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The check spares values that hold no "%2C", since a second pass would also turn a literal "+"
// into a blank. "a%2Cb" becomes "a,b".
void UnescapeIfDoubleEncoded(std::string& value) {
  if (value.find("%2C") == std::string::npos) return;
  auto once_more = QueryUnescape(value);
  value = once_more.ok() ? *once_more : "";
}

kova::Result<std::string> QueryUnescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that the two digits are read only when they exist. "ab%4"
      // fails at i = 2, because 2 + 2 reaches the size 4, and the error quotes "%4".
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string bad = s.substr(i, 3);
        return kova::MakeError("invalid URL escape \"" + bad + "\"");
      }
      // "%2C" gives 2 * 16 + 12 = 44, the comma. The extra step of 2 skips the digits; the loop
      // itself steps over the "%".
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

kova::Result<Params> ParseQuery(const std::string& raw) {
  Params params;
  std::string first_error;
  size_t pos = 0;
  // After the last part `pos` becomes size + 1, which ends the loop. An empty string makes one
  // pass with an empty part and yields no parameters.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string part = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? raw.size() + 1 : amp + 1;
    if (part.empty()) continue;
    // A bad part is skipped and the scan goes on, but only the first error is kept, and it makes
    // the whole result an error at the end.
    if (part.find(';') != std::string::npos) {
      if (first_error.empty()) first_error = "invalid semicolon separator in query";
      continue;
    }
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". Without one, the whole
    // part is the key and the value is empty.
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) {
      if (first_error.empty()) first_error = key.message();
      continue;
    }
    auto val = QueryUnescape(v);
    if (!val) {
      if (first_error.empty()) first_error = val.message();
      continue;
    }
    params[*key].push_back(*val);
  }
  if (!first_error.empty()) return kova::MakeError(first_error);
  return params;
}

kova::Result<Params> ParseRequestParams(const httplib::Request& req) {
  std::string raw;
  auto q = req.target.find('?');
  if (q != std::string::npos) raw = req.target.substr(q + 1);
  auto from_query = ParseQuery(raw);
  bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  bool is_form = body_method &&
                 req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
  if (!is_form) return from_query;  // the query alone: nothing to merge
  Params merged;
  std::string err;
  auto from_body = ParseQuery(req.body);
  if (!from_body) err = from_body.message();
  else merged = *from_body;
  // When both sources fail, the body's error is the one reported.
  if (!from_query && err.empty()) err = from_query.message();
  if (from_query) {
    for (auto& [k, vs] : *from_query) {
      auto& dst = merged[k];
      dst.insert(dst.end(), vs.begin(), vs.end());  // body values first, so the body wins
    }
  }
  if (!err.empty()) return kova::MakeError(err);
  return merged;
}

void setCors(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", "GET,HEAD,OPTIONS,POST,PUT");
  res.set_header("Access-Control-Allow-Headers",
                 "Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, "
                 "X-Requested-With, Content-Type, Access-Control-Request-Method, "
                 "Access-Control-Request-Headers");
}

kova::Result<int64_t> ParseInt(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  errno = 0;
  // strtoll alone would accept leading blanks and stop quietly at trailing text, so the characters
  // are checked first. "+5" passes, while "-", "" and "5x" are refused.
  bool digits_only = !s.empty();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c == '+' || c == '-') && i == 0 && s.size() > 1) continue;
    if (c < '0' || c > '9') digits_only = false;
  }
  if (!digits_only) return kova::MakeError("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
  long long v = std::strtoll(p, &end, 10);
  // Handlers keep these values in an int: a wider one would be narrowed silently.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return kova::MakeError("strconv.Atoi: parsing \"" + s + "\": value out of range");
  return static_cast<int64_t>(v);
}

bool Decode(const httplib::Request& req, httplib::Response& res, const std::vector<Field>& table,
            std::string* error_text) {
  auto params = ParseRequestParams(req);
  auto fail = [&](const std::string& text) {
    res.status = 400;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    if (error_text) *error_text = text;
    return false;
  };
  if (!params) return fail(params.message());
  // Set before the fields are converted, so the 400 answer for a bad integer carries these headers
  // too.
  setCors(res);
  for (const auto& f : table) {
    auto it = params->find(f.key);
    // A missing or empty parameter leaves the target as it is, which is how handlers get their
    // defaults. When a later integer fails, targets earlier in the table have already been
    // written.
    if (it == params->end() || it->second.empty() || it->second.front().empty()) continue;
    const std::string& v = it->second.front();
    if (auto* s = std::get_if<std::string*>(&f.target)) {
      **s = v;
    } else {
      auto n = ParseInt(v);
      if (!n) return fail(n.message());
      *std::get<int64_t*>(f.target) = *n;
    }
  }
  return true;
}

}  // namespace service
