// Writing a byte stream to a TCP peer, whole or cut into random writes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lumaxo::gen {

// Opens a TCP connection to host:port (blocking): its descriptor.
Result<int> Connect(const std::string& host, const std::string& port);

struct WriteOptions {
  // Each write takes a random size in [minWrite, maxWrite]; 0 writes as much
  // as the socket takes.
  std::size_t minWrite = 0;
  std::size_t maxWrite = 0;
  // After each write, a random pause of 0 to maxPauseMicros microseconds.
  int maxPauseMicros = 0;
};

// Writes a stream that comes in blocks, as it comes, in the writes WriteAll
// would make of the whole: each write's size and the pause after it are drawn
// from `rng` in the same order, and a write that spans blocks waits for the
// next block, so that it is still sent whole. Uncut (maxWrite 0), each block
// is one write.
class StreamWriter {
 public:
  StreamWriter(int fd, const WriteOptions& options, std::mt19937_64& rng);
  Result<void> Write(std::string_view bytes);
  // Sends what is held of the stream's last write, shorter than drawn.
  Result<void> Finish();

 private:
  Result<void> send(std::string_view piece);

  int fd_;
  WriteOptions options_;
  std::mt19937_64& rng_;
  std::uniform_int_distribution<std::size_t> size_;
  std::uniform_int_distribution<int> pause_;
  std::size_t want_ = 0;  // size drawn for the write begun in held_
  std::string held_;
};

// Writes all of `bytes`.
Result<void> WriteAll(int fd, std::string_view bytes, const WriteOptions& options,
                      std::mt19937_64& rng);

// Closes the connection for writing and waits until the peer closes too, so
// that everything sent has been read before the caller goes on.
void CloseAndDrain(int fd);

}  // namespace lumaxo::gen
