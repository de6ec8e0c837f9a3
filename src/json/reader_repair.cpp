// Repair of text the parser refuses (see detail/repair.h). Only refused
// texts come here, so this is written for clarity, not speed.

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "json/detail/repair.h"
#include "text/json_scan.h"
#include "text/utf8.h"

namespace lumaxo::json::detail {
namespace {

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

}  // namespace

bool RepairText(std::string_view json, std::string& out) {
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

}  // namespace lumaxo::json::detail
