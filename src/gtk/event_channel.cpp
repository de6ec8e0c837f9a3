#include "gtk/event_channel.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "text/escape.h"
#include "text/json_scan.h"
#include "text/utf8.h"

namespace lumaxo::gtk {
namespace {

// Deeper nesting than any event of the program uses; the limit keeps the
// splitter's recursion and the page's literal parser on safe ground.
constexpr int kMaxDepth = 256;

// Bytes that a string copies unchanged: printable ASCII but '"' and '\\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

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
      text::AppendUnitEscape(out, c);
      ++p;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
    } else {
      p += text::AppendCharEscape(out, p, end).bytes;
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
      if (c < 0x20) return fail(error, "a control character in a string of the payload");
      changed_ = true;
      const std::size_t len = text::Utf8SequenceLength(p_, end_);
      if (out_ != nullptr) {
        if (len == 0) {
          text::AppendUnitEscape(*out_, 0xFFFD);
        } else {
          text::AppendCodePointEscape(*out_, text::Utf8CodePoint(p_, len));
        }
      }
      p_ += len == 0 ? 1 : len;
    }
  }

  bool number(std::string& error) {
    const std::size_t n = text::JsonNumberLength(reinterpret_cast<const char*>(p_),
                                                 reinterpret_cast<const char*>(end_));
    if (n == 0) return fail(error, "a malformed number in the payload");
    put(p_, n);
    p_ += n;
    return true;
  }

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

Item openItem(Container kind) {
  return stepItem(Step::Open, std::to_string(static_cast<int>(kind)));
}

// Cuts one value larger than the limit into building steps whose middles
// are ranges of the shared payload text.
class Splitter {
 public:
  Splitter(std::vector<Item>& items, std::shared_ptr<const std::string> text, std::size_t limit)
      : items_(items), text_(std::move(text)), all_(*text_), limit_(limit) {}

  void Split(std::size_t begin, std::size_t end) {
    std::string_view v = all_.substr(begin, end - begin);
    if (v[0] == '"') return splitString(begin, end);
    bool array = v[0] == '[';
    items_.push_back(openItem(array ? Container::Array : Container::Object));
    // A run of whole elements (or members) collected into one item.
    std::size_t runBegin = 0, runEnd = 0;
    auto flush = [&] {
      if (runEnd == runBegin) return;
      items_.push_back(array ? range(stepOpen(Step::Elements) + ",[", runBegin, runEnd, "]]")
                             : range(stepOpen(Step::Members) + ",{", runBegin, runEnd, "}]"));
      runBegin = runEnd = 0;
    };
    std::size_t pos = begin + 1;
    while (all_[pos] != ']' && all_[pos] != '}') {
      std::size_t valueBegin = pos;
      if (!array) valueBegin = text::SkipValue(all_, pos) + 1;  // past the key and colon
      std::size_t valueEnd = text::SkipValue(all_, valueBegin);
      std::string_view value = all_.substr(valueBegin, valueEnd - valueBegin);
      if (value.size() > limit_ && splittable(value)) {
        flush();
        if (!array) {
          items_.push_back(stepItem(Step::Key, all_.substr(pos, valueBegin - 1 - pos)));
        }
        Split(valueBegin, valueEnd);
      } else {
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
  if (!compactor.Run(nullptr, refused.error)) return refused;
  if (compactor.Changed()) {
    if (!compactor.Run(text.get(), refused.error)) return refused;
  } else {
    *text = std::move(argsJson);
  }
  return cut(name, std::move(text), pieceLimit);
}

EncodedEvent EncodeTrustedEvent(std::string_view name, std::string argsJson,
                                std::size_t pieceLimit) {
  return cut(name, std::make_shared<std::string>(std::move(argsJson)), pieceLimit);
}

std::uint64_t LeadingCount(std::string_view argsJson) {
  constexpr std::string_view kHead = "[{\"count\":";
  if (!argsJson.starts_with(kHead)) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = kHead.size(); i < argsJson.size() && i < kHead.size() + 19; ++i) {
    const char c = argsJson[i];
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool TakeScript(std::deque<Item>& items, std::string& script, std::size_t target,
                const std::function<void(const Item&)>& taken) {
  script.clear();
  if (items.empty() || items.front().batch != nullptr) return false;
  std::size_t size = kDeliverFunction.size() + 4;
  std::size_t count = 0;
  for (const auto& item : items) {
    if (item.batch != nullptr || (count > 0 && size + item.size() + 1 > target)) break;
    size += item.size() + 1;
    ++count;
  }
  script.reserve(size);
  script += kDeliverFunction;
  script += "([";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) script += ',';
    items.front().AppendTo(script);
    if (taken) taken(items.front());
    items.pop_front();
  }
  script += "]);";
  return true;
}

}  // namespace lumaxo::gtk
