// One HTTP exchange on a client of its own, for the sign-in and the public
// address look-up. Transport failures come back as text, never as exceptions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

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
};

// Sends one request on a fresh client and waits for the whole answer: one
// attempt, no redirects followed, connection (and TLS handshake) limited to
// 30 s, TCP keep-alive every 30 s, no overall time-out, proxies from the
// environment (ProxyFor). Nothing of the exchange is logged. Fails when no
// complete response came (connection, transport, body).
Result<HttpResponse> HttpSend(const HttpRequest& request);

struct ProxySetting {
  std::string proxy;    // "" : connect directly
  std::string noProxy;  // hosts that bypass the proxy, as in no_proxy; "" for none
};

// The proxy for `url` as command-line tools read the environment: for http://
// http_proxy, else HTTP_PROXY; for https:// https_proxy, else HTTPS_PROXY;
// then all_proxy, else ALL_PROXY. no_proxy, else NO_PROXY, lists the exempt
// hosts. Empty values count as unset. libcurl alone would ignore HTTP_PROXY.
ProxySetting ProxyFor(std::string_view url, const std::function<const char*(const char*)>& getenv);

}  // namespace lumaxo::util
