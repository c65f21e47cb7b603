// Reading flags texts: segments at "~", elements at ",", key + operator + value.
#include <cctype>
#include <charconv>
#include <cmath>

#include "common/log.h"
#include "peergroup/flags_text.h"
#include "peergroup/peergroupanalysis.h"

namespace peergroupanalysis {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// Without op the result is empty, and a second op cuts the value short: "k=a=b" with '=' gives
// "a".
std::string ValueAfter(std::string_view element, char op) {
  size_t p = element.find(op);
  if (p == std::string_view::npos) return "";
  std::string_view rest = element.substr(p + 1);
  size_t q = rest.find(op);
  return std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
}

const std::string& At(const std::vector<std::string>& list, size_t i) {
  // Static, so the reference returned for an index past the end stays valid after the call.
  static const std::string kEmpty;
  return i < list.size() ? list[i] : kEmpty;
}

bool Contains(std::string_view a, std::string_view b) {
  return Lower(a).find(Lower(b)) != std::string::npos;
}

double FlagNumber(std::string_view text) {
  // Decimal forms only: [+-] digits [. digits] [e [+-] digits], at least one digit.
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa_start = i;
  size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "+" read as
  // 0.
  if (digits == 0) return 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return 0;
  }
  if (i != n) return 0;
  // from_chars takes no leading '+'.
  const char* first = text.data() + mantissa_start;
  double v = 0;
  auto r = std::from_chars(first, text.data() + n, v);
  // A well-formed number beyond the range of double, such as "1e999", ends here and reads as 0.
  if (r.ec != std::errc() || r.ptr != text.data() + n || !std::isfinite(v)) return 0;
  return mantissa_start > 0 && text[0] == '-' ? -v : v;
}

bool IsDecimalInteger(std::string_view text) {
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  // Catches a lone sign and also the empty text, so text[0] below is always readable.
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
  }
  int64_t v = 0;
  // Only a plus is skipped. The minus goes to from_chars, so -9223372036854775808 is accepted
  // while the same digits without a sign are out of range.
  auto r = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

int64_t FlagInteger(std::string_view text) {
  if (!IsDecimalInteger(text)) return 0;
  int64_t v = 0;
  std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), v);
  return v;
}

double TDistance(double x, double c, double n) {
  double d = (x - c) * (x - c);
  double inv = 1 / (n - 1);
  double scaled = inv * d;
  return (d - c) / std::sqrt(scaled);
}

FlagsResult Getflagstraining(std::string_view text) {
  kova::log::Info("Getflagstraining");
  FlagsResult out;
  for (const std::string& segment : Split(text, '~')) {
    std::vector<std::string> elements = Split(segment, ',');
    for (auto& e : elements) e = Lower(e);
    // The key may stand anywhere in an element, and the first element holding it wins. The '=' in
    // the key keeps "topic=" from matching "topictype=". The pointer refers into this segment's
    // elements.
    auto find = [&](std::string_view key) -> const std::string* {
      for (const auto& e : elements) {
        if (e.find(key) != std::string::npos) return &e;
      }
      return nullptr;
    };
    const std::string* topic = find("topic=");
    // One segment without a topic or type fails the whole text: entries gathered from earlier
    // segments are dropped and the table comes back empty.
    if (topic == nullptr) return {"Topic not found", {}};
    const std::string* type = find("topictype=");
    if (type == nullptr) return {"Topic type not found", {}};

    std::vector<std::string> entry;
    std::string type_value = ValueAfter(*type, '=');
    const bool numeric = type_value == "numeric";
    entry.push_back(type_value);
    const std::string* thresh = find("threshnumber=");
    entry.push_back(thresh ? ValueAfter(*thresh, '=') : "300");
    // The order here fixes the positions in the entry. "topic=cpu,topictype=numeric,lag=7" is
    // stored under "cpu" as numeric, 7 following the default 300, then 3.5 and 0.5.
    const std::pair<const char*, const char*> numeric_defaults[] = {
        {"lag=", "5"}, {"zthresh=", "3.5"}, {"influence=", "0.5"}};
    for (const auto& [key, def] : numeric_defaults) {
      if (const std::string* e = find(key)) {
        entry.push_back(ValueAfter(*e, '='));
      } else if (numeric) {
        entry.push_back(def);
      }
    }
    // A topic named again in a later segment replaces the earlier entry.
    out.table[ValueAfter(*topic, '=')] = std::move(entry);
  }
  return out;
}

// Entries come out in the map's key order, so equal tables give equal text, such as
// "map[cpu:[numeric 300] mem:[text 300]]".
std::string DumpFlags(const FlagsTable& flags) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, list] : flags) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
    out += ']';
  }
  return out + "]";
}

}  // namespace peergroupanalysis
