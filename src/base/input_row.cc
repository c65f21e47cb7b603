/*
 * Turns comma-separated text into finite doubles through two readers that share one number rule,
 * ParseNumber. ReadInputRow builds a vector and words an error for the first piece that fails;
 * ReadInputValues writes into the caller's array and answers only yes or no. Both split at each
 * comma and refuse non-finite values, so a change to one reader's rules has to be made in the
 * other too, or the same text would be judged differently.
 */
#include "base/input_row.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace base {

bool ParseNumber(std::string_view s, double& out) {
  // strtod would skip a leading blank, and on empty text it would stop where it began, which the
  // end test below would take for a whole piece read as 0.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  // Plain decimal only: strtod would read "0x10" as 16.
  if (s.find_first_of("xX") != std::string_view::npos) return false;
  // The common plain decimal, read several times faster; both readers round
  // correctly, so a whole piece read to a normal number is the same double. The
  // rest (signs, zeros, tiny or huge values) goes the old way.
  double fast = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), fast);
  if (ec == std::errc() && ptr == s.data() + s.size() && std::isnormal(fast)) {
    out = fast;
    return true;
  }
  const std::string text(s);  // strtod reads up to a terminating zero
  char* end = nullptr;
  // strtod leaves errno alone on success, so an ERANGE from an earlier call would reject a good
  // number.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return false;
  out = v;
  return true;
}

kova::Result<std::vector<double>> ReadInputRow(const std::string& text,
                                               std::optional<std::size_t> inputs,
                                               const DimensionText& dimension) {
  std::vector<double> out;
  const std::size_t pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  out.reserve(inputs ? std::min(pieces, *inputs) : pieces);
  const std::string_view whole(text);
  size_t start = 0;
  while (true) {
    const size_t comma = whole.find(',', start);
    const std::string_view piece =
        whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t position = out.size() + 1;
    // Tested before the piece is read: "1,2,3,x" for 3 inputs is reported as 4 values, not as a
    // bad number.
    if (inputs && position > *inputs) {
      const std::string head = dimension ? dimension(pieces)
                                         : "Error: the input has " + std::to_string(pieces) + " values";
      return kova::MakeError(head + " - input value " + std::to_string(position) +
                             " is beyond the model's " + std::to_string(*inputs) + " inputs");
    }
    double v = 0;
    // ParseNumber lets "nan" and "inf" through, so finiteness is tested here.
    if (!ParseNumber(piece, v) || !std::isfinite(v)) {
      constexpr std::size_t kShown = 32;
      std::string shown = piece.size() > kShown ? std::string(piece.substr(0, kShown)) + "..."
                                                : std::string(piece);
      std::string msg = "Error: input value " + std::to_string(position) + " (\"" + shown +
                        "\") is not a number";
      if (inputs) msg += "; the model takes " + std::to_string(*inputs) + " input values";
      return kova::MakeError(msg);
    }
    out.push_back(v);
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the text's length, so "1," yields an empty second piece
    // and fails.
    start = comma + 1;
  }
  return out;
}

bool ReadInputValues(std::string_view text, std::size_t inputs, double* out) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    if (n == inputs) return false;  // a piece beyond the model's inputs
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    double v = 0;
    if (!ParseNumber(piece, v) || !std::isfinite(v)) return false;
    // Values before a failing piece are already written, so out holds a full row only when the
    // answer is true.
    out[n++] = v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return n == inputs;
}

}  // namespace base
