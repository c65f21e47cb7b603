// The optional API token: when the setting is given, every route asks for it.
#pragma once

#include <string>
#include <string_view>

namespace kova {

inline constexpr const char* kApiTokenSetting = "KOVA_API_TOKEN";
inline constexpr const char* kApiTokenHeader = "X-Kova-Token";
inline constexpr const char* kApiTokenCookie = "kova_token";

// The token from the environment, read once; empty means no token is asked for.
const std::string& ApiToken();

// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace kova
