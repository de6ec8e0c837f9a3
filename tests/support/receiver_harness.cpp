/*
 * Runs the TCP receiver on a loopback port in a detached thread and returns the port once a probe
 * connection succeeds, retrying on fresh ports. The thread and the probing loop share only the
 * port string and an atomic flag that the thread sets when Run returns.
 */
#include "receiver_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ingest/receiver.h"
#include "lumaxo-send/sender.h"

namespace lumaxo::testing {
namespace {

std::string freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

}  // namespace

RunningReceiver StartReceiver() {
  auto sink = std::make_shared<RecordingSink>();
  return {sink, StartReceiverWith(sink)};
}

std::string StartReceiverWith(std::shared_ptr<events::EventSink> sink) {
  using namespace std::chrono_literals;
  // Another process may take the port between asking and listening: then
  // Run returns and the next port is tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string port = freePort();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // The thread holds a share of the sink: readers use it until they end.
    std::thread([sink, port, returned] {
      ingest::Run(port, *sink);
      *returned = true;
    }).detach();
    // Probes every 5 ms for up to five seconds. A set flag means Run has already returned, so the
    // next attempt starts at once.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !*returned && std::chrono::steady_clock::now() < until;) {
      Result<int> probe = gen::Connect("127.0.0.1", port);
      if (probe.ok()) {
        gen::CloseAndDrain(probe.value);
        // Checked again after the probe: if Run has returned by now, the connection did not reach
        // this receiver.
        if (!*returned) return port;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  return "";
}

std::string LocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace lumaxo::testing
