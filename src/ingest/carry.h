// What a connection's read keeps back for the next one. It shares the
// parser's rule book (detail/wire.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lumaxo::ingest {

// The bytes at the end of a read whose meaning depends on the next read are
// kept back and put in front of that connection's next read.
class ReadCarry {
 public:
  ReadCarry();
  ~ReadCarry();
  ReadCarry(const ReadCarry&) = delete;
  ReadCarry& operator=(const ReadCarry&) = delete;

  // Where the next read goes, with room for `size` bytes: right behind what
  // was kept back, so that joining them costs no copy of the read. Null when
  // there is no memory for it. The carry keeps its memory from read to read.
  char* Room(std::size_t size);
  // Takes the `n` bytes just read into Room(); returns the text to parse now
  // (possibly empty). The view stays valid until the next call.
  std::string_view Took(std::size_t n);
  // Room() and Took() for a read made elsewhere: copies it in.
  std::string_view Feed(std::string_view read);
  // The connection ended: whatever is still kept back.
  std::string_view Finish();
  // Gives back the memory of the reads while keeping what is held back; for
  // a connection gone quiet after a large read.
  void Trim();

 private:
  void moveTailToFront();

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  // What the last read left for the next, at buffer_[tailAt_, +tailLength_).
  std::size_t tailAt_ = 0;
  std::size_t tailLength_ = 0;
};

}  // namespace lumaxo::ingest
