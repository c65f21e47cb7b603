/*
 * Works out where a streaming request reads from, pulls text from one partition after another and
 * turns collected text into JSON. BrokerList and PartitionList build values in the form
 * ReadPartitions takes; ReadPartitions joins the partition texts with nothing between them.
 * ReadLenientObject walks the outermost object itself and hands names and values to Reader, which
 * moves a shared position forward and demands well-formed nested arrays and objects. Reader and
 * HtmlUnescape both write decoded code points through AppendUtf8. Nothing is kept between calls
 * except a constant table of named references.
 */
#include "stream/streamread.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "algoutils/envfile.h"
#include "common/log.h"
#include "stream/reading.h"

namespace stream {
namespace {

// Appends one code point as one to four UTF-8 bytes. For example 0xE9 takes the two-byte branch:
// 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(uint32_t cp, std::string* out) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so they become U+FFFD first;
  // the four-byte branch relies on this upper bound.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A small strict JSON value reader over a text, used below the lenient top level.
class Reader {
 public:
  // Keeps a reference, not a copy: the text must outlive the reader.
  explicit Reader(const std::string& s) : s_(s) {}

  // Public because ReadLenientObject steps over the top-level punctuation itself. After a failed
  // read it stays where the failure was found, so callers stop instead of retrying.
  size_t pos = 0;

  void SkipWs() {
    while (pos < s_.size() && (s_[pos] == ' ' || s_[pos] == '\t' || s_[pos] == '\n' || s_[pos] == '\r')) {
      ++pos;
    }
  }
  bool AtEnd() const { return pos >= s_.size(); }
  // Gives NUL at the end, so callers can test for a character without a bounds check; no token
  // starts with NUL.
  char Peek() const { return pos < s_.size() ? s_[pos] : '\0'; }

  // Appends to *out, so callers pass an empty string; on failure it may hold a partial text.
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    ++pos;
    while (pos < s_.size()) {
      char c = s_[pos++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. The cast keeps bytes from 0x80 up from
      // counting as negative; they are copied without a UTF-8 check, which CompactSorted allows
      // for.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos >= s_.size()) return false;
      char e = s_[pos++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          // Characters above U+FFFF arrive as two escapes. D83D followed by DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.compare(pos, 2, "\\u") == 0) {
            size_t save = pos;
            pos += 2;
            uint32_t lo;
            if (Hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape is no low half, so it is read again on its own: D83D followed by
              // 0041 yields U+FFFD and then "A".
              pos = save;
            }
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Value(nlohmann::json* out, int depth = 0) {
    // Value calls itself through Array and Object, one level deeper each time; the limit keeps
    // deeply nested input from exhausting the stack.
    if (depth > 512) return false;
    SkipWs();
    char c = Peek();
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      *out = std::move(s);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    for (const char* word : {"true", "false", "null"}) {
      size_t n = std::char_traits<char>::length(word);
      // Only the word's own letters are compared. For "truex" this yields true and leaves pos on
      // "x", which Array and Object then reject as a missing separator.
      if (s_.compare(pos, n, word) == 0) {
        pos += n;
        if (word[0] == 't') *out = true;
        else if (word[0] == 'f') *out = false;
        else *out = nullptr;
        return true;
      }
    }
    return false;
  }

 private:
  bool Hex4(uint32_t* cp) {
    if (pos + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return false;
    }
    *cp = v;
    return true;
  }

  bool Digits() {
    size_t b = pos;
    while (pos < s_.size() && s_[pos] >= '0' && s_[pos] <= '9') ++pos;
    return pos > b;
  }

  bool Number(nlohmann::json* out) {
    size_t b = pos;
    if (Peek() == '-') ++pos;
    // A leading zero stands alone: "012" reads as 0 with pos left on "1".
    if (Peek() == '0') ++pos;
    else if (!Digits()) return false;
    // A fraction or an exponent makes the value a double even when it is whole: 1000 is stored as
    // an integer, 1e3 as 1000.0.
    bool integral = true;
    if (Peek() == '.') {
      ++pos;
      if (!Digits()) return false;
      integral = false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos;
      if (Peek() == '+' || Peek() == '-') ++pos;
      if (!Digits()) return false;
      integral = false;
    }
    std::string tok = s_.substr(b, pos - b);
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would look
    // like a failure. An integer that does not fit, such as 9223372036854775808, falls through to
    // strtod and loses precision instead of being rejected.
    errno = 0;
    if (integral) {
      long long v = std::strtoll(tok.c_str(), nullptr, 10);
      if (errno == 0) {
        *out = static_cast<int64_t>(v);
        return true;
      }
      errno = 0;
    }
    *out = std::strtod(tok.c_str(), nullptr);
    return true;
  }

  bool Array(nlohmann::json* out, int depth) {
    ++pos;
    *out = nlohmann::json::array();
    SkipWs();
    if (Peek() == ']') {
      ++pos;
      return true;
    }
    while (true) {
      nlohmann::json v;
      if (!Value(&v, depth + 1)) return false;
      out->push_back(std::move(v));
      SkipWs();
      // After a comma the loop demands another value, so "[1,]" fails.
      if (Peek() == ',') {
        ++pos;
        continue;
      }
      if (Peek() == ']') {
        ++pos;
        return true;
      }
      return false;
    }
  }

  bool Object(nlohmann::json* out, int depth) {
    ++pos;
    *out = nlohmann::json::object();
    SkipWs();
    if (Peek() == '}') {
      ++pos;
      return true;
    }
    while (true) {
      SkipWs();
      std::string name;
      if (!String(&name)) return false;
      SkipWs();
      if (Peek() != ':') return false;
      ++pos;
      nlohmann::json v;
      // The value of a repeated name is read too: pos has to move past it, and a syntax error in
      // it still fails the object.
      if (!Value(&v, depth + 1)) return false;
      if (!out->contains(name)) (*out)[name] = std::move(v);  // the first value counts
      SkipWs();
      if (Peek() == ',') {
        ++pos;
        continue;
      }
      if (Peek() == '}') {
        ++pos;
        return true;
      }
      return false;
    }
  }

  const std::string& s_;
};

// Names are case-sensitive and stored without "&" and ";". The table is built on first use and
// then shared.
const std::map<std::string, std::string>& NamedReferences() {
  static const std::map<std::string, std::string> m = {
      {"amp", "&"},   {"lt", "<"},     {"gt", ">"},      {"quot", "\""},  {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"sol", "/"}, {"bsol", "\\"}, {"colon", ":"}, {"equals", "="},
      {"num", "#"},   {"percnt", "%"}, {"period", "."},  {"comma", ","},  {"tilde", "~"},
      {"lowbar", "_"}, {"plus", "+"},  {"quest", "?"},   {"excl", "!"},   {"commat", "@"},
      {"dollar", "$"}, {"grave", "`"}, {"lpar", "("},    {"rpar", ")"},   {"semi", ";"},
  };
  return m;
}

}  // namespace

// One pass from left to right; replaced text is not scanned again, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string HtmlUnescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t b = j;
      uint32_t cp = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                  : std::isdigit(static_cast<unsigned char>(s[j])))) {
        int d = std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0'
                                                               : (std::tolower(s[j]) - 'a' + 10);
        // Stops accumulating once the value is out of range, so a long run of digits cannot wrap
        // around to a valid character; AppendUtf8 then writes U+FFFD.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++j;
      }
      if (j > b) {
        // The semicolon is optional after a numeric reference, whereas a named one is replaced
        // only when it is present.
        if (j < s.size() && s[j] == ';') ++j;
        AppendUtf8(cp == 0 ? 0xFFFD : cp, &out);
        i = j;
        continue;
      }
    } else {
      size_t b = j;
      while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == ';') {
        auto it = NamedReferences().find(s.substr(b, j - b));
        if (it != NamedReferences().end()) {
          out += it->second;
          i = j + 1;
          continue;
        }
      }
    }
    // Not a reference that can be replaced: only the "&" is copied, and scanning resumes right
    // behind it.
    out += s[i++];
  }
  return out;
}

std::string BrokerList(const std::string& brokerhost, int64_t brokerport,
                       const std::string& orvelconfigfile) {
  // The port is joined unchecked, and it is ignored when the host is empty.
  if (!brokerhost.empty()) return brokerhost + ":" + std::to_string(brokerport);
  return algoutils::EnvFileVariable("KAFKA_CONNECT_BOOTSTRAP_SERVERS", orvelconfigfile);
}

std::vector<int64_t> PartitionList(int64_t partition, int64_t numpartition) {
  std::vector<int64_t> out;
  if (partition != -1) {
    out.push_back(partition);
    return out;
  }
  // A count of zero or less gives an empty list, and ReadPartitions then reads nothing.
  for (int64_t p = 0; p < numpartition; ++p) out.push_back(p);
  return out;
}

std::string FormatPartitionList(const std::vector<int64_t>& partitions) {
  std::string s = "[";
  for (size_t i = 0; i < partitions.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(partitions[i]);
  }
  return s + "]";
}

StreamRead ReadPartitions(const std::string& route, const std::string& brokerlist,
                          const std::string& topic, const std::string& consumerid,
                          int64_t enabletls, int64_t offset,
                          const std::vector<int64_t>& partitions, const StreamSettings& settings) {
  StreamRead r;
  for (int64_t p : partitions) {
    int64_t start = offset;
    if (offset == -1) {
      int64_t newest = getlastoffset(brokerlist, topic, enabletls, p, settings).offset;
      // Steps back one to reach the last message: 42 gives 41. Zero or a negative result is passed
      // on unchanged.
      start = newest > 0 ? newest - 1 : newest;
    }
    Consumed c = consumelinux(brokerlist, topic, p, start, consumerid, enabletls, 1, settings);
    if (c.text.empty()) continue;
    kova::log::Info(route + " Success reading message(s) from partition: " + std::to_string(p) +
                    " - " + std::to_string(c.text.size()) + " bytes read");
    r.total += c.text;
    // Still -1 until a partition yields text, so later partitions add to the total without
    // replacing the first one's number.
    if (r.data_partition < 0) r.data_partition = p;
  }
  return r;
}

kova::Result<nlohmann::json> ReadLenientObject(const std::string& text) {
  Reader rd(text);
  rd.SkipWs();
  if (rd.Peek() != '{') return kova::MakeError("not a JSON object");
  ++rd.pos;
  nlohmann::json obj = nlohmann::json::object();
  while (true) {
    // Separators between pairs are optional.
    while (!rd.AtEnd() && (rd.Peek() == ',' || rd.Peek() == ' ' || rd.Peek() == '\t' ||
                           rd.Peek() == '\n' || rd.Peek() == '\r')) {
      ++rd.pos;
    }
    // For {"a":1}{"b":2} the walk ends at the first closing brace, so only "a" is returned.
    if (rd.AtEnd() || rd.Peek() != '"') break;  // end, closing brace, or a later object
    std::string name;
    if (!rd.String(&name)) break;
    rd.SkipWs();
    if (rd.Peek() != ':') break;
    ++rd.pos;
    nlohmann::json v;
    // Pairs read before the damage are kept and the result still counts as a success;
    // {"a":1,"b":[2 yields only "a".
    if (!rd.Value(&v)) break;  // a damaged value ends what can be read
    if (!obj.contains(name)) obj[name] = std::move(v);
  }
  return obj;
}

// The order comes from nlohmann::json, whose default object type is a sorted map. The replace
// handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
std::string CompactSorted(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace stream
