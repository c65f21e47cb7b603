/*
 * Runs a Kafka cluster inside the test process, using librdkafka's mock broker, and lets tests
 * write to it and read it back. A plain client handle owns the cluster, and a separate producer
 * connects to it through the same bootstrap list that the code under test gets from the settings
 * file. Writing goes through that one long-lived producer, whereas each read creates its own
 * consumer. Setup problems throw, while produce and watermark failures are reported as -1.
 */
#include "support/kafka_fixture.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace kovatest {
namespace {

// The client does not ask the broker for its API versions but assumes those of 1.0.0. A setting
// that librdkafka refuses throws, so a misspelt name cannot pass unnoticed.
std::unique_ptr<RdKafka::Conf> ClientConf(const std::string& bootstraps) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"bootstrap.servers", bootstraps},
           {"api.version.request", "false"},
           {"broker.version.fallback", "1.0.0"},
           {"log_level", "0"}}) {
    if (conf->set(k, v, err) != RdKafka::Conf::CONF_OK) throw std::runtime_error(err);
  }
  return conf;
}

}  // namespace

struct MockKafka::Impl {
  rd_kafka_t* owner = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  std::unique_ptr<RdKafka::Producer> producer;
};

MockKafka::MockKafka(int brokers) : impl_(std::make_unique<Impl>()) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  // On success the new handle takes over conf, so it must not be destroyed here as well.
  impl_->owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!impl_->owner) throw std::runtime_error(err);
  impl_->cluster = rd_kafka_mock_cluster_new(impl_->owner, brokers);
  if (!impl_->cluster) throw std::runtime_error("mock cluster could not start");
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(impl_->cluster);
  auto pconf = ClientConf(bootstraps_);
  std::string e;
  // Without a linger time each message leaves at once instead of waiting for a batch to fill.
  pconf->set("linger.ms", "0", e);
  impl_->producer.reset(RdKafka::Producer::create(pconf.get(), e));
  if (!impl_->producer) throw std::runtime_error(e);
}

// The order is the reverse of construction: the producer goes while its brokers still run, then
// the cluster, and last the handle that the cluster lives in. The null checks cover members that
// were never set.
MockKafka::~MockKafka() {
  if (impl_->producer) impl_->producer->flush(2000);
  impl_->producer.reset();
  if (impl_->cluster) rd_kafka_mock_cluster_destroy(impl_->cluster);
  if (impl_->owner) rd_kafka_destroy(impl_->owner);
}

std::string MockKafka::host() const {
  std::string first = bootstraps_.substr(0, bootstraps_.find(','));
  return first.substr(0, first.rfind(':'));
}

int MockKafka::port() const {
  std::string first = bootstraps_.substr(0, bootstraps_.find(','));
  return std::stoi(first.substr(first.rfind(':') + 1));
}

void MockKafka::CreateTopic(const std::string& topic, int partitions) {
  rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(impl_->cluster, topic.c_str(), partitions, 1);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(e));
}

void MockKafka::SetTopicError(const std::string& topic, int kafka_error_code) {
  rd_kafka_mock_topic_set_error(impl_->cluster, topic.c_str(),
                                static_cast<rd_kafka_resp_err_t>(kafka_error_code));
}

// Returns the offset the message received, or -1. It blocks until delivery has been dealt with, so
// a test can start reading straight afterwards.
int64_t MockKafka::Produce(const std::string& topic, int32_t partition, const std::string& value,
                           const std::string& key) {
  struct Report : RdKafka::DeliveryReportCb {
    void dr_cb(RdKafka::Message&) override {}
  };
  RdKafka::Headers* headers = nullptr;
  // This must be read before sending, since the high-water mark is the offset the next message
  // gets. If the query fails, the message is still sent but the result is -1.
  int64_t before = HighWatermark(topic, partition);
  // The payload is copied, so the caller's string may go away. An empty key is sent as no key at
  // all.
  RdKafka::ErrorCode e = impl_->producer->produce(
      topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
      value.size(), key.empty() ? nullptr : key.data(), key.size(), 0, headers, nullptr);
  if (e != RdKafka::ERR_NO_ERROR) return -1;
  if (impl_->producer->flush(10000) != RdKafka::ERR_NO_ERROR) return -1;
  // One producer writes at a time here, so the message took the old high-water mark.
  return before < 0 ? -1 : before;
}

// For a partition that has never been written to this is 0, so -1 stands for a failed query and
// not for an empty partition.
int64_t MockKafka::HighWatermark(const std::string& topic, int32_t partition) {
  int64_t low = 0, high = -1;
  if (impl_->producer->query_watermark_offsets(topic, partition, &low, &high, 5000) !=
      RdKafka::ERR_NO_ERROR) {
    return -1;
  }
  return high;
}

std::vector<KafkaRecord> MockKafka::ReadAll(const std::string& topic, int32_t partition) {
  std::vector<KafkaRecord> out;
  auto conf = ClientConf(bootstraps_);
  std::string err;
  std::unique_ptr<RdKafka::Consumer> consumer(RdKafka::Consumer::create(conf.get(), err));
  if (!consumer) throw std::runtime_error(err);
  // The range from low up to but not including high is fixed here, so records that arrive during
  // the read are left out. A failed query looks the same to the caller as an empty partition.
  int64_t low = 0, high = 0;
  if (consumer->query_watermark_offsets(topic, partition, &low, &high, 5000) !=
          RdKafka::ERR_NO_ERROR ||
      high <= low) {
    return out;
  }
  // Declared after the consumer, so the topic handle is released first.
  std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(consumer.get(), topic, nullptr, err));
  consumer->start(t.get(), partition, low);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline bounds the loop when messages fail to arrive; the result may then hold fewer than
  // high - low records.
  while (static_cast<int64_t>(out.size()) < high - low &&
         std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(consumer->consume(t.get(), partition, 200));
    // A poll that times out after 200 ms also comes back as an error code, so it is simply tried
    // again.
    if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
    KafkaRecord r;
    r.partition = m->partition();
    r.offset = m->offset();
    if (m->key()) r.key = *m->key();
    // The length is passed explicitly, so zero bytes inside a value survive.
    r.value.assign(static_cast<const char*>(m->payload()), m->len());
    out.push_back(std::move(r));
  }
  consumer->stop(t.get(), partition);
  return out;
}

std::string MockKafka::WriteSettingsFile(const std::string& dir, const std::string& name) const {
  std::string path = dir + "/" + name;
  std::ofstream f(path);
  // The export prefix and the quotes make readers of the file handle more than the bare NAME=value
  // form. The stream closes on return, so the file is complete when the caller gets its path.
  f << "# connector settings\nexport KAFKA_CONNECT_BOOTSTRAP_SERVERS=\"" << bootstraps_ << "\"\n";
  return path;
}

}  // namespace kovatest
