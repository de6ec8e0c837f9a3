// Reading the few JSON shapes the program accepts. simdjson parses and checks
// the whole text (choosing the fastest code for the processor at run time);
// the values are then copied out of its parsed form. Log files and bridge
// arguments can be hundreds of MB, so nothing else is built on the way.
//
// simdjson refuses a document with invalid UTF-8 anywhere, and a \u escape of
// a lone surrogate. Both are read here as U+FFFD: when the parser refuses for
// either reason, the strings are repaired in a copy and the copy is parsed.

#include <simdjson.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/detail/utf8.h"
#include "common/json/json.h"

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

// Copies `json` into `out` with, inside strings, each byte that is not part of
// well-formed UTF-8 replaced by U+FFFD and each \u escape of a lone surrogate
// by \ufffd. Everything outside strings is copied as it is, so malformed JSON
// stays malformed. Returns whether anything was replaced.
bool repairStrings(std::string_view json, std::string& out) {
  out.clear();
  out.reserve(json.size() + json.size() / 8 + simdjson::SIMDJSON_PADDING);
  const char* p = json.data();
  const char* const end = p + json.size();
  bool inString = false;
  bool changed = false;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!inString) {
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
          detail::Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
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

constexpr FieldTable<LogData, 6> kLogDataFields = {
    {"level", "jobId", "serviceName", "time", "functionName", "data"},
    {&LogData::Level, &LogData::JobId, &LogData::ServiceName, &LogData::Time,
     &LogData::FunctionName, &LogData::Data}};

constexpr FieldTable<CommonResponse, 2> kCommonResponseFields = {
    {"code", "message"}, {&CommonResponse::Code, &CommonResponse::Message}};

// Why a read stopped: the text is not well-formed JSON (a simdjson code), or
// it is, but does not have the shape asked for (a message).
struct Reader {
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
                Reader& r) {
  Match best[N] = {};
  for (dom::key_value_pair field : object) {
    std::size_t index = N;
    Match match = Match::none;
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == table.keys[i]) {
        index = i;
        match = Match::exact;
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
      if (match >= best[index]) {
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
void reserveRecords(Batch& out, std::size_t count) {
  out.reserve(count);
#ifdef MADV_HUGEPAGE
  constexpr std::size_t kLarge = std::size_t{32} << 20;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::size_t bytes = out.capacity() * sizeof(LogData);
  if (bytes < kLarge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// The elements of a log list: objects, or null for an empty record.
bool readLogArray(dom::array array, Batch& out, const std::string_view* job, Reader& r) {
  reserveRecords(out, array.size());  // saturates at 2^24 - 1: then a hint only
  std::size_t number = 0;
  for (dom::element element : array) {
    ++number;
    const dom::element_type type = element.type();
    if (type == dom::element_type::OBJECT) {
      if (!readFields(asObject(element), kLogDataFields, out.emplace_back(), Where{job, number},
                      r)) {
        return false;
      }
    } else if (type == dom::element_type::NULL_VALUE) {
      out.emplace_back();
    } else {
      std::string message = Where{job, number}.prefix();
      message.resize(message.size() - 2);  // "... log record 3" without ": "
      message.append(" is ").append(typeName(type)).append("; an object or null was expected");
      return r.wrongShape(std::move(message));
    }
  }
  return true;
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

// Parses `json` and hands its root to `read(root, value, reader)`.
template <class T, class Read>
Result<T> decode(std::string_view json, Read read) {
  Result<T> result;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (json.empty()) {
    result.error = "Not valid JSON: the content is empty.";
    return result;
  }
  if (json.substr(0, kBom.size()) == kBom) {
    result.error = "Not valid JSON: it begins with a byte-order mark.";
    return result;
  }
  dom::parser& parser = threadParser();
  Reader r;
  dom::element root;
  r.code = parser.parse(json.data(), json.size()).get(root);
  if (r.code == simdjson::UTF8_ERROR || r.code == simdjson::STRING_ERROR) {
    std::string repaired;
    if (repairStrings(json, repaired)) r.code = parser.parse(repaired).get(root);
  }
  const bool ok = r.code == simdjson::SUCCESS && read(root, result.value, r);
  if (parser.capacity() > kKeptParserCapacity) parser = dom::parser{};
  if (ok) return result;
  result.value = T{};
  if (!r.message.empty()) {
    result.error = std::move(r.message);
  } else {
    result.error = "Not valid JSON: ";
    result.error.append(syntaxDetail(r.code));
  }
  result.error.push_back('.');
  return result;
}

// ---- splitting an array ----

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at i, or npos.
std::size_t skipString(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at i, or npos. Strings and the nesting of
// brackets and braces are followed; what stands between them is left for the
// decoder of the element to check.
std::size_t skipElement(std::string_view text, std::size_t i) {
  const char first = text[i];
  if (first == '"') return skipString(text, i);
  if (first != '[' && first != '{') {
    const std::size_t start = i;
    while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}' && text[i] != '[' && text[i] != '{' && text[i] != '"' && text[i] != ':') {
      ++i;
    }
    return i == start ? std::string_view::npos : i;
  }
  std::string closers;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '[' || c == '{') {
      closers.push_back(c == '[' ? ']' : '}');
    } else if (c == ']' || c == '}') {
      if (closers.back() != c) return std::string_view::npos;
      closers.pop_back();
      if (closers.empty()) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// What a value found where an array belongs is, or "" when it is no JSON
// value at all.
std::string_view typeNameOf(std::string_view value) {
  if (value[0] == '{') return "an object";
  if (value[0] == '"') return "a string";
  if (value == "true" || value == "false") return "a boolean";
  if (isJsonNumber(value)) return "a number";
  return "";
}

}  // namespace

Result<Batch> DecodeLogList(std::string_view json) {
  return decode<Batch>(json, [](dom::element root, Batch& out, Reader& r) {
    const dom::element_type type = root.type();
    if (type == dom::element_type::NULL_VALUE) return true;
    if (type != dom::element_type::ARRAY) {
      return r.wrongShape(found("Expected a JSON array of log records", type));
    }
    return readLogArray(asArray(root), out, nullptr, r);
  });
}

Result<std::map<std::string, Batch>> DecodeLogMap(std::string_view json) {
  using Map = std::map<std::string, Batch>;
  return decode<Map>(json, [](dom::element root, Map& out, Reader& r) {
    const dom::element_type type = root.type();
    if (type == dom::element_type::NULL_VALUE) return true;
    if (type != dom::element_type::OBJECT) {
      return r.wrongShape(found("Expected a JSON object of job ids and log lists", type));
    }
    for (dom::key_value_pair field : asObject(root)) {
      const dom::element_type valueType = field.value.type();
      Batch records;
      if (valueType == dom::element_type::ARRAY) {
        if (!readLogArray(asArray(field.value), records, &field.key, r)) {
          return false;
        }
      } else if (valueType != dom::element_type::NULL_VALUE) {
        return r.wrongShape(Where{&field.key}.prefix() +
                            found("expected an array of log records or null", valueType));
      }
      out.insert_or_assign(std::string(field.key), std::move(records));
    }
    return true;
  });
}

Result<std::string> DecodeString(std::string_view json) {
  return decode<std::string>(json, [](dom::element root, std::string& out, Reader& r) {
    const dom::element_type type = root.type();
    if (type == dom::element_type::NULL_VALUE) return true;
    if (type != dom::element_type::STRING)
      return r.wrongShape(found("Expected a JSON string", type));
    out.assign(asString(root));
    return true;
  });
}

Result<CommonResponse> DecodeCommonResponse(std::string_view json) {
  return decode<CommonResponse>(json, [](dom::element root, CommonResponse& out, Reader& r) {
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
  if (json.empty()) return malformed("the content is empty");
  if (json.substr(0, 3) == "\xEF\xBB\xBF") return malformed("it begins with a byte-order mark");
  std::size_t i = skipSpace(json, 0);
  if (i == json.size()) return malformed(syntaxDetail(simdjson::EMPTY));
  if (json[i] != '[') {
    const std::size_t end = skipElement(json, i);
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
  i = skipSpace(json, i + 1);
  bool closed = i < json.size() && json[i] == ']';
  if (closed) ++i;
  while (!closed) {
    if (i >= json.size()) return malformed(syntaxDetail(simdjson::TAPE_ERROR));
    const std::size_t end = skipElement(json, i);
    if (end == std::string_view::npos) return malformed(syntaxDetail(simdjson::TAPE_ERROR));
    result.value.emplace_back(json.substr(i, end - i));
    i = skipSpace(json, end);
    if (i < json.size() && json[i] == ',') {
      i = skipSpace(json, i + 1);
    } else if (i < json.size() && json[i] == ']') {
      closed = true;
      ++i;
    } else {
      return malformed(syntaxDetail(simdjson::TAPE_ERROR));
    }
  }
  if (skipSpace(json, i) != json.size()) return malformed(syntaxDetail(simdjson::TAPE_ERROR));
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
