// The TCP receiver: one listening socket, one reader thread per connection.
//
// Each read is logged, then passed through the connection's ReadCarry so that
// bytes whose meaning depends on the next read (a final newline, a half
// record start, a head not yet complete) wait for it, parsed, and emitted as
// one "addLogData" event: [batch, {"source": "tcp:<peer>#<n>", "continues": b}]
// (a read of more than a megabyte as one event per megabyte or so, cut before
// a record start; only the first can continue the record before).
// The source key lets the page join a continuation only to the same
// connection's previous record.
#include "ingest/receiver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "ingest/carry.h"
#include "ingest/parser.h"
#include "logger/logger.h"
#include "util/descriptors.h"
#include "util/huge_pages.h"
#include "util/result.h"
#include "util/retry.h"
#include "util/unique_fd.h"

namespace lumaxo::ingest {
namespace {

// 80,000 KiB, reserved once per connection. Untouched pages cost nothing
// until a read fills them.
constexpr std::size_t kReceiveBufferSize = 81'920'000;

// The connection readers' scheduling priority (a nice value; see ConnHandler).
constexpr int kReaderNice = 10;

// Whether the socket has something to read (or has ended) within `ms`.
bool readableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // An error is left for recv to report.
  return util::RetryInterrupted([&] { return poll(&p, 1, ms); }) != 0;
}

// "ip:port"; an IPv4 peer on the dual-stack socket reads as plain IPv4, an
// IPv6 peer as "[addr]:port".
std::string peerText(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    const std::string port = std::to_string(ntohs(a.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + port;
    }
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + port;
  }
  return "unknown:0";
}

struct Listener {
  int fd = -1;
  std::string error;
  int err = 0;  // errno of a failed bind or listen
};

// The port number a port text names: decimal digits up to 65535, or a
// service name from the system's list; empty text lets the system choose.
// The system resolver alone would wrap 99999 round to 34463 and take " 80" or
// "+80" as 80, so numbers are read here.
Result<in_port_t> parsePort(const std::string& port) {
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535) return Fail("invalid port");
    return Ok(htons(static_cast<std::uint16_t>(value)));
  }
  const bool nameLike =
      std::isalpha(static_cast<unsigned char>(port[0])) &&
      port.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
          std::string::npos;
  if (nameLike) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(nullptr, port.c_str(), &hints, &found); rc == 0) {
      const in_port_t number = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port;
      freeaddrinfo(found);
      return Ok(number);
    }
  }
  return Fail("unknown port");
}

// A listening socket on the port on all addresses: IPv6 and IPv4 together
// where the machine has IPv6, else IPv4 alone.
// One listening socket of the family on the port's wildcard address.
Listener listenOn(int family, in_port_t portNumber, const std::string& port) {
  const std::string where = "listen tcp :" + port + ": ";
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, where + "socket: " + util::ErrnoText(errno)};
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (family == AF_INET6) {
    int off = 0;  // IPv4 peers too, as mapped addresses
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = portNumber;
    addrLen = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = portNumber;
    addrLen = sizeof a;
  }
  // Lets a restarted program listen again while old connections linger in
  // TIME_WAIT; it never lets two listeners share the port.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    const int err = errno;
    close(fd);
    return {-1, where + "bind: " + util::ErrnoText(err), err};
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return {-1, where + "listen: " + util::ErrnoText(err), err};
  }
  return {fd, ""};
}

// A listening socket on the port on all addresses: IPv6 and IPv4 together
// where the machine has IPv6, else IPv4 alone.
Listener listenAll(const std::string& port) {
  const Result<int> number = PortNumber(port);
  if (!number.ok()) return {-1, number.error};
  const in_port_t portNumber = htons(static_cast<std::uint16_t>(number.value));
  Listener both = listenOn(AF_INET6, portNumber, port);
  if (both.fd >= 0 || both.err == EADDRINUSE || both.err == EACCES) return both;
  return listenOn(AF_INET, portNumber, port);
}

// Distinguishes connections from the same address and port over time.
std::atomic<unsigned long long> connectionCounter{0};

// A parsed chunk's records as the sink reads them.
class Records final : public events::RecordBatch {
 public:
  Records(const ViewBatch& batch, std::size_t textBytes) : batch_(batch), bytes_(textBytes) {}
  std::size_t size() const override { return batch_.records.size(); }
  events::RecordFields at(std::size_t i) const override {
    const LogView& v = batch_.records[i];
    return {v.JobId, v.Level, v.ServiceName, v.Time(), v.FunctionName, v.Data};
  }
  std::size_t dataBytes() const override { return bytes_; }

 private:
  const ViewBatch& batch_;
  std::size_t bytes_;
};

class BatchEmitter {
 public:
  BatchEmitter(const std::string& peer, events::EventSink& sink)
      : sink_(sink), source_("tcp:" + peer + "#" + std::to_string(++connectionCounter)) {}

  // Parses `text` (what the carry lets through) and emits it; with
  // `emitEmpty` false an empty batch is not emitted. A large read goes a
  // piece of about kPieceBytes at a time, cut before a record start: the
  // parse and the packing then stay in warm memory the size of a piece
  // (reads of several megabytes moved them to fresh memory read after read,
  // and a fifth of a busy connection's time went to faulting it in).
  void Emit(std::string_view text, bool emitEmpty) {
    std::size_t at = 0;
    do {
      const std::size_t end = RecordBoundaryAfter(text, at, kPieceBytes);
      emitPiece(text.substr(at, end - at), emitEmpty);
      at = end;
    } while (at < text.size());
  }

  // Gives back the record storage a large read grew.
  void Trim() { std::vector<LogView>().swap(batch_.records); }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  void emitPiece(std::string_view text, bool emitEmpty) {
    batch_.records.clear();
    batch_.startsWithContinuation = false;
    batch_.error.clear();
    if (!text.empty()) ParseLogViews(text, batch_);
    if (!batch_.error.empty()) {
      logger::Error("fail to receive data parsing; err:", logger::EscapeControls(batch_.error));
    }
    if (batch_.records.empty() && !emitEmpty) return;
    sink_.EmitRecords(Records(batch_, text.size()), source_,
                      batch_.startsWithContinuation && !batch_.records.empty());
  }

  events::EventSink& sink_;
  const std::string source_;
  ViewBatch batch_;  // reused: its storage is warm after the first read
};

// Sleeps a pause that starts short and doubles while the same trouble lasts.
class Backoff {
 public:
  void Wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    ms_ = std::min(ms_ * 2, kMaxMs);
  }
  void Reset() { ms_ = kFirstMs; }

 private:
  static constexpr int kFirstMs = 10, kMaxMs = 1000;
  int ms_ = kFirstMs;
};

// Waits until taking one more connection leaves the reserve of descriptors
// free, so that at the limit the rest of the program can still open what it
// needs; the connections wait in the listen queue meanwhile. At the limit
// connections come and go one by one, so the hold is told once a minute.
void waitForDescriptors(int listening) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point toldAt;
  static bool told = false;
  Backoff backoff;
  for (;;) {
    const long limit = util::DescriptorLimit();
    const long lowest = util::LowestFreeDescriptor(listening);
    const long room = limit < 0 ? kReservedDescriptors : limit - DescriptorReserve(limit);
    if (lowest >= 0 && lowest < room) return;
    if (!told || Clock::now() - toldAt > std::chrono::minutes(1)) {
      logger::Info("holding back new connections: ",
                   lowest < 0 ? std::string("all") : std::to_string(lowest), " of ",
                   std::to_string(limit), " descriptors in use");
      told = true;
      toldAt = Clock::now();
    }
    backoff.Wait();
  }
}

}  // namespace

long DescriptorReserve(long limit) { return std::min<long>(kReservedDescriptors, limit / 4); }

Result<int> PortNumber(const std::string& port) {
  const Result<in_port_t> portNumber = parsePort(port);
  if (!portNumber.ok()) return Fail("listen tcp :" + port + ": " + portNumber.error);
  return Ok(static_cast<int>(ntohs(portNumber.value)));
}

Result<void> Run(const std::string& port, events::EventSink& sink) {
  Listener listener = listenAll(port);
  if (listener.fd < 0) {
    // The error repeats the port, which is the settings' text as given.
    logger::Error("fail to bind address to ", logger::EscapeControls(port),
                  "\nerror : ", logger::EscapeControls(listener.error));
    return Fail(listener.error);
  }
  util::UniqueFd listening(listener.fd);
  Backoff backoff;
  std::uint64_t failures = 0;
  for (;;) {
    waitForDescriptors(listening.get());
    sockaddr_storage addr{};
    socklen_t addrLen = sizeof addr;
    int fd = util::RetryInterrupted([&] {
      return accept4(listening.get(), reinterpret_cast<sockaddr*>(&addr), &addrLen, SOCK_CLOEXEC);
    });
    if (fd < 0) {
      const int err = errno;
      // A peer that gave up before being accepted is no failure of the
      // listener.
      if (err == ECONNABORTED) continue;
      // Out of descriptors or memory: the connection stays queued; pause,
      // then try again, with one line for the whole episode.
      if (failures++ == 0) logger::Error("fail to accept; err:", util::ErrnoText(err));
      backoff.Wait();
      continue;
    }
    if (failures > 1) {
      logger::Info("accepting again after ", std::to_string(failures - 1), " more failures");
    }
    failures = 0;
    backoff.Reset();
    std::string peer = peerText(addr);
    // A reader that cannot start yet (too many threads) is tried again: the
    // peer's bytes wait in the socket, they are not dropped with it.
    for (Backoff threadBackoff;;) {
      try {
        std::thread([fd, peer, &sink] {
          try {
            ConnHandler(fd, peer, sink);
          } catch (const std::exception& e) {
            logger::Error("connection from ", peer, " ended; err:", e.what());
          } catch (...) {
            logger::Error("connection from ", peer, " ended by an unknown failure");
          }
        }).detach();
        break;
      } catch (const std::exception& e) {
        logger::Error("fail to start a reader for ", peer, "; err:", e.what(), "; trying again");
        threadBackoff.Wait();
      }
    }
  }
}

void ConnHandler(int fd, const std::string& peer, events::EventSink& sink) {
  // Showing what has arrived comes before reading more: under a burst the
  // readers yield the processor to the page's process (on two cores the last
  // row of a million records came 8 % sooner, and steadier). They still have
  // it to themselves when nothing else runs.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kReaderNice);
  util::UniqueFd connection(fd);
  BatchEmitter emitter(peer, sink);
  // Reads go straight into the carry's memory, behind what it kept back.
  ReadCarry carry;
  std::size_t touched = 0;  // bytes read since the read memory was last given back
  for (;;) {
    // A connection that has gone quiet keeps only what it holds back: with
    // thousands of idle connections, a little memory each is gigabytes.
    if (touched > 0 && !readableWithin(connection.get(), kQuietAfterMs)) {
      carry.Trim();
      emitter.Trim();
      sink.ReleaseThreadMemory();
      logger::ReleaseThreadMemory();
      // What a large read's copies freed would otherwise stay with the
      // allocator (not after every small one: it walks every arena).
      if (touched >= kLargeRead) malloc_trim(0);
      touched = 0;
    }
    char* room = carry.Room(kReceiveBufferSize);
    if (room == nullptr) {
      logger::Error("fail to allocate the receive buffer for ", peer, "; the connection is closed");
      return;
    }
    const ssize_t n =
        util::RetryInterrupted([&] { return recv(connection.get(), room, kReceiveBufferSize, 0); });
    if (n > 0) {
      touched = std::max(touched, static_cast<std::size_t>(n));
      logger::Infof("received length: %d from %s\n", n, peer);
      logger::WriteEscaped(logger::Level::Info,
                           std::string_view(room, static_cast<std::size_t>(n)));
      emitter.Emit(carry.Took(static_cast<std::size_t>(n)), /*emitEmpty=*/true);
      continue;
    }
    const int err = errno;
    // What the carry still holds is the end of the stream: parse and emit it
    // before saying the connection is gone.
    emitter.Emit(carry.Finish(), /*emitEmpty=*/false);
    if (n == 0) {
      logger::Error("connection is closed from client; ", peer);
    } else {
      logger::Error("fail to receive data; err:", util::ErrnoText(err));
    }
    return;
  }
}

}  // namespace lumaxo::ingest
