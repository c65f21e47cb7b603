// Reading one partition of a topic from an explicit start offset.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "stream/client.h"
#include "stream/settings.h"

struct rd_kafka_queue_s;

namespace kafkaconsumer {

struct Message {
  std::string topic;
  int64_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::string value;
};

// One consumer connection on the broker addresses; one per read.
class Consumer {
 public:
  // Connects and waits for a broker to answer (bounded by the settings' time-out).
  static kova::Result<std::unique_ptr<Consumer>> Create(const std::vector<std::string>& brokers,
                                                        const stream::ClientSettings& settings);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  RdKafka::Consumer* handle() { return handle_.get(); }
  int timeout_ms() const { return timeout_ms_; }
  kova::Status Close();  // idempotent

 private:
  Consumer() = default;
  stream::EventSink sink_;
  std::unique_ptr<RdKafka::Consumer> handle_;
  int timeout_ms_ = 30000;
};

// The message stream and the error stream of one read: unbuffered hand-overs
// from the reader task to the collector. Cancel() releases a blocked sender and
// makes every later send fail, so the reader task can always end.
class Streams {
 public:
  enum class Event { kMessage, kError, kClosed, kTimeout, kCancelled };

  // Reader side: blocks until the collector takes the item; false once cancelled.
  bool SendMessage(Message m);
  bool SendError(kova::Error e);
  void Close();  // the reader gave up: both streams end
  // Sleeps up to `ms`; false when cancelled meanwhile.
  bool Sleep(int ms);

  // Collector side: waits up to `ms` for whichever comes first.
  Event Receive(Message* m, kova::Error* e, int ms);
  void Cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Message> msg_;
  std::optional<kova::Error> err_;
  bool closed_ = false;
  bool cancelled_ = false;
  uint64_t sent_ = 0, taken_ = 0;
};

// Reads one (topic, partition) from an offset; owns the reader task once started.
class PartitionReader {
 public:
  // Fails when the partition is unknown or no message can be read at `offset`
  // (outside the oldest..newest range the broker keeps).
  static kova::Result<std::unique_ptr<PartitionReader>> Open(Consumer& consumer,
                                                             const std::string& topic,
                                                             int64_t partition, int64_t offset);
  ~PartitionReader();
  PartitionReader(const PartitionReader&) = delete;
  PartitionReader& operator=(const PartitionReader&) = delete;

  // Starts the reader task, handing messages at or after `start` to `streams`; fails
  // when no thread can be started.
  [[nodiscard]] kova::Status StartTask(std::shared_ptr<Streams> streams, int64_t start);
  // Cancels the hand-over, joins the reader task and stops fetching. Idempotent.
  kova::Status Close();

  enum class Poll { kMessage, kError, kNothing };
  Poll TryTake(Message* m, kova::Error* e);  // never waits
  size_t Waiting();                          // fetched but not yet taken

 private:
  PartitionReader() = default;
  void Run(int64_t start);
  bool Fetching(int64_t last_offset, int empty) const;

  RdKafka::Consumer* handle_ = nullptr;
  std::unique_ptr<RdKafka::Topic> topic_;
  std::string topic_name_;
  int32_t partition_ = 0;
  int64_t end_ = 0;  // high-water mark when opened: what the read must reach
  ::rd_kafka_queue_s* queue_ = nullptr;
  bool started_ = false;
  std::shared_ptr<Streams> streams_;
  std::thread task_;
};

struct ConsumeResult {
  std::shared_ptr<Streams> streams;  // message and error streams
  bool has_messages = false;         // false: no start offset was readable
  std::unique_ptr<PartitionReader> reader;
};

// Opens a partition reader on the first readable offset of start, start+1, ...
// (`tries` offsets) for each topic of the list and starts its reader task.
// Topics whose names contain "__consumer_offsets" are skipped.
ConsumeResult consume(const std::vector<std::string>& topics, Consumer& consumer, int64_t partition,
                      int64_t start, int64_t tries);

// Closes the partition reader (joining its task) and the consumer; either may be null.
void doclose(PartitionReader* reader, Consumer* consumer);

// Turns the messages of one read into the collected text.
class Collector {
 public:
  // `generated` is the read start time written by format type 0.
  Collector(std::string topic, int64_t partition, std::string consumerid, int formattype,
            std::string generated);
  // Takes one message; true when the read is finished.
  bool Take(const Message& m);
  const std::string& text() const { return text_; }
  int64_t last_offset() const { return last_offset_; }
  int message_count() const { return count_; }

 private:
  std::string topic_, consumerid_, generated_;
  int64_t partition_;
  int formattype_;
  int count_ = 0;
  bool stop_ = false;
  std::string text_;
  int64_t last_offset_ = 0;
  int datasets_ = 0;
};

// "2006-01-02T15:04:05.000-07:00" in local time.
std::string FormatReadStart(std::chrono::system_clock::time_point t);

struct ReadResult {
  std::string text;      // the collected text
  kova::Status status;   // the error recorded by the collector, if any
  int64_t last_offset = 0;
};

// Reads `partition` of `topic` from `start` until its fetched backlog ends and
// collects the values (format type 1: each value without its last byte, then
// ","). A process interrupt (SIGINT) during the read ends it with what was
// collected. Everything it starts has ended when it returns.
ReadResult Startconsumer(const std::vector<std::string>& brokers,
                         const stream::ClientSettings& settings, const std::string& topic,
                         int64_t partition, int64_t start, const std::string& consumerid,
                         int formattype, int64_t tries);

}  // namespace kafkaconsumer
