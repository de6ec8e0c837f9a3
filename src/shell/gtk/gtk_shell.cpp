// The window, the menu, the web view, the bridge, the event channel and the
// dialogs. Every GTK and WebKit object is touched on the user-interface
// thread only; other threads hand it plain strings and wait where they must.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/logger/logger.h"
#include "common/util/util.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/event_channel.h"
#include "shell/gtk/page_assets.h"

namespace lumaxo::shell::gtk {
namespace {

// WebKitGTK 2.40 brought script message handlers with reply.
constexpr unsigned kMinWebKitMinor = 40;
// Event scripts handed to the web view and not yet run (see pump()).
constexpr int kScriptsInFlight = 2;

// Runs `fn`, turning anything thrown into a log entry: nothing may unwind
// through GLib's C frames or end a thread with an exception.
template <class F>
void guarded(const char* where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // Both handlers log and swallow the exception, so the caller goes on as if fn had returned;
    // anything fn was meant to set keeps the value it held before.
    logger::Error(where, ": ", e.what());
  } catch (...) {
    logger::Error(where, ": unknown exception");
  }
}

// ---- the toolkit's log ----

const char* levelName(GLogLevelFlags level) {
  // Bits are tested from most to least severe, so flags with several level bits name the most
  // severe; flags with none of these bits, DEBUG included, come out as DEBUG.
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE) return "Message";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

// Structured GLib log writer, installed by CaptureToolkitLog: it picks the domain and message out
// of the fields and hands the text to logger::WriteCaptured in GLib's "domain-LEVEL **: text"
// layout, one call per line.
GLogWriterOutput toolkitLogWriter(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer) {
  const char* domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& f = fields[i];
    // The domain is taken only when its length is negative, which marks NUL-terminated text; a
    // domain given with a byte count is skipped and the line then has no domain prefix.
    if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && f.length < 0) {
      domain = static_cast<const char*>(f.value);
    } else if (std::strcmp(f.key, "MESSAGE") == 0) {
      const char* text = static_cast<const char*>(f.value);
      // A negative length means NUL-terminated text; otherwise the given byte count is used, so
      // the view need not end at a NUL.
      message = f.length < 0 ? std::string_view(text) : std::string_view(text, f.length);
    }
  }
  // Debug and info messages stay off unless G_MESSAGES_DEBUG asks for them,
  // as with GLib's own writer.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  // Building the strings can throw, and the guard keeps that from escaping into GLib's logging
  // call.
  guarded("toolkit log", [&] {
    std::string line = domain ? std::string(domain) + "-" : std::string();
    line += levelName(level);
    line += " **: ";
    std::size_t start = 0;
    bool first = true;
    // Splits the message at newlines: the first part carries the prefix, and later parts go out
    // bare, with empty ones dropped. "a\n\nb" gives "X-WARNING **: a" and then "b". The <= lets an
    // empty message still write the prefix line once, and a trailing newline leaves one last empty
    // part, which is skipped.
    while (start <= message.size()) {
      std::size_t end = message.find('\n', start);
      if (end == std::string_view::npos) end = message.size();
      std::string_view part = message.substr(start, end - start);
      if (first) {
        line += part;
        logger::WriteCaptured(line);
        first = false;
      } else if (!part.empty()) {
        logger::WriteCaptured(part);
      }
      start = end + 1;
    }
  });
  // Handled is reported even when the guard caught an error, so GLib does not pass this message on
  // to its own writer.
  return G_LOG_WRITER_HANDLED;
}

// ---- the shell ----

class GtkShell final : public Shell {
 public:
  // Only copies the options; no toolkit call happens until Run.
  explicit GtkShell(const WindowOptions& options) : options_(options) {}

  // Blocks the calling thread for the life of the window and returns an empty string after a plain
  // quit, or the first error that ended the loop.
  std::string Run();

  void Emit(std::string_view name, std::string argsJson) override;
  void EmitChecked(std::string_view name, std::string argsJson) override;
  void MessageDialog(DialogKind kind, std::string_view title, std::string_view text) override;
  PathResult SaveFileDialog(const FileDialogOptions& options) override;
  PathResult ChooseFolderDialog(const FileDialogOptions& options) override;
  PathsResult OpenMultipleFilesDialog(const FileDialogOptions& options) override;
  void SetMaxSize(int width, int height) override;
  void SetMinSize(int width, int height) override;
  void SetSize(int width, int height) override;
  void Quit() override;

 private:
  // Compares against the id Run stores. Before Run, uiThread_ is a default id that no running
  // thread has, so every call counts as off the UI thread.
  bool onUiThread() const { return std::this_thread::get_id() == uiThread_; }
  // Runs `fn` on the UI thread and returns when it has run.
  void onUi(const std::function<void()>& fn);
  // Shows a dialog that `build` makes (on the UI thread) and blocks the
  // caller until it is answered; `collect` reads the answer before the
  // dialog goes. On the UI thread itself this runs a nested loop.
  void modal(const std::function<GtkWidget*()>& build,
             const std::function<void(GtkWidget*, int)>& collect);
  GtkWindow* dialogParent() const;
  PathsResult fileDialog(GtkFileChooserAction action, const FileDialogOptions& options,
                         bool multiple);

  void buildWindow();
  void buildMenu(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel);
  void buildWebView();
  void applySizeHints();

  // Event channel, UI thread side.
  void setPageReady(bool ready);
  void enqueue(std::string_view name, EncodedEvent event);
  void scheduleDrain();
  void pump();

  // Bridge, UI thread side.
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self);
  void handleCall(JSCValue* message, WebKitScriptMessageReply* reply);

  static void serveAsset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);

  // Keeps the first error only and leaves the main loop; errors that come later are dropped.
  void fail(std::string error);

  // Menu activate handlers hold pointers into options_.menu, so its vectors must not change while
  // the window exists.
  WindowOptions options_;
  // Set by Run before any widget is built; onUi, modal and enqueue choose their path by comparing
  // against it.
  std::thread::id uiThread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Empty while all is well; Run returns whatever fail put here.
  std::string runError_;
  // Limits for the geometry hints; a pair takes effect only when both of its values are above
  // zero.
  int minW_ = 0, minH_ = 0, maxW_ = 0, maxH_ = 0;
  int width_ = 0, height_ = 0;  // the size last asked for (UI thread only)

  // Guards queued_, drainScheduled_ and pageReady_, which emitting threads and the UI thread both
  // use.
  std::mutex eventsMu_;
  std::deque<Item> queued_;  // items of events, in emit order
  std::string script_;       // UI thread only; reused, fresh memory is costly
  // True from the moment an idle drain is posted until it starts, so a burst of emits from other
  // threads posts only one drain.
  bool drainScheduled_ = false;
  // Set when the page's bridge says ready and cleared when a new load starts; while it is false,
  // events stay queued.
  bool pageReady_ = false;
  // Scripts handed to the web view whose completion callbacks have not yet run; pump stops sending
  // once this reaches kScriptsInFlight.
  int inFlight_ = 0;         // UI thread only
  bool pageLoaded_ = false;  // UI thread only: the first page has loaded
};

std::string GtkShell::Run() {
  // Failure here means there is no display connection; the message names the DISPLAY that was
  // tried, or says it is unset.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::string("cannot open the display") +
           (display ? std::string(" \"") + display + "\"" : std::string(" (DISPLAY is not set)"));
  }
  // Accepts any major version above 2, and 2.x only from minor kMinWebKitMinor up: 2.38 is refused
  // and 2.40 passes.
  if (webkit_get_major_version() < 2 ||
      (webkit_get_major_version() == 2 && webkit_get_minor_version() < kMinWebKitMinor)) {
    return "WebKitGTK 2." + std::to_string(kMinWebKitMinor) + " or later is needed; this is " +
           std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }
  // Stored before any widget exists, since every later thread check compares against this id.
  uiThread_ = std::this_thread::get_id();
  buildWindow();
  buildWebView();
  gtk_widget_show_all(window_);
  // The load runs asynchronously; its outcome comes back through the load-changed and load-failed
  // handlers set in buildWebView.
  webkit_web_view_load_uri(view_, kPageUri);

  // The startup callback gets a detached thread of its own, so it can make blocking shell calls
  // such as dialogs. Any onUi call it makes before gtk_main starts simply waits until the loop
  // runs.
  if (options_.startup) {
    std::thread([this] { guarded("startup", [this] { options_.startup(this); }); }).detach();
  }
  // Returns after gtk_main_quit, whether that comes from Quit, from the window's destroy handler
  // or from fail.
  gtk_main();

  // After an error the window may still exist. Destroying it and flushing pending events takes it
  // off the screen before Run returns. The destroy handler then clears window_ and view_, and it
  // finds no loop to quit. After a plain quit the window is left as it is.
  if (!runError_.empty() && window_ != nullptr) {
    gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }
  return runError_;
}

void GtkShell::fail(std::string error) {
  if (runError_.empty()) runError_ = std::move(error);
  // gtk_main_quit needs a running loop, so fail can also be called before gtk_main starts or after
  // it ends.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Creates the top-level window with its title, size, limits, background and optional menu bar,
// plus the vertical box that buildWebView later fills with the web view.
void GtkShell::buildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.title.c_str());
  // The limits and the size are kept in members so SetMinSize, SetMaxSize and SetSize can change
  // them later.
  minW_ = options_.minWidth, minH_ = options_.minHeight;
  maxW_ = options_.maxWidth, maxH_ = options_.maxHeight;
  gtk_window_set_default_size(window, options_.width, options_.height);
  width_ = options_.width, height_ = options_.height;
  gtk_window_set_resizable(window, options_.resizable);
  applySizeHints();
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  const Rgba& bg = options_.background;
  // Only red, green and blue go into the CSS; alpha is used only for the web view's background in
  // buildWebView.
  std::string css = "window { background-color: rgb(" + std::to_string(bg.r) + "," +
                    std::to_string(bg.g) + "," + std::to_string(bg.b) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the local one can be dropped at once.
  g_object_unref(provider);

  // Closing the window quits, like the menu's Quit.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     // Clearing window_ and view_ makes later shell calls skip their toolkit work,
                     // and it makes pump stop sending scripts.
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   this);

  // buildWebView finds this box again through gtk_bin_get_child, so it must stay the window's only
  // child.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  if (!options_.menu.empty()) {
    // Once added, the window keeps the accelerator group alive, so the local reference is dropped
    // after the menu is built.
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    GtkWidget* bar = gtk_menu_bar_new();
    buildMenu(bar, options_.menu, accel);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    g_object_unref(accel);
  }
}

// Rebuilds every hint from the members each time, so clearing a pair removes a limit set before:
// after SetMaxSize(0, 0), only the minimum hint is left.
void GtkShell::applySizeHints() {
  GdkGeometry geometry{};
  int hints = 0;
  // A pair with either side at zero or below is left out: a minimum of 400 by 0 sets no minimum at
  // all.
  if (minW_ > 0 && minH_ > 0) {
    geometry.min_width = minW_, geometry.min_height = minH_;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (maxW_ > 0 && maxH_ > 0) {
    geometry.max_width = maxW_, geometry.max_height = maxH_;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                static_cast<GdkWindowHints>(hints));
}

// Maps lower-case modifier names to GDK masks. Unknown names and other spellings, such as "Ctrl",
// add nothing. Several names can set the same bit, so "ctrl" together with "cmdorctrl" is still
// just Control.
GdkModifierType modifierMask(const std::vector<std::string>& modifiers) {
  int mask = 0;
  for (const auto& m : modifiers) {
    if (m == "cmdorctrl" || m == "ctrl" || m == "control") mask |= GDK_CONTROL_MASK;
    if (m == "shift") mask |= GDK_SHIFT_MASK;
    if (m == "alt" || m == "option" || m == "optionoralt") mask |= GDK_MOD1_MASK;
    if (m == "super" || m == "cmd") mask |= GDK_SUPER_MASK;
  }
  return static_cast<GdkModifierType>(mask);
}

// Walks the entries in order and recurses into submenus, appending each widget to shell; every
// level shares the one accelerator group.
void GtkShell::buildMenu(GtkWidget* shell, const std::vector<MenuEntry>& entries,
                         GtkAccelGroup* accel) {
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel);
        buildMenu(menu, entry.submenu, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        break;
      }
      case MenuEntry::Kind::Item: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        // An item with no handler still shows and can take a shortcut, but activating it does
        // nothing.
        if (entry.onClick) {
          // options_ outlives the window, so the handler's address is stable.
          g_signal_connect(
              item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                // The data is the std::function stored in options_.menu, and this cast has to
                // match the pointer passed just below.
                guarded("menu", [data] { (*static_cast<const std::function<void()>*>(data))(); });
              }),
              const_cast<std::function<void()>*>(&entry.onClick));
        }
        if (!entry.key.empty()) {
          // The key is a GDK key name such as "q" or "F5"; an unknown name yields
          // GDK_KEY_VoidSymbol and the item gets no shortcut.
          guint key = gdk_keyval_from_name(entry.key.c_str());
          if (key != GDK_KEY_VoidSymbol) {
            gtk_widget_add_accelerator(item, "activate", accel, key, modifierMask(entry.modifiers),
                                       GTK_ACCEL_VISIBLE);
          }
        }
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

// Builds an ephemeral web context that serves the page from the app scheme, installs the bridge
// script and message handlers, sets the view's settings and connects its navigation, load and
// crash signals, then packs the view under the menu.
void GtkShell::buildWebView() {
  // Ephemeral: no cookies, storage or cache are kept on disk between runs.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // serveAsset receives this pointer as its data but does not use it, and with no destroy function
  // the shell's lifetime is not tied to the context.
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serveAsset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure and CORS-enabled lets the page's own resources count as a secure
  // origin and be fetched from script.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Copied into a std::string so that c_str gives a NUL-terminated buffer for
  // webkit_user_script_new.
  std::string script(BridgeScript());
  // Injected into the top frame only, at document start, so the bridge exists before any of the
  // page's scripts run and never appears in subframes.
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The detail after "::" is the handler's name, so only messages sent to kBridgeHandler reach
  // onScriptMessage.
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(&GtkShell::onScriptMessage), this);
  // Registered with reply, so each message carries a reply that handleCall answers either at once
  // or later from a worker's result.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);
  // Opt-in timing report for the end-to-end benchmark: the page says how many
  // records it has stored once they are painted, and the line's timestamp in
  // the diagnostic log tells when. Off unless the environment asks for it.
  if (const char* timing = g_getenv(kTimingReportVariable);
      timing != nullptr && std::strcmp(timing, "1") == 0) {
    g_signal_connect(
        content, (std::string("script-message-received::") + kTimingReportHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
          guarded("timing report", [result] {
            // [records stored, milliseconds the page spent storing them]
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            // Any value that is not an array is dropped, and a missing or non-number item counts
            // as 0.
            if (!jsc_value_is_array(value)) return;
            double numbers[2] = {0, 0};
            for (unsigned i = 0; i < 2; ++i) {
              JSCValue* n = jsc_value_object_get_property_at_index(value, i);
              if (n != nullptr && jsc_value_is_number(n)) numbers[i] = jsc_value_to_double(n);
              if (n != nullptr) g_object_unref(n);
            }
            // Both numbers are truncated to whole values before logging, so 1.9 ms is logged as 1.
            logger::Info("page stored records: ", static_cast<long long>(numbers[0]),
                         " handler ms: ", static_cast<long long>(numbers[1]));
          });
        }),
        nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kTimingReportHandler);
  }
  // Test builds only (the marker is compiled into their resources): the
  // ephemeral session keeps the page's console quiet, so the test page
  // reports through a handler of its own.
  if (g_resources_get_info(kTestReportResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                           nullptr)) {
    // Each report text is written to stdout as one line and flushed at once, so a test reading the
    // output sees it without waiting for the buffer.
    g_signal_connect(
        content, (std::string("script-message-received::") + kTestReportHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
          char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          std::fprintf(stdout, "%s\n", text);
          std::fflush(stdout);
          g_free(text);
        }),
        nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kTestReportHandler);
  }

  // The view takes its own references to the context and the content manager, which is why the
  // local ones are dropped next.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  view_ = WEBKIT_WEB_VIEW(view);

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

  const Rgba& bg = options_.background;
  // Any alpha from 1 up counts as opaque.
  GdkRGBA color{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a == 0 ? 0.0 : 1.0};
  // Alpha 0 gives a transparent view background; alpha 1 or 255 both give a fully opaque one.
  webkit_web_view_set_background_color(view_, &color);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     // A new document has not subscribed yet: hold events.
                     if (event == WEBKIT_LOAD_STARTED) shell->setPageReady(false);
                     // Only this event sets the flag and nothing clears it, so once a first load
                     // has finished, later load failures are logged instead of ending the run.
                     if (event == WEBKIT_LOAD_FINISHED) shell->pageLoaded_ = true;
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        // Either reason ends the main loop, and this message becomes Run's result.
        static_cast<GtkShell*>(self)->fail(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                               ? "the web view ran out of memory and stopped"
                                               : "the web view stopped unexpectedly");
      }),
      this);
  g_signal_connect(
      view_, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                     gpointer self) -> gboolean {
        // Cancelled loads, and loads stopped by a policy decision such as an ignore in
        // onDecidePolicy, are not errors; FALSE hands them back to WebKit's own handling.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
          return FALSE;
        }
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
        // TRUE stops WebKit's default handler, which would otherwise show its error page for this
        // load.
        return TRUE;
      }),
      this);

  // This is the box buildWindow added as the window's only child; the view goes below any menu bar
  // and takes all remaining space.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window_));
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
}

// ---- page assets ----

void GtkShell::serveAsset(WebKitURISchemeRequest* request, gpointer) {
  // Serves the page's files from compiled-in GResources. A URI outside kPageUri, a path that
  // ResourcePath turns empty, or a missing resource gets a not-found error.
  guarded("page assets", [request] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A request without a path is treated as the root.
    std::string path = ResourcePath(webkit_uri_scheme_request_get_path(request)
                                        ? webkit_uri_scheme_request_get_path(request)
                                        : "/");
    GBytes* bytes = nullptr;
    // Only URIs that begin with kPageUri are looked up.
    if (g_str_has_prefix(uri, kPageUri) && !path.empty()) {
      bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (bytes == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // HTML passes through WithContentSecurityPolicy before it is sent. The resource bytes are
    // replaced with a copy of the new text, so the size given below is the size after the rewrite.
    std::string_view mime = MimeType(path);
    if (mime == "text/html") {
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      std::string html = WithContentSecurityPolicy(std::string_view(data, size));
      g_bytes_unref(bytes);
      bytes = g_bytes_new(html.data(), html.size());
    }
    // The stream holds its own reference to the bytes, so the unref at the end does not free data
    // that is still to be read.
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

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  // The page can never open a new window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A dropped file or a link must not take the window away from the app.
    if (uri == nullptr || !g_str_has_prefix(uri, kPageUri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Navigations that stay under the app's page URI go ahead.
    return FALSE;
  }
  // A response the view cannot display would become a download.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);  // never start a download
    return TRUE;
  }
  return FALSE;
}

// ---- bridge ----

std::string stringProperty(JSCValue* object, const char* name, bool* isString) {
  // Returns the property's text and sets *isString. A missing or non-string property gives an
  // empty string with *isString false, so an empty result alone cannot tell these cases apart.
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

gboolean GtkShell::onScriptMessage(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  // Returns TRUE in every case to tell WebKit the message is taken; handleCall answers the reply
  // now or keeps a reference to it for later.
  guarded("bridge", [&] { static_cast<GtkShell*>(self)->handleCall(message, reply); });
  return TRUE;
}

// A call is either {ready: true}, which opens the event channel, or {method: "App.name", args:
// string}, which runs bound->Call on a new thread and is answered from the UI thread.
void GtkShell::handleCall(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "a call must be an object");
    return;
  }
  JSCValue* ready = jsc_value_object_get_property(message, "ready");
  // Only a real boolean true counts; ready: 1 or "true" falls through and is handled as a method
  // call.
  bool isReady = ready != nullptr && jsc_value_is_boolean(ready) && jsc_value_to_boolean(ready);
  if (ready != nullptr) g_object_unref(ready);
  if (isReady) {
    setPageReady(true);
    JSCValue* null = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return;
  }

  bool methodOk = false, argsOk = false;
  std::string method = stringProperty(message, "method", &methodOk);
  std::string args = stringProperty(message, "args", &argsOk);
  constexpr std::string_view prefix = "App.";
  // Keeps the part after "App.": "App.Save" gives "Save", while "Save" gives an empty name, which
  // is reported as unknown below.
  std::string name = method.rfind(prefix, 0) == 0 ? method.substr(prefix.size()) : std::string();
  if (!methodOk || !argsOk) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "a call needs a method and its arguments");
    return;
  }
  // The error repeats the full method string, so the page sees exactly what it sent.
  if (options_.bound == nullptr || name.empty() || !options_.bound->Has(name)) {
    webkit_script_message_reply_return_error_message(reply, ("unknown method: " + method).c_str());
    return;
  }

  // The reply and its context stay alive until the worker's result is back
  // on this thread; a call that never returns keeps them, blocking nothing.
  webkit_script_message_reply_ref(reply);
  // The context is kept so the answer can build its JSC value in the same context as the call.
  g_object_ref(context);
  BoundObject* bound = options_.bound;
  // Each call runs on its own detached thread, so slow calls run side by side and never hold up
  // the UI thread; the name and args are moved into the thread.
  std::thread([bound, reply, context, name = std::move(name), args = std::move(args)] {
    auto outcome = std::make_unique<CallOutcome>();
    // If Call throws, the guard logs it and outcome keeps its default value.
    guarded("bridge call", [&] { *outcome = bound->Call(name, args); });
    // A failure with no text is given one, so the page's error message is never empty.
    if (!outcome->ok && outcome->error.empty()) outcome->error = "the call failed";
    struct Answer {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      std::unique_ptr<CallOutcome> outcome;
    };
    // The raw pointer passes to the UI-thread callback, which wraps it in a unique_ptr and frees
    // it after answering.
    auto* answer = new Answer{reply, context, std::move(outcome)};
    // nullptr stands for the default main context, which gtk_main runs, so the reply is answered
    // on the UI thread.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Answer> a(static_cast<Answer*>(data));
          if (a->outcome->ok) {
            // The JSON comes back to the page as a string value, so '{"a":1}' arrives as text, not
            // as an object.
            GBytes* bytes = g_bytes_new(a->outcome->json.data(), a->outcome->json.size());
            JSCValue* value = jsc_value_new_string_from_bytes(a->context, bytes);
            webkit_script_message_reply_return_value(a->reply, value);
            g_object_unref(value);
            g_bytes_unref(bytes);
          } else {
            webkit_script_message_reply_return_error_message(a->reply, a->outcome->error.c_str());
          }
          webkit_script_message_reply_unref(a->reply);
          g_object_unref(a->context);
          return G_SOURCE_REMOVE;
        },
        answer);
  }).detach();
}

// ---- event channel ----

void GtkShell::Emit(std::string_view name, std::string argsJson) {
  // Encoding happens on the calling thread, so the UI thread only moves items that are already
  // prepared.
  enqueue(name, EncodeEvent(name, std::move(argsJson)));
}

// Same path as Emit, with the items built by EncodeCheckedEvent.
void GtkShell::EmitChecked(std::string_view name, std::string argsJson) {
  enqueue(name, EncodeCheckedEvent(name, std::move(argsJson)));
}

// Drops an event that failed to encode, with a log line. Otherwise its items are queued in order
// and delivery is arranged: on the UI thread by pumping at once, and elsewhere by a single idle
// drain once the page is ready.
void GtkShell::enqueue(std::string_view name, EncodedEvent event) {
  if (!event.error.empty()) {
    logger::Error("event ", name, " not delivered: ", event.error);
    return;
  }
  const bool ui = onUiThread();
  bool schedule = false;
  {
    std::lock_guard lock(eventsMu_);
    for (auto& item : event.items) queued_.push_back(std::move(item));
    // Off the UI thread, a drain is posted only when none is pending and the page is ready; while
    // the page is not ready, items wait until setPageReady(true) pumps them.
    if (!ui && !drainScheduled_ && pageReady_) schedule = drainScheduled_ = true;
  }
  if (ui) {
    // Sent at once, behind whatever other threads queued before it.
    pump();
  } else if (schedule) {
    scheduleDrain();
  }
}

// Runs at idle priority, so delivery waits behind input and drawing. The flag is cleared under the
// lock before pumping, so an emit that arrives during the pump posts a new drain.
void GtkShell::scheduleDrain() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        {
          std::lock_guard lock(self->eventsMu_);
          self->drainScheduled_ = false;
        }
        guarded("event delivery", [self] { self->pump(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Sends scripts while fewer than kScriptsInFlight wait in the web view. The
// limit keeps a flood of events from piling up gigabytes in the web view's
// queue and gives the page's script thread room to paint between scripts;
// each finished script sends the next.
void GtkShell::pump() {
  // With kScriptsInFlight at 2 and ten scripts queued, two are sent here, and each completion
  // callback sends one more until the queue is empty.
  while (inFlight_ < kScriptsInFlight) {
    {
      std::lock_guard lock(eventsMu_);
      // TakeScript fills script_ from queued_ and reports whether there was anything to take. The
      // lock covers only that step, so emitters never wait on the web view. Pumping stops when the
      // page is not ready, the view is gone or the queue is empty, and an emit, a finished script
      // or setPageReady(true) starts it again.
      if (!pageReady_ || view_ == nullptr || !TakeScript(queued_, script_)) return;
    }
    // Counted before the call, so the completion callback's decrement always matches a send.
    ++inFlight_;
    // The web view copies the script before this returns.
    webkit_web_view_evaluate_javascript(
        view_, script_.data(), static_cast<gssize>(script_.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<GtkShell*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value != nullptr) g_object_unref(value);
          // A page that is being replaced drops its scripts; that is no
          // reason to stop the channel.
          if (error != nullptr) g_error_free(error);
          // The slot is freed before pumping again, so this callback can send the next script at
          // once.
          --self->inFlight_;
          guarded("event delivery", [self] { self->pump(); });
        },
        this);
  }
}

// Setting false leaves the queue and inFlight_ as they are, so events emitted during a reload wait
// for the next document to report ready.
void GtkShell::setPageReady(bool ready) {
  {
    std::lock_guard lock(eventsMu_);
    pageReady_ = ready;
  }
  if (ready) pump();
}

// ---- calls from any thread ----

void GtkShell::onUi(const std::function<void()>& fn) {
  // On the UI thread fn runs directly, since waiting there for the loop to run it would never end.
  if (onUiThread()) {
    fn();
    return;
  }
  // The job lives on this thread's stack, which holds up because the function returns only after
  // the callback has marked it done.
  struct Job {
    const std::function<void()>* fn = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.fn = &fn;
  // The callback runs fn under guarded, so an exception is logged and the waiting thread still
  // wakes.
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        guarded("shell call", *job->fn);
        {
          std::lock_guard lock(job->mu);
          job->done = true;
        }
        job->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mu);
  // The predicate covers spurious wake-ups, and also a notify that lands before the wait begins.
  job.cv.wait(lock, [&] { return job.done; });
}

// A dialog gets the window as its parent only while the window is shown; before that, or after it
// is destroyed, the dialog stands alone.
GtkWindow* GtkShell::dialogParent() const {
  return window_ != nullptr && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
}

void GtkShell::modal(const std::function<GtkWidget*()>& build,
                     const std::function<void(GtkWidget*, int)>& collect) {
  // On the UI thread gtk_dialog_run spins a nested loop, so events, script replies and other
  // callbacks keep running while the dialog is open.
  if (onUiThread()) {
    GtkWidget* dialog = build();
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    collect(dialog, response);
    gtk_widget_destroy(dialog);
    return;
  }
  // Off the UI thread: show the dialog there without a nested loop and wait
  // here for its answer.
  struct Job {
    const std::function<void(GtkWidget*, int)>* collect = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.collect = &collect;
  // onUi returns once the dialog is presented; this thread then waits on job until the response
  // handler has collected the answer and destroyed the dialog.
  onUi([&] {
    GtkWidget* dialog = build();
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* job = static_cast<Job*>(data);
                       // collect runs before the destroy so it can still read the chooser's files.
                       guarded("dialog", [&] { (*job->collect)(GTK_WIDGET(d), response); });
                       gtk_widget_destroy(GTK_WIDGET(d));
                       {
                         std::lock_guard lock(job->mu);
                         job->done = true;
                       }
                       job->cv.notify_one();
                     }),
                     &job);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  std::unique_lock lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
}

void GtkShell::MessageDialog(DialogKind kind, std::string_view title, std::string_view text) {
  // Copies the views into strings so that c_str gives NUL-terminated text.
  std::string titleText(title), body(text);
  modal(
      [&] {
        // The body goes in through "%s", so any percent sign in it is shown as it is.
        GtkWidget* dialog = gtk_message_dialog_new(
            dialogParent(),
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            kind == DialogKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
            body.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), titleText.c_str());
        return dialog;
      },
      [](GtkWidget*, int) {});
}

// Shared by the three path dialogs. On cancel the result stays empty with no error; an error is
// set only when the dialog is accepted with no path.
PathsResult GtkShell::fileDialog(GtkFileChooserAction action, const FileDialogOptions& options,
                                 bool multiple) {
  PathsResult result;
  modal(
      [&] {
        const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                             : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                               : "_Open";
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(options.title.c_str(), dialogParent(), action, "_Cancel",
                                        GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // Local only, so every answer is a file-system path that gtk_file_chooser_get_filenames
        // can return.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        gtk_file_chooser_set_show_hidden(chooser, options.showHiddenFiles);
        // Creating folders is offered only in the save and folder dialogs.
        if (action != GTK_FILE_CHOOSER_ACTION_OPEN) {
          gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
        }
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        }
        // GTK opens on "Recent", where a typed folder path does nothing:
        // start in the home folder instead.
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        if (!options.defaultFilename.empty()) {
          gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
        }
        for (const FileFilter& f : options.filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.label.c_str());
          gtk_file_filter_add_pattern(filter, f.pattern.c_str());
          gtk_file_chooser_add_filter(chooser, filter);
        }
        return dialog;
      },
      [&](GtkWidget* dialog, int response) {
        if (response != GTK_RESPONSE_ACCEPT) return;
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f != nullptr; f = f->next) {
          // Each name is copied into result and its string freed; the list itself is freed after
          // the loop.
          result.paths.emplace_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
        if (result.paths.empty()) result.error = "the dialog gave no path";
      });
  return result;
}

// A cancel gives an empty path and an empty error, just as fileDialog does.
PathResult GtkShell::SaveFileDialog(const FileDialogOptions& options) {
  PathsResult r = fileDialog(GTK_FILE_CHOOSER_ACTION_SAVE, options, false);
  return {r.paths.empty() ? std::string() : r.paths.front(), r.error};
}

PathResult GtkShell::ChooseFolderDialog(const FileDialogOptions& options) {
  PathsResult r = fileDialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, false);
  return {r.paths.empty() ? std::string() : r.paths.front(), r.error};
}

PathsResult GtkShell::OpenMultipleFilesDialog(const FileDialogOptions& options) {
  return fileDialog(GTK_FILE_CHOOSER_ACTION_OPEN, options, true);
}

// Zero or less on either side lifts the maximum, as applySizeHints shows.
void GtkShell::SetMaxSize(int width, int height) {
  onUi([&] {
    maxW_ = width, maxH_ = height;
    if (window_ != nullptr) applySizeHints();
  });
}

void GtkShell::SetMinSize(int width, int height) {
  onUi([&] {
    minW_ = width, minH_ = height;
    if (window_ != nullptr) applySizeHints();
  });
}

// The window grows or shrinks around its centre and is kept within the work
// area of its monitor, as far as it fits: the small centred sign-in window
// would otherwise grow down past the bottom of the screen.
void GtkShell::SetSize(int width, int height) {
  onUi([&] {
    if (window_ == nullptr) return;
    GtkWindow* window = GTK_WINDOW(window_);
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    // The old size is the last one asked for, not a measured one, so centring works from what the
    // window was told even if the window manager chose another size.
    const int oldWidth = width_, oldHeight = height_;
    width_ = width, height_ = height;
    gtk_window_set_default_size(window, width, height);
    // The default size covers a window that is not mapped yet; the resize covers one that is
    // already shown.
    gtk_window_resize(window, width, height);

    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* shown = gtk_widget_get_window(window_);
    GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown)
                                           : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // Keeps the old centre, then clamps the edge into the work area, and when the window is larger
    // than the area, the left or top edge wins. At 100 with old 400 and new 800 in an area from 0
    // to 1000, centred is -100 and is clamped to 0. A width of 1200 gives min(-300, -200) = -300,
    // and max with 0 makes it 0.
    const auto place = [](int at, int oldSize, int size, int areaAt, int areaSize) {
      const int centred = at + (oldSize - size) / 2;
      return std::max(areaAt, std::min(centred, areaAt + areaSize - size));
    };
    gtk_window_move(window, place(x, oldWidth, width, area.x, area.width),
                    place(y, oldHeight, height, area.y, area.height));
  });
}

// From another thread the quit is posted to the main context and happens on the UI thread; Quit
// does not wait for it.
void GtkShell::Quit() {
  if (onUiThread()) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return;
  }
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

namespace {
// The probe timer asks for a tick every 5 ms, and any time beyond that between ticks counts as a
// stall.
constexpr gint64 kProbePeriodUs = 5000;
// The longest stall and the longest CPU burst since the last take, in microseconds; both are
// atomic because TakeLongestLoopStall swaps them to zero from its caller's thread.
std::atomic<gint64> longestStallUs{0};
std::atomic<gint64> longestBusyUs{0};
gint64 lastProbeUs = 0, lastProbeCpuUs = 0;  // UI thread only

// CPU time used by the calling thread, in microseconds; the probe calls it only on the UI thread.
gint64 threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Lock-free maximum: it retries while value is still the larger, because compare_exchange_weak
// reloads seen on failure and may fail spuriously. A value that is not larger leaves longest
// unchanged.
void raise(std::atomic<gint64>& longest, gint64 value) {
  gint64 seen = longest.load();
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}
}  // namespace

// Starts the timer on the UI thread through the default main context. Each call adds one more
// timer, and every timer keeps running because its callback returns G_SOURCE_CONTINUE.
void StartLoopProbe() {
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        lastProbeUs = g_get_monotonic_time();
        lastProbeCpuUs = threadCpuUs();
        g_timeout_add_full(
            G_PRIORITY_HIGH, kProbePeriodUs / 1000,
            +[](gpointer) -> gboolean {
              gint64 now = g_get_monotonic_time(), cpu = threadCpuUs();
              // Ticks 12 ms apart give a stall of 12 - 5 = 7 ms; a tick on time gives zero or
              // less, which cannot raise the maximum above its starting 0.
              raise(longestStallUs, now - lastProbeUs - kProbePeriodUs);
              // CPU time the UI thread spent between ticks: a long stall with little busy time
              // points to waiting rather than work on this thread.
              raise(longestBusyUs, cpu - lastProbeCpuUs);
              lastProbeUs = now;
              lastProbeCpuUs = cpu;
              return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Returns each maximum since the last call in milliseconds and resets it to zero, so 7000 us comes
// back as 7.0.
LoopStall TakeLongestLoopStall() {
  return {longestStallUs.exchange(0) / 1000.0, longestBusyUs.exchange(0) / 1000.0};
}

// Sends all structured GLib logging in the process through toolkitLogWriter; GLib allows a writer
// to be set only once per process.
void CaptureToolkitLog() { g_log_set_writer_func(&toolkitLogWriter, nullptr, nullptr); }

std::string Run(const WindowOptions& options) {
  // The shell lives until the process ends: threads that still hold it
  // (bridge calls, the receiver) are abandoned at quit, never joined.
  auto* shell = new GtkShell(options);
  // Each call builds a new shell and returns its Run result as it is.
  return shell->Run();
}

// Shows text in a stand-alone error dialog and returns once it is closed; without a display, the
// text goes to stderr instead.
void ShowStartupError(std::string_view text) {
  std::string body(text);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "lumaxo: %s\n", body.c_str());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", body.c_str());
  // An empty title, so the dialog's title bar shows no text.
  gtk_window_set_title(GTK_WINDOW(dialog), "");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace lumaxo::shell::gtk
