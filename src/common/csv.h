// Comma-separated values with standard double-quote quoting: a streaming
// reader that never holds more than a chunk (plus the current record) in memory,
// and the quoting used when writing.
//
// Reading rules:
// - Records end with "\n", "\r\n" or a lone "\r"; a final record needs no line end.
// - A UTF-8 byte-order mark at the start of the input is skipped.
// - Fields are separated by a comma, or by the reader's separator when set (see
//   set_separator: it may be found from the first record).
// - A field that starts with '"' is quoted: it ends at the next lone '"', inner
//   quotes are doubled (""), and it may hold separators and line breaks. After the
//   closing quote only a separator or the end of the record may follow.
// - A '"' inside an unquoted field is an error.
// - Empty lines between records are skipped.
// - By default every record must have as many fields as the first one.
// Errors name the line (1-based, counting line breaks inside quoted fields).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kova::csv {

class Reader {
 public:
  // Reads from an open file descriptor (not closed by the reader).
  static Reader FromFd(int fd);
  // Reads from text that must outlive the reader.
  static Reader FromText(std::string_view text);

  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

  // Check of the field count: 0 (default) takes it from the first record, a
  // positive value fixes it, a negative value allows any count.
  void set_fields_per_record(int n) { fields_per_record_ = n; }

  // Field separator: ',' by default; kDetect finds it from the first record (the
  // most frequent of ',' ';' and tab outside quotes; ',' on ties or when none).
  static constexpr char kDetect = '\0';
  void set_separator(char sep) { sep_ = sep; }
  char separator() const { return sep_; }

  // Next record into `fields`; the views stay valid until the next call.
  // true: a record was read; false: end of input; error: malformed input or a
  // read failure (further calls keep failing).
  Result<bool> Next(std::vector<std::string_view>& fields);

  // Line on which the last record read began.
  long line() const { return record_line_; }

 private:
  enum class Parse { kOk, kEnd, kNeedMore, kError };
  Reader() = default;
  Parse ParseRecord(std::vector<std::string_view>& fields);
  Parse SkipByteOrderMark();
  Parse DetectSeparator();
  // After a field at `p`: kOk with `p` moved past a separator (`done` false) or a
  // record end (`done` true, `line` counted); kError for other text.
  Parse EndField(size_t& p, long& line, bool& done) const;
  Status Fill();

  struct FieldRef {
    bool scratch;
    size_t off, len;
  };

  int fd_ = -1;
  std::string_view text_;  // valid input: the caller's text or buf_[0, len_)
  std::string buf_;
  size_t pos_ = 0;         // start of the unread input within text_
  bool eof_ = false;
  long line_ = 1;          // line at pos_
  long record_line_ = 0;
  int fields_per_record_ = 0;
  char sep_ = ',';
  bool start_checked_ = false;  // byte-order mark looked for
  std::string error_;      // sticky error
  std::vector<FieldRef> refs_;
  std::string scratch_;
  // Set by ParseRecord.
  size_t next_pos_ = 0;
  long next_line_ = 0;
};

// Reads every record of `text` (field count checked as by default).
Result<std::vector<std::vector<std::string>>> ReadAll(std::string_view text);

// True when the field must be written quoted: it holds a comma, a double quote,
// a line break, or begins with a blank.
bool NeedsQuotes(std::string_view field);

// Appends the field, quoted (inner quotes doubled) when needed.
void AppendField(std::string& out, std::string_view field);

// Appends one record: fields separated by commas, ended by "\n".
void AppendRecord(std::string& out, const std::vector<std::string>& fields);

}  // namespace kova::csv
