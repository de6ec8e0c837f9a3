/*
 * Hands sealed batches to the page's web process as one WebKit user message that carries their
 * file descriptors, and reports one reply per batch through an asynchronous callback. It also
 * finds the web process extension folder, beside the executable or in the install prefix's library
 * folder, and points the web context at it. SendBatchesToPage packs a Pending with the batch count
 * and the caller's callback, and OnReply unpacks it, so `done` always hears exactly `count`
 * replies.
 */
#include "shell/gtk/transfer/page_transfer.h"

#include <gio/gunixfdlist.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace lumaxo::shell::gtk {
namespace {

namespace fs = std::filesystem;

// Carries the count and callback across the asynchronous send; OnReply takes ownership and deletes
// it.
struct Pending {
  std::size_t count = 0;
  BatchesDone done;
};

void OnReply(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning it here frees the Pending on both return paths.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::vector<BatchReply> out;
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no reply";
    if (error != nullptr) g_error_free(error);
    // Each batch gets the same error, so `done` still receives `count` replies.
    out.assign(pending->count, {{}, "the page's process did not take the batch: " + why});
    pending->done(std::move(out));
    return;
  }
  out = BatchRepliesOf(reply);
  // A reply of another length cannot be matched to the batches, so all of them fail alike: 3 sent
  // and 2 answered gives 3 errors.
  if (out.size() != pending->count) out.assign(pending->count, {{}, "an unexpected reply"});
  g_object_unref(reply);
  pending->done(std::move(out));
}

}  // namespace

std::vector<BatchReply> BatchRepliesOf(WebKitUserMessage* reply) {
  // a(bs): per batch, delivered, then the page's result or why it was dropped.
  std::vector<BatchReply> out;
  GVariant* params = webkit_user_message_get_parameters(reply);
  // No parameters or another type gives an empty vector, which OnReply turns into `count` errors.
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("a(bs)"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, params);
  gboolean delivered = FALSE;
  const char* s = nullptr;
  while (g_variant_iter_next(&iter, "(b&s)", &delivered, &s)) {
    BatchReply& r = out.emplace_back();
    (delivered ? r.text : r.error) = s;
    // A drop without a reason still gets a non-empty error, so an empty error always means
    // delivered.
    if (!delivered && r.error.empty()) r.error = "dropped";
  }
  return out;
}

std::string ExecutableDir() {
  std::error_code ec;
  // A failed read yields "", which FindWebExtensionFolder reports as an unknown folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

ExtensionFolder FindWebExtensionFolder(const std::string& executableDir) {
  if (executableDir.empty()) return {{}, "the program's own folder is unknown"};
  const fs::path dir(executableDir);
  // The build tree is tried first; the first folder that holds the file wins.
  const fs::path candidates[] = {
      dir / kWebExtensionFolder,
      (dir / LUMAXO_BIN_TO_LIBDIR / kInstalledWebExtensionFolder).lexically_normal(),
  };
  std::string looked;
  for (const fs::path& folder : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(folder / kWebExtensionFile, ec)) return {folder.string(), {}};
    looked += looked.empty() ? "" : " or ";
    looked += (folder / kWebExtensionFile).string();
  }
  return {{},
          "the program's web process extension is missing (looked for " + looked +
              "); the installation is incomplete"};
}

std::string UseWebExtension(WebKitWebContext* context, const std::string& executableDir) {
  ExtensionFolder folder = FindWebExtensionFolder(executableDir);
  if (!folder.ok()) return folder.error;
  webkit_web_context_set_web_extensions_directory(context, folder.path.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_uint32(transfer::kMessageVersion));
  return {};
}

void SendBatchesToPage(WebKitWebView* view, std::vector<SealedBatch> batches, BatchesDone done) {
  const std::size_t count = batches.size();
  std::string error;
  if (count == 0 || count > transfer::kMaxBatchesPerMessage)
    error = "a message holds 1 to " + std::to_string(transfer::kMaxBatchesPerMessage) + " batches";
  for (const SealedBatch& b : batches) {
    // Only the first error is kept; it stops the appends below.
    if (error.empty() && !b.ok()) error = b.error;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  for (SealedBatch& b : batches) {
    if (!error.empty()) break;
    GError* e = nullptr;
    // The list duplicates the descriptor; ours closes with the batch.
    g_unix_fd_list_append(fds, b.fd.get(), &e);
    if (e != nullptr) {
      error = std::string("could not pass the batch memory: ") + e->message;
      g_error_free(e);
    }
  }
  // After the appends the list holds its own duplicates, so the batches are no longer needed on
  // either path.
  batches.clear();
  if (!error.empty()) {
    g_object_unref(fds);
    done(std::vector<BatchReply>(count, {{}, error}));
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      std::string(transfer::kBatchMessage).c_str(), nullptr, fds);
  g_object_unref(fds);
  // From here on `done` runs only from OnReply.
  webkit_web_view_send_message_to_page(view, message, nullptr, OnReply,
                                       new Pending{count, std::move(done)});
}

}  // namespace lumaxo::shell::gtk
