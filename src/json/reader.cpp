// Reading the few JSON shapes the program accepts. simdjson parses and checks
// every byte (choosing the fastest code for the processor at run time); the
// values are then copied out of its parsed form. Log files and bridge
// arguments can be hundreds of MB: large lists are parsed in pieces (below),
// and nothing else is built on the way.
//
// simdjson refuses a document with invalid UTF-8 anywhere, and a \u escape of
// a lone surrogate. Both are read here as U+FFFD: when the parser refuses for
// either reason, the strings are repaired in a copy and the copy is parsed.
// (The same goes for numbers too large for it, which are never read.)

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail/pieces.h"
#include "json/json.h"
#include "text/json_scan.h"
#include "text/utf8.h"
#include "util/huge_pages.h"

namespace lumaxo::json {
namespace {

namespace dom = simdjson::dom;
using simdjson::error_code;

// ---- repairing strings ----

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at p (6 bytes available), or -1.
int escapedUnit(const char* p) {
  if (p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int digit = hexValue(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Copies `json` into `out` with, inside strings, each byte that is not part of
// well-formed UTF-8 replaced by U+FFFD and each \u escape of a lone surrogate
// by \ufffd; and each number replaced by 0: simdjson refuses well-formed
// numbers beyond 64-bit integers and doubles, and no number is ever read
// (they stand under unknown keys, or are refused as a field's type anyway).
// Anything malformed is copied as it is, so it stays malformed. Returns
// whether anything was replaced.
bool repairText(std::string_view json, std::string& out) {
  out.clear();
  out.reserve(json.size() + json.size() / 8 + simdjson::SIMDJSON_PADDING);
  const char* p = json.data();
  const char* const end = p + json.size();
  bool inString = false;
  bool changed = false;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!inString && isNumberByte(*p)) {
      const char* start = p;
      while (p < end && isNumberByte(*p)) ++p;
      const std::string_view token(start, p - start);
      if (text::IsJsonNumber(token) && token != "0") {
        out.push_back('0');
        changed = true;
      } else {
        out.append(token);
      }
    } else if (!inString) {
      inString = c == '"';
      out.push_back(*p++);
    } else if (c == '"') {
      inString = false;
      out.push_back(*p++);
    } else if (c == '\\') {
      const int unit = end - p >= 6 ? escapedUnit(p) : -1;
      if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 12) {
        const int low = escapedUnit(p + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(p, 12);
          p += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out.append("\\ufffd");
        p += 6;
        changed = true;
      } else {
        // Any other escape keeps its two leading bytes together, so an
        // escaped quote does not end the string.
        const std::size_t n = end - p >= 2 ? 2 : 1;
        out.append(p, n);
        p += n;
      }
    } else if (c >= 0x80) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t n =
          text::Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++p;
        changed = true;
      } else {
        out.append(p, n);
        p += n;
      }
    } else {
      out.push_back(*p++);
    }
  }
  return changed;
}

// ---- failures ----

std::string_view typeName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

std::string_view syntaxDetail(error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "it holds no value";
    case simdjson::UTF8_ERROR:
      return "it holds bytes that are not UTF-8 outside a string";
    case simdjson::UNCLOSED_STRING:
      return "a string is not closed";
    case simdjson::STRING_ERROR:
      return "a string holds an invalid escape sequence";
    case simdjson::UNESCAPED_CHARS:
      return "a string holds a control character that is not escaped";
    case simdjson::NUMBER_ERROR:
      return "a number is invalid";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "a word is not true, false or null";
    case simdjson::DEPTH_ERROR:
      return "arrays and objects are nested too deeply";
    case simdjson::CAPACITY:
      return "it is too large to read (4 GB at most)";
    case simdjson::MEMALLOC:
      return "there is not enough memory to read it";
    case simdjson::TRAILING_CONTENT:
      return "something follows the value";
    default:
      return "a bracket, brace, comma, colon or quote is missing or out of place";
  }
}

// ---- keys ----

// Where a value stands, for messages; built into text only on failure.
struct Where {
  const std::string_view* job = nullptr;  // the job id of a log map entry
  std::size_t record = 0;                 // 1-based number in a log list, 0 if none

  std::string prefix() const {
    std::string text;
    if (job != nullptr) text.append("Job \"").append(*job).append("\": ");
    if (record != 0) {
      text.append(text.empty() ? "Log record " : "log record ");
      text.append(std::to_string(record)).append(": ");
    }
    return text;
  }
};

enum class Match { none, folded, exact };

// Equal ignoring letter case. `name` is ASCII; besides ASCII letters, the
// two non-ASCII letters whose lower case is ASCII (U+017F long s, U+212A
// Kelvin sign) match too.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char want : name) {
    const char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want + 32) : want;
    if (k >= key.size()) return false;
    char got = key[k];
    if (got >= 'A' && got <= 'Z') got = static_cast<char>(got + 32);
    if (got == lower) {
      ++k;
    } else if (lower == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (lower == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// The fields of one kind of object: their keys and where each value goes.
template <class T, std::size_t N>
struct FieldTable {
  std::string_view keys[N];
  std::string T::*members[N];
};

constexpr FieldTable<model::LogData, 6> kLogDataFields = {
    {"level", "jobId", "serviceName", "time", "functionName", "data"},
    {&model::LogData::Level, &model::LogData::JobId, &model::LogData::ServiceName,
     &model::LogData::Time, &model::LogData::FunctionName, &model::LogData::Data}};

constexpr FieldTable<model::CommonResponse, 2> kCommonResponseFields = {
    {"code", "message"}, {&model::CommonResponse::Code, &model::CommonResponse::Message}};

// Why a read stopped: the text is not well-formed JSON (a simdjson code), or
// it is, but does not have the shape asked for (a message).
struct ReadFailure {
  error_code code = simdjson::SUCCESS;
  std::string message;

  bool wrongShape(std::string text) {
    message = std::move(text);
    return false;
  }
};

std::string found(std::string_view expected, dom::element_type type) {
  return std::string(expected) + ", found " + std::string(typeName(type));
}

// ---- values ----

// Accessors for an element whose type has been checked.
dom::object asObject(dom::element element) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return dom::object{};
  return object;
}
dom::array asArray(dom::element element) {
  dom::array array;
  if (element.get_array().get(array) != simdjson::SUCCESS) return dom::array{};
  return array;
}
std::string_view asString(dom::element element) {
  std::string_view text;
  if (element.get_string().get(text) != simdjson::SUCCESS) return std::string_view{};
  return text;
}

// Reads an object's keys into `target`: a key that names a field exactly
// wins over one that matches it only ignoring case, whatever their order;
// among equals the last one counts. A null value leaves the field as it is.
template <class T, std::size_t N>
bool readFields(dom::object object, const FieldTable<T, N>& table, T& target, const Where& where,
                ReadFailure& r, bool keep = true) {
  Match best[N] = {};
  // Objects of one list mostly give their keys in one order: looking first
  // where the last key's successor was saves most comparisons.
  std::size_t next = 0;
  for (dom::key_value_pair field : object) {
    std::size_t index = N;
    Match match = Match::none;
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = next + k < N ? next + k : next + k - N;
      if (field.key == table.keys[i]) {
        index = i;
        match = Match::exact;
        next = i + 1 < N ? i + 1 : 0;
        break;
      }
    }
    if (index == N) {
      for (std::size_t i = 0; i < N; ++i) {
        if (equalFold(field.key, table.keys[i])) {
          index = i;
          match = Match::folded;
          break;
        }
      }
      if (index == N) continue;  // unknown keys are ignored
    }
    const dom::element_type type = field.value.type();
    if (type == dom::element_type::STRING) {
      if (keep && match >= best[index]) {
        (target.*table.members[index]).assign(asString(field.value));
        best[index] = match;
      }
    } else if (type != dom::element_type::NULL_VALUE) {
      std::string message = where.prefix();
      message.append("\"").append(field.key).append("\" is ").append(typeName(type));
      message.append("; a string or null was expected");
      return r.wrongShape(std::move(message));
    }
  }
  return true;
}

// Room for `count` records. Filling a large new block page by page costs
// more than decoding into it on some systems; large pages cut the page
// faults 512-fold. Only a hint: where it is refused, nothing changes.
void reserveRecords(model::Batch& out, std::size_t count) {
  if (count <= out.capacity()) return;
  out.reserve(count);
  const std::size_t bytes = out.capacity() * sizeof(model::LogData);
  if (bytes >= util::kHugePagesWorthIt) util::AdviseHugePages(out.data(), bytes);
}

// Records decoded into storage that is used again: the first `used`
// records of `store` are this run's, the ones after them wait, with their
// strings' memory, to be written over.
struct RecordRun {
  model::Batch store;
  std::size_t used = 0;
  // Only checking: records are read for their verdict, their texts not kept.
  bool checkOnly = false;

  model::LogData& next() {
    if (checkOnly) {
      if (store.empty()) store.emplace_back();
      ++used;
      return store.front();
    }
    if (used == store.size()) return store.emplace_back(), store[used++];
    model::LogData& record = store[used++];
    for (std::string* field : {&record.Level, &record.JobId, &record.ServiceName, &record.Time,
                               &record.FunctionName, &record.Data}) {
      field->clear();  // keeps its memory
    }
    return record;
  }
};

// Adds the elements of a log list to `out`: objects, or null for an empty
// record. Numbers in messages go on from `numbered`.
bool readLogArray(dom::array array, RecordRun& out, std::size_t numbered,
                  const std::string_view* job, ReadFailure& r) {
  const std::size_t needed = out.used + array.size();  // size() saturates at 2^24 - 1
  if (!out.checkOnly && needed > out.store.capacity()) {
    reserveRecords(out.store, std::max(needed, 2 * out.store.capacity()));
  }
  std::size_t number = numbered;
  for (dom::element element : array) {
    ++number;
    const dom::element_type type = element.type();
    if (type == dom::element_type::OBJECT) {
      if (!readFields(asObject(element), kLogDataFields, out.next(), Where{job, number}, r,
                      !out.checkOnly)) {
        return false;
      }
    } else if (type == dom::element_type::NULL_VALUE) {
      out.next();
    } else {
      std::string message = Where{job, number}.prefix();
      message.resize(message.size() - 2);  // "... log record 3" without ": "
      message.append(" is ").append(typeName(type)).append("; an object or null was expected");
      return r.wrongShape(std::move(message));
    }
  }
  return true;
}

// Appends the elements of a log list to `out`.
bool readLogArray(dom::array array, model::Batch& out, const std::string_view* job,
                  ReadFailure& r) {
  const std::size_t numbered = out.size();
  RecordRun run{std::move(out), numbered};
  const bool ok = readLogArray(array, run, run.used, job, r);
  out = std::move(run.store);
  return ok;
}

// ---- documents ----

// The parser of this thread. Its buffers (several times the size of the
// text) are kept for the next document while they are small, and freed
// after a large one so that a thread does not hold them for good.
dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}
constexpr std::size_t kKeptParserCapacity = 16 * 1024 * 1024;

// One decoding: the parser, the failure, and a buffer for pieces of text.
struct Decoder {
  dom::parser& parser = threadParser();
  ReadFailure r;
  std::string piece;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (parser.capacity() > kKeptParserCapacity) parser = dom::parser{};
  }

  // Parses `json` (the root stays valid until the next parse); when it is
  // refused for invalid UTF-8, a lone surrogate or a number out of range,
  // parses it repaired.
  bool parse(std::string_view json, dom::element& root) {
    r.code = parser.parse(json.data(), json.size()).get(root);
    if (r.code == simdjson::UTF8_ERROR || r.code == simdjson::STRING_ERROR ||
        r.code == simdjson::NUMBER_ERROR) {
      std::string repaired;
      if (repairText(json, repaired)) r.code = parser.parse(repaired).get(root);
    }
    return r.code == simdjson::SUCCESS;
  }
};

// The error of a text that cannot be JSON at all, or "".
std::string_view startError(std::string_view json) {
  if (json.empty()) return "Not valid JSON: the content is empty.";
  if (json.substr(0, 3) == "\xEF\xBB\xBF")
    return "Not valid JSON: it begins with a byte-order mark.";
  return {};
}

template <class T>
Result<T> finish(T&& value, const ReadFailure& r, bool ok) {
  Result<T> result;
  if (ok) {
    result.value = std::move(value);
    return result;
  }
  if (!r.message.empty()) {
    result.error = r.message;
  } else {
    result.error = "Not valid JSON: ";
    result.error.append(syntaxDetail(r.code));
  }
  result.error.push_back('.');
  return result;
}

// Parses `json` whole and hands its root to `read(root, value, reader)`.
template <class T, class Read>
Result<T> decode(std::string_view json, Read read) {
  if (const std::string_view error = startError(json); !error.empty()) {
    Result<T> result;
    result.error = error;
    return result;
  }
  Decoder d;
  T value{};
  dom::element root;
  const bool ok = d.parse(json, root) && read(root, value, d.r);
  return finish(std::move(value), d.r, ok);
}

// ---- scanning the structure ----
//
// Large lists are not parsed whole: that would take several times their
// size in parser memory. Their elements are found by a light scan that
// follows strings and nesting, and parsed in pieces of about a megabyte with
// the same parser, whose memory then stays small and is reused. Every piece
// is checked in full by the parser, so a list is accepted exactly when it
// would be as a whole; where the scan meets something it does not expect,
// the text is parsed whole instead, for the parser's own verdict.

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && text::IsJsonSpace(text[i])) ++i;
  return i;
}

// The part of a text that a scan has in memory. A text in memory is there
// whole. A text from a reader (a file) is read into a window that moves on
// with the scan, so that a large file is never held whole: the scan says
// which bytes it no longer needs, and the window drops them when it reads
// on. Positions count from the start of the text.
class Window {
 public:
  explicit Window(std::string_view text) : text_(text), atEnd_(true) {}
  explicit Window(const TextReader& read) : read_(&read) {}

  // Whether the text goes on to byte i, reading on as far as that.
  bool has(std::size_t i) {
    while (i - base_ >= text_.size()) {
      if (!more()) return false;
    }
    return true;
  }
  char at(std::size_t i) const { return text_[i - base_]; }
  std::string_view view(std::size_t from, std::size_t to) const {
    return text_.substr(from - base_, to - from);
  }
  // Up to n bytes from the start of the text; only before anything is
  // dropped.
  std::string_view start(std::size_t n) {
    has(n - 1);
    return text_.substr(0, n);
  }
  std::size_t skipSpace(std::size_t i) {
    while (has(i) && text::IsJsonSpace(at(i))) ++i;
    return i;
  }
  // The end of the value that starts at i (which the text has), as
  // text::SkipValue finds it. A value that reaches the end of what is in
  // memory may go on after it: the window reads on and scans it again.
  std::size_t skipValue(std::size_t i) {
    for (;;) {
      const std::size_t end = text::SkipValue(text_, i - base_);
      if (atEnd_ || (end != std::string_view::npos && end < text_.size())) {
        return end == std::string_view::npos ? end : base_ + end;
      }
      more();
    }
  }
  // The bytes before `pos` are no longer needed.
  void release(std::size_t pos) { released_ = std::max(released_, pos); }
  // Appends the bytes [from, to) to `out`: from memory where they still
  // are, else read again (which fails if the text no longer has them).
  bool copy(std::size_t from, std::size_t to, std::string& out) {
    if (from >= base_ && to - base_ <= text_.size()) {
      out.append(view(from, to));
      return true;
    }
    const std::size_t at = out.size();
    out.resize(at + (to - from));
    for (std::size_t done = from; done < to;) {
      Result<std::size_t> n =
          (*read_)(done, std::span<char>(out.data() + at + (done - from), to - done));
      if (!n.ok()) {
        error_ = std::move(n.error);
        return false;
      }
      if (n.value == 0) {
        error_ = "The file changed while it was being read.";
        return false;
      }
      done += std::min(n.value, to - done);
    }
    return true;
  }
  // The whole text, for a parse of it whole.
  std::string_view whole() {
    if (base_ != 0) {  // read again from the start
      base_ = 0;
      text_ = {};
      atEnd_ = false;
    }
    released_ = 0;
    while (more()) {
    }
    return text_;
  }
  // Why reading failed, or "".
  const std::string& error() const { return error_; }

 private:
  // Reads on; false at the end of the text (or when reading failed).
  bool more() {
    if (atEnd_) return false;
    std::size_t used = text_.size();
    const std::size_t drop = std::min(released_ > base_ ? released_ - base_ : 0, used);
    if (drop > 0) {
      std::memmove(buffer_.data(), buffer_.data() + drop, used - drop);
      base_ += drop;
      used -= drop;
    }
    if (used == buffer_.size()) {
      util::ReserveLarge(buffer_, std::max(2 * used, detail::windowBytes));
      buffer_.resize(buffer_.capacity());
    }
    Result<std::size_t> n =
        (*read_)(base_ + used, std::span<char>(buffer_.data() + used, buffer_.size() - used));
    if (!n.ok()) {
      error_ = std::move(n.error);
      n.value = 0;
    }
    n.value = std::min(n.value, buffer_.size() - used);
    if (n.value == 0) atEnd_ = true;
    text_ = std::string_view(buffer_.data(), used + n.value);
    return n.value > 0;
  }

  const TextReader* read_ = nullptr;
  std::string buffer_;
  std::string_view text_;  // what is in memory: [base_, base_ + size)
  std::size_t base_ = 0;
  std::size_t released_ = 0;
  bool atEnd_ = false;
  std::string error_;
};

// Calls `element(start, end)` for each element of the array whose '[' is at
// `open`, in order, while it returns true. Returns the position after the
// closing ']', or npos when the array's structure is broken or `element`
// stopped.
template <class F>
std::size_t forEachElement(Window& text, std::size_t open, F element) {
  std::size_t i = text.skipSpace(open + 1);
  if (text.has(i) && text.at(i) == ']') return i + 1;
  for (;;) {
    if (!text.has(i)) return std::string_view::npos;
    const std::size_t end = text.skipValue(i);
    if (end == std::string_view::npos || !element(i, end)) return std::string_view::npos;
    i = text.skipSpace(end);
    if (!text.has(i)) return std::string_view::npos;
    if (text.at(i) == ']') return i + 1;
    if (text.at(i) != ',') return std::string_view::npos;
    i = text.skipSpace(i + 1);
  }
}

// What a value found where an array belongs is, or "" when it is no JSON
// value at all.
std::string_view typeNameOf(std::string_view value) {
  if (value[0] == '{') return "an object";
  if (value[0] == '"') return "a string";
  if (value == "true" || value == "false") return "a boolean";
  if (text::IsJsonNumber(value)) return "a number";
  return "";
}

// ---- log lists and maps ----

// Texts below twice the piece size are parsed whole.
bool readWhole(std::size_t size) { return size / 2 < detail::pieceBytes; }

enum class Scan { read, failed, parseWhole };

// Where the pieces of a list lie in its text: [first, last) of their
// elements, in order.
using PieceSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// Parses the large array whose '[' is at `open` in pieces of whole
// elements, calling `piece(array, text parsed so far)` for each, in order,
// while it returns true. With `spans`, the pieces found are written there;
// given spans that a whole read of the same text wrote, it goes over those
// pieces without scanning the text for them again. A failure to read the
// text stops it as failed, with the text's error.
template <class F>
Scan forEachPiece(Decoder& d, Window& text, std::size_t open, F piece,
                  PieceSpans* spans = nullptr) {
  std::size_t first = std::string_view::npos;  // the piece's first element
  std::size_t last = 0;                        // the end of its last element
  bool failed = false;
  const bool replay = spans != nullptr && !spans->empty();
  auto readPiece = [&] {
    if (spans != nullptr && !replay) spans->emplace_back(first, last);
    d.piece.clear();
    d.piece.reserve(last - first + 2 + simdjson::SIMDJSON_PADDING);
    d.piece.push_back('[');
    if (!text.copy(first, last, d.piece)) return false;
    d.piece.push_back(']');
    text.release(last);
    dom::element root;
    if (!d.parse(d.piece, root) || !piece(asArray(root), last - open)) return false;
    first = std::string_view::npos;
    return true;
  };
  if (replay) {
    for (const auto& [from, to] : *spans) {
      first = from;
      last = to;
      if (!readPiece()) return Scan::failed;
    }
    return Scan::read;
  }
  const std::size_t end = forEachElement(text, open, [&](std::size_t start, std::size_t stop) {
    if (first == std::string_view::npos) {
      first = start;
      text.release(first);
    }
    last = stop;
    if (last - first >= detail::pieceBytes && !readPiece()) {
      failed = true;
      return false;
    }
    return true;
  });
  if (failed || !text.error().empty()) return Scan::failed;
  if (end == std::string_view::npos || text.has(text.skipSpace(end))) return Scan::parseWhole;
  if (first != std::string_view::npos && !readPiece()) return Scan::failed;
  return Scan::read;
}

// Reads the large array whose '[' is at `open` piece by piece into `out`.
Scan readLogListInPieces(Decoder& d, std::string_view text, std::size_t open, model::Batch& out,
                         const std::string_view* job) {
  Window window(text);
  const Scan scan = forEachPiece(d, window, open, [&](dom::array array, std::size_t parsed) {
    const bool firstPiece = out.empty();
    if (!readLogArray(array, out, job, d.r)) return false;
    if (firstPiece) {
      // Room for the whole list at the first piece's density.
      const double perByte = static_cast<double>(out.size()) / static_cast<double>(parsed);
      reserveRecords(out, static_cast<std::size_t>(perByte * text.size() * 1.05) + 16);
    }
    return true;
  });
  if (scan == Scan::parseWhole) out.clear();
  return scan;
}

// Reads a log list (an array, or null) into `out`. `job` names the map entry
// it belongs to, if any.
bool readLogList(Decoder& d, std::string_view text, model::Batch& out,
                 const std::string_view* job) {
  const std::size_t open = skipSpace(text, 0);
  if (!readWhole(text.size()) && open < text.size() && text[open] == '[') {
    const Scan scan = readLogListInPieces(d, text, open, out, job);
    if (scan != Scan::parseWhole) return scan == Scan::read;
  }
  dom::element root;
  if (!d.parse(text, root)) return false;
  const dom::element_type type = root.type();
  if (type == dom::element_type::NULL_VALUE) return true;
  if (type != dom::element_type::ARRAY) {
    if (job == nullptr) return d.r.wrongShape(found("Expected a JSON array of log records", type));
    return d.r.wrongShape(Where{job}.prefix() +
                          found("expected an array of log records or null", type));
  }
  return readLogArray(asArray(root), out, job, d.r);
}

// Reads the large object whose '{' is at `open` entry by entry, each log
// list in pieces.
Scan readLogMapInPieces(Decoder& d, std::string_view text, std::size_t open,
                        std::map<std::string, model::Batch>& out) {
  std::size_t i = skipSpace(text, open + 1);
  if (i < text.size() && text[i] == '}') {
    i = i + 1;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return Scan::parseWhole;
      const std::size_t keyEnd = text::SkipString(text, i);
      if (keyEnd == std::string_view::npos) return Scan::parseWhole;
      const std::string_view keyText = text.substr(i, keyEnd - i);
      i = skipSpace(text, keyEnd);
      if (i >= text.size() || text[i] != ':') return Scan::parseWhole;
      i = skipSpace(text, i + 1);
      if (i >= text.size()) return Scan::parseWhole;
      const std::size_t valueEnd = text::SkipValue(text, i);
      if (valueEnd == std::string_view::npos) return Scan::parseWhole;
      const std::string_view valueText = text.substr(i, valueEnd - i);

      dom::element keyRoot;
      if (!d.parse(keyText, keyRoot)) return Scan::failed;
      const std::string key(asString(keyRoot));
      const std::string_view keyView = key;
      model::Batch records;
      if (!readLogList(d, valueText, records, &keyView)) return Scan::failed;
      out.insert_or_assign(key, std::move(records));

      i = skipSpace(text, valueEnd);
      if (i >= text.size()) return Scan::parseWhole;
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] != ',') return Scan::parseWhole;
      i = skipSpace(text, i + 1);
    }
  }
  if (skipSpace(text, i) != text.size()) return Scan::parseWhole;
  return Scan::read;
}

}  // namespace

std::size_t detail::pieceBytes = std::size_t{1} << 20;
std::size_t detail::windowBytes = std::size_t{8} << 20;

Result<model::Batch> DecodeLogList(std::string_view json) {
  if (const std::string_view error = startError(json); !error.empty()) {
    Result<model::Batch> result;
    result.error = error;
    return result;
  }
  Decoder d;
  model::Batch records;
  const bool ok = readLogList(d, json, records, nullptr);
  return finish(std::move(records), d.r, ok);
}

namespace {

// Decodes the log list in `text` in runs (see DecodeLogListInRuns).
Result<std::size_t> decodeInRuns(Window& text, std::size_t runBytes, const LogRunHandler& run) {
  auto readFailed = [&] {
    Result<std::size_t> failed;
    failed.error = text.error();
    return failed;
  };
  // Judged before reading on: that may move the window's bytes elsewhere.
  const bool startsWell = startError(text.start(3)).empty();
  const bool large = text.has(2 * detail::pieceBytes - 1);  // not read whole
  const std::size_t open = text.skipSpace(0);
  if (!text.error().empty()) return readFailed();
  if (startsWell && large && text.has(open) && text.at(open) == '[') {
    Decoder d;
    RecordRun records;
    std::size_t count = 0;  // records read
    std::size_t total = 0;  // in the whole list, once known
    PieceSpans spans;       // found by the first read, gone over by the second
    // Reads the list piece by piece: the first time only checking it, to
    // learn that the whole list decodes, the second into `records`, handing
    // each run on, so that a list that fails hands on nothing.
    auto readAll = [&](bool handOn) {
      std::size_t bytes = 0;
      count = 0;
      records.used = 0;
      records.checkOnly = !handOn;
      auto flush = [&] {
        if (handOn && records.used > 0) run({records.store.data(), records.used}, total);
        count += records.used;
        records.used = 0;
        bytes = 0;
      };
      const Scan scan = forEachPiece(
          d, text, open,
          [&](dom::array array, std::size_t) {
            const std::size_t before = records.used;
            if (!readLogArray(array, records, count + before, nullptr, d.r)) return false;
            if (!handOn) {
              flush();
              return true;
            }
            for (std::size_t i = before; i < records.used; ++i)
              bytes += records.store[i].Data.size();
            if (bytes >= runBytes) flush();
            return true;
          },
          &spans);
      if (scan == Scan::read) flush();
      return scan;
    };
    const Scan checked = readAll(false);
    if (!text.error().empty()) return readFailed();
    if (checked == Scan::failed) return finish(std::size_t{0}, d.r, false);
    if (checked == Scan::read) {
      total = count;
      const Scan decoded = readAll(true);
      if (!text.error().empty()) return readFailed();
      return finish(std::move(count), d.r, decoded == Scan::read);
    }
    // The scan met something unexpected: the parser's verdict on the whole.
  }
  const std::string_view json = text.whole();
  if (!text.error().empty()) return readFailed();
  Result<model::Batch> whole = DecodeLogList(json);
  Result<std::size_t> result;
  result.error = std::move(whole.error);
  if (result.ok()) {
    // Handed on in runs of about runBytes of data.
    const std::span<const model::LogData> records = whole.value;
    std::size_t begin = 0;
    while (begin < records.size()) {
      std::size_t end = begin, bytes = 0;
      while (end < records.size() && (end == begin || bytes < runBytes)) {
        bytes += records[end++].Data.size();
      }
      run(records.subspan(begin, end - begin), records.size());
      begin = end;
    }
    result.value = records.size();
  }
  return result;
}

}  // namespace

Result<std::size_t> DecodeLogListInRuns(std::string_view json, std::size_t runBytes,
                                        const LogRunHandler& run) {
  Window text(json);
  return decodeInRuns(text, runBytes, run);
}

Result<std::size_t> DecodeLogListInRuns(const TextReader& read, std::size_t runBytes,
                                        const LogRunHandler& run) {
  Window text(read);
  return decodeInRuns(text, runBytes, run);
}

Result<std::map<std::string, model::Batch>> DecodeLogMap(std::string_view json) {
  using Map = std::map<std::string, model::Batch>;
  if (const std::string_view error = startError(json); !error.empty()) {
    Result<Map> result;
    result.error = error;
    return result;
  }
  Decoder d;
  Map jobs;
  const std::size_t open = skipSpace(json, 0);
  if (!readWhole(json.size()) && open < json.size() && json[open] == '{') {
    const Scan scan = readLogMapInPieces(d, json, open, jobs);
    if (scan != Scan::parseWhole) return finish(std::move(jobs), d.r, scan == Scan::read);
    jobs.clear();
    d.r = ReadFailure{};
  }
  dom::element root;
  bool ok = d.parse(json, root);
  if (ok) {
    const dom::element_type type = root.type();
    if (type == dom::element_type::OBJECT) {
      for (dom::key_value_pair field : asObject(root)) {
        const dom::element_type valueType = field.value.type();
        model::Batch records;
        if (valueType == dom::element_type::ARRAY) {
          ok = readLogArray(asArray(field.value), records, &field.key, d.r);
        } else if (valueType != dom::element_type::NULL_VALUE) {
          ok = d.r.wrongShape(Where{&field.key}.prefix() +
                              found("expected an array of log records or null", valueType));
        }
        if (!ok) break;
        jobs.insert_or_assign(std::string(field.key), std::move(records));
      }
    } else if (type != dom::element_type::NULL_VALUE) {
      ok = d.r.wrongShape(found("Expected a JSON object of job ids and log lists", type));
    }
  }
  return finish(std::move(jobs), d.r, ok);
}

Result<std::string> DecodeString(std::string_view json) {
  return decode<std::string>(json, [](dom::element root, std::string& out, ReadFailure& r) {
    const dom::element_type type = root.type();
    if (type == dom::element_type::NULL_VALUE) return true;
    if (type != dom::element_type::STRING)
      return r.wrongShape(found("Expected a JSON string", type));
    out.assign(asString(root));
    return true;
  });
}

Result<model::CommonResponse> DecodeCommonResponse(std::string_view json) {
  return decode<model::CommonResponse>(
      json, [](dom::element root, model::CommonResponse& out, ReadFailure& r) {
        const dom::element_type type = root.type();
        if (type == dom::element_type::NULL_VALUE) return true;
        if (type != dom::element_type::OBJECT)
          return r.wrongShape(found("Expected a JSON object", type));
        return readFields(asObject(root), kCommonResponseFields, out, Where{}, r);
      });
}

Result<std::vector<std::string_view>> SplitArrayViews(std::string_view json) {
  Result<std::vector<std::string_view>> result;
  auto malformed = [&](std::string_view detail) {
    result.value.clear();
    result.error = "Not valid JSON: " + std::string(detail) + ".";
    return result;
  };
  if (const std::string_view error = startError(json); !error.empty()) {
    result.error = error;
    return result;
  }
  const std::size_t i = skipSpace(json, 0);
  if (i == json.size()) return malformed(syntaxDetail(simdjson::EMPTY));
  if (json[i] != '[') {
    const std::size_t end = text::SkipValue(json, i);
    if (end == std::string_view::npos || skipSpace(json, end) != json.size()) {
      return malformed(syntaxDetail(simdjson::TAPE_ERROR));
    }
    const std::string_view value = json.substr(i, end - i);
    if (value == "null") return result;
    const std::string_view type = typeNameOf(value);
    if (type.empty()) return malformed(syntaxDetail(simdjson::TAPE_ERROR));
    result.error = "Expected a JSON array, found " + std::string(type) + ".";
    return result;
  }
  Window text(json);
  const std::size_t end = forEachElement(text, i, [&](std::size_t start, std::size_t stop) {
    result.value.push_back(json.substr(start, stop - start));
    return true;
  });
  if (end == std::string_view::npos || skipSpace(json, end) != json.size()) {
    return malformed(syntaxDetail(simdjson::TAPE_ERROR));
  }
  return result;
}

Result<std::vector<std::string>> SplitArray(std::string_view json) {
  Result<std::vector<std::string_view>> views = SplitArrayViews(json);
  Result<std::vector<std::string>> result;
  result.error = std::move(views.error);
  result.value.assign(views.value.begin(), views.value.end());
  return result;
}

}  // namespace lumaxo::json
