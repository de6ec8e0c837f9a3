// The program's web process extension: takes record batches that the shell
// sends in shared memory and hands them to the page as an ArrayBuffer, so
// that no batch is written or parsed as script on the way.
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
// A message carries one or more batches (one descriptor, and one size,
// number and flags each), delivered in order in one turn of the main loop
// and answered together; the page's function gets each batch's number and
// flags with it (transfer/byte_batch.h). The memory is the shell's to write
// again once the reply has gone, so it is copied into the page's buffer
// first and only the copy is checked and delivered. A batch that could not be read, or that arrived
// before the page could take it, is answered "retry", and so is every batch after it in the
// message, so the shell sends them again in order; a batch whose layout does not check out, or that
// the page's function failed on, is refused (and the refusal written to standard error), and the
// batches after it still go. Runs on the web process's main thread, the only one that may touch the
// page's script objects.
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"
#include "util/huge_pages.h"
#include "util/result.h"
#include "util/retry.h"

namespace {

using namespace lumaxo::transfer;

constexpr const char* kContextKey = "lumaxo-main-context";

// Why a batch was refused, on standard error as well as in the reply.
void dropped(const std::string& why) {
  std::fprintf(stderr, "lumaxo web extension: batch refused: %s\n", why.c_str());
}

void reply(WebKitUserMessage* message, GVariantBuilder* results) {
  webkit_user_message_send_reply(
      message,
      webkit_user_message_new(std::string(kBatchMessage).c_str(), g_variant_builder_end(results)));
}

// Descriptor `index` of the message, which must hold at least `size` bytes;
// or the reason it cannot be read.
std::string openBatch(GUnixFDList* fds, int index, std::size_t size, int& fd) {
  GError* error = nullptr;
  fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate of ours to close
  if (fd < 0) {
    std::string why = error != nullptr ? error->message : "no descriptor";
    if (error != nullptr) g_error_free(error);
    return why;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size == 0 ||
      static_cast<std::uint64_t>(st.st_size) < size)
    return "the memory is smaller than the batch";
  return {};
}

bool readAll(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = lumaxo::util::RetryInterrupted(
        [&] { return ::pread(fd, out + done, size - done, static_cast<off_t>(done)); });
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

void releaseKept() {
  if (gKept.bytes != nullptr) g_object_unref(gKept.bytes);
  if (gKept.timer != 0) g_source_remove(gKept.timer);
  gKept = Kept{};
}

gboolean onIdle(gpointer) {
  gKept.timer = 0;
  releaseKept();
  return G_SOURCE_REMOVE;
}

// Lets the buffer go a second after the last batch was handled.
void keepForNext() {
  if (gKept.bytes == nullptr) return;
  if (gKept.timer != 0) g_source_remove(gKept.timer);
  gKept.timer = g_timeout_add(1000, onIdle, nullptr);
}

// A Uint8Array of at least `size` bytes in `context` (a new reference), and
// its memory; null when the engine has none to give.
JSCValue* bufferFor(JSCContext* context, std::size_t size, unsigned char** data) {
  if (gKept.context != context || gKept.capacity < size) {
    releaseKept();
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

// The outcome of one batch: its status and the page's result or the reason.
struct Outcome {
  BatchStatus status = BatchStatus::Delivered;
  std::string text;
};

// Reads the batch behind descriptor `index` and hands it to `deliver`,
// with its number and flags.
Outcome deliverOne(JSCContext* context, JSCValue* deliver, GUnixFDList* fds, int index,
                   const MessageBatch& sent) {
  const auto size = static_cast<std::size_t>(sent.size);
  Outcome out;
  int fd = -1;
  std::string why = openBatch(fds, index, size, fd);
  JSCValue* bytes = nullptr;
  if (why.empty()) {
    unsigned char* data = nullptr;
    bytes = bufferFor(context, size, &data);
    if (bytes == nullptr) {
      why = "no memory for the batch";
    } else if (!readAll(fd, data, size)) {
      why = "the memory could not be read";
    } else if (lumaxo::Result<BatchView> checked = CheckBatch(data, size); !checked.ok()) {
      out = {BatchStatus::Refused, "malformed: " + checked.error};
    }
  }
  if (fd >= 0) ::close(fd);
  if (!why.empty()) return {BatchStatus::Retry, why};
  if (out.status != BatchStatus::Delivered) {
    if (bytes != nullptr) g_object_unref(bytes);
    return out;
  }
  JSCValue* buffer = jsc_value_typed_array_get_buffer(bytes);
  // Numbers up to kMaxBatchNumber are exact as doubles (CheckMessageBatches).
  JSCValue* result = jsc_value_function_call(deliver, JSC_TYPE_VALUE, buffer, G_TYPE_DOUBLE,
                                             static_cast<double>(size), G_TYPE_DOUBLE,
                                             static_cast<double>(sent.number), G_TYPE_DOUBLE,
                                             static_cast<double>(sent.flags), G_TYPE_NONE);
  if (JSCException* exception = jsc_context_get_exception(context); exception != nullptr) {
    out = {BatchStatus::Refused, std::string("the page's delivery function failed: ") +
                                     jsc_exception_get_message(exception)};
    jsc_context_clear_exception(context);
  } else if (result != nullptr && jsc_value_is_string(result)) {
    char* s = jsc_value_to_string(result);
    out.text = s;
    g_free(s);
  }
  if (result != nullptr) g_object_unref(result);
  g_object_unref(buffer);
  g_object_unref(bytes);
  return out;
}

gboolean onMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kBatchMessage) return FALSE;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const int count = fds != nullptr ? g_unix_fd_list_get_length(fds) : 0;
  GVariant* params = webkit_user_message_get_parameters(message);
  std::vector<MessageBatch> batches;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("a(ttu)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, params);
    guint64 size = 0, number = 0;
    guint32 flags = 0;
    // At most one more than a message may hold: enough to refuse it.
    while (batches.size() <= kMaxBatchesPerMessage &&
           g_variant_iter_next(&iter, "(ttu)", &size, &number, &flags)) {
      batches.push_back({size, number, flags});
    }
  }
  // Whatever is wrong with the message as a whole holds back each of its
  // batches: a malformed message for good, a page not ready yet for now.
  Outcome whole;
  if (lumaxo::Result<void> checked =
          CheckMessageBatches(batches, static_cast<std::size_t>(std::max(count, 0)));
      !checked.ok())
    whole = {BatchStatus::Refused, checked.error};
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  if (whole.text.empty() && context == nullptr)
    whole = {BatchStatus::Retry, "the page has no document yet"};
  JSCValue* deliver = nullptr;
  if (whole.text.empty()) {
    deliver = jsc_context_get_value(context, std::string(kPageDeliverFunction).c_str());
    if (!jsc_value_is_function(deliver))
      whole = {BatchStatus::Retry, "the page has no delivery function"};
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a(us)"));
  for (int i = 0; i < std::max(count, 1); ++i) {
    Outcome out = whole;
    if (out.text.empty()) {
      out = deliverOne(context, deliver, fds, i, batches[static_cast<std::size_t>(i)]);
      if (out.status == BatchStatus::Retry) {
        // The page has not seen this one: it must not see the ones after it
        // before it does.
        whole = {BatchStatus::Retry, "an earlier batch of the message was not delivered"};
      }
    }
    if (out.status == BatchStatus::Refused) dropped(out.text);
    g_variant_builder_add(&results, "(us)", static_cast<guint32>(out.status), out.text.c_str());
  }
  if (deliver != nullptr) g_object_unref(deliver);
  keepForNext();
  reply(message, &results);
  return TRUE;
}

// The main frame's script context, kept on its page: the one a batch goes to.
void onWindowCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kContextKey, webkit_frame_get_js_context(frame),
                         g_object_unref);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onMessage), nullptr);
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
                   G_CALLBACK(onWindowCleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
