/*
 * Sends one message at a time to a Kafka topic and turns the client library's asynchronous
 * delivery report into an ordinary return value. The one-shot call builds a producer, sends
 * through it and closes it again. The report object is shared by the library's callback and the
 * sending loop: it is reset before a message is queued and filled while the loop polls.
 */
#include "stream/kafkaproducer.h"

#include <chrono>
#include <mutex>

#include "common/log.h"

namespace kafkaproducer {

// Delivery reports of the one message in flight.
class SyncProducer::Reports : public RdKafka::DeliveryReportCb {
 public:
  // librdkafka calls this from inside poll() or flush(), so a report arrives when one of those
  // runs. The fields are copied because the message object does not outlive the callback.
  void dr_cb(RdKafka::Message& m) override {
    std::lock_guard lock(mu_);
    done_ = true;
    err_ = m.err();
    errstr_ = m.errstr();
    partition_ = m.partition();
    offset_ = m.offset();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  bool Done(RdKafka::ErrorCode* err, std::string* errstr, int32_t* partition, int64_t* offset) {
    std::lock_guard lock(mu_);
    if (!done_) return false;
    *err = err_;
    *errstr = errstr_;
    *partition = partition_;
    *offset = offset_;
    return true;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  RdKafka::ErrorCode err_ = RdKafka::ERR_NO_ERROR;
  std::string errstr_;
  int32_t partition_ = -1;
  int64_t offset_ = -1;
};

SyncProducer::~SyncProducer() { Close(); }

void SyncProducer::Close() {
  if (handle_) {
    // Flushing waits for outstanding messages and serves their reports, so reports_ must still
    // exist here. Dropping the handle afterwards makes a second Close, such as the destructor's,
    // do nothing and makes Send return an error.
    handle_->flush(timeout_ms_);
    handle_.reset();
  }
}

kova::Result<SyncProducer::Written> SyncProducer::Send(const std::string& topic,
                                                       const std::string& value,
                                                       const std::string& key) {
  if (!handle_) return kova::MakeError("producer is closed");
  reports_->Reset();
  // RK_MSG_COPY gives the library its own copy of the payload, so the const_cast leads to no
  // write. Success here means queued, not delivered.
  RdKafka::ErrorCode e = handle_->produce(
      topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
      const_cast<char*>(value.data()), value.size(), key.data(), key.size(), 0, nullptr);
  if (e != RdKafka::ERR_NO_ERROR) return kova::MakeError(RdKafka::err2str(e));
  // The client gives up on the message after its own time-out; allow a margin beyond it.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_ + 5000);
  while (true) {
    handle_->poll(100);
    RdKafka::ErrorCode err;
    std::string errstr;
    Written w;
    if (reports_->Done(&err, &errstr, &w.partition, &w.offset)) {
      if (err != RdKafka::ERR_NO_ERROR) return kova::MakeError(errstr);
      return w;
    }
    // Checked after the report, so one that arrives during the last poll still counts. With a
    // time-out of 30000 ms the loop gives up about 35 seconds after queueing.
    if (std::chrono::steady_clock::now() >= deadline) {
      return kova::MakeError("no acknowledgement for the message");
    }
  }
}

kova::Result<std::unique_ptr<SyncProducer>> initKafkaEventClient(
    const std::vector<std::string>& brokers, const stream::ClientSettings& settings) {
  stream::ClientSettings s = settings;
  s.producer_retries = 5;
  s.producer_acks = "all";
  s.producer_return_successes = true;
  // Plain new because the constructor is private and make_unique cannot reach it. The object sits
  // on the heap, so the addresses of its sink and reports passed to BuildConf stay the same when
  // the pointer is returned.
  std::unique_ptr<SyncProducer> p(new SyncProducer());
  p->reports_ = std::make_unique<SyncProducer::Reports>();
  p->timeout_ms_ = s.timeout_ms;
  auto conf =
      stream::BuildConf(brokers, s, stream::ClientKind::kProducer, &p->sink_, p->reports_.get());
  if (!conf) return conf.error();
  std::string err;
  p->handle_.reset(RdKafka::Producer::create(conf->get(), err));
  if (!p->handle_) return kova::MakeError(err);
  kova::Status up = stream::WaitForBroker(*p->handle_, p->sink_, s.timeout_ms);
  if (!up.ok()) return up.error();
  return p;
}

ProduceResult Startproducer(const std::vector<std::string>& brokers,
                            const stream::ClientSettings& settings, const std::string& topic,
                            const std::string& message, const std::string& key) {
  kova::log::Info("Startproducer");
  ProduceResult r;
  auto producer = initKafkaEventClient(brokers, settings);
  if (!producer) {
    kova::log::Err("Startproducer Writing message - " + topic + ":" + producer.message());
    // On either failure the partition and offset texts keep their initial "-1".
    r.status = producer.error();
    return r;
  }
  auto written = (*producer)->Send(topic, message, key);
  if (!written) {
    kova::log::Err("Startproducer Sending message - " + topic + ":" + written.message());
    (*producer)->Close();
    r.status = written.error();
    return r;
  }
  r.partition = std::to_string(written->partition);
  r.offset = std::to_string(written->offset);
  kova::log::Info("Startproducer Written to partition = " + r.partition + " offset=" + r.offset);
  (*producer)->Close();
  return r;
}

}  // namespace kafkaproducer
