#include "common/logger/logger.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>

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
// it stopped instead of losing the rest of the line.
void writeAll(iovec* parts, int count) {
  std::lock_guard lock(outputMutex());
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 16);
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text, plainFrom, i - plainFrom);
    plainFrom = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, 4);
    }
  }
  out.append(text, plainFrom, std::string_view::npos);
  return out;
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
