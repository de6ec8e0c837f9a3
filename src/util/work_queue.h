// Jobs run one after another on a thread of their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace lumaxo::util {

// Runs jobs in the order pushed, one at a time, on a thread of its own, so
// long work (reading and decoding large files) never holds up the thread
// that asks for it. The thread starts with the first job.
class WorkQueue {
 public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // Runs what is queued, then ends the thread.
  ~WorkQueue();

  void Push(std::function<void()> job);
  // Returns once every job pushed so far has run.
  void WaitIdle();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace lumaxo::util
