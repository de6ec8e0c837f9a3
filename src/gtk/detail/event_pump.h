// The user-interface side of the event channel: encoded events queue here
// from any thread and leave as scripts for the web view, a few at a time.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gtk/event_channel.h"
#include "gtk/page_transfer.h"
#include "transfer/batch_slots.h"
#include "util/byte_budget.h"

namespace lumaxo::gtk::detail {

// The bytes a queued item holds in the event queue's bound.
inline std::size_t ItemBytes(const Item& item) { return item.size(); }

// The batches of a message once its replies are in: those to send again
// (their attempts counted), and the records of those refused for good or
// tried `maxAttempts` times.
struct RepliedBatches {
  std::vector<Item> again;
  std::string retryWhy;
  std::uint64_t lostRecords = 0;
  std::string lostWhy;
};
RepliedBatches SortReplies(std::vector<Item> batches, const std::vector<BatchReply>& replies,
                           int maxAttempts);
// Puts batches sent back at the front of `queue`, among those already sent
// back, in the order they were first queued.
void Requeue(std::deque<Item>& queue, std::vector<Item> again);

// Bytes queued for the page at most before emitting threads wait.
inline constexpr std::size_t kQueueBound = std::size_t{256} << 20;

class EventPump {
 public:
  explicit EventPump(std::size_t bound = kQueueBound) : budget_(bound) {}

  // Queues an event's item behind those already queued. `onUiThread`: the
  // caller is the user-interface thread, so the item goes out at once and
  // it never waits (it is the one that drains). Other callers wait while the
  // queue holds its bound: a receiver's connection thread then stops reading
  // and its sender meets TCP's back-pressure. After Close, events are
  // dropped and nobody waits.
  void Enqueue(Item item, bool onUiThread);
  // Queues a record batch the same way; it goes to the page as a message.
  // A batch the page's process could not take yet is sent again (in order,
  // after a pause that grows); one that is refused for good, or still not
  // taken after kBatchAttempts, is reported to `lost`.
  void EnqueueBatch(transfer::SharedBatch batch, bool onUiThread);
  // Queues a batch the page asked for again, as EnqueueBatch does from a
  // thread other than the UI thread, unless `still` is false as it is
  // queued. `settled` hears once whether the page was handed it.
  void EnqueueAgain(transfer::SharedBatch batch, std::function<bool()> still,
                    std::function<void(bool handed)> settled);
  // The shared memory batches are packed into; its slots come back as the
  // page's process reads them.
  transfer::BatchSlots& Slots() { return slots_; }
  // Told (on the UI thread) of records that could not be shown, and why.
  void OnLost(std::function<void(std::uint64_t records, const std::string& why)> lost) {
    lost_ = std::move(lost);
  }
  // Events wait while the page is not ready (a new document has not
  // subscribed yet). UI thread only.
  void SetPageReady(bool ready);
  // Told (on the UI thread) each time a page says it is ready.
  void OnReady(std::function<void()> ready) { ready_ = std::move(ready); }
  // The web view scripts go to; null once it is gone. UI thread only.
  void SetView(WebKitWebView* view) { view_ = view; }
  // The web process died: its scripts in flight are gone with it, and so
  // are the events still queued for it (the threads waiting to queue go on);
  // the next page must say it is ready. Returns the bytes dropped. UI thread
  // only.
  std::size_t PageLost();
  // No page will take events again (the window is gone): drops the queue and
  // wakes every thread waiting to queue, for good. Any thread.
  void Close();
  // The queue's bytes against its bound, and who waits on it.
  const util::ByteBudget& Budget() const { return budget_; }

 private:
  void scheduleDrain();
  void pump();
  void sendBatches(std::vector<Item> batches);
  void batchesReplied(std::vector<Item> batches, const std::vector<BatchReply>& replies,
                      std::uint64_t generation);
  void retryLater(int attempts);
  void sent(std::uint64_t generation);

  WebKitWebView* view_ = nullptr;  // UI thread only
  transfer::BatchSlots slots_;
  std::function<void(std::uint64_t, const std::string&)> lost_;  // UI thread only
  std::function<void()> ready_;                                  // UI thread only
  // Counts lost pages: a reply from before the last one belongs to a page
  // that is gone (UI thread only).
  std::uint64_t generation_ = 0;
  // Batches came back to be sent again: nothing goes until the pause ends
  // (UI thread only), so the page still takes everything in order.
  bool retryPending_ = false;
  std::mutex mu_;
  std::deque<Item> queued_;       // items of events, in emit order
  std::uint64_t batchOrder_ = 0;  // the order of the last batch queued
  // Holds the ItemBytes of queued_ (and of the script being taken).
  util::ByteBudget budget_;
  bool drainScheduled_ = false;
  bool pageReady_ = false;
  std::string script_;  // UI thread only; reused, fresh memory is costly
  int inFlight_ = 0;    // UI thread only
  // What is in flight: batches or scripts, never both (UI thread only). A
  // script and a batch message travel to the page by different ways, so the
  // next of the other kind waits until the last one has arrived.
  bool batchesInFlight_ = false;
};

}  // namespace lumaxo::gtk::detail
