/*
 * Runs a one-thread loopback HTTP server that handles connections one at a time. For each one it
 * accepts, reads a single request, records it under the mutex, writes the fixed response and
 * closes. Requests copies the recorded list under the same mutex. The destructor ends the loop by
 * shutting down the listening socket before joining the thread. Helpers build raw responses, find
 * a free port and gzip data with zlib.
 */
#include "stub_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace lumaxo::testing {
namespace {

int bindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets a port still in TIME_WAIT be bound again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 makes the kernel choose the port; boundPort reads the choice back.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one request (headers, then a Content-Length body). False when the
// peer went away before a whole request arrived.
bool readRequest(int fd, RecordedRequest& out) {
  std::string data;
  char buffer[4096];
  size_t headerEnd;
  // Reads until the blank line that ends the headers. Body bytes that arrive in the same recv
  // calls stay in data and become the start of the body.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::string_view head(data.data(), headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  // rfind takes the last space, so the target is everything between the first and last spaces:
  // "GET /a HTTP/1.1" gives "/a". A line with a single space gives sp2 == sp1 and is rejected.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  out.method = requestLine.substr(0, sp1);
  out.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);

  size_t contentLength = 0;
  // Each pass takes the line after the previous CRLF. The last header line has no CRLF because
  // head ends before the blank line, so lineEnd becomes npos and the loop stops.
  while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    // Lines without a colon are dropped and not recorded as headers.
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      // strtoul gives 0 for a value that is not a number, so such a request is read as having no
      // body. With repeated Content-Length headers, the last one wins.
      contentLength = std::strtoul(value.c_str(), nullptr, 10);
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }

  out.body = data.substr(headerEnd + 4);
  // Bytes already read beyond Content-Length stay in the body.
  while (out.body.size() < contentLength) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    out.body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL stops a peer that closed early from raising SIGPIPE; a failed send simply stops
    // the writing.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing the lengths first turns strncasecmp's prefix comparison into a case-insensitive
    // match of the whole name.
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

int RecordedRequest::HeaderCount(std::string_view name) const {
  int count = 0;
  for (const auto& header : headers) {
    const std::string& key = header.first;
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
      ++count;
    }
  }
  return count;
}

StubHttpServer::StubHttpServer(std::string rawResponse) : response_(std::move(rawResponse)) {
  listenFd_ = bindLoopback(0);
  if (listenFd_ < 0 || listen(listenFd_, 16) != 0) {
    throw std::runtime_error("stub server: cannot listen on 127.0.0.1");
  }
  port_ = boundPort(listenFd_);
  thread_ = std::thread([this] { serve(); });
}

StubHttpServer::~StubHttpServer() {
  // Wakes the blocked accept; it then fails and the loop ends.
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  // The listening descriptor is closed only after the join, so serve never works on a closed
  // descriptor.
  close(listenFd_);
}

std::string StubHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> StubHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void StubHttpServer::serve() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{5, 0};  // a stuck client must not hang the test forever
    // SO_RCVTIMEO makes recv fail after five seconds, which readRequest treats as the peer going
    // away.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    RecordedRequest request;
    if (readRequest(fd, request)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
      }
      writeAll(fd, response_);
    }
    // SHUT_WR sends the end of the stream after the response, so the client can read to the end. A
    // request that could not be read gets neither a response nor a record.
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

std::string StubHttpServer::Response(int status, std::string_view contentType,
                                     std::string_view body,
                                     const std::vector<std::string>& extraHeaders) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Stub\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  // Extra lines go before Content-Length and Connection, which are always written last. Example:
  // Response(200, "text/plain", "ok") gives the status line "HTTP/1.1 200 Stub", then
  // Content-Type, "Content-Length: 2", "Connection: close", a blank line and "ok".
  for (const auto& line : extraHeaders) out += line + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

int UnusedLoopbackPort() {
  int fd = bindLoopback(0);
  if (fd < 0) throw std::runtime_error("cannot bind a loopback port");
  int port = boundPort(fd);
  // Once closed, the port is free again, but anything else can take it before a test uses it.
  close(fd);
  return port;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: write the gzip header and trailer, not zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound plus some slack gives one Z_FINISH call room for the whole output, so any result
  // other than Z_STREAM_END counts as failure.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  // total_out is the compressed size; the string is cut to it.
  out.resize(zs.total_out);
  return out;
}

}  // namespace lumaxo::testing
