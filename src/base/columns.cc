/*
 * Turns the text cells of one input row into the numbers a model takes, as a list of typed columns
 * directs. EncodeText splits a comma-separated line, sizes a buffer with Features and lets Encode
 * fill it column by column. Features, FeatureNames and Encode must agree on the number and order
 * of values per column, because Encode writes through a bare pointer. ToJson and FromJson carry
 * the same column list to and from JSON.
 */
#include "base/columns.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/dataset.h"
#include "common/text.h"

namespace base {
namespace {

// ToJson indexes this by the numeric value of the kind, so the order must follow the enum, and
// FromJson must accept the same words.
constexpr const char* kKindNames[] = {"number", "category", "date"};
// Same order as the values ReadDate stores.
constexpr const char* kDateFeatures[] = {"year", "month", "weekday"};

// Reads exactly n digits starting at the given position. On failure out may already hold a partial
// number, so use it only after true.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the year. 1970-01-01 becomes year 1969 with doy 306 and doe 135080 in era 4, and 4 * 146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// The whole cell must be a number: "12abc", " 5" and an out-of-range "1e999" are refused.
// from_chars takes no leading plus, so it is skipped by hand, and "+-5" has to be turned down
// here.
bool ReadNumberCell(std::string_view s, double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && ptr == e;
}

// Takes YYYY-MM-DD or YYYY/MM/DD with the same separator twice. After a "T" or a blank the rest is
// ignored, so a timestamp reads as its date. The features are written only on success.
bool ReadDate(std::string_view text, double features[3]) {
  int y, m, d;
  if (text.size() < 10 || !Digits(text, 0, 4, y) || !Digits(text, 5, 2, m) ||
      !Digits(text, 8, 2, d)) {
    return false;
  }
  const char sep = text[4];
  if ((sep != '-' && sep != '/') || text[7] != sep) return false;
  if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const long days = DaysFromCivil(y, m, d);
  features[0] = y;
  features[1] = m;
  // Adding 11 keeps the value positive for days before 1970. Day 0 gives 11 % 7 = 4 and day -1
  // gives 10 % 7 = 3, so Sunday is 0.
  features[2] = static_cast<double>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return true;
}

size_t InputColumn::Features() const {
  switch (kind) {
    case ColumnKind::kNumber: return 1;
    case ColumnKind::kDate: return 3;
    // Three levels with both other and missing take five values.
    case ColumnKind::kCategory: return levels.size() + (other ? 1 : 0) + (missing ? 1 : 0);
  }
  return 0;
}

size_t InputSchema::Features() const {
  size_t n = 0;
  for (const auto& c : columns) n += c.Features();
  return n;
}

std::vector<std::string> InputSchema::FeatureNames() const {
  std::vector<std::string> names;
  for (const auto& c : columns) {
    switch (c.kind) {
      case ColumnKind::kNumber: names.push_back(c.name); break;
      case ColumnKind::kDate:
        for (const char* f : kDateFeatures) names.push_back(c.name + "_" + f);
        break;
      case ColumnKind::kCategory:
        // A level's comma would split the test-results file's header.
        for (std::string level : c.levels) {
          // The loop variable is a copy, so the stored levels keep their commas and still match
          // cells exactly.
          for (char& ch : level)
            if (ch == ',' || ch == '\n' || ch == '\r') ch = ' ';
          names.push_back(c.name + "=" + level);
        }
        if (c.other) names.push_back(c.name + "=(other)");
        if (c.missing) names.push_back(c.name + "=(missing)");
        break;
    }
  }
  return names;
}

// The caller provides room for Features() values at out. An unreadable number stops the row
// midway, with the values of earlier columns already written.
kova::Status InputSchema::Encode(const std::vector<std::string_view>& cells, double* out) const {
  if (cells.size() != columns.size()) {
    return kova::MakeError("Invalid input dimension - expected: " + std::to_string(columns.size()) +
                           " got: " + std::to_string(cells.size()));
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const InputColumn& c = columns[i];
    const std::string_view cell = cells[i];
    const bool blank = IsMissingCell(cell);
    switch (c.kind) {
      case ColumnKind::kNumber: {
        double v = 0;
        if (blank) {
          // A blank number is replaced by the column's stored mean, or by 0 when it has none.
          v = c.means.empty() ? 0.0 : c.means[0];
        } else if (!ReadNumberCell(cell, v)) {
          return kova::MakeError("input " + std::to_string(i + 1) + " (" + c.name +
                                 "): cannot read \"" + std::string(cell) + "\" as a number");
        }
        *out++ = v;
        break;
      }
      case ColumnKind::kDate: {
        double f[3];
        const bool read = !blank && ReadDate(cell, f);
        // An unreadable date predicts as a blank one does.
        for (size_t k = 0; k < 3; ++k) *out++ = read ? f[k] : (k < c.means.size() ? c.means[k] : 0.0);
        break;
      }
      case ColumnKind::kCategory: {
        bool placed = false;
        // One value per level, 1 for an exact match. With levels a and b plus other and missing,
        // "b" gives 0,1,0,0, "z" gives 0,0,1,0 and a blank gives 0,0,0,1. Without the extra slots,
        // an unknown or blank cell is all zeros.
        for (const auto& level : c.levels) {
          const bool hit = !blank && cell == level;
          placed = placed || hit;
          *out++ = hit ? 1.0 : 0.0;
        }
        if (c.other) *out++ = !blank && !placed ? 1.0 : 0.0;
        if (c.missing) *out++ = blank ? 1.0 : 0.0;
        break;
      }
    }
  }
  return kova::Status::Ok();
}

kova::Result<std::string> InputSchema::EncodeText(const std::string& inputdata) const {
  std::vector<std::string_view> cells;
  std::string_view rest(inputdata);
  // Each comma ends a cell, with no quoting. "1,,3" has three cells, a trailing comma adds an
  // empty one, and an empty text is one empty cell, so the count check in Encode sees them all.
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view cell = rest.substr(0, comma);
    // Blanks around a value are no part of it.
    while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
    cells.push_back(cell);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<double> values(Features());
  if (auto st = Encode(cells, values.data()); !st.ok()) return st.error();
  std::string text;
  char buf[32];
  for (size_t i = 0; i < values.size(); ++i) {
    // Seventeen significant digits let a double read back to exactly the same value.
    std::snprintf(buf, sizeof buf, "%.17g", values[i]);
    if (i) text += ',';
    text += buf;
  }
  return text;
}

kova::json::Json InputSchema::ToJson() const {
  kova::json::Json cols = kova::json::Json::array();
  for (const auto& c : columns) {
    kova::json::Json j;
    j["Name"] = c.name;
    j["Kind"] = kKindNames[static_cast<int>(c.kind)];
    if (c.kind == ColumnKind::kCategory) {
      j["Categories"] = c.levels;
      j["Other"] = c.other;
      j["Missing"] = c.missing;
    } else {
      j["Means"] = c.means;
    }
    cols.push_back(j);
  }
  return cols;
}

// Strict about names and kinds, lenient about the rest: absent or mistyped flags read as false,
// and list entries of the wrong type are skipped. A skipped level also lowers the count that
// Features reports.
kova::Result<InputSchema> InputSchema::FromJson(const kova::json::Json& j) {
  InputSchema s;
  if (!j.is_array()) return kova::MakeError("the input schema is not a list");
  for (const auto& c : j) {
    if (!c.is_object() || !c.contains("Name") || !c["Name"].is_string() || !c.contains("Kind") ||
        !c["Kind"].is_string()) {
      return kova::MakeError("an input of the schema has no name or kind");
    }
    InputColumn col;
    col.name = c["Name"].get<std::string>();
    const std::string kind = c["Kind"].get<std::string>();
    if (kind == "number") {
      col.kind = ColumnKind::kNumber;
    } else if (kind == "date") {
      col.kind = ColumnKind::kDate;
    } else if (kind == "category") {
      col.kind = ColumnKind::kCategory;
    } else {
      return kova::MakeError("unknown input kind " + kind);
    }
    if (c.contains("Categories") && c["Categories"].is_array()) {
      for (const auto& l : c["Categories"])
        if (l.is_string()) col.levels.push_back(l.get<std::string>());
    }
    col.other = c.contains("Other") && c["Other"].is_boolean() && c["Other"].get<bool>();
    col.missing = c.contains("Missing") && c["Missing"].is_boolean() && c["Missing"].get<bool>();
    if (c.contains("Means") && c["Means"].is_array()) {
      for (const auto& m : c["Means"])
        if (m.is_number()) col.means.push_back(m.get<double>());
    }
    s.columns.push_back(std::move(col));
  }
  return s;
}

}  // namespace base
