// A bound on bytes waiting between threads that produce and a thread that
// consumes: producers wait while the bound is reached, so a consumer that
// stalls slows them down instead of letting the backlog grow without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lumaxo::util {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}

  // Waits while the bytes held reach the limit, then holds `n` more. A single
  // take larger than the limit still passes once the budget is below it, so
  // nothing is ever refused.
  void Take(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_ < limit_; });
    held_ += n;
  }
  // Holds `n` more at once, over the limit if need be: for a thread that must
  // not wait (the one that gives back).
  void TakeNow(std::size_t n) {
    std::lock_guard lock(mu_);
    held_ += n;
  }
  void Give(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      held_ = n < held_ ? held_ - n : 0;
    }
    changed_.notify_all();
  }
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
};

}  // namespace lumaxo::util
