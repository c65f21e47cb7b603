/*
 * Looks up a partition's high-water mark and uses it to decide whether and how far to read. The
 * lookup opens its own client and closes it before the read starts, and the read is then handed
 * the broker list and settings afresh.
 */
#include "stream/reading.h"

#include "common/log.h"
#include "stream/kafkaconsumer.h"

namespace stream {

LastOffset getlastoffset(const std::string& brokerlist, const std::string& topic, int64_t enabletls,
                         int64_t partition, const StreamSettings& settings) {
  kova::log::Info("getlastoffset - Kafka broker - " + brokerlist + ", Topic= " + topic);
  LastOffset r;
  auto client = kafkaconsumer::Consumer::Create(SplitBrokers(brokerlist),
                                                getsaslconfig(enabletls, settings));
  if (!client) {
    kova::log::Err((enabletls == 1 ? "getlastoffset Cannot configure TLS - " : "getlastoffset - ") +
                   client.message());
    r.status = client.error();
    return r;
  }
  int64_t low = 0, high = -1;
  // The range is tested before the cast, since a value such as 4294967296 would otherwise narrow
  // to partition 0 and query the wrong one.
  if (partition < 0 || partition > INT32_MAX ||
      (*client)->handle()->query_watermark_offsets(topic, static_cast<int32_t>(partition), &low,
                                                   &high, (*client)->timeout_ms()) !=
          RdKafka::ERR_NO_ERROR) {
    high = -1;
  }
  (void)(*client)->Close();
  r.offset = high;
  kova::log::Info("getlastoffset lastoffset for " + topic + " is " + std::to_string(high) +
                  " from partition " + std::to_string(partition));
  return r;
}

Consumed consumelinux(const std::string& brokerlist, const std::string& topic, int64_t partition,
                      int64_t start, const std::string& consumerid, int64_t enabletls,
                      int formattype, const StreamSettings& settings) {
  kova::log::Info("consumelinux");
  int64_t newest = getlastoffset(brokerlist, topic, enabletls, partition, settings).offset;
  int64_t tries = newest;
  // The mark is one past the newest message. With a mark of 10, start 9 reads with 9 tries, start
  // 10 returns empty, and start 0 goes ahead with 10 tries.
  if (start > 0) {
    tries = newest - 1;
    if (start > newest - 1) return Consumed{};  // no message at the start offset yet
  }
  auto read = kafkaconsumer::Startconsumer(SplitBrokers(brokerlist),
                                           getsaslconfig(enabletls, settings), topic, partition,
                                           start, consumerid, formattype, tries);
  return Consumed{read.text, read.last_offset};
}

}  // namespace stream
