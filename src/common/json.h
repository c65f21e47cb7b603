// JSON writing in the system's own number and layout forms.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace kova::json {

using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same float64: plain decimal, or exponent
// form ("1e-7", "1.5e+21") below 1e-6 and from 1e21 on. NaN and infinities give "null".
std::string FormatNumber(double v);
// The same text appended to `out`.
void AppendNumber(std::string& out, double v);
// `s` as a JSON string, as Dump writes it (text that is not UTF-8 repaired).
void AppendQuoted(std::string& out, const std::string& s);

// Compact (indent < 0) or indented text with `indent` blanks per level, numbers as
// FormatNumber, no line end after the last brace. With escape_html, "<", ">" and "&"
// are written as \u003c, \u003e and \u0026.
std::string Dump(const Json& j, int indent = -1, bool escape_html = false);

// Shorthand for the records answered and stored: one blank per level.
inline std::string DumpIndented(const Json& j) { return Dump(j, 1); }

// {"ERROR":text}, compact; text that is not valid UTF-8 is repaired, not fatal.
std::string ErrorObject(const std::string& text);

// Parses text; a parse failure is an empty optional-like null with ok=false.
bool Parse(const std::string& text, Json& out, std::string* error = nullptr);

}  // namespace kova::json

namespace kova {

// Local time in RFC 3339 form with up to nine fraction digits, trailing zeros
// dropped, and the zone offset (or Z for UTC).
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

// Rounds half away from zero to `decimals` places: round(v * 10^d) / 10^d.
double RoundHalfAway(double v, int decimals);

// Shortest digits that identify v at single (or double) precision; plain decimal
// for decimal exponents -4 to 5 (as in 0.0001 .. 999999), otherwise "1.5e+07".
std::string FormatShortest(double v, bool high_precision);

// Shortest digits at single precision in scientific form with an upper-case E,
// a sign and at least two exponent digits: 0.847 gives "8.47E-01".
std::string FormatSciUpper32(double v);

}  // namespace kova
