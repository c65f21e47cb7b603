// printf-style formatting into a std::string of whatever length the text needs.
#pragma once

#include <cstdio>
#include <string>

namespace kova {

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  const int len = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<size_t>(len > 0 ? len : 0) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.pop_back();
  return out;
}

}  // namespace kova
