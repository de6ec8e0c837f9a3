#include "shell/gtk/transfer/page_transfer.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/transfer/byte_batch.h"

namespace lumaxo::shell::gtk {
namespace {

namespace fs = std::filesystem;

struct Pending {
  BatchDone done;
};

void OnReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no reply";
    if (error != nullptr) g_error_free(error);
    pending->done({{}, "the page's process did not take the batch: " + why});
    return;
  }
  // (b s): delivered, then the page's result or the reason it was dropped.
  GVariant* params = webkit_user_message_get_parameters(reply);
  BatchReply out;
  gboolean delivered = FALSE;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    const char* s = nullptr;
    g_variant_get(params, "(b&s)", &delivered, &s);
    (delivered ? out.text : out.error) = s;
    if (!delivered && out.error.empty()) out.error = "dropped";
  } else {
    out.error = "an unexpected reply";
  }
  g_object_unref(reply);
  pending->done(std::move(out));
}

}  // namespace

std::string ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

ExtensionFolder FindWebExtensionFolder(const std::string& executableDir) {
  if (executableDir.empty()) return {{}, "the program's own folder is unknown"};
  const fs::path dir(executableDir);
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
      context, g_variant_new_uint32(transfer::kBatchVersion));
  return {};
}

void SendBatchToPage(WebKitWebView* view, SealedBatch batch, BatchDone done) {
  if (!batch.ok()) {
    done({{}, batch.error});
    return;
  }
  int fd = batch.fd.release();
  GError* error = nullptr;
  GUnixFDList* fds = g_unix_fd_list_new();
  // The list duplicates the descriptor.
  g_unix_fd_list_append(fds, fd, &error);
  ::close(fd);
  if (error != nullptr) {
    std::string why = error->message;
    g_error_free(error);
    g_object_unref(fds);
    done({{}, "could not pass the batch memory: " + why});
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      std::string(transfer::kBatchMessage).c_str(), nullptr, fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view, message, nullptr, OnReply,
                                       new Pending{std::move(done)});
}

}  // namespace lumaxo::shell::gtk
