#include "lumaxo-send/sender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/result.h"
#include "util/retry.h"

namespace lumaxo::gen {

Result<int> Connect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("cannot resolve " + host + ":" + port + ": " + gai_strerror(rc));
  }
  std::string error = "no address for " + host + ":" + port;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = util::ErrnoMessage("socket", errno);
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    const int err = errno;
    error = util::ErrnoMessage("cannot connect to " + host + ":" + port, err);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return Fail(error);
  return Ok(fd);
}

Result<void> WriteAll(int fd, std::string_view bytes, const WriteOptions& options,
                      std::mt19937_64& rng) {
  const bool cut = options.maxWrite > 0;
  // Bounds in order even when writes are not cut (both 0): a distribution
  // whose least value is above its greatest is undefined.
  const std::size_t least = std::max<std::size_t>(options.minWrite, 1);
  std::uniform_int_distribution<std::size_t> size(least, std::max(options.maxWrite, least));
  std::uniform_int_distribution<int> pause(0, std::max(options.maxPauseMicros, 0));
  while (!bytes.empty()) {
    const std::size_t want = cut ? std::min(size(rng), bytes.size()) : bytes.size();
    std::string_view piece = bytes.substr(0, want);
    // A cut write is sent whole, so that the cut sizes are what the peer can see.
    while (!piece.empty()) {
      const ssize_t n = util::RetryInterrupted(
          [&] { return send(fd, piece.data(), piece.size(), MSG_NOSIGNAL); });
      if (n < 0) return Fail(util::ErrnoMessage("send", errno));
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    bytes.remove_prefix(want);
    if (options.maxPauseMicros > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    }
  }
  return Ok();
}

void CloseAndDrain(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[4096];
  // What the peer still sends is dropped; its end (or an error) ends the wait.
  ssize_t n = 0;
  do {
    n = util::RetryInterrupted([&] { return recv(fd, sink, sizeof sink, 0); });
  } while (n > 0);
  close(fd);
}

}  // namespace lumaxo::gen
