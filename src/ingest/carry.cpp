// The receiver's read carry. A read ends wherever the network cut the stream;
// the bytes at its end whose meaning depends on what comes next are kept back
// and put in front of the connection's next read, so that every chunk parses
// to records that, joined with the next chunk's continuation, equal the
// records of the whole stream:
//   - a final newline (a record end, or a line break inside a message);
//   - a final piece of a record start, with the newline in front of it;
//   - a final incomplete UTF-8 character (else both halves become U+FFFD);
//   - the last record while its head, tag groups or the blanks in front of
//     its message are not complete;
//   - at least the last character of a read that ends inside a line, so the
//     next chunk never begins with a "<" that the parser would take for a
//     record start: only the stream's first chunk begins at a line start.
// At most kMaxKeep bytes are kept; past that the text is parsed as it is.

#include "ingest/carry.h"

#include <cstring>
#include <new>

#include "ingest/detail/wire.h"
#include "util/huge_pages.h"

namespace lumaxo::ingest {
namespace {

using detail::npos;

constexpr std::size_t kMaxKeep = 64 * 1024;

// The last record start at a line start in [lo, end), or npos; the start
// itself may reach past `end` (up to n). Lines are walked backwards from
// `end`; offset 0 counts as a line start (see the file comment).
std::size_t lastRecordStart(const char* b, std::size_t n, std::size_t end, std::size_t lo) {
  std::size_t pos = end;
  while (true) {
    const std::size_t nl = detail::LastNewline(b, lo, pos);
    if (nl == npos && lo != 0) return npos;
    const std::size_t lineStart = nl != npos ? nl + 1 : 0;
    if (lineStart < end && detail::IsRecordStartAt(b + lineStart, n - lineStart)) {
      return lineStart;
    }
    if (nl == npos) return npos;
    pos = nl;
  }
}

// Whether more text could still change how the record at `record`, of which
// [record, end) would be sent, is cut into head, tags and message.
bool recordLayoutOpen(const char* b, std::size_t record, std::size_t end) {
  if (end < record + detail::kRecordStartLength) return true;  // the start itself is cut
  const detail::RecordLayout lay = detail::LayOutRecord(b, record, end);
  if (!lay.headEndFound && !lay.firstLineEnded) return true;
  return detail::ScanTagGroups(b + lay.bodyStart, end - lay.bodyStart).needMore;
}

// A cut at `c` is safe when the next chunk, which begins at b[c], cannot
// begin with a "<" mid-line, and this chunk does not end with a newline whose
// meaning the next byte decides. Moves the cut back, by whole characters,
// until it is.
std::size_t safeCut(const char* b, std::size_t n, std::size_t c) {
  while (c > 0) {
    if (b[c - 1] == '\n') {
      --c;
    } else if (c == n || b[c] == '<') {
      c = detail::Utf8CharStartBefore(b, c);
    } else {
      break;
    }
  }
  return c;
}

// How much of `b` to hand to the parser now.
std::size_t cutPoint(const char* b, std::size_t n) {
  std::size_t c = n - detail::Utf8IncompleteTail(b, n);
  if (n != 0 && b[n - 1] == '\n' && n - 1 < c) c = n - 1;

  // A record start still growing on the last line (shorter than a whole
  // start, so only the last bytes need looking at).
  const std::size_t tailFrom = n > detail::kRecordStartLength ? n - detail::kRecordStartLength : 0;
  const std::size_t lastNl = detail::LastNewline(b, tailFrom, n);
  if (lastNl != npos || tailFrom == 0) {
    const std::size_t lastLine = lastNl != npos ? lastNl + 1 : 0;
    if (detail::IsRecordStartPrefix(b + lastLine, n - lastLine)) {
      const std::size_t at = lastLine != 0 ? lastLine - 1 : 0;
      if (at < c) c = at;
    }
  }

  // The last record while its layout is still open, judged on exactly the
  // text that would be sent: moving the cut to a safe place can take the
  // message's first bytes away again. Only a record that started within the
  // keep limit can be kept whole.
  while (true) {
    c = safeCut(b, n, c);
    const std::size_t lo =
        c > kMaxKeep + detail::kRecordStartLength ? c - kMaxKeep - detail::kRecordStartLength : 0;
    const std::size_t record = lastRecordStart(b, n, c, lo);
    if (record == npos || !recordLayoutOpen(b, record, c)) break;
    c = record != 0 ? record - 1 : 0;
  }

  if (n - c > kMaxKeep) {
    // Too much to hold: parse it as it is, still keeping the cut clean when
    // that is cheap.
    c = safeCut(b, n, n);
    if (n - c > kMaxKeep) c = n;
  }
  return c;
}

}  // namespace

ReadCarry::ReadCarry() = default;
ReadCarry::~ReadCarry() = default;

char* ReadCarry::Room(std::size_t size) {
  char* base = buffer_.get();
  if (capacity_ - tailLength_ < size) {
    // Room for a kept tail in front of any read of this size: the tail is
    // never longer than kMaxKeep.
    const std::size_t capacity = kMaxKeep + size;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
    if (!bigger) return nullptr;
    if (tailLength_ != 0) std::memcpy(bigger.get(), base + tailAt_, tailLength_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
    tailAt_ = 0;
    base = buffer_.get();
  } else {
    moveTailToFront();
  }
  return base + tailLength_;
}

std::string_view ReadCarry::Took(std::size_t n) {
  char* const base = buffer_.get();
  const std::size_t size = tailLength_ + n;
  const std::size_t c = cutPoint(base, size);
  tailAt_ = c;
  tailLength_ = size - c;
  return std::string_view(base, c);
}

std::string_view ReadCarry::Feed(std::string_view read) {
  char* room = Room(read.size());
  if (room == nullptr) throw std::bad_alloc();
  if (!read.empty()) std::memcpy(room, read.data(), read.size());
  return Took(read.size());
}

void ReadCarry::Trim() {
  // Gives back the pages behind the kept tail, which moves to the front.
  if (!buffer_) return;
  moveTailToFront();
  util::ReleasePages(buffer_.get() + tailLength_, capacity_ - tailLength_);
}

void ReadCarry::moveTailToFront() {
  if (tailAt_ == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + tailAt_, tailLength_);
  tailAt_ = 0;
}

std::string_view ReadCarry::Finish() {
  const std::string_view tail(buffer_.get() + tailAt_, tailLength_);
  tailAt_ += tailLength_;
  tailLength_ = 0;
  return tail;
}

}  // namespace lumaxo::ingest
