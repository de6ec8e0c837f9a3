/*
 * Performs a single HTTP request with a libcurl easy handle created and freed on each call.
 * Headers go into an owned slist, the body is collected through a write callback, and a transport
 * failure returns the error text with no body.
 */
#include "common/util/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "version.h"

namespace lumaxo::util {
namespace {

// curl_global_init is not safe to race; bridge calls arrive on many threads.
void initCurlOnce() {
  // call_once makes the first caller run the global init while concurrent callers wait until it is
  // done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback that appends each chunk to the string given as write data. Returning the
// full byte count tells libcurl the chunk was taken.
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

}  // namespace

HttpResponse HttpSend(const HttpRequest& request) {
  initCurlOnce();
  HttpResponse out;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    out.error = "cannot create an HTTP client";
    return out;
  }
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // The returned head is usually the pointer already held, so release comes first, because a
    // plain reset to the same pointer would free the list it just kept. On null the old list stays
    // owned.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& line : request.headers) {
    if (!addHeader(line)) {
      out.error = "out of memory building the request headers";
      return out;
    }
  }
  // Without this libcurl waits for "100 Continue" before larger bodies,
  // which services that do not answer it turn into a one-second stall.
  if (request.method == "POST" && !addHeader("Expect:")) {
    out.error = "out of memory building the request headers";
    return out;
  }

  char errorText[CURL_ERROR_SIZE] = {};
  const std::string userAgent = std::string("Lumaxo/") + Version;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // called from worker threads
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // 0 means no overall time limit, so a slow large answer is never cut off; only connecting is
  // bounded.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // offer and undo gzip/deflate
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    out.error = errorText[0] ? errorText : curl_easy_strerror(rc);
    out.body.clear();
    return out;
  }
  // The status is read only after a completed transfer, so HTTP error codes such as 404 still
  // leave error empty.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  const char* contentType = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    out.contentType = contentType;
  }
  return out;
}

}  // namespace lumaxo::util
