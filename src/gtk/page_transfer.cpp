/*
 * Sends shared-memory batches to the web process as one WebKit user message that carries their
 * descriptors and a (size, number, flags) triple for each batch. It turns the extension's (status,
 * text) reply into one BatchReply per batch. A heap-allocated Pending carries the batches and the
 * callback across the asynchronous send, keeping the slots alive until onReply frees it. The web
 * extension is also located here, and a web context is pointed at it together with the protocol
 * version.
 */
#include "gtk/page_transfer.h"

#include <gio/gunixfdlist.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace lumaxo::gtk {
namespace {

namespace fs = std::filesystem;

struct Pending {
  SharedBatches batches;  // held in their slots until the reply
  BatchesDone done;
};

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Pending allocated in SendBatchesToPage, so it is freed on every path out.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  const std::size_t count = pending->batches.size();
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::vector<BatchReply> out;
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no reply";
    if (error != nullptr) g_error_free(error);
    // A lost or refused message makes every batch Retry.
    out.assign(count,
               {transfer::BatchStatus::Retry, "the page's process did not take the batch: " + why});
  } else {
    out = BatchRepliesOf(reply);
    // A reply count that differs from the batch count, including the empty result of a reply with
    // the wrong shape, makes every batch Refused.
    if (out.size() != count)
      out.assign(count, {transfer::BatchStatus::Refused, "an unexpected reply"});
    g_object_unref(reply);
  }
  // The slots go back before the caller hears of it.
  pending->batches.clear();
  pending->done(std::move(out));
}

}  // namespace

std::vector<BatchReply> BatchRepliesOf(WebKitUserMessage* reply) {
  std::vector<BatchReply> out;
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("a(us)"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, params);
  guint32 status = 0;
  const char* s = nullptr;
  while (g_variant_iter_next(&iter, "(u&s)", &status, &s)) {
    BatchReply& r = out.emplace_back();
    // Any status number above Refused's value is read as Refused.
    r.status = status <= static_cast<guint32>(transfer::BatchStatus::Refused)
                   ? static_cast<transfer::BatchStatus>(status)
                   : transfer::BatchStatus::Refused;
    // The text is copied out of the variant here, so it outlives the release of the reply in
    // onReply.
    r.text = s;
    if (!r.delivered() && r.text.empty()) r.text = "not delivered";
  }
  return out;
}

std::string ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

Result<std::string> FindWebExtensionFolder(const std::string& executableDir) {
  if (executableDir.empty()) return Fail("the program's own folder is unknown");
  const fs::path dir(executableDir);
  // The build-tree folder is tried first; lexically_normal collapses the dot segments of the
  // library-relative path.
  const fs::path candidates[] = {
      dir / kWebExtensionFolder,
      (dir / LUMAXO_BIN_TO_LIBDIR / kInstalledWebExtensionFolder).lexically_normal(),
  };
  std::string looked;
  for (const fs::path& folder : candidates) {
    std::error_code ec;
    // The error_code form turns an unreadable path into a miss instead of an exception.
    if (fs::is_regular_file(folder / kWebExtensionFile, ec)) return Ok(folder.string());
    looked += looked.empty() ? "" : " or ";
    looked += (folder / kWebExtensionFile).string();
  }
  return Fail("the program's web process extension is missing (looked for " + looked +
              "); the installation is incomplete");
}

Result<void> UseWebExtension(WebKitWebContext* context, const std::string& executableDir) {
  Result<std::string> folder = FindWebExtensionFolder(executableDir);
  if (!folder.ok()) return Fail(folder);
  webkit_web_context_set_web_extensions_directory(context, folder.value.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_uint32(transfer::kMessageVersion));
  return Ok();
}

void SendBatchesToPage(WebKitWebView* view, SharedBatches batches, BatchesDone done) {
  const std::size_t count = batches.size();
  // Out-of-range counts are answered at once, before this returns, with every batch Refused.
  if (count == 0 || count > transfer::kMaxBatchesPerMessage) {
    done(std::vector<BatchReply>(
        count,
        {transfer::BatchStatus::Refused,
         "a message holds 1 to " + std::to_string(transfer::kMaxBatchesPerMessage) + " batches"}));
    return;
  }
  std::string error;
  GUnixFDList* fds = g_unix_fd_list_new();
  GVariantBuilder params;
  g_variant_builder_init(&params, G_VARIANT_TYPE("a(ttu)"));
  for (const auto& b : batches) {
    if (!b->slot) {
      error = "a batch without memory";
      break;
    }
    GError* e = nullptr;
    // The list duplicates the descriptor for the message; the slot keeps its own.
    g_unix_fd_list_append(fds, b->slot.fd(), &e);
    // On any failure nothing is sent: the builder and the descriptor list are dropped and every
    // batch gets Retry.
    if (e != nullptr) {
      error = std::string("could not pass the batch memory: ") + e->message;
      g_error_free(e);
      break;
    }
    // Each tuple is added right after its descriptor, so a batch's position in the array is also
    // its index in the descriptor list.
    g_variant_builder_add(&params, "(ttu)", static_cast<guint64>(b->size),
                          static_cast<guint64>(b->number), static_cast<guint32>(b->flags));
  }
  if (!error.empty()) {
    g_variant_builder_clear(&params);
    g_object_unref(fds);
    // Short of descriptors, most likely: worth another try once some close.
    done(std::vector<BatchReply>(count, {transfer::BatchStatus::Retry, error}));
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      std::string(transfer::kBatchMessage).c_str(), g_variant_builder_end(&params), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view, message, nullptr, onReply,
                                       new Pending{std::move(batches), std::move(done)});
}

}  // namespace lumaxo::gtk
