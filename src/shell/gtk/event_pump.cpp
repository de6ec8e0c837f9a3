#include "shell/gtk/detail/event_pump.h"

#include <algorithm>
#include <memory>

#include "common/logger/logger.h"
#include "shell/gtk/detail/guard.h"
#include "shell/gtk/detail/shell.h"
#include "shell/gtk/transfer/page_transfer.h"

namespace lumaxo::shell::gtk::detail {
namespace {

// Event scripts handed to the web view and not yet run (see pump()), and
// the same for record batches.
constexpr int kScriptsInFlight = 2;
constexpr int kBatchesInFlight = 2;
// The record data of one batch at most, and the packing memory a producing
// thread keeps between batches.
constexpr std::size_t kBatchDataBytes = 8u << 20;
constexpr std::size_t kKeptWriterBytes = 32u << 20;

// One writer per producing thread (a connection, the file loader): packing
// stays off the user-interface thread, and each writer's memory stays warm
// from batch to batch.
thread_local SharedBatchWriter threadWriter;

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

void GtkShell::EmitRecords(const RecordBatch& records, std::string_view source, bool continues) {
  SharedBatchWriter& writer = threadWriter;
  // A large batch (a loaded file, a burst) goes as several: the page stores
  // one while the next is packed, its longest task stays short, and the
  // writer's memory stays warm. Only the first can continue its source; the
  // page stores the rest as it would the records of one batch.
  const std::size_t count = records.size();
  std::size_t i = 0;
  do {
    writer.Begin(std::min(records.dataBytes(), kBatchDataBytes));
    const bool first = i == 0;
    for (std::size_t bytes = 0; i < count && bytes < kBatchDataBytes; ++i) {
      const RecordFields r = records.at(i);
      writer.Add(r.jobId, r.level, r.serviceName, r.time, r.functionName, r.data);
      bytes += r.data.size();
    }
    SealedBatch batch = writer.Finish(source, first && continues);
    writer.Trim(kKeptWriterBytes);
    if (!batch.ok()) {
      logger::Error("event addLogData not delivered: ", batch.error);
      return;
    }
    records_ += batch.records;
    events_.EnqueueBatch(std::move(batch), onUiThread());
  } while (i < count);
}

void GtkShell::ReleaseThreadMemory() { threadWriter.Trim(0); }

void EventPump::EnqueueBatch(SealedBatch batch, bool onUiThread) {
  EncodedEvent event;
  event.bytes = batch.size;
  event.items.emplace_back().batch = std::make_shared<SealedBatch>(std::move(batch));
  Enqueue("addLogData", std::move(event), onUiThread);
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
// each finished script sends the next. Record batches go the same way, as
// messages to the page's process, kBatchesInFlight messages at a time.
void EventPump::pump() {
  for (;;) {
    std::vector<SealedBatch> batches;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mu_);
      if (!pageReady_ || view_ == nullptr || queued_.empty()) return;
      const bool isBatch = queued_.front().batch != nullptr;
      if (inFlight_ > 0 && isBatch != batchesInFlight_) return;
      if (inFlight_ >= (isBatch ? kBatchesInFlight : kScriptsInFlight)) return;
      if (isBatch) {
        // The batches queued one after another share a message (see
        // JoinsMessage): as many trips fewer, no longer a task.
        while (!queued_.empty() && queued_.front().batch != nullptr &&
               JoinsMessage(batches.size(), bytes, ItemBytes(queued_.front()))) {
          bytes += ItemBytes(queued_.front());
          batches.push_back(std::move(*queued_.front().batch));
          queued_.pop_front();
        }
      } else {
        TakeScript(queued_, script_, kPieceLimit,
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
          auto* self = static_cast<EventPump*>(data);
          Guarded("event delivery", [&] {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value != nullptr) g_object_unref(value);
            // A page that is being replaced drops its scripts; that is no
            // reason to stop the channel.
            if (error != nullptr) g_error_free(error);
            self->sent();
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

void EventPump::sendBatches(std::vector<SealedBatch> batches) {
  SendBatchesToPage(view_, std::move(batches), [this](std::vector<BatchReply> replies) {
    Guarded("event delivery", [&] {
      // Lost with a page that is being replaced, as its scripts are, or
      // refused by the extension: either way written to the log.
      for (const BatchReply& reply : replies) {
        if (!reply.error.empty())
          logger::Error("a record batch did not reach the page: ", reply.error);
      }
      sent();
    });
  });
}

// One script or message of batches has arrived (or is lost): the next may go.
void EventPump::sent() {
  // After a lost page the count started again from nothing.
  if (inFlight_ > 0) --inFlight_;
  pump();
}

void EventPump::SetPageReady(bool ready) {
  {
    std::lock_guard lock(mu_);
    pageReady_ = ready;
  }
  if (ready) pump();
}

}  // namespace lumaxo::shell::gtk::detail
