/*
 * Does the steps the stream routes have in common, from checking the required values to reading
 * the topic. RequiredGiven comes first, Connect then turns the request into brokers, TLS settings
 * and partitions, and ReadTopicObject uses that Connection to read and parse the messages. Each
 * step reports failure in its result, which the route has to test before going on.
 */
#include "service/stream_route.h"

#include "common/log.h"
#include "stream/streamread.h"

namespace service {

using kova::log::Err;
using kova::log::Info;

namespace {

constexpr const char* kMustSpecify =
    "{\"ERROR\":\"KOVA must specify Consumefrom, produceto,orvelconfigfile,companyname,"
    "consumerid,producerid.\"}";
constexpr const char* kInvalidCerts = "{\"ERROR\":\"KOVA Invalid certificates.\"}";

}  // namespace

// Error bodies go out with status 200 as well, so a client has to look at the body to tell them
// apart.
void Answer(Response& res, const std::string& body) {
  res.status = 200;
  res.set_content(body, "text/plain; charset=utf-8");
}

bool RequiredGiven(Response& res, const std::string& route,
                   std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    // Stops at the first empty value, so the response is written once.
    if (v->empty()) {
      Answer(res, kMustSpecify);
      Err(route + " Data entry");
      return false;
    }
  }
  return true;
}

// Only the certificate failure fills `res`; with no brokers or no partitions it is left untouched
// and just `ok` stays false.
Connection Connect(const std::string& route, const ConnectionRequest& q, Response& res,
                   const std::string& reading_topic) {
  Connection c;
  const std::string configfile = stream::HtmlUnescape(q.orvelconfigfile);
  c.brokers = stream::BrokerList(q.brokerhost, q.brokerport, configfile);
  if (c.brokers.empty()) {
    Err(route + " Invalid Kafka cluster: " + c.brokers);
    return c;
  }
  Info(route + " Making connection to: " + c.brokers);
  // Any value other than 1 means no TLS, and `settings` then keeps its defaults.
  if (q.enabletls == 1) {
    c.settings = stream::ReadStreamSettings(configfile);
    if (c.settings.client_cert_file.empty() || c.settings.client_key_file.empty() ||
        c.settings.ca_file.empty()) {
      Err(route + " Invalid certificates");
      Answer(res, kInvalidCerts);
      return c;
    }
    Info(route + " KOVA SSL/TLS enabled");
  }
  if (!reading_topic.empty()) Info(route + " Reading from Kafka - " + reading_topic);
  c.partitions = stream::PartitionList(q.partition, q.numpartition);
  if (c.partitions.empty()) {
    Err(route + " KOVA Cannot not get partitions");
    return c;
  }
  c.ok = true;
  return c;
}

TopicObject ReadTopicObject(const std::string& route, const Connection& c,
                            const std::string& topic, const std::string& consumerid,
                            int64_t enabletls, int64_t offset) {
  TopicObject out;
  stream::StreamRead read = stream::ReadPartitions(route, c.brokers, topic, consumerid, enabletls,
                                                   offset, c.partitions, c.settings);
  // Sets `no_data` so the caller can tell an empty read from text that does not parse, where both
  // flags stay false.
  if (read.total.empty()) {
    Err(route + " " + kStreamNoData);
    out.no_data = true;
    return out;
  }
  auto object = stream::ReadLenientObject(read.total);
  if (!object) {
    Err(route + " Cannot parse JSON");
    return out;
  }
  out.ok = true;
  out.json = stream::CompactSorted(*object);
  out.data_partition = read.data_partition;
  return out;
}

}  // namespace service
