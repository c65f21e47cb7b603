/*
 * Reads one partition of a Kafka topic from a given offset to its end and joins the message values
 * into one text. Startconsumer creates the Consumer, and consume opens a PartitionReader and
 * starts its thread. The thread passes messages through a shared Streams to Startconsumer's loop,
 * where a Collector appends them. The end of the read travels in the data: the thread marks a
 * final message with "---" or ">>>", which the Collector recognises. The reader has to be closed
 * before the consumer, whose raw handle it uses.
 */
#include "stream/kafkaconsumer.h"

#include <librdkafka/rdkafka.h>

#include <ctime>
#include <system_error>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "stream/interrupt.h"

namespace kafkaconsumer {
namespace {

using kova::log::Err;
using kova::log::Info;
using kova::log::Warn;

// Each empty poll pauses this long, so five in a row take about five seconds.
constexpr int kEmptyPollMs = 1000;
constexpr int kEmptyPollLimit = 4;  // the fifth empty poll in a row gives up
// How long the collecting loop waits for an event before it looks for an interrupt.
constexpr int kCollectorTickMs = 50;

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string JsonString(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

// ---- Consumer ---------------------------------------------------------------

kova::Result<std::unique_ptr<Consumer>> Consumer::Create(const std::vector<std::string>& brokers,
                                                         const stream::ClientSettings& settings) {
  // Created before the configuration because BuildConf is given the address of `sink_`, which must
  // stay valid as long as the handle.
  std::unique_ptr<Consumer> c(new Consumer());
  c->timeout_ms_ = settings.timeout_ms;
  auto conf = stream::BuildConf(brokers, settings, stream::ClientKind::kConsumer, &c->sink_);
  if (!conf) return conf.error();
  std::string err;
  c->handle_.reset(RdKafka::Consumer::create(conf->get(), err));
  if (!c->handle_) return kova::MakeError(err);
  // Creating a handle does not wait for a connection, so an unreachable cluster shows up here.
  kova::Status up = stream::WaitForBroker(*c->handle_, c->sink_, settings.timeout_ms);
  if (!up.ok()) return up.error();
  return c;
}

Consumer::~Consumer() { (void)Close(); }

// Destroying the handle is all that closing takes. A second call finds it empty, so the destructor
// may follow an explicit Close.
kova::Status Consumer::Close() {
  handle_.reset();
  return kova::Status::Ok();
}

// ---- Streams ----------------------------------------------------------------

bool Streams::SendMessage(Message m) {
  // A hand-over with a single slot: waits until the slot is free, fills it, then waits until
  // Receive has taken the message. The reader thus cannot run ahead of the collector.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_ || (!msg_ && !err_); });
  if (cancelled_) return false;
  msg_ = std::move(m);
  // The ticket identifies this hand-over: after two earlier ones `mine` is 3, and the wait ends
  // when Receive raises `taken_` to 3.
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return cancelled_ || taken_ >= mine; });
  // A message taken just before a cancel still counts as delivered.
  return taken_ >= mine;
}

// Shares the slot rule and the ticket count with SendMessage, so an error arrives after the
// messages sent before it.
bool Streams::SendError(kova::Error e) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_ || (!msg_ && !err_); });
  if (cancelled_) return false;
  err_ = std::move(e);
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return cancelled_ || taken_ >= mine; });
  return taken_ >= mine;
}

// Does not discard what is still in the slot: Receive reports kClosed only when neither a message
// nor an error is waiting.
void Streams::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Waits on the condition variable, so Cancel cuts the pause short. False means cancelled.
bool Streams::Sleep(int ms) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cancelled_; });
  return !cancelled_;
}

// Cancelling wins over a waiting message, and a waiting message or error wins over closing. `m` is
// written only for kMessage and `e` only for kError.
Streams::Event Streams::Receive(Message* m, kova::Error* e, int ms) {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return cancelled_ || msg_ || err_ || closed_; });
  if (!ready) return Event::kTimeout;
  if (cancelled_) return Event::kCancelled;
  Event ev;
  if (msg_) {
    *m = std::move(*msg_);
    msg_.reset();
    ev = Event::kMessage;
  } else if (err_) {
    *e = std::move(*err_);
    err_.reset();
    ev = Event::kError;
  } else {
    return Event::kClosed;
  }
  // Lets the sender that waits for its ticket return.
  ++taken_;
  cv_.notify_all();
  return ev;
}

void Streams::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool Streams::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// ---- PartitionReader ----------------------------------------------------------

kova::Result<std::unique_ptr<PartitionReader>> PartitionReader::Open(Consumer& consumer,
                                                                     const std::string& topic,
                                                                     int64_t partition,
                                                                     int64_t offset) {
  // librdkafka takes partitions as 32-bit numbers, so the range is checked before the casts below.
  if (partition < 0 || partition > INT32_MAX) {
    return kova::MakeError("invalid partition " + std::to_string(partition));
  }
  RdKafka::Consumer* h = consumer.handle();
  if (!h) return kova::MakeError("consumer is closed");
  int64_t low = 0, high = 0;
  RdKafka::ErrorCode qe = h->query_watermark_offsets(topic, static_cast<int32_t>(partition), &low,
                                                     &high, consumer.timeout_ms());
  if (qe != RdKafka::ERR_NO_ERROR) return kova::MakeError(RdKafka::err2str(qe));
  // `high` is the offset the next message will get, so asking for exactly `high` is allowed
  // although nothing is there yet. With 5 to 10 as the range, 5 and 10 pass while 4 and 11 are
  // refused.
  if (offset < low || offset > high) {
    return kova::MakeError("the requested offset " + std::to_string(offset) +
                           " is outside the range of offsets kept for " + topic + "/" +
                           std::to_string(partition) + " (" + std::to_string(low) + " to " +
                           std::to_string(high) + ")");
  }
  std::unique_ptr<PartitionReader> r(new PartitionReader());
  std::string err;
  r->handle_ = h;
  r->topic_name_ = topic;
  r->partition_ = static_cast<int32_t>(partition);
  // Fixed at opening, so messages produced later do not move the end of the read.
  r->end_ = high;
  r->topic_.reset(RdKafka::Topic::create(h, topic, nullptr, err));
  if (!r->topic_) return kova::MakeError(err);
  RdKafka::ErrorCode se = h->start(r->topic_.get(), r->partition_, offset);
  if (se != RdKafka::ERR_NO_ERROR) return kova::MakeError(RdKafka::err2str(se));
  // Set only once start has succeeded, so Close does not stop a partition that was not started.
  r->started_ = true;
  // Returns a reference of its own, which Close has to destroy. Waiting uses it to ask for the
  // queue length.
  r->queue_ = rd_kafka_queue_get_partition(h->c_ptr(), topic.c_str(), r->partition_);
  return r;
}

PartitionReader::~PartitionReader() { (void)Close(); }

kova::Status PartitionReader::Close() {
  // The order matters: cancelling wakes the thread from a send or a pause, joining ends its use of
  // the queue and the topic, and only then are those released.
  if (streams_) streams_->Cancel();
  if (task_.joinable()) task_.join();
  kova::Status status;
  if (queue_) {
    rd_kafka_queue_destroy(queue_);
    queue_ = nullptr;
  }
  if (started_) {
    started_ = false;
    RdKafka::ErrorCode e = handle_->stop(topic_.get(), partition_);
    if (e != RdKafka::ERR_NO_ERROR) status = kova::MakeError(RdKafka::err2str(e));
  }
  topic_.reset();
  return status;
}

PartitionReader::Poll PartitionReader::TryTake(Message* m, kova::Error* e) {
  // A time-out of 0 takes only what has already been fetched. Run makes the pause between empty
  // polls itself, where Cancel can interrupt it.
  std::unique_ptr<RdKafka::Message> msg(handle_->consume(topic_.get(), partition_, 0));
  if (!msg) return Poll::kNothing;
  switch (msg->err()) {
    case RdKafka::ERR_NO_ERROR:
      m->topic = topic_name_;
      m->partition = msg->partition();
      m->offset = msg->offset();
      m->key = msg->key() ? *msg->key() : std::string();
      m->value.assign(static_cast<const char*>(msg->payload()), msg->len());
      return Poll::kMessage;
    case RdKafka::ERR__TIMED_OUT:
    case RdKafka::ERR__PARTITION_EOF:
      return Poll::kNothing;
    default:
      *e = kova::MakeError(msg->errstr());
      return Poll::kError;
  }
}

size_t PartitionReader::Waiting() { return queue_ ? rd_kafka_queue_length(queue_) : 0; }

kova::Status PartitionReader::StartTask(std::shared_ptr<Streams> streams, int64_t start) {
  // Stored before the thread starts, because Run reads it at once.
  streams_ = std::move(streams);
  try {
    task_ = std::thread([this, start] { Run(start); });
  } catch (const std::system_error& e) {
    // No thread was created, so `task_` is not joinable and Close skips the join.
    return kova::MakeError(std::string("cannot start the partition reader: ") + e.what());
  }
  return kova::Status::Ok();
}

// An empty queue only ends the read once the messages the partition held when it
// was opened have all arrived (fetches come in batches); a few empty polls bound it.
bool PartitionReader::Fetching(int64_t last_offset, int empty) const {
  // `end_` is one past the last message. With `end_` at 10, offset 8 gives 9 < 10 and more is
  // expected, while offset 9 gives 10 < 10 and the read may end. The fifth empty poll ends the
  // waiting in either case.
  return last_offset + 1 < end_ && empty <= kEmptyPollLimit;
}

// Hands over every fetched message from `start` on, marks the last one, and
// never waits for messages produced later.
void PartitionReader::Run(int64_t start) {
  Streams& out = *streams_;
  int64_t delivered = 0;
  int empty = 0;
  Message last;
  while (!out.cancelled()) {
    Message m;
    kova::Error e;
    switch (TryTake(&m, &e)) {
      case Poll::kError:
        // A failed send means the stream was cancelled, so the thread simply ends.
        if (!out.SendError(std::move(e))) return;
        break;
      case Poll::kMessage:
        // Messages before `start` are not handed over, but they still reset the count of empty
        // polls.
        if (m.offset >= start) {
          last = m;
          if (!out.SendMessage(std::move(m))) return;
          ++delivered;
        }
        empty = 0;
        break;
      case Poll::kNothing:
        if (!out.Sleep(kEmptyPollMs)) return;
        Warn("consume No messages found in partition " + std::to_string(partition_) +
             " will trying for 5 seconds");
        ++empty;
        break;
    }
    // With nothing delivered there is no message to mark, so closing the stream tells the
    // collector that the read is over.
    if (delivered == 0 && empty > kEmptyPollLimit) {
      out.Close();
      return;
    }
    size_t waiting = Waiting();
    // A single waiting entry may be the final message, so it is taken here, where it can still be
    // marked before it is sent.
    if (waiting == 1) {
      Message tail;
      kova::Error te;
      Poll p = TryTake(&tail, &te);
      if (p == Poll::kMessage && Fetching(tail.offset, empty)) {
        // More of what the partition held at opening is still on its way.
        last = tail;
        if (!out.SendMessage(std::move(tail))) return;
        ++delivered;
        empty = 0;
        continue;
      }
      if (p == Poll::kMessage) {
        // This message has not been sent before, so the collector keeps its text and cuts only the
        // mark.
        tail.value += "---";
        out.SendMessage(std::move(tail));
        return;
      }
      if (p == Poll::kError) {
        if (!out.SendError(std::move(te))) return;
      }
      continue;
    }
    // Goes round again while entries are queued, nothing has been delivered or the end fixed at
    // opening is not reached.
    if (waiting > 0 || delivered == 0 || Fetching(last.offset, empty)) continue;
    // The last message was already delivered. It is sent again only to carry the mark, and the
    // collector, having counted more than one message, drops the repeated text.
    last.value += ">>>";
    out.SendMessage(std::move(last));
    return;
  }
}

// ---- consume / doclose ----------------------------------------------------------

ConsumeResult consume(const std::vector<std::string>& topics, Consumer& consumer, int64_t partition,
                      int64_t start, int64_t tries) {
  Info("consume");
  Info("consume Using offset = " + std::to_string(start) + " ");
  ConsumeResult r;
  r.streams = std::make_shared<Streams>();
  for (const std::string& topic : topics) {
    // Kafka's internal topic for committed offsets is left out.
    if (topic.find("__consumer_offsets") != std::string::npos) continue;
    std::unique_ptr<PartitionReader> reader;
    for (int64_t i = 0; i < tries; ++i) {
      // Tries successive offsets until one opens: `start` 5 with `tries` 3 gives 5, 6 and 7. With
      // `tries` at 0 nothing is opened and the result says there are no messages.
      int64_t off = start + i;
      auto opened = PartitionReader::Open(consumer, topic, partition, off);
      if (!opened) {
        Warn("consume Invalid OFFSET=" + std::to_string(off) + " will re-try - Reading partition=" +
             std::to_string(partition) + " for topic=" + topic + ":" + opened.message());
        continue;
      }
      Info("consume Valid offset found at OFFSET=" + std::to_string(off) +
           " - Reading partition=" + std::to_string(partition) + " for topic=" + topic);
      reader = std::move(*opened);
      break;
    }
    if (!reader) {
      Err("consume Offset not found - Reading partition=" + std::to_string(partition) +
          " for topic=" + topic);
      if (r.reader) (void)r.reader->Close();
      r.reader.reset();
      r.has_messages = false;
      return r;
    }
    if (r.reader) (void)r.reader->Close();  // one partition reader per read
    if (auto started = reader->StartTask(r.streams, start); !started.ok()) {
      Err("consume - " + started.message());
      r.reader.reset();
      r.has_messages = false;
      return r;
    }
    r.reader = std::move(reader);
    r.has_messages = true;
  }
  return r;
}

void doclose(PartitionReader* reader, Consumer* consumer) {
  // Either pointer may be null. The reader goes first because stopping it still needs the
  // consumer's handle.
  if (reader) (void)reader->Close();
  if (consumer) (void)consumer->Close();
}

// ---- Collector ------------------------------------------------------------------

Collector::Collector(std::string topic, int64_t partition, std::string consumerid, int formattype,
                     std::string generated)
    : topic_(std::move(topic)),
      consumerid_(std::move(consumerid)),
      generated_(std::move(generated)),
      partition_(partition),
      formattype_(formattype) {}

bool Collector::Take(const Message& m) {
  // Marked repeats count too: a lone message sent plain and then with ">>>" ends with a count of 2
  // and the same last offset.
  ++count_;
  last_offset_ = m.offset;
  std::string v = m.value;
  if (EndsWith(v, "---")) {
    if (stop_) v.clear();
    else v.resize(v.size() - 3);
    stop_ = true;
  }
  if (EndsWith(v, ">>>")) {
    // A repeated last message counts only when it is the first one seen.
    if (stop_ || count_ != 1) v.clear();
    else v.resize(v.size() - 3);
    stop_ = true;
  }
  // A value that was dropped as a repeat, or held nothing but its mark, adds no text.
  if (!v.empty()) {
    // The closing bracket comes off so that members can be added inside it. With format 0, offset
    // 7 and partition 2, {"a":1} starts as {"a":1,"Offset":7 and ends with "Partition":2} and a
    // comma.
    v.pop_back();
    switch (formattype_) {
      case 0:
        text_ += v + ",\"Offset\":" + std::to_string(m.offset) +
                 ",\"Consumerid\":" + JsonString(consumerid_) +
                 ",\"Generated\":" + JsonString(generated_) +
                 ",\"Partition\":" + std::to_string(partition_) + "},";
        break;
      case 1:
        text_ += v + ",";
        break;
      case 2:
        // With partition 2 and offset 7, the value [1,2] becomes "Dataset_2_7":[1,2] followed by a
        // comma; the bracket removed above is put back.
        text_ += "\"Dataset_" + std::to_string(partition_) + "_" + std::to_string(last_offset_) +
                 "\":" + v + "],";
        ++datasets_;
        break;
      default:
        break;
    }
  }
  return stop_;
}

std::string FormatReadStart(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero, so for a time before 1970 it can land after `t`. Half a second
  // before 1970 gives second 0, which is moved to -1, and leaves 500 ms.
  if (secs > t) secs -= seconds(1);
  int ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so the division works on a positive number: -12600 seconds gives 3
  // hours and 1800 / 60 = 30 minutes, printed as "-03:30".
  if (off < 0) off = -off;
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%03d%c%02ld:%02ld", ms, sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + tail;
}

// ---- Startconsumer ----------------------------------------------------------------

ReadResult Startconsumer(const std::vector<std::string>& brokers,
                         const stream::ClientSettings& settings, const std::string& topic,
                         int64_t partition, int64_t start, const std::string& consumerid,
                         int formattype, int64_t tries) {
  Info("Startconsumer offset=" + std::to_string(start) + ", Partition = " +
       std::to_string(partition));
  // Taken once before connecting, so all messages of this read carry the same time.
  const std::string generated = FormatReadStart(std::chrono::system_clock::now());
  ReadResult result;
  result.last_offset = start;

  stream::ClientSettings s = settings;
  s.consumer_return_errors = true;
  auto consumer = Consumer::Create(brokers, s);
  if (!consumer) {
    Err("Startconsumer " + consumer.message());
    result.status = consumer.error();
    return result;
  }
  // Checked after the client is created, so an unreachable cluster is reported ahead of a negative
  // offset or partition.
  if (start < 0 || partition < 0) {
    Warn("Startconsumer Invalid offset or partition");
    doclose(nullptr, consumer->get());
    return result;
  }
  ConsumeResult c = consume({topic}, **consumer, partition, start, tries);
  if (!c.has_messages) {
    Warn("Startconsumer consuming topic.   Either topic does not exist or your offset does not "
         "exist");
    doclose(c.reader.get(), consumer->get());
    return result;
  }

  Collector collector(topic, partition, consumerid, formattype, generated);
  kova::Status recorded;
  {
    // Covers the loop and the reader's shutdown, so that SIGINT during an idle wait ends this read
    // and keeps the text gathered so far, instead of ending the process.
    stream::InterruptSubscription interrupt;
    while (true) {
      Message m;
      kova::Error e;
      // Returns after 50 ms at the latest when nothing arrives; without an interrupt the loop then
      // waits again.
      Streams::Event ev = c.streams->Receive(&m, &e, kCollectorTickMs);
      if (ev == Streams::Event::kMessage) {
        if (collector.Take(m)) break;
      } else if (ev == Streams::Event::kClosed) {
        Warn("Startconsumer Partition seems empty");
        break;
      } else if (ev == Streams::Event::kError) {
        Warn("Startconsumer kafka: error while consuming " + topic + "/" +
             std::to_string(partition) + ": " + e.message);
        // The error ends the read, but the text collected before it is returned together with this
        // status.
        recorded = e;
        break;
      } else if (ev == Streams::Event::kCancelled || interrupt.Fired()) {
        break;
      }
    }
    // Ends the reader task before the subscription and the request end.
    doclose(c.reader.get(), nullptr);
  }
  // The reader thread has ended by now, so nothing uses the handle any more.
  kova::Status closed = (*consumer)->Close();
  if (!closed.ok()) Err("Startconsumer consuming topic - " + closed.message());
  result.text = collector.text();
  result.status = recorded;
  // Without any message the caller gets its own `start` back.
  result.last_offset = collector.message_count() > 0 ? collector.last_offset() : start;
  return result;
}

}  // namespace kafkaconsumer
