// Request parameter decoding shared by every route.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace service {

// Parameter values by key, in arrival order.
using Params = std::map<std::string, std::vector<std::string>>;

// Decodes one query component: "%XX" becomes the byte, "+" a blank.
kova::Result<std::string> QueryUnescape(const std::string& s);

// For clients that encoded the commas twice: a value still holding "%2C" is unescaped
// once more (and emptied when that fails).
void UnescapeIfDoubleEncoded(std::string& value);

// Parses "a=1&b=2" strictly; a bad escape is an error.
kova::Result<Params> ParseQuery(const std::string& raw);

// The query string plus, for form-encoded bodies, the body's fields (body wins).
kova::Result<Params> ParseRequestParams(const httplib::Request& req);

// Sets the cross-origin headers, replacing earlier values.
void setCors(httplib::Response& res);

// One row of a route's decoding table: a text or integer target.
struct Field {
  std::string key;
  std::variant<std::string*, int64_t*> target;
};

// Parses the parameters, sets the cross-origin headers and fills the table's
// fields in order. On a parse or integer conversion failure it answers status
// 400 with the error text and a line end, stores the text in *error_text and
// returns false.
bool Decode(const httplib::Request& req, httplib::Response& res, const std::vector<Field>& table,
            std::string* error_text = nullptr);

// Reads a decimal integer the way query values are read; it must fit in 32 bits.
kova::Result<int64_t> ParseInt(const std::string& s);

}  // namespace service
