// librdkafka handles built from ClientSettings.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "stream/settings.h"

namespace stream {

enum class ClientKind { kConsumer, kProducer };

// Receives what the client reports beside messages. The client's own log lines
// are kept off the console; broker failures are remembered for the error text.
class EventSink : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& event) override;
  bool AllBrokersDown() const { return all_down_.load(); }
  std::string LastError() const;

 private:
  std::atomic<bool> all_down_{false};
  mutable std::mutex mu_;
  std::string last_error_;
};

// The client configuration for `settings` on `brokers`. Error texts name the
// setting that failed, never a secret value.
kova::Result<std::unique_ptr<RdKafka::Conf>> BuildConf(const std::vector<std::string>& brokers,
                                                       const ClientSettings& settings,
                                                       ClientKind kind,
                                                       RdKafka::EventCb* events = nullptr,
                                                       RdKafka::DeliveryReportCb* reports = nullptr);

// Waits until a broker answers, every broker is down or the time-out passes, so
// that creating a client fails when no broker can be reached.
kova::Status WaitForBroker(RdKafka::Handle& handle, const EventSink& sink, int timeout_ms);

std::string JoinBrokers(const std::vector<std::string>& brokers);

}  // namespace stream
