// The user-interface side of the event channel: encoded events queue here
// from any thread and leave as scripts for the web view, a few at a time.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/gtk/event_channel.h"

namespace lumaxo::shell::gtk::detail {

// Keeps `records` at the number of records sent to the page since its last
// reset.
void CountRecords(std::atomic<std::uint64_t>& records, std::string_view name,
                  std::string_view argsJson);

class EventPump {
 public:
  // Queues the event's items behind those already queued. `onUiThread`: the
  // caller is the user-interface thread, so the items go out at once. Other
  // callers wait while the queue holds its bound: a receiver's connection
  // thread then stops reading and its sender meets TCP's back-pressure.
  void Enqueue(std::string_view name, EncodedEvent event, bool onUiThread);
  // Queues a record batch the same way; it goes to the page as a message.
  void EnqueueBatch(SealedBatch batch, bool onUiThread);
  // Events wait while the page is not ready (a new document has not
  // subscribed yet). UI thread only.
  void SetPageReady(bool ready);
  // The web view scripts go to; null once it is gone. UI thread only.
  void SetView(WebKitWebView* view) { view_ = view; }
  // The web process died: its scripts in flight are gone with it, and the
  // next page must say it is ready. UI thread only.
  void PageLost() {
    SetPageReady(false);
    inFlight_ = 0;
  }

 private:
  void scheduleDrain();
  void pump();
  void sendBatch(SealedBatch batch);
  void sent();

  WebKitWebView* view_ = nullptr;  // UI thread only
  std::mutex mu_;
  std::deque<Item> queued_;  // items of events, in emit order
  bool drainScheduled_ = false;
  bool pageReady_ = false;
  std::string script_;  // UI thread only; reused, fresh memory is costly
  int inFlight_ = 0;    // UI thread only
  // What is in flight: batches or scripts, never both (UI thread only). A
  // script and a batch message travel to the page by different ways, so the
  // next of the other kind waits until the last one has arrived.
  bool batchesInFlight_ = false;
};

}  // namespace lumaxo::shell::gtk::detail
