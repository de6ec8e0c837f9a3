/*
 * Takes the page's calls, which arrive as script messages with reply, checks them, and runs each
 * accepted call on a detached worker thread of its own. The worker's result goes back through the
 * default main context to the user-interface thread, which answers it there. A message whose
 * "ready" property is true is not a call: it marks the pump's page ready and is answered with null
 * at once. Every refusal is answered at once with an error message. The reply and its context are
 * referenced before the worker starts and released only after the answer is sent.
 */
#include "gtk/detail/bridge.h"

#include <memory>
#include <string>
#include <thread>

#include "gtk/bridge_script.h"
#include "gtk/detail/event_pump.h"
#include "gtk/detail/guard.h"

namespace lumaxo::gtk::detail {
namespace {

// A missing or non-string property leaves `isString` false and returns an empty string; the
// fetched value is unreferenced either way.
std::string stringProperty(JSCValue* object, const char* name, bool* isString) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  *isString = value != nullptr && jsc_value_is_string(value);
  if (*isString) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

// A worker's result on its way back to the user-interface thread. The reply
// and its context stay alive until then; a call that never returns keeps
// them, blocking nothing.
struct Answer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  shell::CallOutcome outcome;

  // A success goes back as a string made from the outcome's bytes, which the page script parses as
  // JSON; a failure goes back as an error message, which rejects the page's promise.
  void Send() const {
    if (outcome.ok()) {
      GBytes* bytes = g_bytes_new(outcome.value.data(), outcome.value.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_bytes_unref(bytes);
    } else {
      webkit_script_message_reply_return_error_message(reply, outcome.error.c_str());
    }
  }
};

}  // namespace

void Bridge::Connect(WebKitUserContentManager* content) {
  // The signal's detail is the handler name, so only messages sent to kBridgeHandler reach
  // handleCall.
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer self) -> gboolean {
        // Returning TRUE tells WebKit this handler owns the reply, which may be answered later.
        Guarded("bridge", [&] { static_cast<Bridge*>(self)->handleCall(message, reply); });
        return TRUE;
      }),
      this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);
}

void Bridge::handleCall(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "a call must be an object");
    return;
  }
  JSCValue* ready = jsc_value_object_get_property(message, "ready");
  // Only a boolean true counts as readiness; anything else is read as a call.
  bool isReady = ready != nullptr && jsc_value_is_boolean(ready) && jsc_value_to_boolean(ready);
  if (ready != nullptr) g_object_unref(ready);
  if (isReady) {
    pump_.SetPageReady(true);
    JSCValue* null = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return;
  }

  bool methodOk = false, argsOk = false;
  std::string method = stringProperty(message, "method", &methodOk);
  std::string args = stringProperty(message, "args", &argsOk);
  constexpr std::string_view kPrefix = "App.";
  // "App.Open" becomes "Open"; a method without the prefix gives an empty name, which is refused
  // below as unknown.
  std::string name = method.rfind(kPrefix, 0) == 0 ? method.substr(kPrefix.size()) : std::string();
  if (!methodOk || !argsOk) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "a call needs a method and its arguments");
    return;
  }
  if (bound_ == nullptr || name.empty() || !bound_->Has(name)) {
    webkit_script_message_reply_return_error_message(reply, ("unknown method: " + method).c_str());
    return;
  }

  // These references outlive this return; the callback on the UI thread drops them after Send.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto answer = std::make_unique<Answer>(Answer{reply, context, {}});
  std::thread([bound = bound_, answer = std::move(answer), name = std::move(name),
               args = std::move(args)]() mutable {
    bool returned = false;
    Guarded("bridge call", [&] {
      answer->outcome = bound->Call(name, args);
      returned = true;
    });
    // Guarded caught an exception, so the page still gets an error instead of a promise that never
    // settles.
    if (!returned) answer->outcome = {"", "the call failed"};
    // Ownership of the Answer passes through release() and is taken back by the unique_ptr on the
    // UI thread.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Answer> a(static_cast<Answer*>(data));
          Guarded("bridge reply", [&] { a->Send(); });
          webkit_script_message_reply_unref(a->reply);
          g_object_unref(a->context);
          return G_SOURCE_REMOVE;
        },
        answer.release());
  }).detach();
}

}  // namespace lumaxo::gtk::detail
