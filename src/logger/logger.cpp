// The diagnostic log: a line is formatted, escaped and written whole. One
// concern in one file on purpose: every read of every connection goes through
// the escaping and the write here, and keeping them in one translation unit
// lets the compiler inline the scan into the write path.
#include "logger/logger.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "text/escape.h"
#include "text/utf8.h"

namespace lumaxo::logger {
namespace {

constexpr int kOutputFd = 2;

struct LevelStyle {
  const char* name;
  const char* colour;
};

LevelStyle styleOf(Level level) {
  switch (level) {
    case Level::Debug:
      return {"DEBUG", "\x1b[32m"};
    case Level::Info:
      return {"INFO", "\x1b[34m"};
    case Level::Notice:
      return {"NOTICE", "\x1b[36;1m"};
    case Level::Warn:
      return {"WARN", "\x1b[33;1m"};
    case Level::Error:
      return {"ERROR", "\x1b[31;1m"};
    case Level::Panic:
      return {"PANIC", "\x1b[31m"};
    case Level::Alert:
      return {"ALERT", "\x1b[31m\x1b[4m"};
    case Level::Fatal:
      return {"FATAL", "\x1b[31m\x1b[4m\x1b[5m"};
  }
  return {"INFO", "\x1b[34m"};
}

void appendDigits(std::string& out, long value, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// 2023-03-03 14:05:09.123456789+09:00 (or ...Z when local time is UTC).
void appendTimestamp(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  appendDigits(out, local.tm_year + 1900L, 4);
  out += '-';
  appendDigits(out, local.tm_mon + 1L, 2);
  out += '-';
  appendDigits(out, local.tm_mday, 2);
  out += ' ';
  appendDigits(out, local.tm_hour, 2);
  out += ':';
  appendDigits(out, local.tm_min, 2);
  out += ':';
  appendDigits(out, local.tm_sec, 2);
  out += '.';
  appendDigits(out, now.tv_nsec, 9);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  appendDigits(out, offset / 3600, 2);
  out += ':';
  appendDigits(out, offset / 60 % 60, 2);
}

// Entries from different threads must not interleave: a pipe splits writes
// larger than PIPE_BUF, so the whole entry goes out under one lock.
std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

// One writev per entry; a short write (a full pipe, a signal) continues where
// it stopped instead of losing the rest of the line. The caller holds the
// output lock.
void writeAllLocked(iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(kOutputFd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{kOutputFd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;  // nowhere left to report a failing standard error
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

void writeAll(iovec* parts, int count) {
  std::lock_guard lock(outputMutex());
  writeAllLocked(parts, count);
}

// How a stretch of text is scanned for what to escape. C0 controls and DEL
// are escaped everywhere; which non-ASCII bytes are C1 controls depends on
// their neighbours, so they are looked at:
enum class Scan {
  Ascii,       // not at all: the scan stops at the first of them
  WellFormed,  // only at C2, in text known to be well-formed UTF-8, where
               // U+0080-U+009F are all the C1 controls there are
  Any,         // every one of them, one character after the other
};

template <Scan kScan>
bool mayNeedEscape(unsigned char c) {
  return c < 0x20 || c == 0x7f || (kScan == Scan::WellFormed ? c == 0xc2 : c >= 0x80);
}

// Position of the first byte of `text` at or after `from` that may need an
// escape (or, in Scan::Ascii, is not ASCII), or text.size(). Text holds one
// only every line or so, so sixteen bytes are looked at at a time.
template <Scan kScan>
size_t nextCandidate(std::string_view text, size_t from) {
  size_t i = from;
#ifdef __SSE2__
  const __m128i highestControl = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xc2));
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, highestControl), v);
    // Otherwise the sign bits: the non-ASCII bytes.
    const __m128i high = kScan == Scan::WellFormed ? _mm_cmpeq_epi8(v, c2) : v;
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, _mm_cmpeq_epi8(v, del)), high));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (i < text.size() && !mayNeedEscape<kScan>(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The escape written for a control byte: \n, \r, \t, else \xhh.
std::string_view escapeOf(unsigned char c) {
  static const auto kTable = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (size_t k = 0; k < t.size(); ++k) {
      t[k] = {'\\', 'x', text::kLowerHex[k >> 4], text::kLowerHex[k & 0xf]};
    }
    t['\n'] = {'\\', 'n'};
    t['\r'] = {'\\', 'r'};
    t['\t'] = {'\\', 't'};
    return t;
  }();
  const auto& e = kTable[c];
  return {e.data(), e[2] == '\0' ? size_t{2} : size_t{4}};
}

// How many bytes at `p`, a non-ASCII byte, one escape decision covers, and
// whether they are escaped: a C1 control is either a stray byte 0x80-0x9F or
// U+0080-U+009F (C2 80 to C2 9F); every other well-formed sequence and every
// other stray high byte is text.
struct Unit {
  size_t length;
  bool escaped;
};
Unit unitAt(const unsigned char* p, const unsigned char* end) {
  const size_t length = text::Utf8SequenceLength(p, end);
  if (length == 0) return {1, *p <= 0x9f};
  return {length, *p == 0xc2 && p[1] <= 0x9f};
}

// Writes `text` escaped at `out` and moves `out` past it; returns how much of
// text was done: all of it, or in Scan::Ascii what stands before its first
// non-ASCII byte.
template <Scan kScan>
size_t escapeStretch(char*& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = bytes + text.size();
  size_t plainFrom = 0;
  size_t i = nextCandidate<kScan>(text, 0);
  while (i < text.size()) {
    Unit unit{1, true};  // a C0 control or DEL
    if (bytes[i] >= 0x80) {
      if constexpr (kScan == Scan::Ascii) break;
      unit = unitAt(bytes + i, end);
    }
    if (unit.escaped) {
      std::memcpy(out, text.data() + plainFrom, i - plainFrom);
      out += i - plainFrom;
      for (size_t k = 0; k < unit.length; ++k) {
        const std::string_view escape = escapeOf(bytes[i + k]);
        std::memcpy(out, escape.data(), 4);  // the table's entries are four bytes long
        out += escape.size();
      }
      plainFrom = i + unit.length;
    }
    i += unit.length;
    // Non-ASCII text tends to come in runs: stay on it byte by byte.
    if (kScan == Scan::Any && i < text.size() && bytes[i] >= 0x80) continue;
    i = nextCandidate<kScan>(text, i);
  }
  std::memcpy(out, text.data() + plainFrom, i - plainFrom);
  out += i - plainFrom;
  return i;
}

// Writes `text` escaped at `out`, which has room for four bytes per byte of
// text; returns the end of what was written. From each non-ASCII byte on, a
// window is checked as UTF-8 while it is in the cache: well-formed, the usual
// case, it is scanned sixteen bytes at a time too (Korean text 2.3 GB/s,
// against 0.35 GB/s character by character).
char* escapeInto(char* out, std::string_view text) {
  constexpr size_t kWindow = 4096;
  for (;;) {
    text.remove_prefix(escapeStretch<Scan::Ascii>(out, text));
    if (text.empty()) return out;
    std::string_view window = text.substr(0, kWindow);
    if (window.size() < text.size()) {
      window.remove_suffix(text::Utf8IncompleteTail(window.data(), window.size()));
    }
    if (simdjson::validate_utf8(window.data(), window.size())) {
      escapeStretch<Scan::WellFormed>(out, window);
    } else {
      escapeStretch<Scan::Any>(out, window);
    }
    text.remove_prefix(window.size());
  }
}

// Everything in front of the message: time, colour, padded level name.
std::string lineHead(const LevelStyle& style) {
  std::string head;
  head.reserve(64);
  appendTimestamp(head);
  head += ' ';
  head += style.colour;
  std::string_view name = style.name;
  head.append(name.size() < 6 ? 6 - name.size() : 0, ' ');
  head += name;
  head += "\x1b[0m ";
  return head;
}

// Everything after the message: the fields and the line feed.
std::string lineTail(const LevelStyle& style, const std::vector<Field>& fields) {
  std::string tail;
  for (const Field& f : fields) {
    tail += ' ';
    tail += style.colour;
    tail += f.name;
    tail += "\x1b[0m=";
    tail += f.value;
  }
  tail += '\n';
  return tail;
}

}  // namespace

void Setup() {
  static std::once_flag once;
  // The zone is read once so that the first entries already carry it.
  std::call_once(once, [] { tzset(); });
}

std::string EscapeControls(std::string_view text) {
  std::string out(4 * text.size(), '\0');
  out.resize(static_cast<size_t>(escapeInto(out.data(), text) - out.data()));
  return out;
}

namespace {
// WriteEscaped's buffer, one per thread: a received chunk can be tens of
// megabytes, and a fresh copy of it for each read costs more than the
// escaping.
thread_local std::string escapeBuffer;
}  // namespace

void ReleaseThreadMemory() { std::string().swap(escapeBuffer); }

void WriteEscaped(Level level, std::string_view text) {
  // Escaped slice by slice into one buffer that stays warm: a received chunk
  // can be tens of megabytes, and a fresh copy of it for each read costs
  // more than the escaping.
  constexpr size_t kSlice = size_t{1} << 17;
  std::string& buffer = escapeBuffer;
  LevelStyle style = styleOf(level);
  std::string head = lineHead(style);
  std::string tail = lineTail(style, {});
  // No larger than the text needs: a thread that only ever logs short reads
  // (one of thousands of idle connections) keeps a short buffer.
  buffer.resize(4 * std::min(text.size(), kSlice));
  std::lock_guard lock(outputMutex());
  iovec parts[3] = {{head.data(), head.size()}, {buffer.data(), 0}, {tail.data(), 0}};
  size_t at = 0;
  do {
    std::string_view slice = text.substr(at, kSlice);
    // A character cut by the slice's end goes with the next slice, which
    // could not tell it from stray bytes otherwise.
    if (at + slice.size() < text.size()) {
      slice.remove_suffix(text::Utf8IncompleteTail(slice.data(), slice.size()));
    }
    // Set whole each time: a short write moves the parts' starts on.
    parts[1] = {buffer.data(),
                static_cast<size_t>(escapeInto(buffer.data(), slice) - buffer.data())};
    at += slice.size();
    if (at >= text.size()) parts[2].iov_len = tail.size();
    iovec* first = at == slice.size() ? parts : parts + 1;
    writeAllLocked(first, static_cast<int>(parts + 3 - first));
  } while (at < text.size());
}

std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields) {
  LevelStyle style = styleOf(level);
  std::string line = lineHead(style);
  line += message;
  line += lineTail(style, fields);
  return line;
}

void Write(Level level, std::string_view message, const std::vector<Field>& fields) {
  // The message is not copied: received chunks logged here can be tens of
  // megabytes, and a fresh buffer for each would cost far more than the write.
  LevelStyle style = styleOf(level);
  std::string head = lineHead(style);
  std::string tail = lineTail(style, fields);
  iovec parts[3] = {{head.data(), head.size()},
                    {const_cast<char*>(message.data()), message.size()},
                    {tail.data(), tail.size()}};
  writeAll(parts, 3);
}

void WriteCaptured(std::string_view text) {
  // The toolkit hands over whole messages; each of their lines is an entry.
  static const std::vector<Field> kCaptured{{"stdlog", "true"}};
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Write(Level::Info, line, kCaptured);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

namespace detail {

void writePieces(Level level, const std::vector<std::string_view>& pieces) {
  if (pieces.size() == 1) return Write(level, pieces.front());
  // More parts than one writev takes: join them instead.
  if (pieces.size() + 2 > static_cast<size_t>(IOV_MAX)) {
    std::string message;
    for (std::string_view p : pieces) message += p;
    return Write(level, message);
  }
  LevelStyle style = styleOf(level);
  std::string head = lineHead(style);
  std::string tail = lineTail(style, {});
  std::vector<iovec> parts;
  parts.reserve(pieces.size() + 2);
  parts.push_back({head.data(), head.size()});
  for (std::string_view p : pieces) parts.push_back({const_cast<char*>(p.data()), p.size()});
  parts.push_back({tail.data(), tail.size()});
  writeAll(parts.data(), static_cast<int>(parts.size()));
}

// "%s" and "%d" take the next value; "%%" is a percent sign. A verb without a
// value and values without a verb stay visible rather than vanishing.
std::string formatPrintf(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if (verb == 's' || verb == 'd') {
      if (next < args.size()) {
        out += args[next++];
      } else {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
      ++i;
    } else {
      out += c;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace lumaxo::logger
