/*
 * Reads the optional token from the environment once and compares secret texts without stopping at
 * the first difference.
 */
#include "common/api_token.h"

#include <cstdlib>

namespace kova {

const std::string& ApiToken() {
  static const std::string token = [] {
    const char* v = std::getenv(kApiTokenSetting);
    return std::string(v != nullptr ? v : "");
  }();
  return token;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // A length mismatch counts from the start, since "a" and "a\0" have equal bytes after zero
  // padding.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string_view& longer = a.size() >= b.size() ? a : b;
  for (size_t i = 0; i < longer.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace kova
