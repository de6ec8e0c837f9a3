#include "util/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/http_client.h"
#include "util/result.h"

namespace lumaxo::util {
namespace {

std::string errnoText(const char* what, int code) {
  return std::string(what) + ": " + ErrnoText(code);
}

}  // namespace

AddressResult GetLocalIPToward(const std::string& ipv4) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (inet_pton(AF_INET, ipv4.c_str(), &target.sin_addr) != 1) {
    return {"", "not an IPv4 address: " + ipv4};
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"", errnoText("socket", errno)};

  AddressResult result;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    result.error = errnoText("connect", errno);
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    result.error = errnoText("getsockname", errno);
  } else if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    result.error = errnoText("inet_ntop", errno);
  } else {
    result.value = text;
  }
  close(fd);
  return result;
}

AddressResult GetLocalIP() { return GetLocalIPToward(kLocalIpProbe); }

AddressResult GetPublicIP(const std::string& url) {
  HttpResponse response = HttpSend({.method = "GET", .url = url, .headers = {}, .body = {}});
  if (!response.error.empty()) return {"", response.error};
  // The body as received: no trimming, no check of status or content type.
  return {std::move(response.body), ""};
}

}  // namespace lumaxo::util
