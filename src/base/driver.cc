/*
 * Reads positive whole-number settings from the environment and holds a training's run count to
 * one of them.
 */
#include "base/driver.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace base {

uint64_t PositiveSetting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  uint64_t n = 0;
  if (v != nullptr && *v != '\0') {
    // from_chars takes no leading blank or plus sign and reports overflow, so " 5", "+5", "5x" and
    // "0" all end at the fallback.
    auto [ptr, ec] = std::from_chars(v, v + std::strlen(v), n);
    if (ec == std::errc() && *ptr == '\0' && n > 0) return n;
  }
  return fallback;
}

int MaxModelruns() {
  // The minimum is taken in 64 bits, so a setting above the int range becomes the largest int
  // instead of wrapping in the cast.
  return static_cast<int>(std::min<uint64_t>(PositiveSetting(kMaxModelrunsEnv, kDefaultMaxModelruns),
                                             std::numeric_limits<int>::max()));
}

kova::Status CheckModelruns(int modelruns) {
  const int most = MaxModelruns();
  if (modelruns >= 1 && modelruns <= most) return kova::Status::Ok();
  return kova::MakeError("modelruns must be from 1 to " + std::to_string(most) + " (got " +
                         std::to_string(modelruns) + "; the largest is the setting " +
                         kMaxModelrunsEnv + ")");
}

}  // namespace base
