// Message keys from the process's cryptographically secure random source.
#pragma once

#include <string>

#include "common/result.h"

namespace randomkey {

inline constexpr const char* kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// n bytes from OpenSSL's random source.
kova::Result<std::string> GenerateRandomBytes(int n);

// n characters of kAlphabet (byte modulo 63); empty when the random source fails.
std::string GenerateRandomStringConsumer(int n);

}  // namespace randomkey
