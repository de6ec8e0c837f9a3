// How events other than record batches travel from the back end to the page,
// without any toolkit code, so the encoding can be tested on its own.
//
// An emitted event becomes one *item*: a JavaScript array literal that the
// page's delivery function (see bridge_script.cpp) hands to the event's
// subscribers. A script handed to the web view is one call with the items of
// the events queued one after another:
//
//   __lumaxoDeliver([["resetLogData",[]],["fileProgress",[{...}]]]);
//
// These events are small (a name and a few values). Records never go this
// way: they travel as byte batches (transfer/byte_batch.h), and the channel
// refuses an "addLogData" event. An event too large for one script is
// refused too, rather than left to overflow the page's script parser.
//
// Every character outside ASCII is written as \uXXXX: the web view's script
// thread pays about three times as much for raw UTF-8 in a script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "transfer/shared_batch.h"
#include "util/result.h"

namespace lumaxo::gtk {

// A script joins queued items up to about this many bytes, and one event's
// item may not be larger: the window stays responsive while scripts run.
inline constexpr std::size_t kScriptBytes = 2u << 20;

// Hears once what became of a batch the page asked for again: handed to the
// page (delivered, or refused by the page) or not (never queued, dropped
// with a page that was lost, or still not taken after every try). Told when
// the last item holding it goes, on whichever thread that is.
class BatchWatch {
 public:
  explicit BatchWatch(std::function<void(bool handed)> settled) : settled_(std::move(settled)) {}
  BatchWatch(const BatchWatch&) = delete;
  BatchWatch& operator=(const BatchWatch&) = delete;
  ~BatchWatch() {
    if (settled_) settled_(handed_);
  }
  void Handed() { handed_ = true; }

 private:
  std::function<void(bool)> settled_;
  bool handed_ = false;
};

// One event's item, ["name",args] in compact ASCII JSON.
//
// Or a record batch in shared memory (`batch` set, `text` empty), which
// goes to the page as a message of its own rather than in a script;
// `attempts` counts the times it was sent and came back to be sent again.
struct Item {
  std::string text;
  std::shared_ptr<transfer::SharedBatch> batch;
  int attempts = 0;
  std::uint64_t order = 0;  // a batch's place among all batches queued
  // A batch the page asked for again: whether it may still go, asked as it
  // is queued (under the queue's lock, so that nothing queued after it goes
  // first), and who hears what became of it.
  std::function<bool()> still;
  std::shared_ptr<BatchWatch> watch;

  std::size_t size() const { return batch != nullptr ? batch->size : text.size(); }
};

// Checks that `argsJson` is one well-formed JSON array (the event's payload
// values) and writes the event's item with it rewritten compactly as ASCII.
// Runs on the emitting thread, so the user-interface thread only joins
// finished text. Refuses record batches (kAddLogData) and an item larger
// than kScriptBytes.
Result<Item> EncodeEvent(std::string_view name, std::string_view argsJson);

// The name of the page function that the scripts call.
inline constexpr std::string_view kDeliverFunction = "__lumaxoDeliver";

// Takes items from the front of `items` (at least one when any are queued),
// up to the first batch item, and writes one script of about `target` bytes
// at most into `script` (replacing its content, keeping its memory), calling
// `taken` (if any) with each item before it leaves. Returns false when
// `items` is empty or starts with a batch.
bool TakeScript(std::deque<Item>& items, std::string& script, std::size_t target = kScriptBytes,
                const std::function<void(const Item&)>& taken = nullptr);

}  // namespace lumaxo::gtk
