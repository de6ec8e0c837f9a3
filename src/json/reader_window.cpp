// Reading a text on as a scan needs it (see detail/window.h).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail/pieces.h"
#include "json/detail/window.h"
#include "util/huge_pages.h"

namespace lumaxo::json {

// The least the window's buffer grows to when it is full, 8 MiB.
std::size_t detail::windowBytes = std::size_t{8} << 20;

namespace detail {

Result<void> Window::Copy(std::size_t from, std::size_t to, std::string& out) {
  // If the range still lies in the buffer, it is copied from there. Otherwise it is read from the
  // source straight into `out`, and the window does not move.
  if (from >= base_ && to - base_ <= text_.size()) {
    out.append(View(from, to));
    return Ok();
  }
  const std::size_t at = out.size();
  out.resize(at + (to - from));
  for (std::size_t done = from; done < to;) {
    Result<std::size_t> n =
        (*read_)(done, std::span<char>(out.data() + at + (done - from), to - done));
    if (!n.ok()) {
      error_ = std::move(n.error);
      return Fail(error_);
    }
    // A read of zero bytes before `to` means the source ended early.
    if (n.value == 0) {
      error_ = "The file changed while it was being read.";
      return Fail(error_);
    }
    done += std::min(n.value, to - done);
  }
  return Ok();
}

Result<std::string_view> Window::Whole() {
  // If bytes have been dropped from the front, the window reads again from offset 0. It also
  // ignores releases, so text_ ends up holding the whole text.
  if (base_ != 0) {  // read again from the start
    base_ = 0;
    text_ = {};
    atEnd_ = false;
  }
  released_ = 0;
  while (more()) {
  }
  if (!error_.empty()) return Fail(error_);
  return Ok(text_);
}

bool Window::more() {
  if (atEnd_) return false;
  std::size_t used = text_.size();
  // Bytes before released_ are no longer needed. The remainder moves to the front, and base_ keeps
  // the source offset of buffer_[0].
  const std::size_t drop = std::min(released_ > base_ ? released_ - base_ : 0, used);
  if (drop > 0) {
    std::memmove(buffer_.data(), buffer_.data() + drop, used - drop);
    base_ += drop;
    used -= drop;
  }
  // A full buffer at least doubles, and grows to no less than windowBytes.
  if (used == buffer_.size()) {
    util::ReserveLarge(buffer_, std::max(2 * used, windowBytes));
    buffer_.resize(buffer_.capacity());
  }
  Result<std::size_t> n =
      (*read_)(base_ + used, std::span<char>(buffer_.data() + used, buffer_.size() - used));
  // A failed read is kept in error_ and otherwise ends the text, as the end of the source would.
  if (!n.ok()) {
    error_ = std::move(n.error);
    n.value = 0;
  }
  // Guards against a reader that reports more bytes than the span holds.
  n.value = std::min(n.value, buffer_.size() - used);
  if (n.value == 0) atEnd_ = true;
  text_ = std::string_view(buffer_.data(), used + n.value);
  return n.value > 0;
}

}  // namespace detail
}  // namespace lumaxo::json
