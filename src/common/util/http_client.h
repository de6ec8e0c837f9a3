// One HTTP exchange on a client of its own, for the sign-in and the public
// address look-up. Transport failures come back as text, never as exceptions.
#pragma once

#include <string>
#include <vector>

namespace lumaxo::util {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST
};

struct HttpResponse {
  long status = 0;
  std::string contentType;  // the Content-Type header's value; "" when absent
  std::string body;         // whole, after undoing a gzip/deflate encoding
  std::string error;        // non-empty: no complete response (connection, transport, body)
};

// Sends one request on a fresh client and waits for the whole answer: one
// attempt, no redirects followed, connection (and TLS handshake) limited to
// 30 s, TCP keep-alive every 30 s, no overall time-out, proxies from the
// environment. Nothing of the exchange is logged.
HttpResponse HttpSend(const HttpRequest& request);

}  // namespace lumaxo::util
