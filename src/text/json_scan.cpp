/*
 * Finds where JSON strings, values and numbers end without building anything. SkipValue hands
 * every string, including those nested inside brackets, to SkipString, so a bracket inside quotes
 * is never counted. JsonNumberLength stands apart and only measures the number grammar. Positions
 * are byte offsets into the view, and npos reports text that ends too soon or whose brackets do
 * not match.
 */
#include "text/json_scan.h"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaxo::text {

std::size_t SkipString(std::string_view text, std::size_t i) {
  const char* const data = text.data();
  // Steps past the opening quote, so the caller must point `i` at one.
  ++i;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next quote or backslash.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= text.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const int mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (mask != 0) {
        // Each mask bit marks a quote or a backslash among the sixteen bytes, so the count of
        // trailing zeros is the offset of the first one, and the scalar loop below stops on it at
        // once.
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < text.size() && data[i] != '"' && data[i] != '\\') ++i;
    // A backslash as the last byte leaves `i` one past the end after the escape step, so the next
    // pass ends here with npos.
    if (i >= text.size()) return std::string_view::npos;
    if (data[i] == '"') return i + 1;
    i += 2;  // an escape: the next byte never ends the string
  }
}

std::size_t SkipValue(std::string_view text, std::size_t i) {
  const char first = text[i];
  if (first == '"') return SkipString(text, i);
  if (first != '[' && first != '{') {
    const std::size_t start = i;
    while (i < text.size() && !IsJsonSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}' && text[i] != '[' && text[i] != '{' && text[i] != '"' && text[i] != ':') {
      ++i;
    }
    // An empty scalar, such as a comma where a value should start, gives npos.
    return i == start ? std::string_view::npos : i;
  }
  // A stack of the closer each open bracket expects. It is never empty at a closer, since the
  // first byte opens it and the scan returns as soon as it empties.
  std::string closers;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = SkipString(text, i);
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

std::size_t JsonNumberLength(const char* p, const char* end) {
  const char* const start = p;
  // Advances `p` itself through the capture and reports whether at least one digit was taken.
  auto digits = [&] {
    const char* d = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > d;
  };
  if (p < end && *p == '-') ++p;
  // A leading zero stands alone, so "01" measures 1 and leaves the "1" to the caller.
  if (p < end && *p == '0') {
    ++p;
  } else if (!digits()) {
    return 0;
  }
  // A '.' or an exponent without digits after it makes the whole malformed.
  if (p + 1 < end && *p == '.' && p[1] >= '0' && p[1] <= '9') {
    ++p;
    digits();
  } else if (p < end && *p == '.') {
    return 0;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && *e >= '0' && *e <= '9') {
      p = e;
      digits();
    } else {
      return 0;
    }
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace lumaxo::text
