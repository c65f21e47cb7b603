// What the stream routes share before their own work: the required keys, the broker
// list, TLS settings and partitions, and the newest message of each partition read
// as one JSON object. Failures are logged with the route's name and, where the route
// answers them, answered here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "service/route_handlers.h"
#include "stream/settings.h"

namespace service {

inline constexpr const char* kStreamNoData =
    "Could not retrieve data from Kafka - may want to increase your delay parameter or check if "
    "Kafka running";

// Status 200 and the body as plain text.
void Answer(Response& res, const std::string& body);

// False (answered and logged) when one of the values is empty.
bool RequiredGiven(Response& res, const std::string& route,
                   std::initializer_list<const std::string*> values);

struct Connection {
  bool ok = false;
  std::string brokers;
  stream::StreamSettings settings;
  std::vector<int64_t> partitions;
};

struct ConnectionRequest {
  std::string brokerhost;
  int64_t brokerport = 0;
  std::string orvelconfigfile;
  int64_t enabletls = 0;
  int64_t partition = -1;
  int64_t numpartition = 0;
};

// With a reading_topic, logs that the route reads from it.
Connection Connect(const std::string& route, const ConnectionRequest& q, Response& res,
                   const std::string& reading_topic);

struct TopicObject {
  bool ok = false;
  std::string json;  // compact, members sorted
  int64_t data_partition = -1;
  bool no_data = false;
};

// The newest message of each partition, read as one JSON object.
TopicObject ReadTopicObject(const std::string& route, const Connection& c,
                            const std::string& topic, const std::string& consumerid,
                            int64_t enabletls, int64_t offset);

}  // namespace service
