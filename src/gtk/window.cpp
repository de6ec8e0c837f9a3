// The window and its menu, its size, quitting, and running the loop.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtk/detail/guard.h"
#include "gtk/detail/shell.h"
#include "gtk/gtk_shell.h"

namespace lumaxo::gtk {
namespace detail {
namespace {

// WebKitGTK 2.40 brought script message handlers with reply.
constexpr unsigned kMinWebKitMinor = 40;

// Builds a GDK modifier mask by OR-ing one bit per recognised name. Names match exactly and in
// lower case only, unknown names add nothing, and repeats are harmless. For example, {"cmdorctrl",
// "shift"} gives CONTROL|SHIFT, and an empty list gives 0.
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

// Quits only while a gtk_main loop is running, so calls before the loop starts or after it has
// returned do nothing.
void quitLoop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

// Order matters here: GTK is initialised and WebKit checked first, then the UI thread is recorded,
// the window and web view are built, and the page is loaded. The startup callback then runs on its
// own thread, and gtk_main blocks until quitLoop is reached through fail(), Quit() or the window's
// destroy handler.
Result<void> GtkShell::Run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return Fail(
        std::string("cannot open the display") +
        (display ? std::string(" \"") + display + "\"" : std::string(" (DISPLAY is not set)")));
  }
  // Fails below 2.kMinWebKitMinor. With that minor at 40, version 2.38 fails while 2.40 and 3.0
  // pass.
  if (webkit_get_major_version() < 2 ||
      (webkit_get_major_version() == 2 && webkit_get_minor_version() < kMinWebKitMinor)) {
    return Fail("WebKitGTK 2." + std::to_string(kMinWebKitMinor) + " or later is needed; this is " +
                std::to_string(webkit_get_major_version()) + "." +
                std::to_string(webkit_get_minor_version()) + "." +
                std::to_string(webkit_get_micro_version()));
  }
  // Recorded before anything is built and before the startup thread exists, so every later onUi or
  // Quit call finds it set.
  uiThread_ = std::this_thread::get_id();
  buildWindow();
  buildWebView();
  // Building can record an error through fail(); in that case the half-built window is torn down
  // before the loop ever runs.
  if (!runError_.empty()) {
    gtk_widget_destroy(window_);
    return Fail(runError_);
  }
  gtk_widget_show_all(window_);
  loadPage();

  if (options_.startup) {
    // Runs on a detached thread, so startup may block. Its calls into the shell come back to the
    // UI thread through onUi or Quit. The thread is never joined.
    std::thread([this] { Guarded("startup", [this] { options_.startup(this); }); }).detach();
  }
  gtk_main();
  // No page takes events from here on: threads waiting to queue go on.
  events_.Close();

  // When the loop ended through fail() and the window still exists, it is destroyed here. Pending
  // events are then drained so its destroy handler runs before Run returns.
  if (!runError_.empty() && window_ != nullptr) {
    gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }
  if (!runError_.empty()) return Fail(runError_);
  return Ok();
}

// The first error wins and later ones are dropped. The loop is still asked to quit each time.
void GtkShell::fail(std::string error) {
  if (runError_.empty()) runError_ = std::move(error);
  quitLoop();
}

void GtkShell::buildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.title.c_str());
  // The limits are kept so that SetMinSize and SetMaxSize can each change one pair, while
  // applySizeHints always reapplies both.
  minW_ = options_.minWidth, minH_ = options_.minHeight;
  maxW_ = options_.maxWidth, maxH_ = options_.maxHeight;
  gtk_window_set_default_size(window, options_.width, options_.height);
  // Remembered as the current size, which SetSize uses to keep the window centred when it resizes.
  width_ = options_.width, height_ = options_.height;
  gtk_window_set_resizable(window, options_.resizable);
  applySizeHints();
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  const shell::Rgba& bg = options_.background;
  // Only r, g and b reach the CSS; the alpha channel is not used.
  std::string css = "window { background-color: rgb(" + std::to_string(bg.r) + "," +
                    std::to_string(bg.g) + "," + std::to_string(bg.b) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so this one can be dropped.
  g_object_unref(provider);

  // Closing the window quits, like the menu's Quit.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     Guarded("window closed", [self] {
                       auto* shell = static_cast<GtkShell*>(self);
                       // Clearing these pointers makes the later SetSize, SetMinSize and
                       // SetMaxSize calls return early instead of touching a destroyed widget.
                       shell->window_ = nullptr;
                       shell->view_ = nullptr;
                       shell->events_.SetView(nullptr);
                       shell->events_.Close();
                       quitLoop();
                     });
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  // A menu bar and an accelerator group are made only when there are menu entries; the window then
  // holds the group's reference.
  if (!options_.menu.empty()) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    GtkWidget* bar = gtk_menu_bar_new();
    buildMenu(bar, options_.menu, accel);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    g_object_unref(accel);
  }
}

// A pair counts only when both values are above 0, so a minimum of 0x600 sets no minimum. When
// neither pair counts, the call passes no hints, which clears any limits set earlier.
void GtkShell::applySizeHints() {
  GdkGeometry geometry{};
  int hints = 0;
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

// Recurses for submenus, and every level shares the window's one accelerator group.
void GtkShell::buildMenu(GtkWidget* shell, const std::vector<shell::MenuEntry>& entries,
                         GtkAccelGroup* accel) {
  for (const shell::MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case shell::MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case shell::MenuEntry::Kind::Submenu: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel);
        buildMenu(menu, entry.submenu, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        break;
      }
      case shell::MenuEntry::Kind::Item: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        if (entry.onClick) {
          // options_ outlives the window, so the handler's address is stable.
          g_signal_connect(
              item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                // data points at entry.onClick inside options_.menu.
                Guarded("menu", [data] { (*static_cast<const std::function<void()>*>(data))(); });
              }),
              const_cast<std::function<void()>*>(&entry.onClick));
        }
        if (!entry.key.empty()) {
          // A key name GDK does not know yields GDK_KEY_VoidSymbol. The item is still shown, just
          // without a shortcut.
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

// Runs fn on the UI thread and blocks the caller until it finishes. On the UI thread it calls fn
// directly, since waiting there would deadlock. Job can live on the caller's stack because the
// caller does not return until done is set under the mutex.
void GtkShell::onUi(const std::function<void()>& fn) {
  if (onUiThread()) {
    fn();
    return;
  }
  struct Job {
    const std::function<void()>* fn = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.fn = &fn;
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        Guarded("shell call", *job->fn);
        {
          std::lock_guard lock(job->mu);
          job->done = true;
        }
        job->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
}

void GtkShell::SetMaxSize(int width, int height) {
  // Capturing width and height by reference holds because onUi returns only after this lambda has
  // run.
  onUi([&] {
    maxW_ = width, maxH_ = height;
    if (window_ == nullptr) return;
    // GTK keeps a window that is not resizable at the size asked for,
    // whatever its hints say: without a maximum it must be resizable to grow.
    if (maxW_ <= shell::kNoMaximum || maxH_ <= shell::kNoMaximum) {
      gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    }
    applySizeHints();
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
    const int oldWidth = width_, oldHeight = height_;
    width_ = width, height_ = height;
    gtk_window_set_default_size(window, width, height);
    gtk_window_resize(window, width, height);

    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* shown = gtk_widget_get_window(window_);
    GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown)
                                           : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // Keeps the old centre, then clamps the window into the work area, with the leading edge
    // winning when the window is larger than the area. Example: at=100, old=400, new=800 in an
    // area of 0+1920: centred=100+(400-800)/2=-100, min(-100,1120)=-100, max(0,-100)=0.
    const auto place = [](int at, int oldSize, int size, int areaAt, int areaSize) {
      const int centred = at + (oldSize - size) / 2;
      return std::max(areaAt, std::min(centred, areaAt + areaSize - size));
    };
    gtk_window_move(window, place(x, oldWidth, width, area.x, area.width),
                    place(y, oldHeight, height, area.y, area.height));
  });
}

// The clipboard is the toolkit's, reached on the UI thread only; GTK copies
// the text and answers other programs' pastes from the loop.
void GtkShell::CopyText(std::string_view text) {
  onUi([&] {
    // gtk_clipboard_set_text takes a gint length, so text longer than G_MAXINT bytes is cut to
    // that length.
    const auto length =
        static_cast<gint>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(G_MAXINT)));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), length);
  });
}

// Unlike onUi, a call from another thread only queues the quit and returns without waiting for it.
void GtkShell::Quit() {
  if (onUiThread()) {
    quitLoop();
    return;
  }
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        Guarded("quit", quitLoop);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace detail

Result<void> Run(const shell::WindowOptions& options) {
  // The shell lives until the process ends: threads that still hold it
  // (bridge calls, the receiver) are abandoned at quit, never joined.
  auto* shell = new detail::GtkShell(options);
  return shell->Run();
}

}  // namespace lumaxo::gtk
