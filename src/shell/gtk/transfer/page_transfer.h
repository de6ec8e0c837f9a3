// Handing sealed batches to the page's process, and finding the web process
// extension that receives them there.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/gtk/transfer/shared_batch.h"

namespace lumaxo::shell::gtk {

// The extension's file name, and the folder it is looked for in beside the
// executable (a build tree) or, relative to the executable, in the install
// prefix's library folder.
inline constexpr const char* kWebExtensionFile = "liblumaxo-webext.so";
inline constexpr const char* kWebExtensionFolder = "lumaxo-web-extensions";
// Installed, it is a private plug-in of the program's own, in the library
// folder's `lumaxo/` (not a shared library the loader should know of).
inline constexpr const char* kInstalledWebExtensionFolder = "lumaxo/web-extensions";

struct ExtensionFolder {
  std::string path;   // the folder to give webkit_web_context_set_web_extensions_directory
  std::string error;  // non-empty: not installed, path empty
  bool ok() const { return error.empty(); }
};

// The extension folder for the executable in `executableDir`: exactly
// `<dir>/lumaxo-web-extensions` or `<dir>/<bin to lib>/lumaxo/web-extensions`,
// whichever holds the extension; nowhere else.
ExtensionFolder FindWebExtensionFolder(const std::string& executableDir);
// The folder of the running executable (from /proc/self/exe), or empty.
std::string ExecutableDir();

// Points `context` at the extension folder (before its first web view) and
// tells the extension which layout version to expect. Returns an error text,
// empty on success.
std::string UseWebExtension(WebKitWebContext* context, const std::string& executableDir);

// What became of a batch sent to the page.
struct BatchReply {
  std::string text;   // the page's delivery function's result, when a string
  std::string error;  // non-empty: refused or lost, and why
};
// Sends `batch` to the page of `view`. `done` runs on the main thread once the
// page's delivery function has returned or the batch was refused or lost.
// Main thread only.
using BatchDone = std::function<void(BatchReply)>;
void SendBatchToPage(WebKitWebView* view, SealedBatch batch, BatchDone done);

}  // namespace lumaxo::shell::gtk
