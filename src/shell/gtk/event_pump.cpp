#include "shell/gtk/detail/event_pump.h"

#include "common/logger/logger.h"
#include "shell/gtk/detail/guard.h"
#include "shell/gtk/detail/shell.h"

namespace lumaxo::shell::gtk::detail {
namespace {

// Event scripts handed to the web view and not yet run (see pump()).
constexpr int kScriptsInFlight = 2;

}  // namespace

void CountRecords(std::atomic<std::uint64_t>& records, std::string_view name,
                  std::string_view argsJson) {
  if (name == "resetLogData") {
    records = 0;
  } else if (name == "addLogData") {
    records += LeadingCount(argsJson);
  }
}

void GtkShell::Emit(std::string_view name, std::string argsJson) {
  CountRecords(records_, name, argsJson);
  events_.Enqueue(name, EncodeEvent(name, std::move(argsJson)), onUiThread());
}

void GtkShell::EmitTrusted(std::string_view name, std::string argsJson) {
  CountRecords(records_, name, argsJson);
  events_.Enqueue(name, EncodeTrustedEvent(name, std::move(argsJson)), onUiThread());
}

void EventPump::Enqueue(std::string_view name, EncodedEvent event, bool onUiThread) {
  if (!event.error.empty()) {
    logger::Error("event ", name, " not delivered: ", event.error);
    return;
  }
  std::size_t bytes = 0;
  for (const Item& item : event.items) bytes += ItemBytes(item);
  if (!(onUiThread ? budget_.TakeNow(bytes) : budget_.Take(bytes))) return;  // closed
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    for (auto& item : event.items) queued_.push_back(std::move(item));
    if (!onUiThread && !drainScheduled_ && pageReady_) schedule = drainScheduled_ = true;
  }
  if (onUiThread) {
    // Sent at once, behind whatever other threads queued before it.
    pump();
  } else if (schedule) {
    scheduleDrain();
  }
}

void EventPump::scheduleDrain() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<EventPump*>(data);
        Guarded("event delivery", [self] {
          {
            std::lock_guard lock(self->mu_);
            self->drainScheduled_ = false;
          }
          self->pump();
        });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Sends scripts while fewer than kScriptsInFlight wait in the web view. The
// limit keeps a flood of events from piling up gigabytes in the web view's
// queue and gives the page's script thread room to paint between scripts;
// each finished script sends the next.
void EventPump::pump() {
  while (inFlight_ < kScriptsInFlight) {
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mu_);
      if (!pageReady_ || view_ == nullptr ||
          !TakeScript(queued_, script_, kPieceLimit,
                      [&bytes](const Item& item) { bytes += ItemBytes(item); })) {
        return;
      }
    }
    budget_.Give(bytes);
    ++inFlight_;
    // The web view copies the script before this returns.
    webkit_web_view_evaluate_javascript(
        view_, script_.data(), static_cast<gssize>(script_.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<EventPump*>(data);
          Guarded("event delivery", [&] {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value != nullptr) g_object_unref(value);
            // A page that is being replaced drops its scripts; that is no
            // reason to stop the channel.
            if (error != nullptr) g_error_free(error);
            // After a lost page the count started again from nothing.
            if (self->inFlight_ > 0) --self->inFlight_;
            self->pump();
          });
        },
        this);
  }
}

std::size_t EventPump::PageLost() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    pageReady_ = false;
    dropped.swap(queued_);
  }
  inFlight_ = 0;
  std::size_t bytes = 0;
  for (const Item& item : dropped) bytes += ItemBytes(item);
  budget_.Give(bytes);
  return bytes;
}

void EventPump::Close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    pageReady_ = false;
    dropped.swap(queued_);
  }
  budget_.Close();
}

void EventPump::SetPageReady(bool ready) {
  {
    std::lock_guard lock(mu_);
    pageReady_ = ready;
  }
  if (ready) pump();
}

}  // namespace lumaxo::shell::gtk::detail
