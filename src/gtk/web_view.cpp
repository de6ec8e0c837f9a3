// The web view: its context, the page's files served from the compiled-in
// resources, the navigation policy, the report handlers and the signals that
// tell the shell how the page is doing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gtk/bridge_script.h"
#include "gtk/detail/guard.h"
#include "gtk/detail/shell.h"
#include "gtk/loop_probe.h"
#include "gtk/page_assets.h"
#include "gtk/page_transfer.h"
#include "logger/logger.h"
#include "util/util.h"

namespace lumaxo::gtk::detail {
namespace {

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  Guarded("page assets", [request] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = ResourcePath(webkit_uri_scheme_request_get_path(request)
                                        ? webkit_uri_scheme_request_get_path(request)
                                        : "/");
    GBytes* bytes = nullptr;
    if (g_str_has_prefix(uri, kPageUri) && !path.empty()) {
      bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (bytes == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string_view mime = MimeType(path);
    if (mime == "text/html") {
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      std::string html = WithContentSecurityPolicy(std::string_view(data, size));
      g_bytes_unref(bytes);
      bytes = g_bytes_new(html.data(), html.size());
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// Opt-in timing report for the benchmarks: the page says how many records it
// has stored once they are painted, and the line's timestamp in the
// diagnostic log tells when; stalls of the page's thread and of this loop
// are logged as they end. Off unless the environment asks for it.
void connectTimingReport(WebKitUserContentManager* content) {
  const char* timing = g_getenv(kTimingReportVariable);
  if (timing == nullptr || std::strcmp(timing, "1") != 0) return;
  StartLoopProbe(kReportStallsOverMs);
  g_signal_connect(
      content, (std::string("script-message-received::") + kTimingReportHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        Guarded("timing report", [result] {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          // A number alone: how late the page's timer ran, in milliseconds.
          if (jsc_value_is_number(value)) {
            logger::Info("page stall ms: ", static_cast<long long>(jsc_value_to_double(value)));
            return;
          }
          // [records stored, milliseconds the page spent storing them and
          // decoding record batches]
          if (!jsc_value_is_array(value)) return;
          double numbers[3] = {0, 0, 0};
          for (unsigned i = 0; i < 3; ++i) {
            JSCValue* n = jsc_value_object_get_property_at_index(value, i);
            if (n != nullptr && jsc_value_is_number(n)) numbers[i] = jsc_value_to_double(n);
            if (n != nullptr) g_object_unref(n);
          }
          logger::Info("page stored records: ", static_cast<long long>(numbers[0]),
                       " handler ms: ", static_cast<long long>(numbers[1]),
                       " decode ms: ", static_cast<long long>(numbers[2]));
        });
      }),
      nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kTimingReportHandler);
}

// Test builds only (the marker is compiled into their resources): the
// ephemeral session keeps the page's console quiet, so the test page
// reports through a handler of its own.
void connectTestReport(WebKitUserContentManager* content) {
  if (!g_resources_get_info(kTestReportResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                            nullptr)) {
    return;
  }
  g_signal_connect(
      content, (std::string("script-message-received::") + kTestReportHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        Guarded("test report", [result] {
          char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          std::fprintf(stdout, "%s\n", text);
          std::fflush(stdout);
          g_free(text);
        });
      }),
      nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kTestReportHandler);
}

}  // namespace

void GtkShell::loadPage() {
  ownLoadPending_ = true;
  webkit_web_view_load_uri(view_, kPageUri);
}

// The window shows one page for the life of the program: it holds every record
// received, and nothing can bring them back once it goes. So no navigation
// leaves it, whether the page asks (a link, location.href, location.reload(),
// a history step, a dropped file), a key or mouse button asks, or a new window
// would open. Only the shell's own loads of the page go through: the first one
// and the one after the web process died.
gboolean GtkShell::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (ownLoadPending_ && uri != nullptr && g_strcmp0(uri, kPageUri) == 0) {
      ownLoadPending_ = false;
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);  // never start a download
    return TRUE;
  }
  return FALSE;
}

void GtkShell::restartPage(std::string why) {
  // Before the first page there is nothing to keep: a start-up failure.
  if (!pageLoaded_) {
    fail(std::move(why));
    return;
  }
  // The queue first: records counted after it was dropped go to the next page.
  const std::size_t dropped = events_.PageLost();
  const std::uint64_t held = records_.exchange(0);
  logger::Error(why, "; the page is loaded again, the ", std::to_string(held),
                options_.history != nullptr ? " records it held are given to it again"
                                            : " records it held are gone");
  if (dropped > 0) {
    logger::Info("dropped ", std::to_string(dropped), " bytes of events queued for the lost page");
  }
  if (options_.pageLost) options_.pageLost();
  if (options_.signedIn && options_.signedIn() && !resumeScriptAdded_) {
    // Read by the page at start: it opens the log view without signing in
    // or starting the receiver again.
    WebKitUserScript* resume = webkit_user_script_new(
        "Object.defineProperty(window, \"lumaxoSignedIn\", { value: true });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), resume);
    webkit_user_script_unref(resume);
    resumeScriptAdded_ = true;
  }
  if (options_.history != nullptr) {
    // Every batch it held is in the history: the new page gets them again
    // once it is ready, and new ones after them.
    {
      std::lock_guard lock(restoreMu_);
      restoring_ = true;
    }
    restorePending_ = true;
    loadPage();
    return;
  }
  loadPage();
  const std::string text = "The log view stopped unexpectedly and had to restart. It held " +
                           std::to_string(held) +
                           " records, which it no longer shows; records that arrive from now on "
                           "are shown as before.";
  // A dialog on a thread of its own: this handler must return to the loop.
  std::thread([this, text] { MessageDialog(shell::DialogKind::Error, "", text); }).detach();
}

void GtkShell::buildWebView() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Record batches reach the page only through the program's own extension:
  // without it the program cannot show what it receives.
  if (Result<void> used = UseWebExtension(context, ExecutableDir()); !used.ok()) {
    g_object_unref(context);
    fail(used.error);
    return;
  }
  webkit_web_context_register_uri_scheme(context, kScheme, &serveAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script(BridgeScript());
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  bridge_.Connect(content);
  connectTimingReport(content);
  connectTestReport(content);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  view_ = WEBKIT_WEB_VIEW(view);
  events_.SetView(view_);
  events_.OnLost(
      [this](std::uint64_t records, const std::string& why) { lostRecords(records, why); });
  events_.OnReady([this] {
    if (restorePending_.exchange(false)) restoreRecords();
  });

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a graphics processor, GL is emulated on the processor, and
  // compositing the page through it costs several times what painting the
  // page directly does: a second of processor time while a million records
  // stream in. A user can still ask for compositing with
  // WEBKIT_FORCE_COMPOSITING_MODE=1.
  if (!util::HasGpu() && std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    logger::Info("no graphics processor found: the page is painted without compositing");
  }

  const shell::Rgba& bg = options_.background;
  // Any alpha from 1 up counts as opaque.
  GdkRGBA color{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a == 0 ? 0.0 : 1.0};
  webkit_web_view_set_background_color(view_, &color);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return Guarded("navigation policy", gboolean{FALSE}, [&] {
                       return static_cast<GtkShell*>(self)->decidePolicy(decision, type);
                     });
                   }),
                   this);
  // The page draws its own menu for rows; WebKit's own (Back, Forward, Stop,
  // Reload) would offer to throw the records away. TRUE: no menu is shown.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     Guarded("page load", [&] {
                       auto* shell = static_cast<GtkShell*>(self);
                       // A new document has not subscribed yet: hold events.
                       if (event == WEBKIT_LOAD_STARTED) shell->events_.SetPageReady(false);
                       if (event == WEBKIT_LOAD_FINISHED) shell->pageLoaded_ = true;
                     });
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        Guarded("web process", [&] {
          static_cast<GtkShell*>(self)->restartPage(
              reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                  ? "the web view ran out of memory and stopped"
                  : "the web view stopped unexpectedly");
        });
      }),
      this);
  g_signal_connect(
      view_, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                     gpointer self) -> gboolean {
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
          return FALSE;
        }
        Guarded("page load", [&] {
          auto* shell = static_cast<GtkShell*>(self);
          std::string why =
              std::string("the page could not be loaded (") + uri + "): " + error->message;
          // Without its first page the window is useless: a start-up failure.
          // Later the page is up and only this load is lost.
          if (!shell->pageLoaded_) {
            shell->fail(why);
          } else {
            logger::Error(why);
          }
        });
        return TRUE;
      }),
      this);

  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window_));
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
}

}  // namespace lumaxo::gtk::detail
