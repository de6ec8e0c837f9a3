#include "transfer/batch_slots.h"

#include <sys/mman.h>  // memfd_create
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/retry.h"
#include "util/unique_fd.h"

namespace lumaxo::transfer {
namespace detail {

struct SlotPool {
  struct Slot {
    util::UniqueFd fd;
    std::size_t bytes = 0;  // the memory it holds (its file size)
  };

  std::size_t maxSlots = 0;
  std::size_t keptBytes = 0;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::vector<Slot> slots;
  // Free slots, the most recently used last: its memory is the warmest.
  std::vector<int> free;
  std::size_t bytes = 0;  // held by all slots
  bool closed = false;

  void Release(int index, std::size_t written) {
    {
      std::lock_guard lock(mu);
      Slot& slot = slots[static_cast<std::size_t>(index)];
      if (written > slot.bytes) {
        bytes += written - slot.bytes;
        slot.bytes = written;
      }
      // Past the bound, a slot comes home empty: after a burst the memory
      // goes back to the system instead of waiting for the next one.
      if (bytes > keptBytes && slot.bytes > 0 && ::ftruncate(slot.fd.get(), 0) == 0) {
        bytes -= slot.bytes;
        slot.bytes = 0;
      }
      free.push_back(index);
    }
    freed.notify_one();
  }
};

}  // namespace detail

namespace {

util::UniqueFd newMemory() { return util::UniqueFd(::memfd_create("lumaxo-batch", MFD_CLOEXEC)); }

}  // namespace

SlotLease::SlotLease(SlotLease&& other) noexcept
    : pool_(std::move(other.pool_)),
      index_(other.index_),
      fd_(other.fd_),
      written_(other.written_) {
  other.index_ = -1;
  other.fd_ = -1;
  other.written_ = 0;
}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    index_ = other.index_;
    fd_ = other.fd_;
    written_ = other.written_;
    other.index_ = -1;
    other.fd_ = -1;
    other.written_ = 0;
  }
  return *this;
}

SlotLease::~SlotLease() { release(); }

void SlotLease::release() {
  if (fd_ < 0) return;
  if (index_ >= 0) {
    pool_->Release(index_, written_);
  } else {
    ::close(fd_);
  }
  pool_.reset();
  index_ = -1;
  fd_ = -1;
  written_ = 0;
}

Result<void> SlotLease::Write(const unsigned char* data, std::size_t size) {
  if (fd_ < 0) return Fail("no slot to write the batch into");
  // pwrite rather than a mapping: unmapping shared memory costs about a
  // millisecond a batch here, far more than the kernel's copy.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = util::RetryInterrupted(
        [&] { return ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done)); });
    if (n <= 0) {
      written_ = std::max(written_, done);
      return Fail("writing the batch memory: " + util::ErrnoText(n < 0 ? errno : ENOSPC));
    }
    done += static_cast<std::size_t>(n);
  }
  written_ = std::max(written_, size);
  return Ok();
}

BatchSlots::BatchSlots(std::size_t slots, std::size_t keptBytes)
    : pool_(std::make_shared<detail::SlotPool>()) {
  pool_->maxSlots = std::max<std::size_t>(slots, 1);
  pool_->keptBytes = keptBytes;
  pool_->slots.reserve(pool_->maxSlots);
}

BatchSlots::~BatchSlots() { Close(); }

Result<SlotLease> BatchSlots::Acquire(bool mayWait) {
  Result<SlotLease> out;
  detail::SlotPool& p = *pool_;
  std::unique_lock lock(p.mu);
  int lastErr = 0;
  for (;;) {
    if (p.closed) {
      out.error = "the page's channel is closed";
      return out;
    }
    if (!p.free.empty()) {
      const int index = p.free.back();
      p.free.pop_back();
      out.value.pool_ = pool_;
      out.value.index_ = index;
      out.value.fd_ = p.slots[static_cast<std::size_t>(index)].fd.get();
      return out;
    }
    if (p.slots.size() < p.maxSlots) {
      util::UniqueFd fd = newMemory();
      if (fd.get() >= 0) {
        p.slots.push_back({std::move(fd), 0});
        p.free.push_back(static_cast<int>(p.slots.size() - 1));
        continue;
      }
      lastErr = errno;
    }
    if (!mayWait) {
      // A slot of its own for this batch, closed when it comes back.
      util::UniqueFd fd = newMemory();
      if (fd.get() < 0) {
        out.error = "creating the batch memory: " + util::ErrnoText(errno);
        return out;
      }
      out.value.fd_ = fd.release();
      return out;
    }
    if (p.slots.empty()) {
      // Nothing will ever come home to wait for.
      out.error = "creating the batch memory: " + util::ErrnoText(lastErr);
      return out;
    }
    p.freed.wait(lock);
  }
}

void BatchSlots::Close() {
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
  }
  pool_->freed.notify_all();
}

bool BatchSlots::Closed() const {
  std::lock_guard lock(pool_->mu);
  return pool_->closed;
}

std::size_t BatchSlots::Made() const {
  std::lock_guard lock(pool_->mu);
  return pool_->slots.size();
}

std::size_t BatchSlots::Out() const {
  std::lock_guard lock(pool_->mu);
  return pool_->slots.size() - pool_->free.size();
}

}  // namespace lumaxo::transfer
