// Queries and updates of JSON documents by dotted path, and readers for texts
// that hold several JSON values one after another.
//
// Path syntax (Get, SetNumber):
//   "a.b.c"      member c of member b of member a
//   "a.2.b"      on an array, a decimal component is an index (0-based); on an
//                object it is a member name like any other
//   "a.#"        the number of elements of array a
//   "a.#.b"      the rest of the path ("b") applied to every element of array a;
//                the results form a new array, elements where the rest is
//                missing are left out ("a.#.b.#.c" gives an array of arrays)
//   "\"          escapes the next character: "x\.y" is the member "x.y",
//                "\#" the member "#"; Escape() makes any name safe
// The empty path selects the document itself. A path that does not match
// gives a missing Value (no error): Exists() is false, String() is "",
// Float()/Int() are 0, Array() is empty, Raw() is "".
//
// Example (the streaming message):
//   Json doc = ...;
//   Value key = Get(doc, "RowsAlignedData.#.Kafkakey");  // array of the keys
//   key.Raw()                                            // ["a","b"]
//   for (const Value& set : Get(doc, "RowsAlignedData").Array())
//     Value td = set.Get("TrainingData");                // array, or string holding one
//   Get(doc, "numericstreams." + Escape(name)).Array()   // empty when missing or null
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace kova::jsonpath {

using kova::json::Json;

// The result of a query. It may point into the queried document (keep the
// document alive and unchanged while using it) or own a built array ("#").
class Value {
 public:
  Value() = default;

  bool Exists() const { return ptr_ != nullptr; }
  bool IsNull() const { return ptr_ != nullptr && ptr_->is_null(); }
  bool IsArray() const { return ptr_ != nullptr && ptr_->is_array(); }
  bool IsObject() const { return ptr_ != nullptr && ptr_->is_object(); }
  bool IsString() const { return ptr_ != nullptr && ptr_->is_string(); }
  bool IsNumber() const { return ptr_ != nullptr && ptr_->is_number(); }

  // The underlying JSON; null when missing.
  const Json& json() const;

  // Text form: a string as it is (no quotes), a number in the system's form
  // (plain decimal below 1e21, integral values without ".0"), true/false,
  // arrays and objects as compact JSON; "" when missing or null.
  std::string String() const;
  // Compact JSON text of the value ("\"abc\"" for a string); "" when missing.
  std::string Raw() const;
  // A number; a string is read as a number when the whole text is one; true is
  // 1; everything else 0.
  double Float() const;
  // A number truncated toward zero; a string read as a decimal integer (whole
  // text, optional sign); everything else 0.
  int64_t Int() const;

  // Elements of an array; a null or missing value gives none; any other single
  // value gives a list of itself.
  std::vector<Value> Array() const;
  // Calls fn(key, value) for every member of an object (key is a string Value)
  // or every element of an array (key is the index as a number Value), in
  // order, until fn returns false. Other values call nothing.
  void ForEach(const std::function<bool(const Value& key, const Value& value)>& fn) const;

  // Query relative to this value.
  Value Get(std::string_view path) const;

 private:
  friend struct ValueAccess;

  const Json* ptr_ = nullptr;
  std::shared_ptr<const Json> owned_;
};

// Query a parsed document. The result may point into `doc`.
Value Get(const Json& doc, std::string_view path);

// Name made safe as one path component (escapes '.', '#', '*', '?' and '\').
std::string Escape(std::string_view name);

// Sets the number at `path` (no "#" allowed). Missing object members along the
// way are created as objects, a null becomes an object; an existing member is
// replaced in place, so member order is kept. An array index must be in range
// (or equal to the length, which appends). Errors when the path runs into a
// value that is neither object nor array.
Status SetNumber(Json& doc, std::string_view path, double value);

// The same on JSON text: parse, set, write back compactly (kova::json::Dump).
Result<std::string> SetNumber(std::string_view json_text, std::string_view path, double value);

// Calls fn for each JSON value of a text of values written one after another
// ("{...}{...}", "[1] 2 \"x\"", white space between them optional), in order,
// until fn returns false. An unparsable value stops the walk with its error
// (values before it have been passed to fn already).
Status ForEachValue(std::string_view text, const std::function<bool(const Json& value)>& fn);

// Length of the JSON value starting at text[pos] (after white space, which is
// counted), without parsing it; 0 when no complete value starts there.
size_t ValueLength(std::string_view text, size_t pos);

// Lenient reading of a text that holds a JSON object, possibly followed by more
// text: reading starts at the first '{' (the first non-blank character must be
// '{', else an error); members are name-value pairs, commas between them
// optional; the member list ends at the object's closing brace, at the end of
// the text, or where something other than a string stands in place of a
// member name (such as the '{' of a following object). For a name seen twice
// the first value counts. A member whose value is missing or incomplete at the
// end of the text is dropped.
Result<Json> ParseLenientObject(std::string_view text);

// Compact JSON with the members of every object in ascending byte order of
// their names, numbers in the system's form (kova::json::Dump).
std::string DumpSorted(const Json& value);

}  // namespace kova::jsonpath
