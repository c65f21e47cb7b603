/*
 * Writes JSON and formats numbers and times in fixed text forms. Dump walks a value through
 * DumpTo, which lays out objects and arrays itself and hands strings to AppendQuoted and floats to
 * AppendNumber, so both look the same wherever they are written. The functions in the outer
 * namespace format times and round or shorten numbers; FormatShortest and FormatSciUpper32 both
 * take their digits from ShortestDigits and differ in how they place them.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <cstdio>
#include <ctime>

namespace kova::json {
namespace {

// Text that the library writes as it stands between the quotes: printable ASCII
// without a quote or backslash (the common key and value).
bool PlainText(const std::string& s) {
  // As unsigned char, bytes from 0x80 up are above 0x7e and go to the library, which checks their
  // UTF-8.
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, const std::string& s) {
  if (PlainText(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // The replace handler substitutes invalid UTF-8; the default handler would throw.
  out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Recurses once per nesting level. depth is the level of the value's own brackets, so members are
// indented by depth + 1 and the closing bracket by depth.
void DumpTo(const Json& j, int indent, int depth, std::string& out) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (j.type()) {
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendQuoted(out, it.key());
        out += indent < 0 ? ":" : ": ";
        DumpTo(it.value(), indent, depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        DumpTo(v, indent, depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      // The library would write the float 1.0 as "1.0"; AppendNumber gives "1".
      AppendNumber(out, j.get<double>());
      return;
    case Json::value_t::string:
      AppendQuoted(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    default:
      out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded so that it stays "0" instead of taking the exponent form of values below
  // 1e-6.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits and only a leading zero is dropped: 2.5e-07
    // becomes 2.5e-7, while 1e+21 and 1e-100 stay.
    if (e != std::string_view::npos && s.size() >= e + 4 && s[e + 2] == '0') {
      out += s.substr(0, e + 2);
      out += s.substr(e + 3);
      return;
    }
    out += s;
    return;
  }
  // The bounds above keep this form short, with at most 21 digits before the point, so buf is
  // large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string FormatNumber(double v) {
  std::string s;
  AppendNumber(s, v);
  return s;
}

std::string Dump(const Json& j, int indent, bool escape_html) {
  std::string out;
  DumpTo(j, indent, 0, out);
  if (!escape_html) return out;
  // Outside strings JSON has none of these three characters, so replacing them in the finished
  // text touches only string contents, and a parser reads the same values back.
  std::string esc;
  esc.reserve(out.size());
  for (char c : out) {
    if (c == '<') esc += "\\u003c";
    else if (c == '>') esc += "\\u003e";
    else if (c == '&') esc += "\\u0026";
    else esc += c;
  }
  return esc;
}

std::string ErrorObject(const std::string& text) {
  std::string out = "{\"ERROR\":";
  AppendQuoted(out, text);
  out += '}';
  return out;
}

bool Parse(const std::string& text, Json& out, std::string* error) {
  try {
    out = Json::parse(text);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    // The caller gets null rather than whatever out held before the call.
    out = Json();
    return false;
  }
}

}  // namespace kova::json

namespace kova {

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  long long nanos = duration_cast<nanoseconds>(since - secs).count();
  // The casts cut toward zero, so a time before 1970 leaves a negative remainder: -0.25 s gives 0
  // and -250000000, which become -1 and 750000000.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1000000000;
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (nanos != 0) {
    char frac[16];
    // Zero padding keeps the place value: 5000000 ns gives .005000000, then .005. As nanos is not
    // 0, the trimming stops at a digit.
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[16];
    char sign = off < 0 ? '-' : '+';
    // The division and remainder need a positive offset: -12600 gives the sign - and 03:30.
    if (off < 0) off = -off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
  return out;
}

double RoundHalfAway(double v, int decimals) {
  // Powers of ten up to 1e22 are exact doubles, the very values pow gives.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double p = decimals >= 0 && decimals <= 22 ? kPowers[decimals] : std::pow(10.0, decimals);
  // std::round takes halves away from zero: 1.0625 to 3 places goes through 1062.5 and 1063 to
  // 1.063.
  return std::round(v * p) / p;
}

namespace {

// Shortest scientific digits and decimal exponent of v at the given precision.
void ShortestDigits(double v, bool high_precision, std::string& digits, int& exp10) {
  char buf[64];
  std::to_chars_result r;
  if (high_precision) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // Narrowing first makes a double such as 0.10000000149011612 print as 1e-01, the shortest text
    // for that float.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  // stoi reads the sign and leading zeros, so "-01" is -1. Infinities and NaN have no exponent, so
  // callers must sort them out first.
  exp10 = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits += c;
  }
}

}  // namespace

std::string FormatShortest(double v, bool high_precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a == 0) return sign + "0";
  // Beyond the float range a single-precision value is infinite.
  if (!high_precision && std::isinf(static_cast<float>(a))) return v > 0 ? "+Inf" : "-Inf";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(a, high_precision, digits, exp10);
  if (exp10 < -4 || exp10 > 5) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    return out + e;
  }
  std::string out;
  int point = exp10 + 1;  // digits before the decimal point
  // With digits 12, a point of -2 gives 0.0012, 1 gives 1.2 and 4 gives 1200.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(point - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return sign + out;
}

std::string FormatSciUpper32(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  std::string digits;
  int exp10 = 0;
  // Zero skips ShortestDigits and comes out as 0E+00, with a minus sign for negative zero.
  if (a == 0) {
    digits = "0";
  } else if (std::isinf(static_cast<float>(a))) {
    return v > 0 ? "+Inf" : "-Inf";
  } else {
    ShortestDigits(a, false, digits, exp10);
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char e[16];
  std::snprintf(e, sizeof e, "E%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return out + e;
}

}  // namespace kova
