// Handing batches in shared memory to the page's process, and finding the web process
// extension that receives them there.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer/byte_batch.h"
#include "transfer/shared_batch.h"
#include "util/result.h"

namespace lumaxo::gtk {

// The extension's file name, and the folder it is looked for in beside the
// executable (a build tree) or, relative to the executable, in the install
// prefix's library folder.
inline constexpr const char* kWebExtensionFile = "liblumaxo-webext.so";
inline constexpr const char* kWebExtensionFolder = "lumaxo-web-extensions";
// Installed, it is a private plug-in of the program's own, in the library
// folder's `lumaxo/` (not a shared library the loader should know of).
inline constexpr const char* kInstalledWebExtensionFolder = "lumaxo/web-extensions";

// The extension folder for the executable in `executableDir`, to give
// webkit_web_context_set_web_extensions_directory: exactly
// `<dir>/lumaxo-web-extensions` or `<dir>/<bin to lib>/lumaxo/web-extensions`,
// whichever holds the extension; nowhere else. Fails when it is not installed.
Result<std::string> FindWebExtensionFolder(const std::string& executableDir);
// The folder of the running executable (from /proc/self/exe), or empty.
std::string ExecutableDir();

// Points `context` at the extension folder (before its first web view) and
// tells the extension which message protocol to expect.
Result<void> UseWebExtension(WebKitWebContext* context, const std::string& executableDir);

// What became of a batch sent to the page.
struct BatchReply {
  transfer::BatchStatus status = transfer::BatchStatus::Retry;
  std::string text;  // the page's result when delivered, else why not
  bool delivered() const { return status == transfer::BatchStatus::Delivered; }
};
// Sends `batches` (1 to transfer::kMaxBatchesPerMessage) to the page of `view`
// in one message; the page takes them in order. The batches stay in their
// slots, unchanged, until `done` runs: on the main thread, with one reply per
// batch in the same order, once the page's delivery function has returned for
// each or the message was refused or lost (then every batch is "retry": the
// caller knows whether the page is still there). Main thread only.
using SharedBatches = std::vector<std::shared_ptr<transfer::SharedBatch>>;
using BatchesDone = std::function<void(std::vector<BatchReply>)>;
void SendBatchesToPage(WebKitWebView* view, SharedBatches batches, BatchesDone done);

// The replies in a message the extension answered with: a (status, text)
// pair per batch, in order; none when it has another shape.
std::vector<BatchReply> BatchRepliesOf(WebKitUserMessage* reply);

// The batches of one message together hold at most this many bytes (the first
// always goes, however large): no message keeps the page busier than one
// large batch does.
inline constexpr std::size_t kMessageBytes = std::size_t{8} << 20;

// Whether a message that holds `count` batches of `bytes` together may take
// one more of `nextBytes`.
inline bool JoinsMessage(std::size_t count, std::size_t bytes, std::size_t nextBytes) {
  return count == 0 ||
         (count < transfer::kMaxBatchesPerMessage && bytes + nextBytes <= kMessageBytes);
}

}  // namespace lumaxo::gtk
