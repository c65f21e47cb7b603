/*
 * Turns separated text into records and writes records back as text. Next runs ParseRecord on the
 * bytes at hand; when they stop short of a full record, Fill brings more and the record is parsed
 * again from its start. This works because ParseRecord keeps its position and line in locals and
 * stores them in pos_ and line_ when the record is complete. A reader over text starts with eof_
 * set, so it never reads from a descriptor. AppendField and AppendRecord write with commas,
 * whatever separator a reader uses.
 */
#include "common/csv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kova::csv {
namespace {

constexpr size_t kChunk = 1 << 20;

std::string LineError(long line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

Reader Reader::FromFd(int fd) {
  Reader r;
  r.fd_ = fd;
  return r;
}

Reader Reader::FromText(std::string_view text) {
  Reader r;
  r.text_ = text;
  r.eof_ = true;
  return r;
}

// Moves the unread tail to the front of buf_ and reads behind it, so field views handed out
// earlier stop being valid.
Status Reader::Fill() {
  if (eof_) return Status::Ok();
  size_t keep = text_.size() - pos_;
  if (keep > 0 && pos_ > 0) std::memmove(buf_.data(), buf_.data() + pos_, keep);
  pos_ = 0;
  if (buf_.empty()) {
    buf_.resize(kChunk);
  } else if (keep == buf_.size()) {
    // One record longer than the buffer: grow it.
    buf_.resize(buf_.size() * 2);
  }
  ssize_t got;
  do {
    got = ::read(fd_, buf_.data() + keep, buf_.size() - keep);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return MakeError(std::string("read: ") + std::strerror(errno));
  if (got == 0) eof_ = true;
  text_ = std::string_view(buf_.data(), keep + static_cast<size_t>(got));
  return Status::Ok();
}

Reader::Parse Reader::SkipByteOrderMark() {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Fewer than three bytes may be a mark cut by a short read, so more input is needed to tell.
  if (text_.size() - pos_ < kBom.size() && !eof_) return Parse::kNeedMore;
  if (text_.substr(pos_, kBom.size()) == kBom) pos_ += kBom.size();
  start_checked_ = true;
  return Parse::kOk;
}

Reader::Parse Reader::DetectSeparator() {
  size_t commas = 0, semicolons = 0, tabs = 0;
  bool quoted = false;
  size_t p = pos_;
  for (; p < text_.size(); ++p) {
    const char c = text_[p];
    // A doubled quote flips the flag twice, so separators after it still count as inside the
    // field.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    commas += c == ',';
    semicolons += c == ';';
    tabs += c == '\t';
  }
  if (p >= text_.size() && !eof_) return Parse::kNeedMore;
  sep_ = ',';
  // Semicolons win a tie with tabs, but must beat the commas: 1 comma, 2 semicolons and 2 tabs
  // give ';'.
  if (semicolons > commas && semicolons >= tabs) sep_ = ';';
  if (tabs > commas && tabs > semicolons) sep_ = '\t';
  return Parse::kOk;
}

Reader::Parse Reader::EndField(size_t& p, long& line, bool& done) const {
  const size_t n = text_.size();
  done = true;
  if (p >= n) return Parse::kOk;  // end of input (callers checked eof_)
  const char c = text_[p];
  if (c == sep_) {
    ++p;
    done = false;
    return Parse::kOk;
  }
  if (c == '\n') {
    ++p;
    ++line;
    return Parse::kOk;
  }
  if (c == '\r') {
    // A "\r" in the last byte may be half of "\r\n"; taking it alone would count one line end
    // twice.
    if (p + 1 >= n && !eof_) return Parse::kNeedMore;
    p += p + 1 < n && text_[p + 1] == '\n' ? 2 : 1;
    ++line;
    return Parse::kOk;
  }
  return Parse::kError;
}

Reader::Parse Reader::ParseRecord(std::vector<std::string_view>& fields) {
  if (!start_checked_) {
    if (Parse s = SkipByteOrderMark(); s != Parse::kOk) return s;
  }
  if (sep_ == kDetect) {
    if (Parse s = DetectSeparator(); s != Parse::kOk) return s;
  }
  const char* d = text_.data();
  const size_t n = text_.size();
  size_t p = pos_;
  long line = line_;

  // Empty lines between records ("\n", "\r\n" or a lone "\r").
  for (;;) {
    if (p >= n) {
      if (!eof_) return Parse::kNeedMore;
      pos_ = p;
      line_ = line;
      return Parse::kEnd;
    }
    if (d[p] == '\n') {
      ++p;
      ++line;
      continue;
    }
    if (d[p] == '\r') {
      if (p + 1 >= n && !eof_) return Parse::kNeedMore;
      p += p + 1 < n && d[p + 1] == '\n' ? 2 : 1;
      ++line;
      continue;
    }
    break;
  }

  // A retry after kNeedMore starts the record over, so pieces of the unfinished attempt must go.
  refs_.clear();
  scratch_.clear();
  const long rec_line = line;
  bool done = false;
  while (!done) {
    if (p < n && d[p] == '"') {
      const long field_line = line;
      size_t q = p + 1;
      size_t seg = q;
      bool in_scratch = false;
      // Offsets are kept instead of views because scratch_ may move its memory while it grows.
      const size_t scratch_off = scratch_.size();
      for (;;) {
        const void* hit = q < n ? std::memchr(d + q, '"', n - q) : nullptr;
        if (hit == nullptr) {
          if (!eof_) return Parse::kNeedMore;
          error_ = LineError(field_line, "quoted field not closed before the end of the input");
          return Parse::kError;
        }
        const size_t qq = static_cast<size_t>(static_cast<const char*>(hit) - d);
        line += std::count(d + q, d + qq, '\n');
        // A quote in the last byte may be the first of a doubled pair, which only the next byte
        // can tell.
        if (qq + 1 >= n && !eof_) return Parse::kNeedMore;
        if (qq + 1 < n && d[qq + 1] == '"') {
          // For "a""b" the first hit appends a and one quote, the search resumes at b, and the
          // last hit appends b, giving a"b.
          in_scratch = true;
          scratch_.append(d + seg, qq + 1 - seg);  // keeps one of the two quotes
          seg = q = qq + 2;
          continue;
        }
        if (in_scratch) {
          scratch_.append(d + seg, qq - seg);
          refs_.push_back({true, scratch_off, scratch_.size() - scratch_off});
        } else {
          refs_.push_back({false, p + 1, qq - (p + 1)});
        }
        p = qq + 1;
        break;
      }
      const Parse end = EndField(p, line, done);
      if (end == Parse::kError) {
        error_ = LineError(line, "unexpected text after the closing quote of a field");
      }
      if (end != Parse::kOk) return end;
    } else {
      const size_t s = p;
      while (p < n) {
        const char c = d[p];
        if (c == sep_ || c == '\n' || c == '\r') break;
        if (c == '"') {
          error_ = LineError(line, "quote inside an unquoted field");
          return Parse::kError;
        }
        ++p;
      }
      if (p >= n && !eof_) return Parse::kNeedMore;
      refs_.push_back({false, s, p - s});
      // The scan above stops at a separator, a line break or the end, so EndField cannot return
      // kError here and no message is set.
      if (const Parse end = EndField(p, line, done); end != Parse::kOk) return end;
    }
  }

  // A negative count enters neither branch, which lets records differ in length.
  if (fields_per_record_ == 0) {
    fields_per_record_ = static_cast<int>(refs_.size());
  } else if (fields_per_record_ > 0 && refs_.size() != static_cast<size_t>(fields_per_record_)) {
    error_ = LineError(rec_line, "wrong number of fields (" + std::to_string(refs_.size()) +
                                     ", expected " + std::to_string(fields_per_record_) + ")");
    return Parse::kError;
  }

  fields.resize(refs_.size());
  for (size_t i = 0; i < refs_.size(); ++i) {
    const FieldRef& r = refs_[i];
    fields[i] = r.scratch ? std::string_view(scratch_.data() + r.off, r.len)
                          : std::string_view(d + r.off, r.len);
  }
  pos_ = p;
  line_ = line;
  record_line_ = rec_line;
  return Parse::kOk;
}

Result<bool> Reader::Next(std::vector<std::string_view>& fields) {
  // An earlier failure is repeated instead of parsing again at the bad record.
  if (!error_.empty()) return MakeError(error_);
  for (;;) {
    switch (ParseRecord(fields)) {
      case Parse::kOk:
        return true;
      case Parse::kEnd:
        return false;
      case Parse::kError:
        return MakeError(error_);
      case Parse::kNeedMore: {
        // kNeedMore comes only while eof_ is unset, so each pass adds bytes, sets eof_ or fails,
        // and the loop ends.
        Status s = Fill();
        if (!s.ok()) {
          error_ = s.message();
          return MakeError(error_);
        }
        break;
      }
    }
  }
}

Result<std::vector<std::vector<std::string>>> ReadAll(std::string_view text) {
  Reader reader = Reader::FromText(text);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string_view> fields;
  for (;;) {
    Result<bool> more = reader.Next(fields);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // Copied into strings, since the views end with the next call of Next.
    out.emplace_back(fields.begin(), fields.end());
  }
  return out;
}

bool NeedsQuotes(std::string_view field) {
  // An empty field is written bare: a,,b reads back with an empty middle field.
  if (field.empty()) return false;
  if (field.front() == ' ' || field.front() == '\t') return true;
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendField(out, fields[i]);
  }
  out += '\n';
}

}  // namespace kova::csv
