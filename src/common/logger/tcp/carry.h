// What a connection's read keeps back for the next one. It shares the
// parser's rule book (detail/wire.h).
#pragma once

#include <string>
#include <string_view>

namespace lumaxo::tcp {

// The bytes at the end of a read whose meaning depends on the next read are
// kept back and put in front of that connection's next read.
class ReadCarry {
 public:
  // Takes one read; returns the text to parse now (possibly empty). The view
  // stays valid until the next call. It is the carry's own copy, so the read
  // buffer is free again at once.
  std::string_view Feed(std::string_view read);
  // The connection ended: whatever is still kept back.
  std::string_view Finish();
  // Frees the copy of the last read (what Feed returned) while keeping what
  // is held back; for a connection gone quiet after a large read.
  void Trim();

 private:
  std::string kept_;
  std::string joined_;
};

}  // namespace lumaxo::tcp
