/*
 * Performs one HTTP exchange through libcurl's easy interface: each HttpSend initialises libcurl
 * once per process, builds a fresh handle and header list owned by unique_ptrs, sets the options,
 * including a proxy chosen by ProxyFor, and collects the body through appendBody. Failures come
 * back as libcurl's error text in a Result.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "version.h"

namespace lumaxo::util {
namespace {

// curl_global_init is not safe to race; bridge calls arrive on many threads.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The write callback; returning the full count tells libcurl the chunk was taken, while any other
// count would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string lowerScheme(std::string_view url) {
  std::string scheme;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return scheme;
  for (char c : url.substr(0, colon)) {
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

}  // namespace

ProxySetting ProxyFor(std::string_view url, const std::function<const char*(const char*)>& getenv) {
  // The value of the first name that is set to something nonempty, else "".
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = getenv(name);
      if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::string();
  };
  ProxySetting setting;
  const std::string scheme = lowerScheme(url);
  if (scheme == "http") {
    setting.proxy = first({"http_proxy", "HTTP_PROXY"});
  } else if (scheme == "https") {
    setting.proxy = first({"https_proxy", "HTTPS_PROXY"});
  }
  // An unknown scheme, or an empty scheme-specific variable, falls back to all_proxy.
  if (setting.proxy.empty()) setting.proxy = first({"all_proxy", "ALL_PROXY"});
  setting.noProxy = first({"no_proxy", "NO_PROXY"});
  return setting;
}

Result<HttpResponse> HttpSend(const HttpRequest& request) {
  initCurlOnce();
  HttpResponse out;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return Fail("cannot create an HTTP client");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // Once the list exists, libcurl returns the same head, so release must come before reset;
    // otherwise reset would free the list it is being handed.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& line : request.headers) {
    if (!addHeader(line)) return Fail("out of memory building the request headers");
  }
  // Without this libcurl waits for "100 Continue" before larger bodies,
  // which services that do not answer it turn into a one-second stall.
  if (request.method == "POST" && !addHeader("Expect:")) {
    return Fail("out of memory building the request headers");
  }

  // libcurl writes its detailed message here; it must outlive curl_easy_perform, and it stays
  // empty when nothing was written, hence the fallback to curl_easy_strerror.
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string userAgent = std::string("Lumaxo/") + Version;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // called from worker threads
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // offer and undo gzip/deflate
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  // out.body must stay at this address until perform returns; out is moved only afterwards.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Set explicitly: "" keeps libcurl from reading the environment itself.
  const ProxySetting proxy =
      ProxyFor(request.url, [](const char* name) { return std::getenv(name); });
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS does not copy the body, so request.body must stay alive and unchanged through
    // perform; the explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Fail(errorText[0] ? errorText : curl_easy_strerror(rc));
  // A received error status such as 404 is still a success here; the caller reads status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  const char* contentType = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    out.contentType = contentType;
  }
  return Ok(std::move(out));
}

}  // namespace lumaxo::util
