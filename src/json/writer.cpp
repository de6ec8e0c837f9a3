// The program's own JSON output: request bodies, log files and event
// payloads. Compact, keys in field order, every field always written.

#include <string>
#include <string_view>

#include "json/json.h"
#include "text/escape.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaxo::json {
namespace {

// Bytes that cannot be copied as they stand: controls, '"', '\\', '<', '>',
// '&' and every non-ASCII byte (which is checked as UTF-8).
constexpr bool isSpecialByte(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}
struct SpecialTable {
  bool special[256] = {};
  constexpr SpecialTable() {
    for (int c = 0; c < 256; ++c) special[c] = isSpecialByte(static_cast<unsigned char>(c));
  }
};
constexpr SpecialTable kSpecial;

// First special byte in [p, end), or end.
inline const unsigned char* findSpecial(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: most log text is plain ASCII. The signed
  // compare with 0x20 also catches every byte from 0x80 up; "| 2 == '>'"
  // catches '<' and '>', "| 4 == '&'" catches '"' and '&'.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i angle = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i two = _mm_set1_epi8(2);
  const __m128i four = _mm_set1_epi8(4);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(_mm_or_si128(v, two), angle)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, four), amp), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kSpecial.special[*p]) ++p;
  return p;
}

// The escape of an ASCII special byte. Returns the bytes written beyond the
// one character it stands for.
inline std::size_t appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return 1;
    case '\\':
      out.append("\\\\", 2);
      return 1;
    case '\n':
      out.append("\\n", 2);
      return 1;
    case '\r':
      out.append("\\r", 2);
      return 1;
    case '\t':
      out.append("\\t", 2);
      return 1;
    default:
      text::AppendUnitEscape(out, c);
      return 5;
  }
}

// Appends `text` escaped, without the surrounding quotes. With `Ascii`, every
// character outside ASCII is written as \uXXXX too, so the text is pure ASCII,
// and the result is the bytes written beyond one per UTF-16 unit of the text
// (so the text's length in units is the bytes written less the result).
template <bool kAscii = false>
std::size_t appendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet appended
  std::size_t extra = 0;
  for (;;) {
    p = findSpecial(p, end);
    if (p == end) break;
    if (*p < 0x80) {
      out.append(reinterpret_cast<const char*>(run), p - run);
      extra += appendAsciiEscape(out, *p);
      run = ++p;
      continue;
    }
    // Non-ASCII: copied unchanged when well-formed, so stay in the run
    // across a stretch of such characters.
    while (p < end && *p >= 0x80) {
      if (kAscii) {
        out.append(reinterpret_cast<const char*>(run), p - run);
        const text::CharEscape escape = text::AppendCharEscape(out, p, end);
        extra += 5 * escape.units;
        run = p += escape.bytes;
        continue;
      }
      const std::size_t n = text::Utf8SequenceLength(p, end);
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end a line in JavaScript source.
        out.append(reinterpret_cast<const char*>(run), p - run);
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        extra += 5;
        run = p += 3;
      } else if (n == 0) {
        out.append(reinterpret_cast<const char*>(run), p - run);
        out.append("\\ufffd", 6);
        extra += 5;
        run = ++p;
      } else {
        p += n;
      }
    }
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  return extra;
}

// Appends the object of `fields`: each key with its already-punctuated
// prefix ({"key":" or ","key":"), then the escaped value; closes with "}.
template <std::size_t kN>
void appendObject(std::string& out, const std::string_view (&prefixes)[kN],
                  const std::string_view (&values)[kN]) {
  for (std::size_t i = 0; i < kN; ++i) {
    out.append(prefixes[i]);
    appendEscaped(out, values[i]);
  }
  out.append("\"}", 2);
}

constexpr std::string_view kLogDataKeys[] = {"{\"level\":\"",          "\",\"jobId\":\"",
                                             "\",\"serviceName\":\"",  "\",\"time\":\"",
                                             "\",\"functionName\":\"", "\",\"data\":\""};

// Bytes a record adds beyond its field texts when nothing needs escaping:
// the keys, the closing "} and the comma before the next record.
constexpr std::size_t logDataOverhead() {
  std::size_t n = 3;
  for (std::string_view key : kLogDataKeys) n += key.size();
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

void AppendStringAscii(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscaped<true>(out, text);
  out.push_back('"');
}

void AppendLogData(std::string& out, const model::LogData& record) {
  const std::string_view fields[] = {record.Level, record.JobId,        record.ServiceName,
                                     record.Time,  record.FunctionName, record.Data};
  appendObject(out, kLogDataKeys, fields);
}

void AppendLogList(std::string& out, const model::Batch& records) {
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendLogData(out, records[i]);
  }
  out.push_back(']');
}

std::string EncodeLogList(const model::Batch& records) {
  // One allocation for the usual case: the texts plus the fixed keys.
  std::size_t estimate = 2;
  for (const model::LogData& r : records) {
    estimate += logDataOverhead() + r.Level.size() + r.JobId.size() + r.ServiceName.size() +
                r.Time.size() + r.FunctionName.size() + r.Data.size();
  }
  std::string out;
  out.reserve(estimate + estimate / 16);
  AppendLogList(out, records);
  return out;
}

std::string EncodeLoginRequest(const model::LoginRequest& request) {
  static constexpr std::string_view kEys[] = {"{\"userId\":\"", "\",\"password\":\"",
                                              "\",\"appName\":\"", "\",\"appVersion\":\"",
                                              "\",\"ipAddress\":\""};
  const std::string_view fields[] = {request.UserId, request.Password, request.AppName,
                                     request.AppVersion, request.IPAddress};
  std::string out;
  appendObject(out, kEys, fields);
  return out;
}

}  // namespace lumaxo::json
