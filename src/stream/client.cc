/*
 * Builds librdkafka configurations from ClientSettings and checks that a new client can reach a
 * broker. BuildConf gathers the settings as name and value pairs, applies them in one pass and
 * then attaches the callback objects by pointer, so these have to outlive the handle made from it.
 * An EventSink attached this way records errors when the handle is polled, and WaitForBroker polls
 * the handle and reads that record to decide when to give up.
 */
#include "stream/client.h"

#include <chrono>

namespace stream {

void EventSink::event_cb(RdKafka::Event& event) {
  if (event.type() != RdKafka::Event::EVENT_ERROR) return;  // the client's logs stay quiet
  // Once set, the flag stays set. It is atomic, so AllBrokersDown can read it without the lock
  // that guards the text.
  if (event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) all_down_ = true;
  std::lock_guard lock(mu_);
  last_error_ = RdKafka::err2str(event.err()) + ": " + event.str();
}

std::string EventSink::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string s;
  for (size_t i = 0; i < brokers.size(); ++i) {
    // Commas go only between entries: "a:1" and "b:2" give "a:1,b:2", and an empty list gives an
    // empty string.
    if (i) s += ',';
    s += brokers[i];
  }
  return s;
}

kova::Result<std::unique_ptr<RdKafka::Conf>> BuildConf(const std::vector<std::string>& brokers,
                                                       const ClientSettings& settings,
                                                       ClientKind kind, RdKafka::EventCb* events,
                                                       RdKafka::DeliveryReportCb* reports) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  // Values of secret settings never reach an error text.
  auto set = [&](const std::string& name, const std::string& value) -> kova::Status {
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) {
      return kova::MakeError("client setting " + name + ": " + err);
    }
    return kova::Status::Ok();
  };
  std::vector<std::pair<std::string, std::string>> props = {
      {"bootstrap.servers", JoinBrokers(brokers)},
      // Protocol 1.0.0 without asking the broker for its versions.
      {"api.version.request", "false"},
      {"broker.version.fallback", settings.version},
      {"socket.connection.setup.timeout.ms", std::to_string(settings.timeout_ms)},
  };
  // TLS and SASL are chosen independently, which gives four protocols: both together is
  // "sasl_ssl", neither is "plaintext".
  std::string protocol = settings.tls ? (settings.sasl ? "sasl_ssl" : "ssl")
                                      : (settings.sasl ? "sasl_plaintext" : "plaintext");
  props.emplace_back("security.protocol", protocol);
  if (settings.tls) {
    const TlsSettings& t = settings.tls_settings;
    if (!t.client_cert_pem.empty()) {
      props.emplace_back("ssl.certificate.pem", t.client_cert_pem);
      props.emplace_back("ssl.key.pem", t.client_key_pem);
    }
    // Without custom roots "ssl.ca.pem" stays unset and librdkafka uses its default certificate
    // authorities.
    if (t.custom_roots) {
      // An empty pool trusts nobody; the client cannot express that, so refuse.
      if (t.ca_count == 0) return kova::MakeError("no certificate found in the CA file");
      props.emplace_back("ssl.ca.pem", t.ca_pem);
    }
    props.emplace_back("enable.ssl.certificate.verification", "true");
  }
  if (settings.sasl) {
    props.emplace_back("sasl.mechanisms", "PLAIN");
    props.emplace_back("sasl.username", settings.sasl_user);
    props.emplace_back("sasl.password", settings.sasl_password);
  }
  if (kind == ClientKind::kProducer) {
    props.emplace_back("acks", settings.producer_acks);
    props.emplace_back("message.send.max.retries", std::to_string(settings.producer_retries));
    // A synchronous send waits no longer than the connection time-out.
    props.emplace_back("message.timeout.ms", std::to_string(settings.timeout_ms));
  } else {
    // No end-of-partition events are requested; PartitionReader judges the end from the offsets it
    // queried at opening.
    props.emplace_back("enable.partition.eof", "false");
  }
  // The first setting that is refused ends the build, and the error carries its name.
  for (const auto& [k, v] : props) {
    kova::Status s = set(k, v);
    if (!s.ok()) return s.error();
  }
  if (events && conf->set("event_cb", events, err) != RdKafka::Conf::CONF_OK) {
    return kova::MakeError("client setting event_cb: " + err);
  }
  if (reports && conf->set("dr_cb", reports, err) != RdKafka::Conf::CONF_OK) {
    return kova::MakeError("client setting dr_cb: " + err);
  }
  if (kind == ClientKind::kConsumer) {
    std::unique_ptr<RdKafka::Conf> topic(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    // Errors such as an offset out of range reach the reader instead of a silent reset.
    if (topic->set("auto.offset.reset", "error", err) != RdKafka::Conf::CONF_OK ||
        topic->set("auto.commit.enable", "false", err) != RdKafka::Conf::CONF_OK ||
        conf->set("default_topic_conf", topic.get(), err) != RdKafka::Conf::CONF_OK) {
      return kova::MakeError("client topic setting: " + err);
    }
  }
  return conf;
}

kova::Status WaitForBroker(RdKafka::Handle& handle, const EventSink& sink, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    RdKafka::Metadata* md = nullptr;
    // Waits up to 200 ms per attempt, so a time-out of 1000 ms leaves room for about five slow
    // ones. The deadline is checked afterwards, so even a time-out of 0 makes one attempt.
    RdKafka::ErrorCode e = handle.metadata(false, nullptr, &md, 200);
    if (e == RdKafka::ERR_NO_ERROR) {
      // librdkafka hands the metadata object over to the caller, who has to free it.
      delete md;
      return kova::Status::Ok();
    }
    // Runs the pending event callbacks; without this the sink would not learn that the brokers are
    // down.
    handle.poll(0);
    if (sink.AllBrokersDown() || std::chrono::steady_clock::now() >= deadline) {
      std::string last = sink.LastError();
      return kova::MakeError("kafka: client has run out of available brokers to talk to" +
                             (last.empty() ? std::string() : " (" + last + ")"));
    }
  }
}

}  // namespace stream
