/*
 * Turns an event name and its JSON argument array into items for the page's delivery function, and
 * packs queued items into scripts. EncodeEvent validates the payload and rewrites it into compact
 * ASCII JSON only when something must change; EncodeCheckedEvent takes that form on the caller's
 * word. cut then either wraps the whole payload as one [name,args] item or, past the piece limit,
 * emits a Begin step followed by building steps from Splitter. The larger middles of those steps
 * are ranges into the one shared payload string, not copies. TakeScript later joins items from the
 * front of a queue into one delivery call of about a target size.
 */
#include "shell/gtk/event_channel.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace lumaxo::shell::gtk {
namespace {

// Deeper nesting than any event of the program uses; the limit keeps the
// splitter's recursion and the page's literal parser on safe ground.
constexpr int kMaxDepth = 256;

const char kHex[] = "0123456789abcdef";

// Bytes that a string copies unchanged: printable ASCII but '"' and '\\'.
constexpr auto kPlain = [] {
  // Computed at compile time; every byte outside 0x20..0x7F is false, so control bytes and every
  // byte of a UTF-8 sequence break a plain run.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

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
  // Lead bytes C0, C1, F5..FF and stray continuation bytes are refused. Each branch seeds cp with
  // the lead's payload bits and sets the smallest value its length may encode. Example: E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC, which is at least 0x800, so the length is 3.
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
  // The min test rejects overlong forms such as E0 80 80 for U+0000.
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
      : begin_(reinterpret_cast<const unsigned char*>(in.data())),
        p_(begin_),
        end_(p_ + in.size()) {}

  // With `out` null, only checks: Changed() then tells whether the text
  // would differ from the input (white space, non-ASCII, bytes not UTF-8).
  bool Run(std::string* out, std::string& error) {
    // Rewinding lets one object check first and write afterwards. On failure, `error` holds a
    // short reason and `out` may hold a partial text.
    p_ = begin_;
    out_ = out;
    changed_ = false;
    if (out != nullptr) out->reserve(static_cast<std::size_t>(end_ - p_) + 16);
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

  void put(char c) {
    if (out_ != nullptr) *out_ += c;
  }
  void put(const unsigned char* from, std::size_t n) {
    if (out_ != nullptr) out_->append(reinterpret_cast<const char*>(from), n);
  }

  void skipWs() {
    const unsigned char* from = p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    if (p_ != from) changed_ = true;
  }

  // Iterates with an explicit stack: `stack` holds the closing byte of each open container, and
  // expectValue says whether a value or a separator comes next. Example: [1,{"a":2}] pushes ']'
  // then '}', reads the key through member(), and pops each on its closer.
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
          put(static_cast<char>(c));
          ++p_;
          stack += (c == '[') ? ']' : '}';
          skipWs();
          if (p_ < end_ && *p_ == static_cast<unsigned char>(stack.back())) {
            put(stack.back());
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
        put(',');
        ++p_;
        // After a comma inside an object, the key comes first. A trailing comma as in [1,] fails,
        // because ']' is then read as a word.
        if (stack.back() == '}' && !member(error)) return false;
        expectValue = true;
      } else if (*p_ == static_cast<unsigned char>(stack.back())) {
        put(stack.back());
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
    put(':');
    ++p_;
    return true;
  }

  bool string(std::string& error) {
    put('"');
    ++p_;
    while (true) {
      const unsigned char* run = p_;
      while (p_ < end_ && kPlain[*p_]) ++p_;
      put(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail(error, "a string in the payload is not closed");
      unsigned char c = *p_;
      if (c == '"') {
        put('"');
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
          put(p_, 6);
          p_ += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
          put(p_, 2);
          p_ += 2;
        } else {
          return fail(error, "an unknown escape in a string of the payload");
        }
        continue;
      }
      // Any byte reaching here is a raw control byte or a byte of 0x80 and above.
      if (c < 0x20) return fail(error, "a control character in a string of the payload");
      changed_ = true;
      std::uint32_t cp;
      std::size_t len = decodeUtf8(p_, end_, cp);
      if (out_ != nullptr) {
        if (len == 0) {
          appendU16(*out_, 0xFFFD);
        } else {
          appendCodePoint(*out_, cp);
        }
      }
      p_ += len == 0 ? 1 : len;
    }
  }

  // Copies the accepted text unchanged. A leading 0 takes no more digits, so in 01 the number ends
  // after 0 and values() then fails on the 1. A lone '-', or a '.' or exponent without digits, is
  // refused here.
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
    put(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Only a prefix is matched: in trueX the word true is accepted and X is refused later as an
  // unexpected character.
  bool literal(std::string& error) {
    for (std::string_view word : {"true", "false", "null"}) {
      if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
          std::memcmp(p_, word.data(), word.size()) == 0) {
        put(p_, word.size());
        p_ += word.size();
        return true;
      }
    }
    return fail(error, "an unexpected word in the payload");
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string* out_ = nullptr;
  bool changed_ = false;

 public:
  bool Changed() const { return changed_; }
};

// On compact, valid, ASCII JSON: the end of the string that starts at `pos`.
// Finds quotes with memchr: the payload is mostly string content.
std::size_t skipString(std::string_view s, std::size_t pos) {
  std::size_t content = pos + 1;
  std::size_t from = content;
  while (true) {
    auto* q = static_cast<const char*>(std::memchr(s.data() + from, '"', s.size() - from));
    std::size_t at = static_cast<std::size_t>(q - s.data());
    std::size_t backslashes = 0;
    while (at - backslashes > content && s[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// On compact, valid, ASCII JSON: the end of the value that starts at `pos`.
std::size_t skipValue(std::string_view s, std::size_t pos) {
  // Returns one past the value's last byte. Strings are skipped whole, so brackets in their text
  // leave depth alone; numbers and literals run to the next comma or closer.
  char c = s[pos];
  if (c == '"') return skipString(s, pos);
  if (c == '[' || c == '{') {
    int depth = 0;
    do {
      char d = s[pos];
      if (d == '"') {
        pos = skipString(s, pos);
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

Item headOnly(std::string head) {
  Item item;
  item.head = std::move(head);
  return item;
}

// "[code" of a step item; the caller adds its argument and "]".
std::string stepOpen(Step step) { return "[" + std::to_string(static_cast<int>(step)); }

Item stepItem(Step step) { return headOnly(stepOpen(step) + "]"); }

Item stepItem(Step step, std::string_view argument) {
  return headOnly(stepOpen(step) + "," + std::string(argument) + "]");
}

// The page starts an array for kind 0, an object for kind 1, and an empty text for any other kind.
Item openItem(Container kind) {
  return stepItem(Step::Open, std::to_string(static_cast<int>(kind)));
}

// Cuts one value larger than the limit into building steps whose middles
// are ranges of the shared payload text.
class Splitter {
 public:
  // text_ keeps the payload alive for every range item that points into it; all_ views the same
  // bytes for scanning.
  Splitter(std::vector<Item>& items, std::shared_ptr<const std::string> text, std::size_t limit)
      : items_(items), text_(std::move(text)), all_(*text_), limit_(limit) {}

  // Small members are gathered into runs sent whole. A member over the limit that can be cut is
  // recursed into, preceded by its key in an object. Each container ends with a Close step.
  void Split(std::size_t begin, std::size_t end) {
    std::string_view v = all_.substr(begin, end - begin);
    if (v[0] == '"') return splitString(begin, end);
    bool array = v[0] == '[';
    items_.push_back(openItem(array ? Container::Array : Container::Object));
    // A run of whole elements (or members) collected into one item.
    std::size_t runBegin = 0, runEnd = 0;
    auto flush = [&] {
      if (runEnd == runBegin) return;
      // A run's bytes already include the commas between its members, so wrapping them in brackets
      // or braces gives valid JSON for the page to append.
      items_.push_back(array ? range(stepOpen(Step::Elements) + ",[", runBegin, runEnd, "]]")
                             : range(stepOpen(Step::Members) + ",{", runBegin, runEnd, "}]"));
      runBegin = runEnd = 0;
    };
    std::size_t pos = begin + 1;
    while (all_[pos] != ']' && all_[pos] != '}') {
      std::size_t valueBegin = pos;
      // pos is on the key; skipping it leaves the colon, and one more byte reaches the value.
      if (!array) valueBegin = skipValue(all_, pos) + 1;  // past the key and colon
      std::size_t valueEnd = skipValue(all_, valueBegin);
      std::string_view value = all_.substr(valueBegin, valueEnd - valueBegin);
      if (value.size() > limit_ && splittable(value)) {
        flush();
        if (!array) {
          items_.push_back(stepItem(Step::Key, all_.substr(pos, valueBegin - 1 - pos)));
        }
        Split(valueBegin, valueEnd);
      } else {
        // A run grows until the next member would push it past the limit. An empty run still takes
        // a single oversized member that cannot be cut, such as a long number.
        if (runEnd != runBegin && valueEnd - runBegin > limit_) flush();
        if (runEnd == runBegin) runBegin = pos;
        runEnd = valueEnd;
      }
      pos = valueEnd;
      if (all_[pos] == ',') ++pos;
    }
    flush();
    items_.push_back(stepItem(Step::Close));
  }

 private:
  Item range(std::string head, std::size_t begin, std::size_t end, std::string tail) {
    Item item;
    item.text = text_;
    item.offset = begin;
    item.length = end - begin;
    item.head = std::move(head);
    item.tail = std::move(tail);
    return item;
  }

  void splitString(std::size_t begin, std::size_t end) {
    items_.push_back(openItem(Container::String));
    std::size_t start = begin + 1, last = end - 1;
    while (start < last) {
      std::size_t pos = start;
      // Never cut inside an escape; the page joins the texts, so a
      // surrogate pair split between two pieces is whole again.
      while (pos < last && pos - start < limit_) {
        pos += (all_[pos] == '\\') ? (all_[pos + 1] == 'u' ? 6 : 2) : 1;
      }
      items_.push_back(range(stepOpen(Step::Text) + ",\"", start, pos, "\"]"));
      start = pos;
    }
    items_.push_back(stepItem(Step::Close));
  }

  std::vector<Item>& items_;
  std::shared_ptr<const std::string> text_;
  std::string_view all_;
  std::size_t limit_;
};

}  // namespace

// Head-only items keep length 0, so their null text is never read.
void Item::AppendTo(std::string& out) const {
  out += head;
  if (length > 0) out.append(*text, offset, length);
  out += tail;
}

std::string Item::str() const {
  std::string out;
  AppendTo(out);
  return out;
}

namespace {

// Cuts compact, valid, ASCII `text` into the event's items.
EncodedEvent cut(std::string_view name, std::shared_ptr<std::string> text, std::size_t pieceLimit) {
  EncodedEvent result;
  std::string quotedName;
  appendAsciiString(quotedName, name);

  // The three extra bytes are the opening bracket, the comma and the closing bracket. Example:
  // name a (3 bytes quoted) with [1] gives the 9-byte item ["a",[1]], whose middle is the shared
  // text itself.
  if (text->size() + quotedName.size() + 3 <= pieceLimit) {
    Item item;
    item.length = text->size();
    item.text = std::move(text);
    item.head = "[" + quotedName + ",";
    item.tail = "]";
    result.bytes = item.size();
    result.items.push_back(std::move(item));
    return result;
  }
  result.items.push_back(stepItem(Step::Begin, quotedName));
  std::size_t size = text->size();
  Splitter(result.items, std::move(text), pieceLimit).Split(0, size);
  for (const auto& item : result.items) result.bytes += item.size();
  return result;
}

}  // namespace

EncodedEvent EncodeEvent(std::string_view name, std::string argsJson, std::size_t pieceLimit) {
  auto text = std::make_shared<std::string>();
  // Our own writer's output is already compact: check first, and copy only
  // when something must change.
  Compactor compactor(argsJson);
  EncodedEvent refused;
  // The first pass writes nothing. Only when white space or non-ASCII must go does a second pass
  // write into `text`; otherwise the caller's string is moved in uncopied.
  if (!compactor.Run(nullptr, refused.error)) return refused;
  if (compactor.Changed()) {
    if (!compactor.Run(text.get(), refused.error)) return refused;
  } else {
    *text = std::move(argsJson);
  }
  return cut(name, std::move(text), pieceLimit);
}

// The caller must supply compact, valid, pure-ASCII JSON, because the splitter's scanning assumes
// that form.
EncodedEvent EncodeCheckedEvent(std::string_view name, std::string argsJson,
                                std::size_t pieceLimit) {
  return cut(name, std::make_shared<std::string>(std::move(argsJson)), pieceLimit);
}

bool TakeScript(std::deque<Item>& items, std::string& script, std::size_t target) {
  script.clear();
  if (items.empty()) return false;
  // Counts 4 plus one byte per item: the five wrapper bytes "([" and "]);" minus one, since n
  // items need n-1 commas. The single reserve therefore fits exactly.
  std::size_t size = kDeliverFunction.size() + 4;
  std::size_t count = 0;
  for (const auto& item : items) {
    // The first item is always taken, even when it alone exceeds the target, so each call removes
    // at least one item.
    if (count > 0 && size + item.size() + 1 > target) break;
    size += item.size() + 1;
    ++count;
  }
  script.reserve(size);
  script += kDeliverFunction;
  script += "([";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) script += ',';
    items.front().AppendTo(script);
    items.pop_front();
  }
  script += "]);";
  return true;
}

}  // namespace lumaxo::shell::gtk
