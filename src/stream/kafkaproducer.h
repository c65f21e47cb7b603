// Producing one keyed message and waiting for its acknowledgement.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "stream/client.h"
#include "stream/settings.h"

namespace kafkaproducer {

// A producer whose Send returns only after the broker acknowledged the message.
class SyncProducer {
 public:
  struct Written {
    int32_t partition = -1;
    int64_t offset = -1;
  };
  ~SyncProducer();
  SyncProducer(const SyncProducer&) = delete;
  SyncProducer& operator=(const SyncProducer&) = delete;

  // Value and key as raw bytes; the partition comes from the client's default
  // partitioning of the key.
  kova::Result<Written> Send(const std::string& topic, const std::string& value,
                             const std::string& key);
  void Close();

 private:
  friend kova::Result<std::unique_ptr<SyncProducer>> initKafkaEventClient(
      const std::vector<std::string>& brokers, const stream::ClientSettings& settings);
  SyncProducer() = default;
  class Reports;
  stream::EventSink sink_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<RdKafka::Producer> handle_;
  int timeout_ms_ = 30000;
};

// Retries 5, acknowledgement by all in-sync replicas, successes reported back;
// fails when no broker can be reached.
kova::Result<std::unique_ptr<SyncProducer>> initKafkaEventClient(
    const std::vector<std::string>& brokers, const stream::ClientSettings& settings);

struct ProduceResult {
  kova::Status status;
  std::string partition = "-1";  // decimal text
  std::string offset = "-1";     // decimal text
};

// Produces `message` with `key` to `topic` and waits for the acknowledgement.
ProduceResult Startproducer(const std::vector<std::string>& brokers,
                            const stream::ClientSettings& settings, const std::string& topic,
                            const std::string& message, const std::string& key);

}  // namespace kafkaproducer
