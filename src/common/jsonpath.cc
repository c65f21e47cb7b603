/*
 * Looks up, converts and sets values in JSON by dotted path, and takes JSON text apart value by
 * value. ParsePath splits a path into components, and Walk follows them from a node to a Value
 * that either points into an existing tree or owns a result built on the way. A Value passes its
 * owner on to the values taken from it. SetNumber follows the same components but creates what is
 * missing. The text functions use ValueLength to find where a value ends and leave validation to
 * the JSON parser.
 */
#include "common/jsonpath.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kova::jsonpath {

// Sets ptr_ and owned_ together, as they must agree: owned_ keeps the tree that ptr_ points into
// alive, or is null when the caller has to do so.
struct ValueAccess {
  static Value Borrowed(const Json* ptr, std::shared_ptr<const Json> keep) {
    Value v;
    v.ptr_ = ptr;
    v.owned_ = std::move(keep);
    return v;
  }
  static Value Owned(Json j) {
    auto owned = std::make_shared<const Json>(std::move(j));
    Value v;
    v.ptr_ = owned.get();
    v.owned_ = std::move(owned);
    return v;
  }
  static const std::shared_ptr<const Json>& Keep(const Value& v) { return v.owned_; }
};

namespace {

struct Component {
  std::string name;
  bool hash = false;
};

// The path a.b\.c gives "a" and "b.c". An empty path gives no components, which makes Walk return
// its start value.
std::vector<Component> ParsePath(std::string_view path) {
  std::vector<Component> out;
  if (path.empty()) return out;
  Component cur;
  bool escaped_any = false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      cur.name += path[++i];
      escaped_any = true;
    } else if (c == '.') {
      // Only a bare # is the array operator; \# names a member called "#".
      cur.hash = !escaped_any && cur.name == "#";
      out.push_back(std::move(cur));
      cur = Component();
      escaped_any = false;
    } else {
      cur.name += c;
    }
  }
  cur.hash = !escaped_any && cur.name == "#";
  out.push_back(std::move(cur));
  return out;
}

bool ParseIndex(const std::string& s, size_t& idx) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // With the digits checked above, this fails only on a number too large for size_t. Leading zeros
  // pass: 007 is 7.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
  return ec == std::errc() && ptr == s.data() + s.size();
}

Value Walk(const Json* cur, const std::shared_ptr<const Json>& keep,
           const std::vector<Component>& comps, size_t i) {
  for (; i < comps.size(); ++i) {
    const Component& c = comps[i];
    if (c.hash) {
      if (!cur->is_array()) return Value();
      if (i + 1 == comps.size()) return ValueAccess::Owned(Json(cur->size()));
      Json arr = Json::array();
      // The rest of the path is applied to each element and the hits are copied: #.id over
      // [{"id":1},{},{"id":3}] gives [1,3]. Misses leave no gap, so positions need not match the
      // source.
      for (const Json& e : *cur) {
        Value v = Walk(&e, keep, comps, i + 1);
        if (v.Exists()) arr.push_back(v.json());
      }
      return ValueAccess::Owned(std::move(arr));
    }
    if (cur->is_object()) {
      auto it = cur->find(c.name);
      if (it == cur->end()) return Value();
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx;
      if (!ParseIndex(c.name, idx) || idx >= cur->size()) return Value();
      cur = &(*cur)[idx];
    } else {
      return Value();
    }
  }
  return ValueAccess::Borrowed(cur, keep);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t p) {
  while (p < t.size() && IsSpace(t[p])) ++p;
  return p;
}

// End of the string starting at t[p] == '"' (just after the closing quote), or 0.
size_t StringEnd(std::string_view t, size_t p) {
  for (size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Skips the escaped character, so \" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

bool ParseSlice(std::string_view slice, Json& out) {
  try {
    out = Json::parse(slice.begin(), slice.end());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Json SortedCopy(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Json keeps members in insertion order, so inserting them by sorted key is what orders the
    // output.
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = SortedCopy(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(SortedCopy(e));
    return out;
  }
  return v;
}

}  // namespace

const Json& Value::json() const {
  static const Json kNull;
  return ptr_ != nullptr ? *ptr_ : kNull;
}

// Absent and null both give "". Strings come without quotes, where Raw writes them as JSON.
std::string Value::String() const {
  if (ptr_ == nullptr) return "";
  switch (ptr_->type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return ptr_->get<std::string>();
    case Json::value_t::boolean:
      return ptr_->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(ptr_->get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(ptr_->get<uint64_t>());
    case Json::value_t::number_float:
      return kova::json::FormatNumber(ptr_->get<double>());
    default:
      return kova::json::Dump(*ptr_);
  }
}

// Rendered from the parsed tree, so the source's spacing and number form are lost: 1.0 comes out
// as 1.
std::string Value::Raw() const { return ptr_ == nullptr ? "" : kova::json::Dump(*ptr_); }

double Value::Float() const {
  if (ptr_ == nullptr) return 0;
  if (ptr_->is_number()) return ptr_->get<double>();
  if (ptr_->is_boolean()) return ptr_->get<bool>() ? 1 : 0;
  if (ptr_->is_string()) {
    const std::string& s = ptr_->get_ref<const std::string&>();
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    double v = 0;
    auto [ptr, ec] = std::from_chars(b, e, v);
    // The whole text must be used up: "12px" gives 0, not 12.
    if (b != e && ec == std::errc() && ptr == e) return v;
  }
  return 0;
}

int64_t Value::Int() const {
  if (ptr_ == nullptr) return 0;
  if (ptr_->is_number_integer()) return ptr_->get<int64_t>();
  if (ptr_->is_number_float()) {
    double d = ptr_->get<double>();
    // Casting a double outside the int64_t range is undefined, and 9.2e18 lies just below the
    // limit of about 9.223e18. Other values are cut toward zero: -2.9 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (ptr_->is_string()) {
    const std::string& s = ptr_->get_ref<const std::string&>();
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (b != e && ec == std::errc() && ptr == e) return v;
  }
  return 0;
}

std::vector<Value> Value::Array() const {
  std::vector<Value> out;
  if (ptr_ == nullptr || ptr_->is_null()) return out;
  if (!ptr_->is_array()) {
    // A single value counts as a list of one, while null and absent values give an empty list.
    out.push_back(*this);
    return out;
  }
  out.reserve(ptr_->size());
  for (const Json& e : *ptr_) out.push_back(ValueAccess::Borrowed(&e, owned_));
  return out;
}

// Members come with their name, elements with their index as a number. A scalar makes no call, and
// fn stops the walk by returning false.
void Value::ForEach(const std::function<bool(const Value&, const Value&)>& fn) const {
  if (ptr_ == nullptr) return;
  if (ptr_->is_object()) {
    for (auto it = ptr_->begin(); it != ptr_->end(); ++it) {
      if (!fn(ValueAccess::Owned(Json(it.key())), ValueAccess::Borrowed(&it.value(), owned_))) {
        return;
      }
    }
  } else if (ptr_->is_array()) {
    size_t i = 0;
    for (const Json& e : *ptr_) {
      if (!fn(ValueAccess::Owned(Json(i++)), ValueAccess::Borrowed(&e, owned_))) return;
    }
  }
}

Value Value::Get(std::string_view path) const {
  if (ptr_ == nullptr) return Value();
  return Walk(ptr_, owned_, ParsePath(path), 0);
}

// No owner is passed, so a result pointing into doc is valid only while doc lives unchanged;
// results built by # own their data.
Value Get(const Json& doc, std::string_view path) { return Walk(&doc, nullptr, ParsePath(path), 0); }

std::string Escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // ParsePath drops each escaping backslash, so names survive the round trip: "a.b" becomes a\.b
    // and is read as one component.
    if (c == '.' || c == '#' || c == '*' || c == '?' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// An empty path replaces the whole document. On an error, members created by earlier components
// stay in doc.
Status SetNumber(Json& doc, std::string_view path, double value) {
  std::vector<Component> comps = ParsePath(path);
  Json* cur = &doc;
  for (const Component& c : comps) {
    if (c.hash) return MakeError("cannot set a value at \"#\" in " + std::string(path));
    // A missing member is added below as null and becomes an object here on the next step, so a.0
    // on {} gives {"a":{"0":value}}, not an array.
    if (cur->is_null()) *cur = Json::object();
    if (cur->is_object()) {
      cur = &(*cur)[c.name];
    } else if (cur->is_array()) {
      size_t idx;
      if (!ParseIndex(c.name, idx) || idx > cur->size()) {
        return MakeError("no array element \"" + c.name + "\" in " + std::string(path));
      }
      // An index equal to the size appends: on [1,2], 2 adds an element and 3 is an error.
      if (idx == cur->size()) cur->push_back(Json());
      cur = &(*cur)[idx];
    } else {
      return MakeError("\"" + c.name + "\" of " + std::string(path) +
                       " is below a value that is neither object nor array");
    }
  }
  *cur = value;
  return Status::Ok();
}

Result<std::string> SetNumber(std::string_view json_text, std::string_view path, double value) {
  Json doc;
  try {
    doc = Json::parse(json_text.begin(), json_text.end());
  } catch (const std::exception& e) {
    return MakeError(e.what());
  }
  Status st = SetNumber(doc, path, value);
  if (!st.ok()) return st.error();
  return kova::json::Dump(doc);
}

// The length counts from pos and includes leading blanks; 0 means no complete value starts there.
size_t ValueLength(std::string_view t, size_t pos) {
  size_t p = SkipSpace(t, pos);
  if (p >= t.size()) return 0;
  char c = t[p];
  if (c == '"') {
    size_t e = StringEnd(t, p);
    return e == 0 ? 0 : e - pos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t i = p; i < t.size(); ++i) {
      char d = t[i];
      if (d == '"') {
        size_t e = StringEnd(t, i);
        if (e == 0) return 0;
        // The loop's ++i then lands just after the string, whose brackets must not count.
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // Both bracket kinds share one counter, as only the end is sought here; the parser rejects
        // a mismatch such as [}.
        if (--depth == 0) return i + 1 - pos;
      }
    }
    return 0;
  }
  if (c == '}' || c == ']' || c == ',' || c == ':') return 0;
  size_t i = p;
  // A number or literal runs to the next blank or punctuation unchecked, so tru has length 3 and
  // fails later in the parser.
  while (i < t.size() && !IsSpace(t[i]) && std::string_view(",:[]{}\"").find(t[i]) == std::string_view::npos) {
    ++i;
  }
  return i - pos;
}

// Values may follow each other with or without blanks: 1 2{"a":3} makes three calls. Values before
// a broken one have already reached fn when the error returns.
Status ForEachValue(std::string_view text, const std::function<bool(const Json&)>& fn) {
  size_t p = 0;
  for (;;) {
    p = SkipSpace(text, p);
    if (p >= text.size()) return Status::Ok();
    size_t len = ValueLength(text, p);
    if (len == 0) return MakeError("incomplete JSON value at offset " + std::to_string(p));
    Json v;
    try {
      v = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(p),
                      text.begin() + static_cast<std::ptrdiff_t>(p + len));
    } catch (const std::exception& e) {
      return MakeError("JSON value at offset " + std::to_string(p) + ": " + e.what());
    }
    if (!fn(v)) return Status::Ok();
    p += len;
  }
}

// Keeps the members read before the first one that is cut or malformed: {"a":1,"b": gives {"a":1}.
// Only a text without an opening brace is an error.
Result<Json> ParseLenientObject(std::string_view t) {
  size_t p = SkipSpace(t, 0);
  if (p >= t.size() || t[p] != '{') return MakeError("the text is not a JSON object");
  ++p;
  Json obj = Json::object();
  for (;;) {
    while (p < t.size() && (IsSpace(t[p]) || t[p] == ',')) ++p;
    if (p >= t.size() || t[p] != '"') break;  // closing brace, end, or no member name
    size_t len = ValueLength(t, p);
    Json name;
    if (len == 0 || !ParseSlice(t.substr(p, len), name)) break;
    p = SkipSpace(t, p + len);
    if (p >= t.size() || t[p] != ':') break;
    ++p;
    len = ValueLength(t, p);
    Json value;
    if (len == 0 || !ParseSlice(t.substr(p, len), value)) break;
    p += len;
    const std::string& key = name.get_ref<const std::string&>();
    // The first of several members with the same name wins.
    if (!obj.contains(key)) obj[key] = std::move(value);
  }
  return obj;
}

// Objects that differ only in member order give the same text.
std::string DumpSorted(const Json& value) { return kova::json::Dump(SortedCopy(value)); }

}  // namespace kova::jsonpath
