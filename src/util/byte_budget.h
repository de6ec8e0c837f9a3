// A bound on bytes waiting between threads that produce and a thread that
// consumes: producers wait while the bound is reached, so a consumer that
// stalls slows them down instead of letting the backlog grow without end.
//
// Every wait ends: when the consumer gives bytes back, or when the budget is
// closed (the consumer is gone for good), after which nothing waits again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lumaxo::util {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}

  // Waits while the bytes held reach the limit, then holds `n` more and
  // returns true. A single take larger than the limit still passes once the
  // budget is below it, so nothing is ever refused for its size. Returns
  // false, holding nothing, once the budget is closed.
  bool Take(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!closed_ && held_ >= limit_) {
      ++waiting_;
      waitersChanged_.notify_all();
      changed_.wait(lock, [&] { return closed_ || held_ < limit_; });
      --waiting_;
    }
    return hold(n);
  }
  // Holds `n` more at once, over the limit if need be: for the thread that
  // gives back, which must never wait on itself. False once closed.
  bool TakeNow(std::size_t n) {
    std::lock_guard lock(mu_);
    return hold(n);
  }
  void Give(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      held_ = n < held_ ? held_ - n : 0;
    }
    changed_.notify_all();
  }
  // The consumer is gone: wakes every waiter, and every take from now on
  // returns false at once.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      held_ = 0;
    }
    changed_.notify_all();
  }

  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::size_t limit() const { return limit_; }
  // Waits up to `timeout` until at least `count` threads wait in Take; false
  // on time-out. For tests that must know a producer is held back.
  bool WaitForWaiters(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return waitersChanged_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  bool hold(std::size_t n) {
    if (closed_) return false;
    held_ += n;
    return true;
  }

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  mutable std::condition_variable waitersChanged_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace lumaxo::util
