#include "shell/gtk/event_channel.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace lumaxo::shell::gtk {
namespace {

// Deeper nesting than any event of the program uses; the limit keeps the
// splitter's recursion and the page's literal parser on safe ground.
constexpr int kMaxDepth = 256;

const char kHex[] = "0123456789abcdef";

void appendU16(std::string& out, unsigned unit) {
  char buf[6] = {
      '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
      kHex[unit & 15]};
  out.append(buf, 6);
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    appendU16(out, 0xD800 + (cp >> 10));
    appendU16(out, 0xDC00 + (cp & 0x3FF));
  } else {
    appendU16(out, cp);
  }
}

// Decodes one UTF-8 sequence at `p` (first byte >= 0x80). Returns its length,
// or 0 when the bytes are not valid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t decodeUtf8(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
  unsigned char b0 = p[0];
  std::size_t len;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Writes `text` as a JSON string literal in ASCII (names of events).
void appendAsciiString(std::string& out, std::string_view text) {
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20) {
      appendU16(out, c);
      ++p;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
    } else {
      std::uint32_t cp;
      std::size_t len = decodeUtf8(p, end, cp);
      if (len == 0) {
        appendU16(out, 0xFFFD);
        ++p;
      } else {
        appendCodePoint(out, cp);
        p += len;
      }
    }
  }
  out += '"';
}

// Validates one JSON array and writes it without white space, non-ASCII as
// \uXXXX and bytes that are not UTF-8 as \ufffd. Iterative, so deep input
// cannot exhaust the stack before the depth check refuses it.
class Compactor {
 public:
  explicit Compactor(std::string_view in)
      : p_(reinterpret_cast<const unsigned char*>(in.data())), end_(p_ + in.size()) {}

  bool Run(std::string& out, std::string& error) {
    out_ = &out;
    out.reserve(static_cast<std::size_t>(end_ - p_) + 16);
    skipWs();
    if (p_ == end_ || *p_ != '[') return fail(error, "the payload is not a JSON array");
    if (!values(error)) return false;
    skipWs();
    if (p_ != end_) return fail(error, "unexpected text after the payload");
    return true;
  }

 private:
  bool fail(std::string& error, const char* what) {
    error = what;
    return false;
  }

  void skipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool values(std::string& error) {
    std::string stack;  // closing brackets of the open containers
    bool expectValue = true;
    while (true) {
      if (expectValue) {
        skipWs();
        if (p_ == end_) return fail(error, "the payload ends too early");
        unsigned char c = *p_;
        if (c == '[' || c == '{') {
          if (stack.size() >= kMaxDepth) return fail(error, "the payload is nested too deeply");
          *out_ += static_cast<char>(c);
          ++p_;
          stack += (c == '[') ? ']' : '}';
          skipWs();
          if (p_ < end_ && *p_ == static_cast<unsigned char>(stack.back())) {
            *out_ += stack.back();
            ++p_;
            stack.pop_back();
            expectValue = false;
          } else if (c == '{') {
            if (!member(error)) return false;
          }
          continue;
        }
        if (c == '"') {
          if (!string(error)) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number(error)) return false;
        } else if (!literal(error)) {
          return false;
        }
        expectValue = false;
        continue;
      }
      if (stack.empty()) return true;
      skipWs();
      if (p_ == end_) return fail(error, "the payload ends too early");
      if (*p_ == ',') {
        *out_ += ',';
        ++p_;
        if (stack.back() == '}' && !member(error)) return false;
        expectValue = true;
      } else if (*p_ == static_cast<unsigned char>(stack.back())) {
        *out_ += stack.back();
        ++p_;
        stack.pop_back();
      } else {
        return fail(error, "unexpected character in the payload");
      }
    }
  }

  // A member's key and colon; its value follows.
  bool member(std::string& error) {
    skipWs();
    if (p_ == end_ || *p_ != '"') return fail(error, "an object key is not a string");
    if (!string(error)) return false;
    skipWs();
    if (p_ == end_ || *p_ != ':') return fail(error, "an object key is not followed by ':'");
    *out_ += ':';
    ++p_;
    return true;
  }

  bool string(std::string& error) {
    std::string& out = *out_;
    out += '"';
    ++p_;
    while (true) {
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail(error, "a string in the payload is not closed");
      unsigned char c = *p_;
      if (c == '"') {
        out += '"';
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return fail(error, "a string in the payload is not closed");
        unsigned char e = p_[1];
        if (e == 'u') {
          if (end_ - p_ < 6) return fail(error, "a \\u escape in the payload is cut short");
          for (int i = 2; i < 6; ++i) {
            if (!std::isxdigit(p_[i])) return fail(error, "a \\u escape in the payload is not hex");
          }
          out.append(reinterpret_cast<const char*>(p_), 6);
          p_ += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
          out.append(reinterpret_cast<const char*>(p_), 2);
          p_ += 2;
        } else {
          return fail(error, "an unknown escape in a string of the payload");
        }
        continue;
      }
      if (c < 0x20) return fail(error, "a control character in a string of the payload");
      std::uint32_t cp;
      std::size_t len = decodeUtf8(p_, end_, cp);
      if (len == 0) {
        appendU16(out, 0xFFFD);
        ++p_;
      } else {
        appendCodePoint(out, cp);
        p_ += len;
      }
    }
  }

  bool number(std::string& error) {
    const unsigned char* start = p_;
    auto digits = [&] {
      const unsigned char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail(error, "a malformed number in the payload");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return fail(error, "a malformed number in the payload");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail(error, "a malformed number in the payload");
    }
    out_->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    return true;
  }

  bool literal(std::string& error) {
    for (std::string_view word : {"true", "false", "null"}) {
      if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
          std::memcmp(p_, word.data(), word.size()) == 0) {
        out_->append(word);
        p_ += word.size();
        return true;
      }
    }
    return fail(error, "an unexpected word in the payload");
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string* out_ = nullptr;
};

// On compact, valid, ASCII JSON: the end of the value that starts at `pos`.
std::size_t skipValue(std::string_view s, std::size_t pos) {
  char c = s[pos];
  if (c == '"') {
    ++pos;
    while (s[pos] != '"') pos += (s[pos] == '\\') ? 2 : 1;
    return pos + 1;
  }
  if (c == '[' || c == '{') {
    int depth = 0;
    do {
      char d = s[pos];
      if (d == '"') {
        pos = skipValue(s, pos);
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') --depth;
      ++pos;
    } while (depth > 0);
    return pos;
  }
  while (pos < s.size() && s[pos] != ',' && s[pos] != ']' && s[pos] != '}') ++pos;
  return pos;
}

bool splittable(std::string_view v) { return v[0] == '[' || v[0] == '{' || v[0] == '"'; }

// Cuts one value larger than the limit into building steps.
class Splitter {
 public:
  Splitter(std::vector<std::string>& items, std::size_t limit) : items_(items), limit_(limit) {}

  void Split(std::string_view v) {
    if (v[0] == '"') return splitString(v);
    bool array = v[0] == '[';
    items_.push_back(array ? "[2,0]" : "[2,1]");
    std::string chunk;
    auto flush = [&] {
      if (chunk.empty()) return;
      items_.push_back((array ? "[3,[" : "[4,{") + chunk + (array ? "]]" : "}]"));
      chunk.clear();
    };
    std::size_t pos = 1;
    while (v[pos] != ']' && v[pos] != '}') {
      std::size_t keyEnd = pos;
      if (!array) keyEnd = skipValue(v, pos) + 1;  // past the colon
      std::size_t end = skipValue(v, keyEnd);
      std::string_view value = v.substr(keyEnd, end - keyEnd);
      if (value.size() > limit_ && splittable(value)) {
        flush();
        if (!array) items_.push_back("[5," + std::string(v.substr(pos, keyEnd - 1 - pos)) + "]");
        Split(value);
      } else {
        std::string_view whole = v.substr(pos, end - pos);
        if (!chunk.empty() && chunk.size() + whole.size() + 1 > limit_) flush();
        if (!chunk.empty()) chunk += ',';
        chunk += whole;
      }
      pos = end;
      if (v[pos] == ',') ++pos;
    }
    flush();
    items_.push_back("[7]");
  }

 private:
  void splitString(std::string_view v) {
    items_.push_back("[2,2]");
    std::string_view body = v.substr(1, v.size() - 2);
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t pos = start;
      // Never cut inside an escape; the page joins the texts, so a
      // surrogate pair split between two pieces is whole again.
      while (pos < body.size() && pos - start < limit_)
        pos += (body[pos] == '\\') ? (body[pos + 1] == 'u' ? 6 : 2) : 1;
      items_.push_back("[6,\"" + std::string(body.substr(start, pos - start)) + "\"]");
      start = pos;
    }
    items_.push_back("[7]");
  }

  std::vector<std::string>& items_;
  std::size_t limit_;
};

}  // namespace

EncodedEvent EncodeEvent(std::string_view name, std::string_view argsJson, std::size_t pieceLimit) {
  EncodedEvent result;
  std::string args;
  if (!Compactor(argsJson).Run(args, result.error)) return result;
  std::string quotedName;
  appendAsciiString(quotedName, name);

  if (args.size() + quotedName.size() + 3 <= pieceLimit) {
    std::string item;
    item.reserve(args.size() + quotedName.size() + 3);
    item += '[';
    item += quotedName;
    item += ',';
    item += args;
    item += ']';
    result.bytes = item.size();
    result.items.push_back(std::move(item));
    return result;
  }
  result.items.push_back("[1," + quotedName + "]");
  Splitter(result.items, pieceLimit).Split(args);
  for (const auto& item : result.items) result.bytes += item.size();
  return result;
}

std::string TakeScript(std::deque<std::string>& items, std::size_t target) {
  if (items.empty()) return {};
  std::string script;
  std::size_t size = kDeliverFunction.size() + 4;
  std::size_t count = 0;
  for (const auto& item : items) {
    if (count > 0 && size + item.size() + 1 > target) break;
    size += item.size() + 1;
    ++count;
  }
  script.reserve(size);
  script += kDeliverFunction;
  script += "([";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) script += ',';
    script += items.front();
    items.pop_front();
  }
  script += "]);";
  return script;
}

}  // namespace lumaxo::shell::gtk
