// Peer groups of numeric and text streams, and anomaly and risk scoring against them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peergroupanalysis {

// Stream data and peer groups, keyed by stream name (values in arrival order).
using NumericStreams = std::map<std::string, std::vector<double>>;
using TextStreams = std::map<std::string, std::vector<std::string>>;
using NumericPeers = std::map<std::string, std::vector<double>>;
using TextPeers = std::map<std::string, std::vector<std::string>>;

// Per-stream settings parsed from a flags text: name -> list of texts.
using FlagsTable = std::map<std::string, std::vector<std::string>>;

struct FlagsResult {
  std::string error;  // empty on success
  FlagsTable table;
};

// ---- Shared helpers -------------------------------------------------------

// True when b occurs in a, both compared in lower case.
bool Contains(std::string_view a, std::string_view b);

// A decimal number of a flag text; anything that is not a finite decimal number reads as 0.
double FlagNumber(std::string_view text);
// A decimal integer of a flag text (optional sign, digits, 64-bit range), else 0.
int64_t FlagInteger(std::string_view text);
// True when text reads as a decimal integer in the signed 64-bit range.
bool IsDecimalInteger(std::string_view text);

// t-distance of x to the centre c over n values: d = (x - c)^2,
// t = (d - c) / sqrt((1 / (n - 1)) * d), in plain IEEE arithmetic (so n = 1,
// d = 0 or c = 0 give infinities or not-a-number).
double TDistance(double x, double c, double n);

// ---- Training -------------------------------------------------------------

// Training flags: "topic=..,topictype=..,threshnumber=..,lag=..,zthresh=..,influence=..~..."
// Each entry: type, threshnumber, lag, zthresh, influence (text streams: type,
// threshnumber and only the explicit others). Everything is lowered.
FlagsResult Getflagstraining(std::string_view text);

struct PeerGroups {
  NumericPeers numeric;
  TextPeers text;
};

PeerGroups Peergroupanalysis(const NumericStreams& numeric, const TextStreams& text,
                             const FlagsTable& flags);

// Numeric peer groups, absent when the table is empty. A stream without a flags
// entry of its own (also looked up by its lower-case name) uses the defaults.
std::optional<NumericPeers> pga(const NumericStreams& numeric, const FlagsTable& flags);
std::optional<TextPeers> pgastring(const TextStreams& text, const FlagsTable& flags);

// The series without its z-score outliers and without values whose t-distance
// from the kept mean exceeds threshnumber.
std::vector<double> getpeergroupnumber(const std::vector<double>& x, double threshnumber,
                                       int64_t lag, double zthresh, double influence,
                                       const std::string& name);

struct Repetition {
  std::map<std::string, int64_t> counts;  // word -> count
  std::vector<std::string> words;         // remaining distinct words, in first-seen order
};

// Words of s whose count stands out from the average count by at least threshold.
Repetition repetition(std::string_view s, double threshold);

// ---- Scoring --------------------------------------------------------------

// Marker value thresholds and results.
inline constexpr double kAnyValue = -999999999;
inline constexpr double kNoNumericAnomaly = -999999999.99;
inline constexpr const char* kNoTextAnomaly = "NoAnomalyFound";
inline constexpr const char* kGrand = "Grand";
inline constexpr const char* kGrandscore = "Grandscore";

// Scoring flags: stream segments plus "complete=<rule>" and "riskscore=<threshold>".
FlagsResult Getflags(std::string_view text);

// Per run: stream name -> indicator list of the last test value scored.
using IndicatorTable = std::map<std::string, std::vector<int>>;

struct PeerTest {
  std::vector<double> scores;  // t-distances or similarities, one per peer
  std::vector<int> indicators;
};

// One t-distance per peer of the test value x (centre x); infinities become 0.
std::vector<double> gettdist(const std::vector<double>& peers, double x);
// 1/0 per score under the comparator; an unknown comparator gives an empty list.
std::vector<int> checktdists(const std::string& comparator, double threshold,
                             const std::vector<double>& scores);
std::vector<int> checktdistsstrings(const std::string& comparator, double threshold,
                                    const std::vector<double>& scores);

PeerTest Testnumpeers(const std::string& name, const std::vector<double>& peers, double x,
                      double value_threshold, double score_threshold,
                      const std::string& value_comparator, const std::string& score_comparator,
                      const std::string& combination, IndicatorTable& indicators);

PeerTest Teststringpeers(const std::string& name, const std::vector<std::string>& peers,
                         const std::string& test_text, const std::vector<std::string>& values,
                         double score_threshold, int64_t stringcontains,
                         const std::string& score_comparator, const std::string& combination,
                         const std::string& kind, IndicatorTable& indicators);

// 1 when the test text matches one of the accepted values, else 0.
int checkvaluesstring(int64_t stringcontains, const std::string& test_text,
                      const std::string& kind, const std::vector<std::string>& values);

// Share of ones; not-a-number for an empty list (which never reaches a threshold).
double computelocalscore(const std::string& name, const std::vector<int>& indicators);

using RiskResults = std::map<std::string, double>;

// Combines the stream scores by rule ("or", "and", "pNN") into "Riskscore",
// "Riskscorethreshold" and "Status" beside each stream's rounded score. An empty
// rule counts as "or"; "and" over no stream scores 0, so no result is ever
// not-a-number from an empty set.
RiskResults computeriskscore(const std::string& rule, double threshold,
                             const std::map<std::string, double>& numeric_scores,
                             const std::map<std::string, double>& text_scores,
                             const IndicatorTable& indicators);

struct ScoringResult {
  RiskResults risk;
  std::map<std::string, std::vector<double>> numeric_anomalies;
  NumericPeers numeric_peers;
  std::map<std::string, std::vector<std::string>> text_anomalies;
  TextPeers text_peers;
  std::map<std::string, int64_t> transaction_counts;
  std::map<std::string, int64_t> anomaly_counts;
};

ScoringResult Checkanomaly(const FlagsTable& flags, const NumericStreams& test_numeric,
                           const TextStreams& test_text, const NumericPeers& numeric_peers,
                           const TextPeers& text_peers);

// Rounds up to two decimals: ceil(100 * v) / 100.
double CeilHundredths(double v);

}  // namespace peergroupanalysis
