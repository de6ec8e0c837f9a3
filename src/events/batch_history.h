// Where the batches handed to the page are kept, so that a page that is lost
// (its web process died) can be given every one of them again. The session
// store keeps them on disk; without it nothing is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace lumaxo::events {

class BatchHistory {
 public:
  virtual ~BatchHistory() = default;
  // Keeps a copy of `batch` (a byte batch, transfer/byte_batch.h) under the
  // next number, which it returns. Any thread; numbers follow the calls.
  virtual std::uint64_t Keep(std::span<const unsigned char> batch) = 0;
  // The number of the last batch kept (0 for none).
  virtual std::uint64_t LastKept() const = 0;
  // Calls `each` with every batch kept numbered from `from` up to `to`, in
  // order, as long as it returns true. Batches that could not be kept or
  // read back are passed over; the number of them is returned.
  virtual std::uint64_t Replay(
      std::uint64_t from, std::uint64_t to,
      const std::function<bool(std::uint64_t number, std::string_view batch)>& each) = 0;
  // The current session ends here (File > Reset): numbers start again from 1
  // in a new one.
  virtual void StartAgain() = 0;
};

}  // namespace lumaxo::events
