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

// Writes all of `bytes`.
Result<void> WriteAll(int fd, std::string_view bytes, const WriteOptions& options,
                      std::mt19937_64& rng);

// Closes the connection for writing and waits until the peer closes too, so
// that everything sent has been read before the caller goes on.
void CloseAndDrain(int fd);

}  // namespace lumaxo::gen
