// A loopback HTTP server for tests: answers every request with one scripted
// raw response and records what it received. Listens on 127.0.0.1 only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumaxo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: "/api/v1/login"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
};

class StubHttpServer {
 public:
  // `rawResponse` is written back byte for byte (see Response()).
  explicit StubHttpServer(std::string rawResponse);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;
  std::vector<RecordedRequest> Requests() const;

  // A complete response that closes the connection. `contentType` empty:
  // no Content-Type header. `extraHeaders` are whole lines without CRLF.
  static std::string Response(int status, std::string_view contentType, std::string_view body,
                              const std::vector<std::string>& extraHeaders = {});

 private:
  void serve();

  int listenFd_ = -1;
  int port_ = 0;
  std::string response_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound once, then released).
int UnusedLoopbackPort();

// `data` compressed in the gzip format.
std::string Gzip(std::string_view data);

}  // namespace lumaxo::testing
