// Where the batches handed to the page are kept, so that a page that is lost
// (its web process died) can be given every one of them again, and a page
// that dropped a batch to save memory can ask for it again by its number.
// The session store keeps them on disk; without it nothing is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lumaxo::events {

// What Keep did with a batch.
struct Kept {
  // Its place among the batches since the last StartAgain: 1, 2, 3...
  std::uint64_t number = 0;
  // Handed to the store, which can give it back by number (unless writing it
  // fails later); false when the session could not be started.
  bool stored = false;
};

// A kept batch read back, and the session it belongs to (see Session).
struct KeptCopy {
  std::string bytes;
  std::uint64_t session = 0;
};

class BatchHistory {
 public:
  virtual ~BatchHistory() = default;
  // Keeps a copy of `batch` (a byte batch, transfer/byte_batch.h) under the
  // next number. Any thread; numbers follow the calls.
  virtual Kept Keep(std::span<const unsigned char> batch) = 0;
  // The number of the last batch kept (0 for none).
  virtual std::uint64_t LastKept() const = 0;
  // The records in the current session's batches.
  virtual std::uint64_t Records() const = 0;
  // The batch of the current session numbered `number`, from memory or the
  // disk (a batch still on its way to the disk is waited for): a lookup,
  // not a scan. Fails for a number not kept, or a batch that could not be
  // stored or read back.
  virtual Result<KeptCopy> Read(std::uint64_t number) = 0;
  // Calls `each` with every batch kept numbered from `from` up to `to`, in
  // order, as long as it returns true. Batches that could not be kept or
  // read back are passed over; the number of them is returned.
  virtual std::uint64_t Replay(
      std::uint64_t from, std::uint64_t to,
      const std::function<bool(std::uint64_t number, std::string_view batch)>& each) = 0;
  // The current session ends here (File > Reset): numbers start again from 1
  // in a new one.
  virtual void StartAgain() = 0;
  // Counts the sessions: it changes with each StartAgain, so a batch read
  // under one session is never taken for the same number of the next. Any
  // thread, without a lock (it may be asked under other locks).
  virtual std::uint64_t Session() const = 0;
};

}  // namespace lumaxo::events
