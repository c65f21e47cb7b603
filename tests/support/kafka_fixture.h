// An in-process Kafka cluster on loopback for tests, with helpers to fill and read topics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kovatest {

struct KafkaRecord {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::string value;
};

// A mock cluster (one broker by default) listening on 127.0.0.1. Clients reach
// it with protocol 1.0.0 without version requests, plain text, no SASL.
class MockKafka {
 public:
  explicit MockKafka(int brokers = 1);
  ~MockKafka();
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  // "127.0.0.1:port[,...]".
  const std::string& bootstraps() const { return bootstraps_; }
  // First broker's host and port, for requests that name a broker host.
  std::string host() const;
  int port() const;

  // Creates a topic with `partitions` partitions (the cluster would otherwise
  // create unknown topics on their first metadata request).
  void CreateTopic(const std::string& topic, int partitions);
  // Makes requests about the topic fail with a broker error code (3: unknown
  // topic or partition); 0 undoes it.
  void SetTopicError(const std::string& topic, int kafka_error_code);

  // Produces one message to an explicit partition and waits for it; answers the
  // offset written, or -1.
  int64_t Produce(const std::string& topic, int32_t partition, const std::string& value,
                  const std::string& key = "");
  // The offset the next message of the partition gets (-1 when unknown).
  int64_t HighWatermark(const std::string& topic, int32_t partition);
  // Every message of a partition from its oldest offset up to the high-water mark.
  std::vector<KafkaRecord> ReadAll(const std::string& topic, int32_t partition);

  // Writes "<dir>/<name>" holding KAFKA_CONNECT_BOOTSTRAP_SERVERS for this cluster
  // (as the connector's settings file does) and answers its path.
  std::string WriteSettingsFile(const std::string& dir, const std::string& name = "orvel.env") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string bootstraps_;
};

}  // namespace kovatest
