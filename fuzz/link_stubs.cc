// The fuzz target reads texts only: the Kafka and settings-file calls that the
// stream reading code refers to are never reached, so they answer nothing.
#include "algoutils/envfile.h"
#include "stream/reading.h"

namespace algoutils {
std::string EnvFileVariable(const std::string&, const std::string&) { return ""; }
}  // namespace algoutils

namespace stream {
LastOffset getlastoffset(const std::string&, const std::string&, int64_t, int64_t,
                         const StreamSettings&) {
  return {};
}
Consumed consumelinux(const std::string&, const std::string&, int64_t, int64_t,
                      const std::string&, int64_t, int, const StreamSettings&) {
  return {};
}
}  // namespace stream
