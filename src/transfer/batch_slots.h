// The shared memory that record batches travel to the page's process in: a
// bounded set of slots (memfds) reused batch after batch. A batch takes a
// slot, is written into it and holds it until the page's process has read it;
// then the slot carries another batch. The descriptors the transfer holds are
// the slots' own, a small constant however many batches wait, and a producer
// that finds every slot out waits for one: back-pressure, never a drop.
//
//   BatchSlots slots;
//   Result<SlotLease> slot = slots.Acquire(/*mayWait=*/true);
//   slot.value.Write(bytes, size);   // then pass slot.value.fd() on
//   ...                              // the lease goes when the reader is done
//
// Slots are not sealed, since they are written again: the reader copies a
// batch out before it checks it, so what it checked cannot change under it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/result.h"

namespace lumaxo::transfer {

namespace detail {
struct SlotPool;
}

// One slot lent out. Destroying it gives the slot back.
class SlotLease {
 public:
  SlotLease() = default;
  SlotLease(SlotLease&& other) noexcept;
  SlotLease& operator=(SlotLease&& other) noexcept;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease();

  // The slot's descriptor (-1 for an empty lease). The slot may be larger
  // than what was last written: the reader is told the size.
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Writes `size` bytes at the slot's start.
  Result<void> Write(const unsigned char* data, std::size_t size);

 private:
  friend class BatchSlots;
  void release();

  std::shared_ptr<detail::SlotPool> pool_;
  int index_ = -1;  // in the pool; -1 for a spare, which closes fd_ itself
  int fd_ = -1;
  std::size_t written_ = 0;  // the furthest byte written, for the pool's bound
};

class BatchSlots {
 public:
  // At most `slots` slots (made as they are first needed); slots that are
  // free keep at most `keptBytes` of memory between them, the rest is given
  // back as they come home.
  explicit BatchSlots(std::size_t slots = kDefaultSlots, std::size_t keptBytes = kDefaultKeptBytes);
  ~BatchSlots();
  BatchSlots(const BatchSlots&) = delete;
  BatchSlots& operator=(const BatchSlots&) = delete;

  // A free slot. With `mayWait`, waits while every slot is out; without
  // (the thread that gives slots back must never wait for one), makes a
  // spare slot for this one batch instead. Fails when closed, or when no
  // slot can be made at all.
  Result<SlotLease> Acquire(bool mayWait);
  // Wakes every waiting caller; Acquire fails from now on. Leases still out
  // stay valid.
  void Close();
  bool Closed() const;

  // Slots made so far, and of those the ones lent out (for tests and the
  // diagnostic log).
  std::size_t Made() const;
  std::size_t Out() const;

  static constexpr std::size_t kDefaultSlots = 64;
  static constexpr std::size_t kDefaultKeptBytes = std::size_t{32} << 20;

 private:
  std::shared_ptr<detail::SlotPool> pool_;
};

}  // namespace lumaxo::transfer
