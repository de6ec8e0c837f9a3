/*
 * Sends byte streams over TCP sockets. Connect opens a blocking connection; StreamWriter cuts a
 * stream arriving in blocks into writes of sizes drawn from the caller's random generator, holding
 * an unfinished write between calls until Finish; WriteAll does the same for one buffer;
 * CloseAndDrain ends a connection once the peer has read everything.
 */
#include "lumaxo-send/sender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "util/result.h"
#include "util/retry.h"

namespace lumaxo::gen {

Result<int> Connect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Either IPv4 or IPv6; each resolved address is tried in order until one connects, and the last
  // failure's message is reported.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("cannot resolve " + host + ":" + port + ": " + gai_strerror(rc));
  }
  std::string error = "no address for " + host + ":" + port;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from passing to programs this process executes.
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
  // The caller owns the descriptor and closes it.
  return Ok(fd);
}

// rng_ is a reference: draws advance the caller's generator, which must outlive the writer.
StreamWriter::StreamWriter(int fd, const WriteOptions& options, std::mt19937_64& rng)
    : fd_(fd),
      options_(options),
      rng_(rng),
      // Bounds in order even when writes are not cut (both 0): a distribution
      // whose least value is above its greatest is undefined.
      size_(std::max<std::size_t>(options.minWrite, 1),
            std::max(options.maxWrite, std::max<std::size_t>(options.minWrite, 1))),
      pause_(0, std::max(options.maxPauseMicros, 0)) {}

Result<void> StreamWriter::send(std::string_view piece) {
  // A write is sent whole, so that the cut sizes are what the peer can see.
  while (!piece.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
    const ssize_t n = util::RetryInterrupted(
        [&] { return ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL); });
    if (n < 0) return Fail(util::ErrnoMessage("send", errno));
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  // No pause is drawn when pauses are off, so the generator then serves sizes only.
  if (options_.maxPauseMicros > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_(rng_)));
  }
  return Ok();
}

Result<void> StreamWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  if (options_.maxWrite == 0) return send(bytes);
  if (!held_.empty()) {
    const std::size_t take = std::min(want_ - held_.size(), bytes.size());
    held_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (held_.size() < want_) return Ok();
    Result<void> sent = send(held_);
    held_.clear();
    if (!sent.ok()) return sent;
  }
  while (!bytes.empty()) {
    want_ = size_(rng_);
    // A remainder shorter than the drawn size waits in held_: with sizes 100 to 200, 350 bytes and
    // draws of 150, 180 and 120 send 150 and 180, then hold 20 toward 120.
    if (bytes.size() < want_) {
      held_.assign(bytes);
      return Ok();
    }
    if (Result<void> sent = send(bytes.substr(0, want_)); !sent.ok()) return sent;
    bytes.remove_prefix(want_);
  }
  return Ok();
}

Result<void> StreamWriter::Finish() {
  if (held_.empty()) return Ok();
  Result<void> sent = send(held_);
  held_.clear();
  return sent;
}

Result<void> WriteAll(int fd, std::string_view bytes, const WriteOptions& options,
                      std::mt19937_64& rng) {
  StreamWriter writer(fd, options, rng);
  if (Result<void> written = writer.Write(bytes); !written.ok()) return written;
  return writer.Finish();
}

void CloseAndDrain(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[4096];
  // What the peer still sends is dropped; its end (or an error) ends the wait.
  ssize_t n = 0;
  do {
    // Reads until the peer closes (0) or an error (negative).
    n = util::RetryInterrupted([&] { return recv(fd, sink, sizeof sink, 0); });
  } while (n > 0);
  close(fd);
}

}  // namespace lumaxo::gen
