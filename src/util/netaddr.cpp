/*
 * Finds the local IPv4 address by connecting a UDP socket to a target and reading back the address
 * the kernel bound, and fetches the public address as the body of one HTTP GET through HttpSend.
 */
#include "util/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/http_client.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace lumaxo::util {

AddressResult GetLocalIPToward(const std::string& ipv4) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (inet_pton(AF_INET, ipv4.c_str(), &target.sin_addr) != 1) {
    return Fail("not an IPv4 address: " + ipv4);
  }
  // UniqueFd closes the socket on every return path below.
  const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(ErrnoMessage("socket", errno));

  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return Fail(ErrnoMessage("connect", errno));
  }
  // After connect, getsockname reports the source address of the chosen route; with no route to
  // the target, connect fails first.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Fail(ErrnoMessage("getsockname", errno));
  }
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    return Fail(ErrnoMessage("inet_ntop", errno));
  }
  return Ok(std::string(text));
}

AddressResult GetLocalIP() { return GetLocalIPToward(kLocalIpProbe); }

AddressResult GetPublicIP(const std::string& url) {
  Result<HttpResponse> response =
      HttpSend({.method = "GET", .url = url, .headers = {}, .body = {}});
  if (!response.ok()) return Fail(response);
  // The body as received: no trimming, no check of status or content type.
  return Ok(std::move(response.value.body));
}

}  // namespace lumaxo::util
