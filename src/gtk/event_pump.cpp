#include "gtk/detail/event_pump.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "events/event_sink.h"
#include "gtk/detail/guard.h"
#include "gtk/detail/shell.h"
#include "gtk/page_transfer.h"
#include "logger/logger.h"
#include "transfer/byte_batch.h"

namespace lumaxo::gtk::detail {
namespace {

// Event scripts handed to the web view and not yet run (see pump()), and
// the same for record batches.
constexpr int kScriptsInFlight = 2;
constexpr int kBatchesInFlight = 2;
// The record data of one batch at most, and the packing memory a producing
// thread keeps between batches.
constexpr std::size_t kBatchDataBytes = 8u << 20;
constexpr std::size_t kKeptWriterBytes = 32u << 20;
// A batch the page's process could not take is sent again this many times
// at most, after pauses of 50 ms doubling to about 3 s in all: long enough
// for a page being replaced or a short lack of descriptors to pass.
constexpr int kBatchAttempts = 7;
constexpr int kFirstRetryMs = 50;
// A batch that found no shared memory is packed again after a pause, as
// often as this.
constexpr int kSlotAttempts = 7;

// One writer per producing thread (a connection, the file loader): packing
// stays off the user-interface thread, and each writer's memory stays warm
// from batch to batch.
thread_local transfer::SharedBatchWriter threadWriter;

// A script handed to the web view, for its callback: whose and for which page.
struct Sent {
  EventPump* pump;
  std::uint64_t generation;
};

}  // namespace

void GtkShell::Emit(std::string_view name, std::string argsJson) {
  if (name == events::kResetLogData) {
    // The page starts empty, and so does what a lost page would be given.
    std::lock_guard lock(restoreMu_);
    records_ = 0;
    if (options_.history != nullptr) options_.history->StartAgain();
    // A page still loading after its web process died starts empty too:
    // nothing of the ended session is to be given to it.
    restoring_ = false;
    restorePending_ = false;
  }
  Result<Item> item = EncodeEvent(name, argsJson);
  if (!item.ok()) {
    logger::Error("event ", name, " not delivered: ", item.error);
    return;
  }
  events_.Enqueue(std::move(item.value), onUiThread());
}

void GtkShell::EmitRecords(const events::RecordBatch& records, std::string_view source,
                           bool continues) {
  transfer::SharedBatchWriter& writer = threadWriter;
  const bool ui = onUiThread();
  events::BatchHistory* history = options_.history;
  // A large batch (a loaded file, a burst) goes as several: the page stores
  // one while the next is packed, its longest task stays short, and the
  // writer's memory stays warm. Only the first can continue its source; the
  // page stores the rest as it would the records of one batch.
  const std::size_t count = records.size();
  std::size_t i = 0;
  do {
    const bool first = i == 0;
    const std::size_t from = i;
    Result<transfer::SharedBatch> batch;
    // Kept once, however often it is packed; held back from the page while
    // a lost page is given the history again (the restore sends it).
    bool kept = false;
    bool held = false;
    events::Kept place;  // its number, and whether the store has it
    auto keep = [&](std::span<const unsigned char> bytes) {
      if (kept || history == nullptr) return;
      kept = true;
      std::lock_guard lock(restoreMu_);
      place = history->Keep(bytes);
      held = restoring_;
    };
    for (int attempt = 0;; ++attempt) {
      writer.Begin(std::min(records.dataBytes(), kBatchDataBytes));
      i = from;
      for (std::size_t bytes = 0; i < count && bytes < kBatchDataBytes; ++i) {
        const events::RecordFields r = records.at(i);
        writer.Add(r.jobId, r.level, r.serviceName, r.time, r.functionName, r.data);
        bytes += r.data.size();
      }
      // Waits for a free slot (the page is behind): back-pressure. The UI
      // thread gives slots back, so it never waits for one.
      batch = writer.Finish(source, first && continues, events_.Slots(), !ui, keep);
      writer.Trim(kKeptWriterBytes);
      // Short of memory or descriptors for a moment: pack again after a pause.
      if (held || batch.ok() || ui || events_.Slots().Closed() || attempt + 1 >= kSlotAttempts) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kFirstRetryMs << attempt));
    }
    if (held) continue;
    if (!batch.ok()) {
      if (events_.Slots().Closed()) return;  // the window is gone
      lostRecords(i - from, batch.error);
      continue;
    }
    batch.value.number = place.number;
    batch.value.flags = place.stored ? transfer::kBatchStored : 0;
    records_ += batch.value.records;
    events_.EnqueueBatch(std::move(batch.value), ui);
  } while (i < count);
}

void GtkShell::EmitStoredBatch(std::span<const unsigned char> bytes) {
  events::BatchHistory* history = options_.history;
  events::Kept kept;
  if (history != nullptr) {
    std::lock_guard lock(restoreMu_);
    kept = history->Keep(bytes);
    if (restoring_) return;  // the restore sends it
  }
  Result<transfer::SharedBatch> batch = transfer::SharedBatchWriter::Place(bytes, events_.Slots());
  if (!batch.ok()) {
    if (events_.Slots().Closed()) return;
    std::uint32_t records = 0;
    if (bytes.size() >= transfer::kBatchHeaderBytes) {
      std::memcpy(&records, bytes.data() + 4 * transfer::kRecords, 4);
    }
    lostRecords(records, batch.error);
    return;
  }
  batch.value.number = kept.number;
  batch.value.flags = kept.stored ? transfer::kBatchStored : 0;
  records_ += batch.value.records;
  events_.EnqueueBatch(std::move(batch.value), false);
}

void GtkShell::SendBatchAgain(const shell::AgainBatch& again,
                              std::function<void(bool handed)> settled) {
  events::BatchHistory* history = options_.history;
  // A batch of a session that has ended goes nowhere: its number now names
  // another batch.
  if (history == nullptr || history->Session() != again.session) return settled(false);
  Result<transfer::SharedBatch> batch =
      transfer::SharedBatchWriter::Place(again.bytes, events_.Slots());
  if (!batch.ok()) {
    logger::Error("record batch ", std::to_string(again.number),
                  " could not be sent again: ", batch.error);
    return settled(false);
  }
  batch.value.number = again.number;
  batch.value.flags = transfer::kBatchAgain | transfer::kBatchStored;
  // Checked again as it is queued: a reset queues its event for the page
  // after it has started the history again, so a batch that passes goes to
  // the page before that event does.
  events_.EnqueueAgain(
      std::move(batch.value),
      [history, session = again.session] { return history->Session() == session; },
      std::move(settled));
}

void GtkShell::restoreRecords() {
  events::BatchHistory* history = options_.history;
  // Every batch kept so far is in the session's store, summarized in its
  // index: the page reads the summaries and asks for the records it shows,
  // as for an opened session, rather than being handed every batch again
  // (hours of records would take minutes, and more memory than the page
  // keeps). Batches kept from here on go to it as usual, after the event.
  std::lock_guard lock(restoreMu_);
  restoring_ = false;
  const std::uint64_t batches = history->LastKept();
  records_ = history->Records();
  if (batches > 0) {
    Emit(events::kSessionOpened, "[{\"batches\":" + std::to_string(batches) + "}]");
  }
  logger::Info("the page was given its ", std::to_string(records_.load()),
               " records again, from the session's index of ", std::to_string(batches), " batches");
}

void GtkShell::lostRecords(std::uint64_t records, const std::string& why) {
  logger::Error(std::to_string(records), " received records could not be shown: ", why);
  // One dialog at a time; what is lost while it shows is told when it closes.
  lostWhy_.Add(records, why);
  if (lostDialogOpen_.exchange(true)) return;
  std::thread([this] {
    for (;;) {
      auto [n, why] = lostWhy_.Take();
      if (n == 0) {
        lostDialogOpen_ = false;
        // Something may have come in between Take and the flag.
        if (lostWhy_.Empty() || lostDialogOpen_.exchange(true)) return;
        continue;
      }
      MessageDialog(shell::DialogKind::Error, "",
                    "Lumaxo could not show " + std::to_string(n) + " received records (" + why +
                        "). Records that arrive from now on are shown as before.");
    }
  }).detach();
}

void GtkShell::ReleaseThreadMemory() { threadWriter.Trim(0); }

void EventPump::EnqueueBatch(transfer::SharedBatch batch, bool onUiThread) {
  Item item;
  item.batch = std::make_shared<transfer::SharedBatch>(std::move(batch));
  Enqueue(std::move(item), onUiThread);
}

void EventPump::EnqueueAgain(transfer::SharedBatch batch, std::function<bool()> still,
                             std::function<void(bool handed)> settled) {
  Item item;
  item.batch = std::make_shared<transfer::SharedBatch>(std::move(batch));
  item.still = std::move(still);
  item.watch = std::make_shared<BatchWatch>(std::move(settled));
  Enqueue(std::move(item), false);
}

void EventPump::Enqueue(Item item, bool onUiThread) {
  const std::size_t bytes = ItemBytes(item);
  if (!(onUiThread ? budget_.TakeNow(bytes) : budget_.Take(bytes))) return;  // closed
  bool schedule = false;
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    gone = item.still && !item.still();
    if (!gone) {
      if (item.batch != nullptr) item.order = ++batchOrder_;
      queued_.push_back(std::move(item));
      if (!onUiThread && !drainScheduled_ && pageReady_) schedule = drainScheduled_ = true;
    }
  }
  if (gone) {
    budget_.Give(bytes);
    return;  // the item goes, and its watch hears of it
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
// each finished script sends the next. Record batches go the same way, as
// messages to the page's process, kBatchesInFlight messages at a time.
void EventPump::pump() {
  for (;;) {
    std::vector<Item> batches;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mu_);
      if (!pageReady_ || view_ == nullptr || queued_.empty() || retryPending_) return;
      const bool isBatch = queued_.front().batch != nullptr;
      if (inFlight_ > 0 && isBatch != batchesInFlight_) return;
      if (inFlight_ >= (isBatch ? kBatchesInFlight : kScriptsInFlight)) return;
      if (isBatch) {
        // The batches queued one after another share a message (see
        // JoinsMessage): as many trips fewer, no longer a task.
        while (!queued_.empty() && queued_.front().batch != nullptr &&
               JoinsMessage(batches.size(), bytes, ItemBytes(queued_.front()))) {
          bytes += ItemBytes(queued_.front());
          batches.push_back(std::move(queued_.front()));
          queued_.pop_front();
        }
      } else {
        TakeScript(queued_, script_, kScriptBytes,
                   [&bytes](const Item& item) { bytes += ItemBytes(item); });
      }
      batchesInFlight_ = isBatch;
    }
    budget_.Give(bytes);
    ++inFlight_;
    if (!batches.empty()) {
      sendBatches(std::move(batches));
      continue;
    }
    // The web view copies the script before this returns.
    webkit_web_view_evaluate_javascript(
        view_, script_.data(), static_cast<gssize>(script_.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Sent> sentTo(static_cast<Sent*>(data));
          EventPump* self = sentTo->pump;
          const std::uint64_t generation = sentTo->generation;
          Guarded("event delivery", [&] {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value != nullptr) g_object_unref(value);
            // A page that is being replaced drops its scripts; that is no
            // reason to stop the channel.
            if (error != nullptr) g_error_free(error);
            self->sent(generation);
          });
        },
        new Sent{this, generation_});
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
  ++generation_;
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
  slots_.Close();
  budget_.Close();
}

void EventPump::sendBatches(std::vector<Item> batches) {
  SharedBatches shared;
  shared.reserve(batches.size());
  for (const Item& item : batches) shared.push_back(item.batch);
  const std::uint64_t generation = generation_;
  auto held = std::make_shared<std::vector<Item>>(std::move(batches));
  SendBatchesToPage(
      view_, std::move(shared), [this, held, generation](std::vector<BatchReply> replies) {
        Guarded("event delivery", [&] { batchesReplied(std::move(*held), replies, generation); });
      });
}

void EventPump::batchesReplied(std::vector<Item> batches, const std::vector<BatchReply>& replies,
                               std::uint64_t generation) {
  // Batches of a page that is gone went with it; the page's loss is told
  // on its own.
  if (generation != generation_) return sent(generation);
  RepliedBatches sorted = SortReplies(std::move(batches), replies, kBatchAttempts);
  if (!sorted.again.empty()) {
    logger::Info("the page's process could not take ", std::to_string(sorted.again.size()),
                 " record batch(es) yet (", sorted.retryWhy, "); sending them again");
    const int attempts = sorted.again.front().attempts;
    std::size_t bytes = 0;
    for (const Item& item : sorted.again) bytes += ItemBytes(item);
    budget_.TakeNow(bytes);
    {
      std::lock_guard lock(mu_);
      Requeue(queued_, std::move(sorted.again));
    }
    retryLater(attempts);
  }
  if (sorted.lostRecords > 0) {
    logger::Error("a record batch did not reach the page: ", sorted.lostWhy);
    if (lost_) lost_(sorted.lostRecords, sorted.lostWhy);
  }
  sent(generation);
}

RepliedBatches SortReplies(std::vector<Item> batches, const std::vector<BatchReply>& replies,
                           int maxAttempts) {
  RepliedBatches out;
  for (std::size_t k = 0; k < batches.size(); ++k) {
    // A batch without a reply was not answered for: as good as refused.
    const BatchReply reply =
        k < replies.size() ? replies[k] : BatchReply{transfer::BatchStatus::Refused, "no reply"};
    Item& item = batches[k];
    // Delivered or refused, the page has had it.
    if (item.watch != nullptr && reply.status != transfer::BatchStatus::Retry) {
      item.watch->Handed();
    }
    if (reply.delivered()) continue;
    if (reply.status == transfer::BatchStatus::Retry && item.attempts + 1 < maxAttempts) {
      ++item.attempts;
      if (out.retryWhy.empty()) out.retryWhy = reply.text;
      out.again.push_back(std::move(item));
      continue;
    }
    out.lostRecords += item.batch != nullptr ? item.batch->records : 0;
    out.lostWhy = reply.text;
  }
  return out;
}

void Requeue(std::deque<Item>& queue, std::vector<Item> again) {
  // Back at the front, in the order they were first queued: the replies of
  // two messages in flight may both send batches back.
  for (Item& item : again) {
    auto at = queue.begin();
    while (at != queue.end() && at->attempts > 0 && at->order < item.order) ++at;
    queue.insert(at, std::move(item));
  }
}

// Sends nothing for a while, then goes on where it stopped.
void EventPump::retryLater(int attempts) {
  retryPending_ = true;
  const guint ms = static_cast<guint>(kFirstRetryMs) << std::min(attempts - 1, 10);
  g_timeout_add(
      ms,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<EventPump*>(data);
        Guarded("event delivery", [self] {
          self->retryPending_ = false;
          self->pump();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

// One script or message of batches has arrived (or is lost): the next may go.
void EventPump::sent(std::uint64_t generation) {
  // After a lost page the count started again from nothing.
  if (generation == generation_ && inFlight_ > 0) --inFlight_;
  pump();
}

void EventPump::SetPageReady(bool ready) {
  {
    std::lock_guard lock(mu_);
    pageReady_ = ready;
  }
  if (ready && ready_) ready_();
  if (ready) pump();
}

}  // namespace lumaxo::gtk::detail
