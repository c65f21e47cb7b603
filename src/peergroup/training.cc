// Learning peer groups: numeric streams by z-score and t-distance, text streams by word frequency.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
#include "peergroup/flags_text.h"
#include "peergroup/peergroupanalysis.h"
#include "peergroup/zscore.h"

namespace peergroupanalysis {
namespace {

// What a segment with only topic and topictype gets.
const char* const kDefaultThresh = "300";
// The defaults are text because FlagOr hands out flag text; pga and pgastring turn it into numbers
// with the same converters as a user's own flags.
const char* const kDefaultLag = "5";
const char* const kDefaultZthresh = "3.5";
const char* const kDefaultInfluence = "0.5";

using kova::Format;

// The flags entry of a stream: by its own name, else by its lower-case name (the
// training flags are lowered), else none.
const std::vector<std::string>* EntryFor(const FlagsTable& flags, const std::string& name) {
  // The exact spelling wins over the lowered one. The pointer leads into `flags`, so it holds only
  // while that table lives unchanged.
  auto it = flags.find(name);
  if (it == flags.end()) it = flags.find(Lower(name));
  return it == flags.end() ? nullptr : &it->second;
}

// Position i of the entry, or the default when the entry does not hold it.
std::string FlagOr(const std::vector<std::string>* entry, size_t i, const char* def) {
  // An entry of two elements supplies position 1 and leaves 2 to 4 to the defaults. An empty text
  // at a held position is returned as it is, not replaced.
  if (entry == nullptr || i >= entry->size()) return def;
  return (*entry)[i];
}

// The cast matters for bytes above 127: std::isspace is undefined for a negative char value.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Filters in two passes: first the values ZScore signals are dropped, then the rest are tested by
// t-distance against their own mean. Survivors keep their input order and their duplicates.
std::vector<double> getpeergroupnumber(const std::vector<double>& x, double threshnumber,
                                       int64_t lag, double zthresh, double influence,
                                       const std::string& name) {
  // One signal comes back per value, so signals[i] is in range for each x[i]. A lag below 1 or not
  // below the number of values gives zeros, and then this pass drops nothing.
  std::vector<int> signals = zscore::ZScore(x, lag, zthresh, influence);
  std::vector<double> kept;
  kept.reserve(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (signals[i] != 0) {
      kova::log::Info("getpeergroupnumber performing z-score analysis..found outlier:");
      kova::log::Out(" Removed=" + kova::json::FormatNumber(x[i]) + "]\n");
      continue;
    }
    kept.push_back(x[i]);
  }
  std::vector<double> peers;
  // Guards the division by n below; an empty x ends here with an empty group.
  if (kept.empty()) return peers;
  const double n = static_cast<double>(kept.size());
  double sum = 0;
  for (double v : kept) sum += v;
  const double m = sum / n;
  constexpr double kMax = std::numeric_limits<double>::max();
  for (double v : kept) {
    double t = TDistance(v, m, n);
    // Only an infinite t passes this test, and it then counts as distance 0, which any threshold
    // of 0 or more accepts. A NaN is not caught here; it fails the next comparison and its value
    // is removed.
    if (t > kMax || t < -kMax) t = 0;
    // The comparison uses the sign of t, unlike repetition, which compares the absolute value.
    if (threshnumber >= t) {
      peers.push_back(v);
    } else {
      kova::log::Info("getpeergroupnumber Removing from numeric array: " +
                      Format("User threshold=%.2f,tdist=%.2f,Topic=%s,value=%.3f", threshnumber,
                             t, name.c_str(), v));
    }
  }
  return peers;
}

// Finds the words whose count stands out from the mean count per distinct word. For "A B A" the
// counts are A=2 and B=1, so n is 2 and m is 3/2 = 1.5.
Repetition repetition(std::string_view s, double threshold) {
  Repetition out;
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    // The start equals i only when nothing but blanks was left, so trailing blanks add no empty
    // word.
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  std::string listing = "INPUT=[";
  for (size_t k = 0; k < words.size(); ++k) listing += (k ? " " : "") + words[k];
  kova::log::Out(listing + "]\n");

  std::vector<std::string> distinct;
  for (const auto& w : words) {
    // A new key starts at 0, so the old count is 0 just at the first sight of a word. `distinct`
    // thus holds the words in order of first appearance, which fixes the order of the result.
    if (out.counts[w]++ == 0) distinct.push_back(w);
  }
  // Blank text has no words; leaving here avoids dividing by zero.
  if (distinct.empty()) return out;
  const double n = static_cast<double>(distinct.size());
  const double m = static_cast<double>(words.size()) / n;
  for (const auto& w : distinct) {
    double t = TDistance(static_cast<double>(out.counts[w]), m, n);
    // The test runs the other way than in getpeergroupnumber: a word stays when |t| reaches the
    // threshold. Removed words still keep their entry in out.counts.
    if (threshold > std::fabs(t)) {
      kova::log::Info("repetition Removing from strings: " + w +
                      " with standard variance metric (tdist)=" + Format("%.2f", t));
      continue;
    }
    out.words.push_back(w);
  }
  return out;
}

// Gives every stream an entry, an empty one when it is too short, so the result is nullopt only
// when `numeric` itself is empty.
std::optional<NumericPeers> pga(const NumericStreams& numeric, const FlagsTable& flags) {
  kova::log::Info("pga analysing...numeric stream");
  kova::log::Info("pga Flagsmaps:");
  kova::log::Out(DumpFlags(flags) + "\n");
  NumericPeers out;
  for (const auto& [name, values] : numeric) {
    kova::log::Info("pga analysing...numeric stream, Fieldname=" + name);
    if (values.size() < 5) {
      kova::log::Info("pga analysing...numeric stream, Fieldname=" + name + " - No peers");
      out[name] = {};
      continue;
    }
    const auto* entry = EntryFor(flags, name);
    // Positions 1 to 4 of the entry are threshold, lag, z-score threshold and influence, each with
    // its own default; position 0 is not read here.
    out[name] = getpeergroupnumber(values, FlagNumber(FlagOr(entry, 1, kDefaultThresh)),
                                   FlagInteger(FlagOr(entry, 2, kDefaultLag)),
                                   FlagNumber(FlagOr(entry, 3, kDefaultZthresh)),
                                   FlagNumber(FlagOr(entry, 4, kDefaultInfluence)), name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<TextPeers> pgastring(const TextStreams& text, const FlagsTable& flags) {
  kova::log::Info("pgastring analysing...string stream");
  TextPeers out;
  for (const auto& [name, values] : text) {
    kova::log::Info("pgastring analysing...string stream, Fieldname=" + name);
    // Empty texts count towards the six, although the join below leaves them out.
    if (values.size() < 6) {
      kova::log::Info("pgastring analysing...string stream, Fieldname=" + name +
                      " No peers found");
      out[name] = {};
      continue;
    }
    // Values are joined by a blank, so repetition counts words, not whole values: {"a b", "", "A"}
    // becomes "a b A".
    std::string joined;
    for (const auto& v : values) {
      if (v.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += v;
    }
    const auto* entry = EntryFor(flags, name);
    // Upper-casing first makes words that differ only in case count as one, and the peers come out
    // in upper case.
    out[name] = repetition(Upper(joined), FlagNumber(FlagOr(entry, 1, kDefaultThresh))).words;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

PeerGroups Peergroupanalysis(const NumericStreams& numeric, const TextStreams& text,
                             const FlagsTable& flags) {
  kova::log::Info("Peergroupanalysis");
  PeerGroups out;
  if (numeric.empty()) {
    kova::log::Info("Peergroupanalysis No numeric stream peers found");
  } else if (auto p = pga(numeric, flags)) {
    out.numeric = std::move(*p);
  }
  if (text.empty()) {
    kova::log::Info("Peergroupanalysis No string stream peers found");
  } else if (auto p = pgastring(text, flags)) {
    out.text = std::move(*p);
  }
  kova::log::Info("Peergroupanalysis complete");
  return out;
}

}  // namespace peergroupanalysis
