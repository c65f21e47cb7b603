/*
 * Draws random bytes from OpenSSL and maps them onto a fixed 63-character alphabet to make text
 * keys.
 */
#include "stream/randomkey.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace randomkey {

kova::Result<std::string> GenerateRandomBytes(int n) {
  if (n < 0) return kova::MakeError("negative length");
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "random source failed";
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    return kova::MakeError(buf);
  }
  return out;
}

std::string GenerateRandomStringConsumer(int n) {
  auto bytes = GenerateRandomBytes(n);
  if (!bytes) return "";
  std::string s = std::move(*bytes);
  // The unsigned cast keeps the index from going negative where char is signed; byte 200 gives 200
  // % 63 = 11, the letter B.
  for (char& c : s) c = kAlphabet[static_cast<unsigned char>(c) % 63];
  return s;
}

}  // namespace randomkey
