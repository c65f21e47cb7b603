// libFuzzer target: flags texts and topic messages come from outside, so every
// reader must survive any bytes, and every message written must be valid JSON.
//
// The first input byte picks the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "peergroup/peergroupanalysis.h"
#include "peergroup/topic_messages.h"
#include "stream/streamread.h"

namespace pg = peergroupanalysis;

namespace {

void MustBeJson(const std::string& text, const char* what) {
  if (!nlohmann::json::accept(text)) {
    std::fprintf(stderr, "invalid JSON from %s: %s\n", what, text.c_str());
    std::abort();
  }
}

pg::MessageStamp Stamp() {
  pg::MessageStamp s;
  s.unix_nanos = 1;
  s.kafkakey = "k";
  return s;
}

// Training flags: parse, train on fixed streams named like the flagged ones, write.
void TrainingFlags(const std::string& text) {
  pg::FlagsResult flags = pg::Getflagstraining(text);
  pg::NumericStreams numeric;
  pg::TextStreams strings;
  for (const auto& [name, list] : flags.table) {
    numeric[name] = {1, 2, 3, 40, 5, 6, 7, 8, 9, 10};
    strings[name + "_t"] = {"a", "b b", "", "c", "a", "d"};
  }
  pg::PeerGroups peers = pg::Peergroupanalysis(numeric, strings, flags.table);
  MustBeJson(pg::PeerGroupMessage(Stamp(), text, text, text, text, flags.table, peers),
             "PeerGroupMessage");
}

// Scoring flags: parse, score fixed data of the flagged streams, write the risk message.
void ScoringFlags(const std::string& text) {
  pg::FlagsResult flags = pg::Getflags(text);
  pg::NumericStreams test_numeric, numeric_peers;
  pg::TextStreams test_text, text_peers;
  for (const auto& [name, list] : flags.table) {
    test_numeric[name] = {0, 11, 1e6};
    numeric_peers[name] = {10, 12, 11};
    test_text[name] = {"admin root", "", "x"};
    text_peers[name] = {"ADMIN", "X"};
  }
  pg::ScoringResult r =
      pg::Checkanomaly(flags.table, test_numeric, test_text, numeric_peers, text_peers);
  MustBeJson(pg::RiskMessage(Stamp(), text, text, text, text, text, flags.table, r),
             "RiskMessage");
}

// A monitoring message as read from a topic, then trained on with default flags.
void Monitoring(const std::string& text) {
  auto object = stream::ReadLenientObject(text);
  if (!object) return;
  std::string compact = object->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  pg::AnomalyJson parsed = pg::parseanomalyjson(compact, "c");
  pg::StreamKinds kinds = pg::checkanomalymap(parsed.streams);
  pg::PeerGroups peers = pg::Peergroupanalysis(kinds.numeric, kinds.text, {});
  MustBeJson(pg::PeerGroupMessage(Stamp(), "o", "p", "c", parsed.datasetkey, {}, peers),
             "PeerGroupMessage");
}

// A peer-group message as read from a topic, scored against fixed test data.
void PeerMessage(const std::string& text) {
  auto object = stream::ReadLenientObject(text);
  if (!object) return;
  std::string compact = object->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  pg::FlagsResult flags = pg::Getflags(
      "topic=temp,topictype=numeric,sc>1~topic=user,topictype=string,v2=a|b,sc<0.5");
  pg::JsonPeers peers = pg::parsejsonpeers(compact, flags.table);
  pg::ScoringResult r = pg::Checkanomaly(flags.table, {{"temp", {1, 2, 1e300}}},
                                         {{"user", {"a", "zz top"}}}, peers.numeric, peers.text);
  MustBeJson(pg::RiskMessage(Stamp(), "a", "b", "c", "d", "e", flags.table, r), "RiskMessage");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: TrainingFlags(text); break;
    case 1: ScoringFlags(text); break;
    case 2: Monitoring(text); break;
    case 3: PeerMessage(text); break;
  }
  return 0;
}
