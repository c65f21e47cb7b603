// What each input column of a training file is (a number, a category or a date) and how
// it becomes the numbers the learners read. Kept with the model, so a prediction sends
// the file's own kind of values: text for a category, a date as written, blanks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace base {

enum class ColumnKind { kNumber, kCategory, kDate };

struct InputColumn {
  std::string name;
  ColumnKind kind = ColumnKind::kNumber;
  // Category: the levels with a feature of their own, most frequent first; `other` and
  // `missing` add one feature each for every other level and for a blank.
  std::vector<std::string> levels;
  bool other = false;
  bool missing = false;
  // Number and date: each feature's training mean, which a blank takes.
  std::vector<double> means;

  size_t Features() const;
};

// The inputs a prediction sends, in order. Empty for a file whose inputs are all
// numbers without blanks: its rows go to the model as they are.
struct InputSchema {
  std::vector<InputColumn> columns;

  bool empty() const { return columns.empty(); }
  size_t Features() const;
  std::vector<std::string> FeatureNames() const;
  // One row of cells, one per column, into Features() values. A category never seen in
  // training counts as "other" (all zeros without it); a blank takes the missing
  // feature or the mean. A number column's cell that is no number is an error.
  kova::Status Encode(const std::vector<std::string_view>& cells, double* out) const;
  // A prediction's "v1,v2,..." text (cells split at commas) as the numbers the model
  // reads, written as a prediction's input text.
  kova::Result<std::string> EncodeText(const std::string& inputdata) const;

  kova::json::Json ToJson() const;
  static kova::Result<InputSchema> FromJson(const kova::json::Json& j);
};

// The record's member holding the schema (an addition; absent for all-numeric files).
inline constexpr const char* kSchemaMember = "Inputschema";

// The record's member naming a classification's two labels as written, class 0 first
// (an addition; absent for a 0/1 target).
inline constexpr const char* kClassesMember = "Classes";

// A date as written "YYYY-MM-DD" (or with '/'), optionally followed by a time: its
// year, month and day of the week (0 Sunday). False when the text is no such date.
bool ReadDate(std::string_view text, double features[3]);

// The whole cell as a number (a leading '+' allowed).
bool ReadNumberCell(std::string_view s, double& v);

}  // namespace base
