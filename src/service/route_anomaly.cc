// "/orvelanomalytrainkova" learns peer groups from monitoring data on a topic and
// produces them to another; "/orvelanomalypredictkova" reads them back, scores new
// monitoring data against them and produces the risk result.
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "peergroup/peergroupanalysis.h"
#include "peergroup/topic_messages.h"
#include "service/route_handlers.h"
#include "service/query.h"
#include "service/stream_route.h"
#include "stream/kafkaproducer.h"
#include "stream/randomkey.h"
#include "stream/settings.h"
#include "stream/streamread.h"

namespace service {
namespace {

namespace pg = peergroupanalysis;
using kova::log::Err;
using kova::log::Info;

constexpr const char* kTrainRoute = "orvelanomalytrainkova";
constexpr const char* kPredictRoute = "orvelanomalypredictkova";
constexpr const char* kTestDataRead = "getandparseanomalytestdata";

// Renders the peers for the log in the same shape as DumpTextPeers, with the numbers formatted by
// FormatNumber.
std::string DumpNumericPeers(const pg::NumericPeers& peers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, list] : peers) {
    out += (first ? "" : " ") + name + ":[";
    first = false;
    for (size_t i = 0; i < list.size(); ++i) {
      out += (i ? " " : "") + kova::json::FormatNumber(list[i]);
    }
    out += "]";
  }
  return out + "]";
}

// Peers a = {x, y} and b = {z} come out as "map[a:[x y] b:[z]]". Names and items are not escaped,
// so an item holding a blank looks like two; the text is for reading, not for parsing back.
std::string DumpTextPeers(const pg::TextPeers& peers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, list] : peers) {
    out += (first ? "" : " ") + name + ":[";
    first = false;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
    out += "]";
  }
  return out + "]";
}

// Converts the given time and does not read the clock, so a stamp's two time fields describe the
// same instant. Nanoseconds since 1970 fit in 64 bits until the year 2262.
int64_t NowUnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct TestData {
  pg::NumericStreams numeric;
  pg::TextStreams text;
  std::string datasetkey;
};

// Reads the monitoring data to be scored and splits it into numeric and text streams. It reuses
// the connection opened for the peer groups, with its own topic and consumer id. Both failures
// return an empty TestData, which PredictKova hands to the scoring like any other, so an empty
// input stream and a failed read look the same to it.
TestData getandparseanomalytestdata(const std::string& inputstream, const Connection& c,
                                    const std::string& consumeridinputstream, int64_t enabletls,
                                    int64_t offset) {
  Info(std::string(kTestDataRead) + " Reading from Kafka - " + inputstream);
  if (c.partitions.empty()) {
    Err(std::string(kTestDataRead) + " KOVA Cannot not get partitions");
    return {};
  }
  TopicObject topic =
      ReadTopicObject(kTestDataRead, c, inputstream, consumeridinputstream, enabletls, offset);
  if (!topic.ok) return {};
  pg::AnomalyJson parsed = pg::parseanomalyjson(topic.json, consumeridinputstream);
  pg::StreamKinds kinds = pg::checkanomalymap(parsed.streams);
  return {std::move(kinds.numeric), std::move(kinds.text), parsed.datasetkey};
}

// Runs in one line from parameters to answer: connect, read the topic, split its streams by kind,
// build the peer groups, produce them as one message and answer with that message. Each step
// returns early on failure, so nothing is produced unless all the steps before it succeeded.
void TrainKova(const Request& req, Response& res) {
  const std::string route = kTrainRoute;
  // The initial values here and below are the defaults: Decode leaves a target alone when its
  // parameter is missing or empty.
  std::string brokerhost, consumefrom, produceto, consumerid, producerid, flags, zthresh = "3.5",
                                                                             influence = "0.5",
                                                                             companyname,
                                                                             orvelconfigfile;
  int64_t brokerport = 0, partition = -1, numpartition = 0, offset = -1, lag = 5, enabletls = 0,
          threshstring = 7, threshnumber = 200, delay = 100;
  // On false, Decode has already written the 400 answer, so the handler just returns.
  if (!Decode(req, res,
              {{"brokerhost", &brokerhost},
               {"brokerport", &brokerport},
               {"consumefrom", &consumefrom},
               {"produceto", &produceto},
               {"consumerid", &consumerid},
               {"producerid", &producerid},
               {"partition", &partition},
               {"numpartition", &numpartition},
               {"offset", &offset},
               {"flags", &flags},
               {"lag", &lag},
               {"zthresh", &zthresh},
               {"influence", &influence},
               {"companyname", &companyname},
               {"enabletls", &enabletls},
               {"threshstring", &threshstring},
               {"threshnumber", &threshnumber},
               {"delay", &delay},
               {"orvelconfigfile", &orvelconfigfile}})) {
    return;
  }
  // Failures further down that are only logged, such as invalid flags or a failed produce, add no
  // text of their own, so the client gets this empty answer.
  Answer(res, "");
  if (!RequiredGiven(res, route, {&consumefrom, &produceto, &orvelconfigfile, &companyname,
                                  &consumerid, &producerid})) {
    return;
  }
  Connection c = Connect(route, {brokerhost, brokerport, orvelconfigfile, enabletls, partition,
                                 numpartition},
                         res, "");
  if (!c.ok) return;

  TopicObject topic = ReadTopicObject(route, c, consumefrom, consumerid, enabletls, offset);
  if (!topic.ok) {
    // Tells a topic without data apart from one whose content could not be parsed; only the second
    // message names the topic.
    Answer(res, topic.no_data ? kova::json::ErrorObject(kStreamNoData)
                              : kova::json::ErrorObject("KOVA cannot parse the json in topic:" + consumefrom));
    return;
  }
  pg::AnomalyJson parsed = pg::parseanomalyjson(topic.json, consumerid);
  pg::StreamKinds kinds = pg::checkanomalymap(parsed.streams);

  // The flags are parsed only after the topic has been read, so invalid flags show up in the log
  // only when there was data. Unlike in PredictKova, an empty text has no check of its own and
  // goes to Getflagstraining as it is.
  pg::FlagsResult training_flags = pg::Getflagstraining(flags);
  if (!training_flags.error.empty()) {
    Err(route + " Invalid flags:" + training_flags.error);
    return;
  }
  pg::PeerGroups peers = pg::Peergroupanalysis(kinds.numeric, kinds.text, training_flags.table);

  pg::MessageStamp stamp;
  // The same key goes into the stamp that PeerGroupMessage receives and is the key of the Kafka
  // record, so the two agree.
  stamp.kafkakey = randomkey::GenerateRandomStringConsumer(30);
  stamp.created = std::chrono::system_clock::now();
  // Derived from `created` rather than from a second clock reading, which would give a slightly
  // later time.
  stamp.unix_nanos = NowUnixNanos(stamp.created);
  const std::string message = pg::PeerGroupMessage(stamp, produceto, producerid, consumefrom,
                                                   parsed.datasetkey, training_flags.table, peers);

  kafkaproducer::ProduceResult produced = kafkaproducer::Startproducer(
      stream::SplitBrokers(c.brokers), stream::getsaslconfig(enabletls, c.settings), produceto,
      message, stamp.kafkakey);
  if (!produced.status.ok()) {
    Err(route + ": " + produced.status.message());
    return;
  }
  Info(route + " Peer group results written to Topic=" + produceto +
       ", Partition=" + produced.partition + ", Offset=" + produced.offset);
  // Partition and offset are known only once the record is written, so they appear in the answer
  // to the client but not in the message on the topic. TrainingData_Partition is the partition of
  // the data that was read, not of the result.
  Answer(res, pg::AnswerWith(message, "\"Partition\":" + produced.partition +
                                          ",\"Offset\":" + produced.offset +
                                          ",\"TrainingData_Partition\":" +
                                          std::to_string(topic.data_partition)));
  Info(route + " Success writing peer groups to Partition=" + produced.partition +
       ", Offset=" + produced.offset);
}

// Reads two topics: the peer groups from `consumefrom`, then the data to score from `inputstream`.
// It scores the second against the first, produces the risk message to `produceto` and answers
// with it. The flags are checked before connecting, so a bad request costs no broker traffic.
void PredictKova(const Request& req, Response& res) {
  const std::string route = kPredictRoute;
  std::string brokerhost, consumefrom, produceto, consumerid, producerid, companyname,
      inputstream, consumeridinputstream, orvelconfigfile, flags;
  int64_t brokerport = 0, partition = -1, numpartition = 0, offset = -1, enabletls = 0,
          delay = 100;
  if (!Decode(req, res,
              {{"brokerhost", &brokerhost},
               {"brokerport", &brokerport},
               {"consumefrom", &consumefrom},
               {"produceto", &produceto},
               {"consumerid", &consumerid},
               {"producerid", &producerid},
               {"companyname", &companyname},
               {"inputstream", &inputstream},
               {"consumeridinputstream", &consumeridinputstream},
               {"partition", &partition},
               {"numpartition", &numpartition},
               {"offset", &offset},
               {"enabletls", &enabletls},
               {"delay", &delay},
               {"orvelconfigfile", &orvelconfigfile},
               {"flags", &flags}})) {
    return;
  }
  Answer(res, "");
  if (!RequiredGiven(res, route, {&consumefrom, &produceto, &orvelconfigfile, &companyname,
                                  &consumerid, &producerid})) {
    return;
  }
  // Scoring cannot start without flags. Their absence is only logged, and the client gets the
  // empty answer set above.
  if (flags.empty()) {
    Err(route + " Empty flags");
    return;
  }
  pg::FlagsResult scoring_flags = pg::Getflags(flags);
  if (!scoring_flags.error.empty()) {
    Err(route + " incomplete flags " + scoring_flags.error);
    return;
  }
  Info(route + " Found flags: ");
  kova::log::Out(stream::CompactSorted(nlohmann::json(scoring_flags.table)) + "\n");

  Connection c = Connect(route, {brokerhost, brokerport, orvelconfigfile, enabletls, partition,
                                 numpartition},
                         res, consumefrom);
  if (!c.ok) return;

  // These are the learned peer groups; if they cannot be read, the request ends here with an error
  // object.
  TopicObject topic = ReadTopicObject(route, c, consumefrom, consumerid, enabletls, offset);
  if (!topic.ok) {
    Answer(res, topic.no_data ? kova::json::ErrorObject(kStreamNoData)
                              : kova::json::ErrorObject("KOVA cannot parse the json in topic:" + consumefrom));
    return;
  }
  // Takes the scoring flags along with the JSON, so the flags have to be parsed before this point.
  pg::JsonPeers peers = pg::parsejsonpeers(topic.json, scoring_flags.table);
  Info(route + " WORDPEERS:");
  kova::log::Out(DumpTextPeers(peers.text) + "\n");
  Info(route + " MATRIXPEERS:");
  kova::log::Out(DumpNumericPeers(peers.numeric) + "\n");

  pg::MessageStamp stamp;
  stamp.kafkakey = randomkey::GenerateRandomStringConsumer(30);
  // Uses the same `offset` as the read of the peer groups, so a value given in the request applies
  // to both topics.
  TestData test = getandparseanomalytestdata(inputstream, c, consumeridinputstream, enabletls,
                                             offset);
  pg::ScoringResult result =
      pg::Checkanomaly(scoring_flags.table, test.numeric, test.text, peers.numeric, peers.text);

  // Taken after the scoring, so the time in the message marks when the result was ready and not
  // when the request came in.
  stamp.created = std::chrono::system_clock::now();
  stamp.unix_nanos = NowUnixNanos(stamp.created);
  const std::string message = pg::RiskMessage(stamp, consumefrom, inputstream, produceto,
                                              producerid, test.datasetkey, scoring_flags.table,
                                              result);
  kafkaproducer::ProduceResult produced = kafkaproducer::Startproducer(
      stream::SplitBrokers(c.brokers), stream::getsaslconfig(enabletls, c.settings), produceto,
      message, stamp.kafkakey);
  if (!produced.status.ok()) {
    Err(route + ": " + produced.status.message());
    return;
  }
  Info(route + " Results written to Topic= " + produceto + ", Partition=" + produced.partition +
       ", Offset=" + produced.offset);
  // Built once because the same text goes to the client and to the log. As in training, partition
  // and offset are added only after the produce succeeded.
  const std::string answer = pg::AnswerWith(
      message, "\"Partition\":" + produced.partition + ",\"Offset\":" + produced.offset);
  Answer(res, answer);
  Info(route + " Risk Results:");
  kova::log::Out(answer + "\n");
}

// Nothing thrown below a handler may leave it.
template <typename Fn>
void Guarded(const std::string& route, Response& res, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets an empty answer.
    Err(route + " - " + e.what());
    Answer(res, "");
  }
}

}  // namespace

void RouteHandlers::orvelanomalytrainkova(const Request& req, Response& res) {
  Info(kTrainRoute);
  // Capturing by reference works because Guarded calls the function before it returns, while `req`
  // and `res` still exist.
  Guarded(kTrainRoute, res, [&] { TrainKova(req, res); });
}

void RouteHandlers::orvelanomalypredictkova(const Request& req, Response& res) {
  Info(kPredictRoute);
  Guarded(kPredictRoute, res, [&] { PredictKova(req, res); });
}

}  // namespace service
