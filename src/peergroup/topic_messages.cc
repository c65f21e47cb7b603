/*
 * Reads test data and peer groups from JSON text and writes the peer group and risk messages as
 * JSON text. Incoming rows pass through parseanomalyjson, which yields every value as text, and
 * checkanomalymap then sorts the streams into numeric and text ones. parsejsonpeers reads the same
 * "numericstreams" and "stringstreams" members that PeerGroupMessage writes, so the two must
 * change together. Input that cannot be parsed gives empty results instead of an exception. The
 * messages are joined by hand from JSON fragments, so each piece has to be valid JSON before it is
 * added.
 */
#include "peergroup/topic_messages.h"

#include <charconv>
#include <cmath>
#include <map>

#include "common/json.h"
#include "common/log.h"
#include "peergroup/flags_text.h"

namespace peergroupanalysis {
namespace {

using nlohmann::json;
using OJson = kova::json::Json;

// A JSON string literal; invalid UTF-8 is replaced rather than failing.
std::string Quote(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The false argument turns parse exceptions off. A failed parse becomes null, in which Member
// finds nothing, so callers need no error path of their own.
json ParseOrNull(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

// Returns null for a missing member and also when obj is not an object, so lookups can be chained
// on unexpected input. The pointer leads into obj and is valid only as long as obj lives
// unchanged.
const json* Member(const json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A flag value as a JSON number: kept as written when it is one (".5" gets its
// leading "0"), otherwise the number the analysis read from it (0 when none).
std::string FlagAsNumber(const std::string& text) {
  // The result goes into a message without quotes, so text that is not a JSON number would break
  // the whole document.
  std::string t = !text.empty() && text[0] == '.' ? "0" + text : text;
  if (IsJsonNumber(t)) return t;
  return kova::json::FormatNumber(FlagNumber(text));
}

// The lag is written unchanged when it is a JSON number, else as the integer read.
std::string LagAsNumber(const std::string& text) {
  if (IsJsonNumber(text)) return text;
  return std::to_string(FlagInteger(text));
}

template <typename Peers>
std::string PeerObject(const Peers& peers) {
  OJson obj = OJson::object();
  for (const auto& [name, list] : peers) {
    // An empty peer list is written as null; parsejsonpeers reads that back as an empty list
    // because null is not an array.
    obj[name] = list.empty() ? OJson() : OJson(list);
  }
  return kova::json::Dump(obj);
}

std::string NumbersArray(const std::vector<double>& v) { return kova::json::Dump(OJson(v)); }
std::string TextsArray(const std::vector<std::string>& v) { return kova::json::Dump(OJson(v)); }

template <typename Map>
std::string SortedObject(const Map& m) {
  OJson obj = OJson::object();
  for (const auto& [k, v] : m) obj[k] = v;
  return kova::json::Dump(obj);
}

std::string LongTimestamp(const MessageStamp& stamp) {
  return kova::log::FormatTimestamp(stamp.created, kova::log::Layout::kLong);
}

}  // namespace

// Follows the JSON number grammar strictly: "-0.5" and "1e3" pass, while "+1", ".5", "1." and the
// empty text fail.
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // After a leading 0 no further digit is consumed, so "01" stops at the 1 and fails the final
  // length check.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Strings come back without quotes, null as empty text, and arrays, objects and booleans as their
// JSON text.
std::string ValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return "";
      char buf[400];
      // Writes the shortest digits that read back to the same number, without an exponent: 3.0
      // becomes "3" and 1e21 becomes a 1 with 21 zeros. Fixed notation can need over 300
      // characters for very large or very small numbers, hence the buffer size.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case json::value_t::null:
      return "";
    default:
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Collects the data set keys in a first pass and the streams in a second, so a row lacking one of
// the two still contributes the other.
AnomalyJson parseanomalyjson(const std::string& text, const std::string& consumerid) {
  kova::log::Info("parseanomalyjson");
  AnomalyJson out;
  const json doc = ParseOrNull(text);
  const json* rows = Member(doc, "RowsAlignedData");
  if (rows == nullptr || !rows->is_array()) return out;

  std::string keys = "[";
  bool first = true;
  for (const auto& set : *rows) {
    const json* k = Member(set, "Kafkakey");
    if (k == nullptr) continue;
    if (!first) keys += ',';
    first = false;
    keys += k->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  keys += ']';
  // Strips the opening and closing bracket with their quotes, so a single key ["a"] becomes a.
  // Four characters is the least that can be cut this way: [""] gives empty text, and [] stays as
  // it is.
  if (keys.size() >= 4 && keys.compare(0, 2, "[\"") == 0) keys = keys.substr(2, keys.size() - 4);
  out.datasetkey = keys;

  for (const auto& set : *rows) {
    const json* td = Member(set, "TrainingData");
    if (td == nullptr) continue;
    json parsed;
    if (td->is_string()) {
      // TrainingData may be an array or a string holding JSON text. The parsed copy is declared
      // outside this block because the stream pointers collected below lead into it.
      parsed = ParseOrNull(td->get_ref<const std::string&>());
      td = &parsed;
    }
    if (!td->is_array()) continue;
    std::vector<std::pair<std::string, const json*>> streams;
    for (const auto& s : *td) {
      const json* name = Member(s, "Independentvariable");
      if (name != nullptr) streams.emplace_back(ValueText(*name), &s);
    }
    // Counts every named stream object, repeats included: names a, a, b add 3 here but yield two
    // streams.
    out.names += static_cast<int64_t>(streams.size());
    // The first stream object of this data set with a name gives its values.
    std::map<std::string, const json*> first;
    // emplace leaves an existing entry alone, which is what makes the first object of a name win.
    for (const auto& [name, obj] : streams) first.emplace(name, obj);
    for (const auto& [name, obj] : first) {
      std::vector<std::string> values;
      const json* vals = Member(*obj, "Values");
      if (vals != nullptr && vals->is_array()) {
        for (const auto& v : *vals) values.push_back(ValueText(v));
      }
      // Across data sets the rule is reversed: a later set replaces the values an earlier one gave
      // for the same name. Missing "Values" give an empty list.
      out.streams[name] = std::move(values);
    }
  }
  return out;
}

// A single value that is not a decimal integer makes the whole stream text. A stream without
// values counts as numeric.
StreamKinds checkanomalymap(const TextStreams& streams) {
  StreamKinds out;
  for (const auto& [name, values] : streams) {
    bool numeric = true;
    for (const auto& v : values) {
      if (!IsDecimalInteger(v)) {
        numeric = false;
        break;
      }
    }
    if (!numeric) {
      out.text[name] = values;
      continue;
    }
    std::vector<double> nums;
    nums.reserve(values.size());
    for (const auto& v : values) nums.push_back(static_cast<double>(FlagInteger(v)));
    out.numeric[name] = std::move(nums);
  }
  return out;
}

// The flags decide what is read: each numeric or string topic gets an entry, empty if the JSON has
// no array for it, and streams without a flag are ignored.
JsonPeers parsejsonpeers(const std::string& text, const FlagsTable& flags) {
  kova::log::Info("parsejsonpeers");
  JsonPeers out;
  const json doc = ParseOrNull(text);
  const json* numeric = Member(doc, "numericstreams");
  const json* strings = Member(doc, "stringstreams");
  for (const auto& [name, list] : flags) {
    const std::string type = Lower(At(list, 0));
    if (type == "numeric") {
      std::vector<double> peers;
      const json* arr = numeric ? Member(*numeric, name) : nullptr;
      if (arr != nullptr && arr->is_array()) {
        for (const auto& v : *arr) {
          // Each element yields one number, with 0 for null, arrays and objects, so the peer count
          // equals the array length.
          if (v.is_number()) peers.push_back(v.get<double>());
          else if (v.is_string()) peers.push_back(FlagNumber(v.get_ref<const std::string&>()));
          else if (v.is_boolean()) peers.push_back(v.get<bool>() ? 1 : 0);
          else peers.push_back(0);
        }
      }
      out.numeric[name] = std::move(peers);
    } else if (type == "string") {
      std::vector<std::string> peers;
      const json* arr = strings ? Member(*strings, name) : nullptr;
      if (arr != nullptr && arr->is_array()) {
        for (const auto& v : *arr) peers.push_back(ValueText(v));
      }
      out.text[name] = std::move(peers);
    }
  }
  return out;
}

// Puts the training flags in front of the peer lists inside the same object, for instance
// {"a_lag":5,"a":[1]}. Flag positions 1 to 4 are the threshold number, lag, z threshold and
// influence; text streams use position 1 only.
std::string PeerGroupMessage(const MessageStamp& stamp, const std::string& produceto,
                             const std::string& producerid, const std::string& consumefrom,
                             const std::string& datasetkey, const FlagsTable& training_flags,
                             const PeerGroups& peers) {
  std::string numeric = PeerObject(peers.numeric);
  // Each added member ends in a comma, so at least one stream has to follow. An empty object is
  // therefore left as it is.
  if (numeric != "{}") {
    std::string members;
    for (const auto& [name, list] : training_flags) {
      if (At(list, 0) != "numeric") continue;
      members += Quote(name + "_threshnumber") + ":" + FlagAsNumber(At(list, 1)) + ",";
      members += Quote(name + "_lag") + ":" + LagAsNumber(At(list, 2)) + ",";
      members += Quote(name + "_zthresh") + ":" + FlagAsNumber(At(list, 3)) + ",";
      members += Quote(name + "_influence") + ":" + FlagAsNumber(At(list, 4)) + ",";
    }
    numeric = "{" + members + numeric.substr(1);
  }
  std::string text = PeerObject(peers.text);
  if (text != "{}") {
    std::string members;
    for (const auto& [name, list] : training_flags) {
      if (At(list, 0) != "string") continue;
      members += Quote(name + "_threshnumber") + ":" + FlagAsNumber(At(list, 1)) + ",";
    }
    text = "{" + members + text.substr(1);
  }
  std::string m = "{ ";
  m += "\"CreatedOn\":" + Quote(LongTimestamp(stamp));
  m += ",\"Unixtime\":" + std::to_string(stamp.unix_nanos);
  m += ",\"Produceto\":" + Quote(produceto);
  m += ",\"Producerid\":" + Quote(producerid);
  m += ",\"Consumefrom\":" + Quote(consumefrom);
  m += ",\"Kafkakey\":" + Quote(stamp.kafkakey);
  m += "," + Quote(consumefrom + "_Kafkakey") + ":" + Quote(datasetkey);
  m += ",\"numericstreams\":" + numeric;
  m += ", \"stringstreams\":" + text;
  m += "}";
  return m;
}

// Writes one "Anomaly_" and one "Peers_" member per topic, numeric topics first. They are gathered
// in a list and joined afterwards, so no topics at all simply gives an empty "Riskdetails" object.
std::string RiskMessage(const MessageStamp& stamp, const std::string& consumefrom,
                        const std::string& inputstream, const std::string& produceto,
                        const std::string& producerid, const std::string& datasetkey,
                        const FlagsTable& scoring_flags, const ScoringResult& result) {
  std::vector<std::string> details;
  for (const auto& [name, anomalies] : result.numeric_anomalies) {
    // The placeholder from Checkanomaly counts as such only when it is the sole entry, since it is
    // added just to lists that were empty.
    bool none = anomalies.size() == 1 && anomalies[0] == kNoNumericAnomaly;
    // No anomaly is written as the same one-string array the text streams use.
    details.push_back(Quote("Anomaly_" + name) + ":" +
                      (none ? TextsArray({kNoTextAnomaly}) : NumbersArray(anomalies)));
    auto it = result.numeric_peers.find(name);
    bool empty = it == result.numeric_peers.end() || it->second.empty();
    details.push_back(Quote("Peers_" + name) + ":" + (empty ? "null" : NumbersArray(it->second)));
  }
  for (const auto& [name, anomalies] : result.text_anomalies) {
    details.push_back(Quote("Anomaly_" + name) + ":" + TextsArray(anomalies));
    auto it = result.text_peers.find(name);
    bool empty = it == result.text_peers.end() || it->second.empty();
    details.push_back(Quote("Peers_" + name) + ":" + (empty ? "null" : TextsArray(it->second)));
  }
  std::string detail_text;
  for (size_t i = 0; i < details.size(); ++i) detail_text += (i ? "," : "") + details[i];

  std::string m = "{";
  m += "\"Createdon\":" + Quote(LongTimestamp(stamp));
  m += ",\"Unixtime\":" + std::to_string(stamp.unix_nanos);
  m += ",\"Kafkakey\":" + Quote(stamp.kafkakey);
  m += ",\"Consumefrom\":" + Quote(consumefrom);
  m += ",\"Inputstream\":" + Quote(inputstream);
  m += ",\"Producedto\":" + Quote(produceto);
  m += ",\"Producerid\":" + Quote(producerid);
  m += "," + Quote(inputstream + "_Kafkakey") + ":" + Quote(datasetkey);
  m += ",\"Riskresults\":" + SortedObject(result.risk);
  m += ",\"TransactionCounts\":" + SortedObject(result.transaction_counts);
  m += ",\"AnomalyCounts\":" + SortedObject(result.anomaly_counts);
  m += ",\"Flags\":" + SortedObject(scoring_flags);
  m += ",\"Riskdetails\": {" + detail_text + "}}";
  return m;
}

// Adds members to a finished message by cutting its last character, so the message must end in its
// closing brace with nothing after it. {"x":1} with "y":2 becomes {"x":1,"y":2}. The members are
// inserted as they are and must already be valid JSON.
std::string AnswerWith(const std::string& message, const std::string& members) {
  std::string head = message.empty() ? "{" : message.substr(0, message.size() - 1);
  return head + "," + members + "}";
}

}  // namespace peergroupanalysis
