// The program's web process extension: takes record batches that the shell
// sends as sealed shared memory and hands them to the page as an ArrayBuffer,
// so that no batch is written or parsed as script on the way.
//
// The bytes are read into a buffer that the page's script engine allocated
// (one copy, by the kernel) rather than handed over as a buffer over the
// mapping: an ArrayBuffer over memory from outside the engine's own heap
// makes JavaScriptCore switch off its "gigacage", which the web process
// forbids, and the process aborts ("Disabling Primitive gigacage is
// forbidden"). The buffer is kept for the next batch while batches stream
// in, so that its memory is faulted in once rather than per batch; the page
// copies what it keeps before its delivery function returns.
//
// A message carries one or more batches (one descriptor each), delivered in
// order in one turn of the main loop and answered together. A batch is
// dropped (and the drop written to standard error and answered) when its
// memory is not sealed, its layout does not check out, or the page has no
// delivery function yet; the batches beside it still go. Runs on the web
// process's main thread, the only one that may touch the page's script
// objects.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/transfer/batch_view.h"
#include "common/transfer/byte_batch.h"
#include "common/util/huge_pages.h"

namespace {

using namespace lumaxo::transfer;

constexpr int kRequiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
constexpr const char* kContextKey = "lumaxo-main-context";

// Why a batch was dropped, on standard error as well as in the reply.
void Dropped(const std::string& why) {
  std::fprintf(stderr, "lumaxo web extension: batch dropped: %s\n", why.c_str());
}

void Reply(WebKitUserMessage* message, GVariantBuilder* results) {
  webkit_user_message_send_reply(
      message,
      webkit_user_message_new(std::string(kBatchMessage).c_str(), g_variant_builder_end(results)));
}

// Descriptor `index` of the message, sealed against writing and resizing, and
// its size; or the reason it cannot be read.
std::string OpenSealed(GUnixFDList* fds, int index, int& fd, std::size_t& size) {
  GError* error = nullptr;
  fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate of ours to close
  if (fd < 0) {
    std::string why = error != nullptr ? error->message : "no descriptor";
    if (error != nullptr) g_error_free(error);
    return why;
  }
  struct stat st {};
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
    return "the memory is not sealed against writing and resizing";
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return "the memory has no size";
  size = static_cast<std::size_t>(st.st_size);
  return {};
}

bool ReadAll(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The buffer kept between batches, and the context it belongs to; let go
// after a second without batches.
struct Kept {
  JSCContext* context = nullptr;  // held by `bytes`
  JSCValue* bytes = nullptr;      // a Uint8Array
  std::size_t capacity = 0;
  guint timer = 0;
} gKept;

void ReleaseKept() {
  if (gKept.bytes != nullptr) g_object_unref(gKept.bytes);
  if (gKept.timer != 0) g_source_remove(gKept.timer);
  gKept = Kept{};
}

gboolean OnIdle(gpointer) {
  gKept.timer = 0;
  ReleaseKept();
  return G_SOURCE_REMOVE;
}

// Lets the buffer go a second after the last batch was handled.
void KeepForNext() {
  if (gKept.bytes == nullptr) return;
  if (gKept.timer != 0) g_source_remove(gKept.timer);
  gKept.timer = g_timeout_add(1000, OnIdle, nullptr);
}

// A Uint8Array of at least `size` bytes in `context` (a new reference), and
// its memory; null when the engine has none to give.
JSCValue* BufferFor(JSCContext* context, std::size_t size, unsigned char** data) {
  if (gKept.context != context || gKept.capacity < size) {
    ReleaseKept();
    constexpr std::size_t kStep = 1u << 20;
    std::size_t capacity = (size + kStep - 1) / kStep * kStep;
    JSCValue* bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, capacity);
    gsize length = 0;
    if (bytes == nullptr || jsc_value_typed_array_get_data(bytes, &length) == nullptr ||
        length != capacity) {
      if (bytes != nullptr) g_object_unref(bytes);
      jsc_context_clear_exception(context);
      return nullptr;
    }
    gKept.context = context;
    gKept.bytes = bytes;
    gKept.capacity = capacity;
    // Each first touch of fresh memory costs microseconds here: huge pages
    // read a 100 MiB batch in 100 ms rather than 500.
    lumaxo::util::AdviseHugePages(jsc_value_typed_array_get_data(bytes, &length), capacity);
  }
  gsize length = 0;
  *data = static_cast<unsigned char*>(jsc_value_typed_array_get_data(gKept.bytes, &length));
  return JSC_VALUE(g_object_ref(gKept.bytes));
}

// Reads the batch behind descriptor `index` and hands it to `deliver`;
// returns the page's result, or sets `why` to the reason it was dropped.
std::string DeliverOne(JSCContext* context, JSCValue* deliver, GUnixFDList* fds, int index,
                       std::string& why) {
  int fd = -1;
  std::size_t size = 0;
  why = OpenSealed(fds, index, fd, size);
  JSCValue* bytes = nullptr;
  if (why.empty()) {
    unsigned char* data = nullptr;
    bytes = BufferFor(context, size, &data);
    if (bytes == nullptr) {
      why = "no memory for the batch";
    } else if (!ReadAll(fd, data, size)) {
      why = "the memory could not be read";
    } else if (CheckedBatch checked = CheckBatch(data, size); !checked.ok()) {
      why = "malformed: " + checked.error;
    }
  }
  if (fd >= 0) ::close(fd);
  std::string text;
  if (why.empty()) {
    JSCValue* buffer = jsc_value_typed_array_get_buffer(bytes);
    JSCValue* result = jsc_value_function_call(deliver, JSC_TYPE_VALUE, buffer, G_TYPE_DOUBLE,
                                               static_cast<double>(size), G_TYPE_NONE);
    if (JSCException* exception = jsc_context_get_exception(context); exception != nullptr) {
      why = "the page's delivery function failed: ";
      why += jsc_exception_get_message(exception);
      jsc_context_clear_exception(context);
    } else if (result != nullptr && jsc_value_is_string(result)) {
      char* s = jsc_value_to_string(result);
      text = s;
      g_free(s);
    }
    if (result != nullptr) g_object_unref(result);
    g_object_unref(buffer);
  }
  if (bytes != nullptr) g_object_unref(bytes);
  return text;
}

gboolean OnMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kBatchMessage) return FALSE;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const int count = fds != nullptr ? g_unix_fd_list_get_length(fds) : 0;
  // Whatever is wrong with the message as a whole drops each of its batches.
  std::string whole;
  if (count < 1 || count > static_cast<int>(kMaxBatchesPerMessage))
    whole = "not 1 to " + std::to_string(kMaxBatchesPerMessage) + " descriptors";
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  if (whole.empty() && context == nullptr) whole = "the page has no document yet";
  JSCValue* deliver = nullptr;
  if (whole.empty()) {
    deliver = jsc_context_get_value(context, std::string(kPageDeliverFunction).c_str());
    if (!jsc_value_is_function(deliver)) whole = "the page has no delivery function";
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a(bs)"));
  for (int i = 0; i < std::max(count, 1); ++i) {
    std::string why = whole;
    std::string text = why.empty() ? DeliverOne(context, deliver, fds, i, why) : std::string();
    if (!why.empty()) Dropped(why);
    g_variant_builder_add(&results, "(bs)", why.empty(), (why.empty() ? text : why).c_str());
  }
  if (deliver != nullptr) g_object_unref(deliver);
  KeepForNext();
  Reply(message, &results);
  return TRUE;
}

// The main frame's script context, kept on its page: the one a batch goes to.
void OnWindowCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kContextKey, webkit_frame_get_js_context(frame),
                         g_object_unref);
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
  auto* data = const_cast<GVariant*>(userData);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE_UINT32) ||
      g_variant_get_uint32(data) != kMessageVersion) {
    std::fprintf(stderr,
                 "lumaxo web extension: started by a program that expects another version; "
                 "batches stay undelivered\n");
    return;
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowCleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
