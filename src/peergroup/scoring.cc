// Scoring test values against peer groups, and combining stream scores into one risk score.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
#include "peergroup/comparestrings.h"
#include "peergroup/flags_text.h"
#include "peergroup/peergroupanalysis.h"

namespace peergroupanalysis {
namespace {

using kova::Format;

// list[i] for a signed position; empty text outside the list.
const std::string& Pos(const std::vector<std::string>& list, int64_t i) {
  // Static, so the reference handed back stays valid after the call; Checkanomaly holds such
  // references while it works through a topic.
  static const std::string kEmpty;
  // Callers count back from the end of a list, so a short list can give a negative position: with
  // one entry, n - 2 is -1.
  if (i < 0 || static_cast<size_t>(i) >= list.size()) return kEmpty;
  return list[static_cast<size_t>(i)];
}

// The rest of the segment after its first "=".
std::string SettingValue(const std::string& segment) {
  // Works on the whole segment rather than one comma-separated element, and later "=" signs stay
  // in the value: "a=b=c" gives "b=c".
  size_t p = segment.find('=');
  return p == std::string::npos ? "" : segment.substr(p + 1);
}

// Blanks separate the entries and there are no commas, so the result is log text and not JSON.
std::string JoinNumbers(const std::vector<double>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + kova::json::FormatNumber(v[i]);
  return out + "]";
}

std::string JoinInts(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::to_string(v[i]);
  return out + "]";
}

std::string JoinTexts(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// Gives log text such as "map[a:[1 0] b:[1]]", in the map's own order. The join argument renders
// one mapped value, which lets the same code print indicators, numbers and texts.
template <typename Map, typename Join>
std::string DumpMap(const Map& m, Join join) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + join(v);
  }
  return out + "]";
}

// The empty case must be caught first: 0.0 / 0 is not-a-number and would spread into the risk
// score.
double MeanOrZero(const std::vector<double>& r) {
  if (r.empty()) return 0;
  double sum = 0;
  for (double v : r) sum += v;
  return sum / static_cast<double>(r.size());
}

}  // namespace

// Rounds up, never to nearest: 0.333 becomes 0.34. It shapes the reported figures only;
// computeriskscore decides the status on the unrounded values.
double CeilHundredths(double v) { return std::ceil(100 * v) / 100; }

// Turns the flags text into one list per topic, whose positions Checkanomaly relies on: 0 type, 1
// combination, 2 value comparator or kind, then values, and at the end the contains switch, score
// comparator and score threshold. "topic=a,topictype=numeric,v1>100,sc>.7" gives numeric, or,
// valuegreaterthan, 100, 1, scoregreaterthan, .7. Adding an entry means adjusting the positions
// read there.
FlagsResult Getflags(std::string_view text) {
  kova::log::Info("getflags");
  const std::vector<std::string> segments = Split(text, '~');
  FlagsResult out;
  std::string grand = "or";
  std::string grandscore = "0.7";
  // The two overall settings are collected before any topic is read, so they may stand anywhere in
  // the text. The first segment that contains each one wins, and the defaults remain if none does.
  for (const auto& s : segments) {
    if (Contains(s, "complete=")) {
      grand = SettingValue(s);
      break;
    }
  }
  for (const auto& s : segments) {
    if (Contains(s, "riskscore=")) {
      grandscore = SettingValue(s);
      break;
    }
  }
  out.table[kGrand] = {grand};
  out.table[kGrandscore] = {grandscore};

  for (const auto& segment : segments) {
    const std::vector<std::string> elements = Split(segment, ',');
    // Only the first element decides whether a segment is a setting to skip. Reading elements[0]
    // needs Split to return at least one element, even for an empty segment.
    if (Contains(elements[0], "riskscore") || Contains(elements[0], "complete")) continue;
    // Returns a pointer into elements, or null when nothing matches, so the result is usable only
    // within this pass of the loop.
    auto first = [&](auto pred) -> const std::string* {
      for (const auto& e : elements) {
        if (pred(e)) return &e;
      }
      return nullptr;
    };
    const std::string* topic = first([](const std::string& e) { return Contains(e, "topic="); });
    // One incomplete topic fails the whole text: the caller gets the message with an empty table,
    // and topics already read are dropped.
    if (topic == nullptr) return {"Topic not found", {}};
    const std::string* type =
        first([](const std::string& e) { return Contains(e, "topictype="); });
    if (type == nullptr) return {"Topic type not found", {}};
    const std::string type_value = ValueAfter(*type, '=');
    const std::string type_lower = Lower(type_value);

    std::vector<std::string> list{type_value};
    // "topictype=" also contains "type=", so without the second test the topic's type could be
    // taken for its combination.
    const std::string* combination = first([](const std::string& e) {
      return Contains(e, "type=") && !Contains(e, "topictype=");
    });
    list.push_back(combination ? ValueAfter(*combination, '=') : "or");

    bool any_v2 = false;
    for (const auto& e : elements) {
      if (!Contains(e, "v2=")) continue;
      any_v2 = true;
      std::string v = ValueAfter(e, '=');
      if (Lower(v) == "valueany") {
        // The "-1" is a filler that keeps the marker-then-value layout; Checkanomaly goes by the
        // word "valueany" and does not use the number.
        list.insert(list.end(), {"valueany", "-1"});
      } else if (v.find('|') != std::string::npos) {
        // The marker takes position 2 and the accepted values follow from position 3: "a|b" adds
        // orstr, a, b. A single value is added without a marker and so stands at position 2
        // itself.
        list.push_back("orstr");
        for (auto& p : Split(v, '|')) list.push_back(std::move(p));
      } else if (v.find('^') != std::string::npos) {
        list.push_back("andstr");
        for (auto& p : Split(v, '^')) list.push_back(std::move(p));
      } else {
        list.push_back(v);
      }
    }
    if (!any_v2 && type_lower == "string") list.insert(list.end(), {"valueany", "-1"});

    bool any_v1 = false;
    for (const auto& e : elements) {
      if (Contains(e, "v1=")) {
        // Each condition adds two entries, comparator then threshold. Checkanomaly reads just
        // positions 2 and 3 for a numeric topic, so of several v1 conditions the first is the one
        // that counts.
        list.insert(list.end(), {"valueequal", ValueAfter(e, '=')});
      } else if (Contains(e, "v1>")) {
        list.insert(list.end(), {"valuegreaterthan", ValueAfter(e, '>')});
      } else if (Contains(e, "v1<")) {
        list.insert(list.end(), {"valuelessthan", ValueAfter(e, '<')});
      } else {
        continue;
      }
      any_v1 = true;
    }
    if (!any_v1 && type_lower == "numeric") list.insert(list.end(), {"valueany", "-1"});

    const std::string* contains =
        first([](const std::string& e) { return Contains(e, "stringcontains="); });
    // Exactly one entry is added whether or not the element is present, because it is later found
    // by counting three back from the end.
    list.push_back(contains ? ValueAfter(*contains, '=') : "1");

    bool any_score = false;
    for (const auto& e : elements) {
      if (Contains(e, "sc=")) {
        // The score pair has to be added last, since Checkanomaly takes the final two entries as
        // comparator and threshold.
        list.insert(list.end(), {"scoreequal", ValueAfter(e, '=')});
      } else if (Contains(e, "sc>")) {
        list.insert(list.end(), {"scoregreaterthan", ValueAfter(e, '>')});
      } else if (Contains(e, "sc<")) {
        list.insert(list.end(), {"scorelessthan", ValueAfter(e, '<')});
      } else {
        continue;
      }
      any_score = true;
    }
    if (!any_score) return {"Score value not found", {}};
    // A topic that appears twice keeps the list of its later segment.
    out.table[ValueAfter(*topic, '=')] = std::move(list);
  }
  return out;
}

// Gives one distance per peer in peer order, so position i of the scores, and of the indicators
// made from them, belongs to peer i.
std::vector<double> gettdist(const std::vector<double>& peers, double x) {
  std::vector<double> t;
  t.reserve(peers.size());
  const double n = static_cast<double>(peers.size());
  for (double p : peers) {
    double v = TDistance(p, x, n);
    // An infinite distance counts as 0, so it cannot pass a positive "scoregreaterthan" threshold.
    // Not-a-number is left in place and fails the later comparisons.
    if (std::isinf(v)) v = 0;
    t.push_back(v);
  }
  return t;
}

std::vector<int> checktdists(const std::string& comparator, double threshold,
                             const std::vector<double>& scores) {
  std::vector<int> out;
  if (comparator != "scoregreaterthan" && comparator != "scorelessthan" &&
      comparator != "scoreequal") {
    return out;
  }
  out.reserve(scores.size());
  for (double t : scores) {
    bool hit = comparator == "scoregreaterthan" ? t >= threshold
               : comparator == "scorelessthan"  ? t <= threshold
                                                : t == threshold;
    out.push_back(hit ? 1 : 0);  // comparisons with not-a-number are false
  }
  return out;
}

std::vector<int> checktdistsstrings(const std::string& comparator, double threshold,
                                    const std::vector<double>& scores) {
  return checktdists(comparator, threshold, scores);
}

// Tests one value x against a topic's peers. The test on x itself gives a single answer, which is
// then combined with every peer's distance indicator. With "or", a passed value test therefore
// sets all indicators to 1; with "and", a failed one sets all to 0.
PeerTest Testnumpeers(const std::string& name, const std::vector<double>& peers, double x,
                      double value_threshold, double score_threshold,
                      const std::string& value_comparator, const std::string& score_comparator,
                      const std::string& combination, IndicatorTable& indicators) {
  kova::log::Info("Testnumpeers");
  PeerTest out;
  out.scores = gettdist(peers, x);
  std::vector<int> s = checktdists(score_comparator, score_threshold, out.scores);
  kova::log::Out("Topic=" + name + " Peers=" + JoinNumbers(peers) +
                 " TestValue=" + kova::json::FormatNumber(x) + " ScoreComparator=" +
                 score_comparator + " ScoreThreshold=" + kova::json::FormatNumber(score_threshold) +
                 " Tdists=" + JoinNumbers(out.scores) + " Indicators=" + JoinInts(s) +
                 " ValueThreshold=" + kova::json::FormatNumber(value_threshold) + "\n");

  const std::string k = Lower(combination);
  // kAnyValue means there is no condition on x, so the distance indicators stand alone. Any
  // combination other than "and" or "or" leaves the indicators empty in both branches.
  if (value_threshold != kAnyValue) {
    bool value_test = value_comparator == "valuegreaterthan" ? x >= value_threshold
                      : value_comparator == "valuelessthan"  ? x <= value_threshold
                      : value_comparator == "valueequal"     ? x == value_threshold
                                                             : false;
    if (k == "and" || k == "or") {
      for (int si : s) {
        bool hit = k == "and" ? (value_test && si == 1) : (value_test || si == 1);
        out.indicators.push_back(hit ? 1 : 0);
      }
    }
  } else if (k == "and" || k == "or") {
    out.indicators = s;
  }
  // Each test value replaces the topic's previous entry, so after a run the table holds the
  // indicators of the last value tested.
  indicators[name] = out.indicators;
  return out;
}

// Compares without regard to case and returns 1 or 0. With stringcontains 1 an accepted value may
// occur anywhere in the test text, so "log" matches "LOGIN"; with any other number the two must be
// equal.
int checkvaluesstring(int64_t stringcontains, const std::string& test_text,
                      const std::string& kind, const std::vector<std::string>& values) {
  if (Lower(kind) == "valueany") return 0;
  const std::string x = Lower(test_text);
  bool matched = false;
  for (const auto& w : values) {
    kova::log::Info("checkvaluesstring Checking User value=\"" + Upper(w) +
                    "\" Against Test Value=\"" + Upper(test_text) + "\"");
    std::string lw = Lower(w);
    std::replace(lw.begin(), lw.end(), ' ', '_');  // blanks of the test value became "_"
    if (stringcontains == 1 ? x.find(lw) != std::string::npos : x == lw) matched = true;
  }
  return matched ? 1 : 0;
}

// Text counterpart of Testnumpeers: it scores the test text against each peer with
// CompareTwoStrings and combines those indicators with the check against the accepted values.
PeerTest Teststringpeers(const std::string& name, const std::vector<std::string>& peers,
                         const std::string& test_text, const std::vector<std::string>& values,
                         double score_threshold, int64_t stringcontains,
                         const std::string& score_comparator, const std::string& combination,
                         const std::string& kind, IndicatorTable& indicators) {
  kova::log::Info("Teststringpeers");
  std::string x = Upper(test_text);
  // The changed text is also what checkvaluesstring receives, which is why that method replaces
  // blanks in the accepted values too.
  for (char& c : x) {
    if (c == ' ') c = '_';
  }
  PeerTest out;
  out.scores.reserve(peers.size());
  for (const auto& p : peers) {
    const std::string up = Upper(p);
    double k = comparestrings::CompareTwoStrings(up, x);
    out.scores.push_back(k);
    kova::log::Info("Teststringpeers Compare String TestValue=" + x + " with PeerValue=" + up +
                    " Tdist=" + Format("%.3f", k));
  }
  std::vector<int> s = checktdistsstrings(score_comparator, score_threshold, out.scores);
  kova::log::Out("Topic=" + name + " Peers=" + JoinTexts(peers) + " TestValue=" + x +
                 " ScoreComparator=" + score_comparator +
                 " ScoreThreshold=" + kova::json::FormatNumber(score_threshold) +
                 " Similarities=" + JoinNumbers(out.scores) + " Indicators=" + JoinInts(s) +
                 " Values=" + JoinTexts(values) + "\n");

  // Checkanomaly passes no values for "valueany", and then the similarity indicators are used as
  // they are, whatever the combination says.
  if (!values.empty()) {
    const int m = checkvaluesstring(stringcontains, x, kind, values);
    const std::string k = Lower(combination);
    if (k == "and" || k == "or") {
      for (int si : s) {
        bool hit = k == "and" ? (m == 1 && si == 1) : (m == 1 || si == 1);
        out.indicators.push_back(hit ? 1 : 0);
      }
    }
  } else {
    out.indicators = s;
  }
  indicators[name] = out.indicators;
  return out;
}

// The share of peers whose indicator is 1: 1, 0, 1, 1 gives 0.75. An empty list gives
// not-a-number, and since every comparison with that is false, Checkanomaly does not report the
// value as an anomaly.
double computelocalscore(const std::string& name, const std::vector<int>& indicators) {
  kova::log::Info("computelocalscore");
  kova::log::Out("Topic=" + name + " Indicators=" + JoinInts(indicators) + "\n");
  if (indicators.empty()) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (int v : indicators) sum += v;
  return sum / static_cast<double>(indicators.size());
}

// Combines the stream scores by rule. "or" takes a passing score, "and" the mean, and a rule
// starting with "p" asks for a percentage of the streams to pass. Any other rule leaves the risk
// at 0.
RiskResults computeriskscore(const std::string& rule, double threshold,
                             const std::map<std::string, double>& numeric_scores,
                             const std::map<std::string, double>& text_scores,
                             const IndicatorTable& indicators) {
  kova::log::Info("computeriskscore - MAINRISK MAP: ");
  kova::log::Out(DumpMap(indicators, JoinInts) + "\n");
  // Streams are counted from the indicator table, so a topic without test values or without peers
  // does not raise the number that a "p" rule requires.
  const double streams = static_cast<double>(indicators.size());
  // A blank rule has nothing to choose by: it falls back to the default rule.
  const std::string r_lower = rule.empty() ? "or" : Lower(rule);

  double p = -1;
  if (r_lower[0] == 'p') {
    // For "p50" the share is 0.5; with 5 streams that is 2.5, which std::round takes to 3.
    double share = static_cast<double>(FlagInteger(std::string_view(rule).substr(1))) / 100;
    p = std::round(share * streams);
    // The order of the two limits matters: with no streams p first becomes 1 and then 0, so the
    // "p" branch below is skipped and the risk stays 0.
    if (p < 1) p = 1;
    if (p > streams) p = streams;
  }

  RiskResults out;
  std::vector<double> r;
  // Numeric scores go in before text scores, each group in name order. This order decides which
  // score the "or" rule meets first.
  for (const auto* scores : {&numeric_scores, &text_scores}) {
    for (const auto& [name, score] : *scores) {
      r.push_back(score);
      out[name] = CeilHundredths(score);
    }
  }

  double c = 0;
  if (r_lower == "or") {
    // Takes the first passing score, not the highest: with threshold 0.7, scores 0.75 and 0.9 give
    // 0.75.
    for (double v : r) {
      if (v >= threshold) {
        c = v;
        break;
      }
    }
  } else if (r_lower == "and") {
    // No flagged stream means nothing to average: no risk rather than not-a-number.
    c = MeanOrZero(r);
  } else if (p > 0) {
    double count = 0, sum = 0;
    for (double v : r) {
      if (v >= threshold) {
        ++count;
        sum += v;
      }
    }
    // With enough passing streams only those are averaged, otherwise all are. For threshold 0.7
    // and scores 0.8, 0.9, 0.1, a p of 2 gives 0.85 and a p of 3 gives 0.6. As p is at least 1
    // here, count is not 0 in the division.
    c = count >= p ? sum / count : MeanOrZero(r);
  }
  out["Riskscore"] = CeilHundredths(c);
  out["Riskscorethreshold"] = CeilHundredths(threshold);
  // Compares unrounded values, so the status can differ from what the reported figures suggest:
  // 0.695 is shown as 0.7 but stays below a threshold of 0.7 and gives 0.
  out["Status"] = threshold > c ? 0 : 1;
  return out;
}

// Scores string topics, then numeric ones, then combines them. The overall threshold g is applied
// twice: to the share of peers that flag a test value, and in computeriskscore to the share of
// test values found anomalous.
ScoringResult Checkanomaly(const FlagsTable& flags, const NumericStreams& test_numeric,
                           const TextStreams& test_text, const NumericPeers& numeric_peers,
                           const TextPeers& text_peers) {
  kova::log::Info("Checkanomaly");
  IndicatorTable indicators;  // this run's own
  ScoringResult out;

  std::string rule = "or";
  std::string grandscore = "0.7";
  if (auto it = flags.find(kGrand); it != flags.end()) rule = At(it->second, 0);
  if (auto it = flags.find(kGrandscore); it != flags.end()) grandscore = At(it->second, 0);
  const double g = FlagNumber(grandscore);
  kova::log::Info("Checkanomaly Flags: ");
  kova::log::Out(DumpFlags(flags) + "\n");

  std::map<std::string, double> numeric_scores, text_scores;
  // These stand in for topics without data. They are static so that the references taken below
  // have a lasting object to refer to.
  static const std::vector<std::string> kNoTexts;
  static const std::vector<double> kNoNumbers;

  for (const auto& [name, list] : flags) {
    if (name == kGrand || name == kGrandscore || Lower(At(list, 0)) != "string") continue;
    const int64_t n = static_cast<int64_t>(list.size());
    const std::string& combination = Pos(list, 1);
    const std::string& kind = Pos(list, 2);
    // The last three entries are found from the end because the number of accepted values before
    // them varies.
    const std::string& comparator = Pos(list, n - 2);
    const double h = FlagNumber(Pos(list, n - 1));
    const int64_t contains = FlagInteger(Pos(list, n - 3));
    std::vector<std::string> values;
    const std::string kind_lower = Lower(kind);
    if (kind_lower != "valueany") {
      // A single accepted value stands where the list's kind would be.
      if (kind_lower != "orstr" && kind_lower != "andstr") values.push_back(kind);
      // Stops before the three closing entries. For string, or, orstr, a, b, 1, scoregreaterthan,
      // .8 there are 8 entries, so positions 3 and 4 are read.
      for (int64_t i = 3; i <= n - 4; ++i) values.push_back(Pos(list, i));
    }
    auto pit = text_peers.find(name);
    const auto& peers = pit == text_peers.end() ? kNoTexts : pit->second;
    auto tit = test_text.find(name);
    const auto& tests = tit == test_text.end() ? kNoTexts : tit->second;

    std::vector<std::string> anomalies;
    for (const auto& v : tests) {
      // Without peers nothing is compared and the topic's score is 0, yet its test values still
      // count as transactions below.
      if (peers.empty()) continue;
      PeerTest t = Teststringpeers(name, peers, v, values, h, contains, comparator, combination,
                                   kind, indicators);
      double local = computelocalscore(name, t.indicators);
      if (g <= local) {
        anomalies.push_back(v);
        kova::log::Info("Checkanomaly FOUND Anomaly with " +
                        Format("Score=%.2f >= %.2f", local, g) + " in Topic=" + name +
                        " with Test Value=\"" + v + "\" is likely an anomaly to investigate.");
      }
    }
    // Two anomalies among eight test values give 0.25. Testing for no anomalies first also avoids
    // dividing by zero when there are no test values.
    text_scores[name] = anomalies.empty() ? 0
                                          : static_cast<double>(anomalies.size()) /
                                                static_cast<double>(tests.size());
    out.transaction_counts[name] = static_cast<int64_t>(tests.size());
    out.anomaly_counts[name] = static_cast<int64_t>(anomalies.size());
    // The placeholder goes in only after the score and the count are taken, otherwise a topic
    // without anomalies would report one.
    if (anomalies.empty()) anomalies.push_back(kNoTextAnomaly);
    out.text_anomalies[name] = std::move(anomalies);
    out.text_peers[name] = peers;
  }

  for (const auto& [name, list] : flags) {
    if (name == kGrand || name == kGrandscore || Lower(At(list, 0)) != "numeric") continue;
    const int64_t n = static_cast<int64_t>(list.size());
    const std::string& combination = Pos(list, 1);
    const std::string& value_comparator = Pos(list, 2);
    const std::string& comparator = Pos(list, n - 2);
    const double h = FlagNumber(Pos(list, n - 1));
    // Turns the word "valueany" into the number Testnumpeers recognises as no condition; the
    // filler at position 3 is not read.
    const double v =
        Lower(value_comparator) == "valueany" ? kAnyValue : FlagNumber(Pos(list, 3));
    auto pit = numeric_peers.find(name);
    const auto& peers = pit == numeric_peers.end() ? kNoNumbers : pit->second;
    auto tit = test_numeric.find(name);
    const auto& tests = tit == test_numeric.end() ? kNoNumbers : tit->second;

    std::vector<double> anomalies;
    for (double x : tests) {
      if (peers.empty()) continue;
      PeerTest t = Testnumpeers(name, peers, x, v, h, value_comparator, comparator, combination,
                                indicators);
      double local = computelocalscore(name, t.indicators);
      if (g <= local) {
        anomalies.push_back(x);
        kova::log::Info("Checkanomaly FOUND Anomaly with " +
                        Format("Score=%.2f >= %.2f", local, g) + " in Topic=" + name +
                        " with Test Value=" + Format("%.3f", x) +
                        " is likely an anomaly to investigate.");
      }
    }
    numeric_scores[name] = anomalies.empty() ? 0
                                             : static_cast<double>(anomalies.size()) /
                                                   static_cast<double>(tests.size());
    out.transaction_counts[name] = static_cast<int64_t>(tests.size());
    out.anomaly_counts[name] = static_cast<int64_t>(anomalies.size());
    // As for texts, the placeholder must follow the count. RiskMessage recognises it and writes
    // the text form instead.
    if (anomalies.empty()) anomalies.push_back(kNoNumericAnomaly);
    out.numeric_anomalies[name] = std::move(anomalies);
    out.numeric_peers[name] = peers;
  }

  kova::log::Info("Checkanomaly NUMERIC STREAM PEERS: ");
  kova::log::Out(DumpMap(numeric_peers, JoinNumbers) + "\n");
  kova::log::Info("Checkanomaly NUMERIC STREAM TEST DATA: ");
  kova::log::Out(DumpMap(test_numeric, JoinNumbers) + "\n");
  kova::log::Info("Checkanomaly STRING STREAM PEERS: ");
  kova::log::Out(DumpMap(text_peers, JoinTexts) + "\n");
  kova::log::Info("Checkanomaly STRING STREAM TEST DATA: ");
  kova::log::Out(DumpMap(test_text, JoinTexts) + "\n");

  out.risk = computeriskscore(rule, g, numeric_scores, text_scores, indicators);
  return out;
}

}  // namespace peergroupanalysis
