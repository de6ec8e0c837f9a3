/*
 * Turns a named event and its JSON argument array into one compact ASCII item text,
 * `["name",args]`, and joins queued items into one call script for the page. EncodeEvent escapes
 * the name with appendAsciiString, then has Compactor check the payload and rewrite it straight
 * onto the item's text in a single forward pass, then checks the item's total size. TakeScript
 * takes items from the front of the queue until it meets a batch item or would pass its byte
 * target, and wraps them as kDeliverFunction([item,item,...]);.
 */
#include "gtk/event_channel.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "events/event_sink.h"
#include "text/escape.h"
#include "text/json_scan.h"
#include "text/utf8.h"

namespace lumaxo::gtk {
namespace {

// Deeper nesting than any event of the program uses; the limit keeps the
// page's literal parser on safe ground.
constexpr int kMaxDepth = 256;

// Bytes that a string copies unchanged: printable ASCII but '"' and '\\'.
constexpr auto kPlain = [] {
  // Bytes 0x80 and above stay false, so non-ASCII bytes always leave the plain run and go through
  // the escape path.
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
      // Moves on by the byte count that AppendCharEscape reports, so a multi-byte sequence is
      // consumed as one unit.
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

  // Appends the compact text to `out`.
  Result<void> Run(std::string& out) {
    // Rewinds to the start, so each Run reads the whole input again.
    p_ = begin_;
    out_ = &out;
    // Input length plus a little is only an estimate: each escape written for a non-ASCII byte
    // adds to it.
    out.reserve(out.size() + static_cast<std::size_t>(end_ - p_) + 16);
    std::string error;
    skipWs();
    // Only an array is accepted at the top level, so the payload always spreads into a list of
    // values.
    if (p_ == end_ || *p_ != '[') return Fail("the payload is not a JSON array");
    if (!values(error)) return Fail(error);
    skipWs();
    if (p_ != end_) return Fail("unexpected text after the payload");
    return Ok();
  }

 private:
  bool fail(std::string& error, const char* what) {
    error = what;
    return false;
  }

  void put(char c) { *out_ += c; }
  void put(const unsigned char* from, std::size_t n) {
    out_->append(reinterpret_cast<const char*>(from), n);
  }

  void skipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool values(std::string& error) {
    // Holds the closing bracket of each open container, innermost last. Its size is the current
    // depth, which is why no recursion is needed.
    std::string stack;  // closing brackets of the open containers
    bool expectValue = true;
    while (true) {
      if (expectValue) {
        skipWs();
        if (p_ == end_) return fail(error, "the payload ends too early");
        unsigned char c = *p_;
        if (c == '[' || c == '{') {
          // The check comes before the push, so at most kMaxDepth containers are ever open.
          if (stack.size() >= kMaxDepth) return fail(error, "the payload is nested too deeply");
          put(static_cast<char>(c));
          ++p_;
          stack += (c == '[') ? ']' : '}';
          skipWs();
          // An empty container is closed at once, so "[ ]" becomes "[]" and no value is expected
          // inside it.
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
      // An empty stack after a value means the top-level array has closed, so the caller checks
      // that nothing follows it.
      if (stack.empty()) return true;
      skipWs();
      if (p_ == end_) return fail(error, "the payload ends too early");
      if (*p_ == ',') {
        put(',');
        ++p_;
        // Inside an object, a comma is followed by the next key. A trailing comma as in "[1,]"
        // fails later, because ']' is parsed as a literal and matches no word.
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
      // Only bytes of 0x80 and above reach this point. Quote, backslash and control bytes were all
      // handled above.
      p_ += text::AppendCharEscape(*out_, p_, end_).bytes;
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
    // Matches only the word itself. For "nullx", "null" is taken here, and the 'x' then fails as
    // an unexpected character in values.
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
};

}  // namespace

Result<Item> EncodeEvent(std::string_view name, std::string_view argsJson) {
  if (name == events::kAddLogData) {
    return Fail("records go to the page as byte batches, never as a script event");
  }
  Item item;
  item.text = "[";
  appendAsciiString(item.text, name);
  item.text += ',';
  // The compact payload is appended straight after "[name,", so a failure leaves a partial text
  // that is thrown away with the item.
  if (Result<void> compact = Compactor(argsJson).Run(item.text); !compact.ok()) {
    return Fail(compact);
  }
  item.text += ']';
  // The limit covers the whole item, name included, so a lone item always fits in one script of
  // kScriptBytes.
  if (item.text.size() > kScriptBytes) {
    return Fail("the event takes " + std::to_string(item.text.size()) +
                " bytes, more than one script may hold (" + std::to_string(kScriptBytes) + ")");
  }
  return Ok(std::move(item));
}

bool TakeScript(std::deque<Item>& items, std::string& script, std::size_t target,
                const std::function<void(const Item&)>& taken) {
  script.clear();
  // A batch at the front stops script building, so batches are never overtaken by events queued
  // after them.
  if (items.empty() || items.front().batch != nullptr) return false;
  // Counts "([" and "]);" as 4 plus one byte per item, which covers the commas between items. For
  // items of 10 and 20 bytes: 15 + 4 + 11 + 21 = 51, the exact script length.
  std::size_t size = kDeliverFunction.size() + 4;
  std::size_t count = 0;
  for (const auto& item : items) {
    // `count > 0` lets the first item through even when it alone is over the target, so a call
    // with queued items always takes at least one.
    if (item.batch != nullptr || (count > 0 && size + item.size() + 1 > target)) break;
    size += item.size() + 1;
    ++count;
  }
  script.reserve(size);
  script += kDeliverFunction;
  script += "([";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) script += ',';
    script += items.front().text;
    // Called while the item is still in the queue, just before it is removed.
    if (taken) taken(items.front());
    items.pop_front();
  }
  script += "]);";
  return true;
}

}  // namespace lumaxo::gtk
