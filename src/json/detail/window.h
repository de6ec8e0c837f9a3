// The part of a text that a scan has in memory. A text in memory is there
// whole. A text from a reader (a file) is read into a window that moves on
// with the scan, so that a large file is never held whole: the scan says
// which bytes it no longer needs, and the window drops them when it reads
// on. Positions count from the start of the text.
//
// The scan asks for every byte through Has() and At(), so those stay inline
// here; reading on is out of line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"
#include "text/json_scan.h"
#include "util/result.h"

namespace lumaxo::json::detail {

class Window {
 public:
  explicit Window(std::string_view text) : text_(text), atEnd_(true) {}
  explicit Window(const TextReader& read) : read_(&read) {}

  // Whether the text goes on to byte i, reading on as far as that.
  bool Has(std::size_t i) {
    while (i - base_ >= text_.size()) {
      if (!more()) return false;
    }
    return true;
  }
  char At(std::size_t i) const { return text_[i - base_]; }
  std::string_view View(std::size_t from, std::size_t to) const {
    return text_.substr(from - base_, to - from);
  }
  // Up to n bytes from the start of the text; only before anything is
  // dropped.
  std::string_view Start(std::size_t n) {
    Has(n - 1);
    return text_.substr(0, n);
  }
  std::size_t SkipSpace(std::size_t i) {
    while (Has(i) && text::IsJsonSpace(At(i))) ++i;
    return i;
  }
  // The end of the value that starts at i (which the text has), as
  // text::SkipValue finds it. A value that reaches the end of what is in
  // memory may go on after it: the window reads on and scans it again.
  std::size_t SkipValue(std::size_t i) {
    for (;;) {
      const std::size_t end = text::SkipValue(text_, i - base_);
      if (atEnd_ || (end != std::string_view::npos && end < text_.size())) {
        return end == std::string_view::npos ? end : base_ + end;
      }
      more();
    }
  }
  // The bytes before `pos` are no longer needed.
  void Release(std::size_t pos) { released_ = std::max(released_, pos); }
  // Appends the bytes [from, to) to `out`: from memory where they still
  // are, else read again (which fails if the text no longer has them).
  Result<void> Copy(std::size_t from, std::size_t to, std::string& out);
  // The whole text, for a parse of it whole.
  Result<std::string_view> Whole();
  // Why reading failed, or "". Once reading has failed, the window acts as
  // if the text ended there.
  const std::string& Error() const { return error_; }

 private:
  // Reads on; false at the end of the text (or when reading failed).
  bool more();

  const TextReader* read_ = nullptr;
  std::string buffer_;
  std::string_view text_;  // what is in memory: [base_, base_ + size)
  std::size_t base_ = 0;
  std::size_t released_ = 0;
  bool atEnd_ = false;
  std::string error_;
};

}  // namespace lumaxo::json::detail
