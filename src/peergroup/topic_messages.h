// Topic messages of the streaming anomaly routes: reading monitoring data and
// peer-group messages, and writing the peer-group and risk messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "peergroup/peergroupanalysis.h"

namespace peergroupanalysis {

// Text of a JSON value as stream values are kept: a string as it is, a number
// in plain decimal notation (never an exponent), null as "", anything else as
// compact JSON.
std::string ValueText(const nlohmann::json& v);

struct AnomalyJson {
  std::string error;       // always empty: unreadable input gives empty results
  TextStreams streams;     // stream name -> value texts
  int64_t names = 0;       // stream names listed over all data sets
  std::string datasetkey;  // the data sets' "Kafkakey" values
};

// Reads a monitoring message (JSON text): every "RowsAlignedData" element's
// "TrainingData" streams (an array, or a string holding one); a later data set
// replaces an earlier one's values of the same stream.
AnomalyJson parseanomalyjson(const std::string& json, const std::string& consumerid);

struct StreamKinds {
  NumericStreams numeric;
  TextStreams text;
};

// A stream whose every value is a decimal 64-bit integer is numeric (also one
// without values); any other is a text stream and keeps its texts.
StreamKinds checkanomalymap(const TextStreams& streams);

struct JsonPeers {
  std::string error;  // always empty
  TextPeers text;
  NumericPeers numeric;
};

// Peer groups of the flagged streams from a peer-group message; names are taken
// as exact member names (no path syntax), so any stream name can be read.
JsonPeers parsejsonpeers(const std::string& json, const FlagsTable& flags);

struct MessageStamp {
  std::chrono::system_clock::time_point created;  // written in the long log layout
  int64_t unix_nanos = 0;
  std::string kafkakey;  // this message's key
};

// The peer-group message produced by training.
std::string PeerGroupMessage(const MessageStamp& stamp, const std::string& produceto,
                             const std::string& producerid, const std::string& consumefrom,
                             const std::string& datasetkey, const FlagsTable& training_flags,
                             const PeerGroups& peers);

// The risk message produced by scoring.
std::string RiskMessage(const MessageStamp& stamp, const std::string& consumefrom,
                        const std::string& inputstream, const std::string& produceto,
                        const std::string& producerid, const std::string& datasetkey,
                        const FlagsTable& scoring_flags, const ScoringResult& result);

// A message without its closing brace, followed by the members, then "}".
// `members` is e.g. "\"Partition\":0,\"Offset\":3".
std::string AnswerWith(const std::string& message, const std::string& members);

// True when text is one JSON number literal.
bool IsJsonNumber(std::string_view text);

}  // namespace peergroupanalysis
