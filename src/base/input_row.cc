#include "base/input_row.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace base {

bool ParseNumber(const std::string& s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  // The common plain decimal, read several times faster; both readers round
  // correctly, so a whole piece read to a normal number is the same double. The
  // rest (signs, hex, zeros, tiny or huge values) goes the old way.
  double fast = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), fast);
  if (ec == std::errc() && ptr == s.data() + s.size() && std::isnormal(fast)) {
    out = fast;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  out = v;
  return true;
}

kova::Result<std::vector<double>> ReadInputRow(const std::string& text,
                                               std::optional<std::size_t> inputs,
                                               const DimensionText& dimension) {
  std::vector<double> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t position = out.size() + 1;
    if (inputs && position > *inputs) {
      const std::size_t given = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
      const std::string head = dimension ? dimension(given)
                                         : "Error: the input has " + std::to_string(given) + " values";
      return kova::MakeError(head + " - input value " + std::to_string(position) +
                             " is beyond the model's " + std::to_string(*inputs) + " inputs");
    }
    double v = 0;
    if (!ParseNumber(piece, v) || !std::isfinite(v)) {
      constexpr std::size_t kShown = 32;
      std::string shown = piece.size() > kShown ? piece.substr(0, kShown) + "..." : piece;
      std::string msg = "Error: input value " + std::to_string(position) + " (\"" + shown +
                        "\") is not a number";
      if (inputs) msg += "; the model takes " + std::to_string(*inputs) + " input values";
      return kova::MakeError(msg);
    }
    out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace base
