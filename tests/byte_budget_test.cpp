// The byte budget between emitting threads and the event queue: who waits,
// who is woken, and that a closed budget never holds anyone.
#include "util/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace lumaxo {
namespace {

using util::ByteBudget;
using namespace std::chrono_literals;

// Long enough for any machine; reached only when something is stuck.
constexpr auto kStuck = 20s;

TEST(ByteBudget, holds_what_is_taken_and_given_back) {
  enum Op { Take, TakeNow, Give };
  const struct {
    const char* what;
    std::size_t limit;
    std::vector<std::pair<Op, std::size_t>> steps;
    std::size_t held;
  } cases[] = {
      {"takes add up", 100, {{Take, 30}, {Take, 50}}, 80},
      {"a take passes while below the limit, past it", 100, {{Take, 99}, {Take, 500}}, 599},
      {"one take larger than the limit passes", 100, {{Take, 1000}}, 1000},
      {"the giving thread goes past the limit at once", 100, {{Take, 100}, {TakeNow, 50}}, 150},
      {"giving back more than held leaves nothing", 100, {{Take, 10}, {Give, 25}}, 0},
      {"given back below the limit, a take passes again",
       100,
       {{Take, 150}, {Give, 60}, {Take, 5}},
       95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteBudget budget(c.limit);
    // None of these may wait: each runs on a thread of its own, bounded.
    auto done = std::async(std::launch::async, [&] {
      for (const auto& [op, n] : c.steps) {
        if (op == Take) {
          EXPECT_TRUE(budget.Take(n));
        }
        if (op == TakeNow) {
          EXPECT_TRUE(budget.TakeNow(n));
        }
        if (op == Give) budget.Give(n);
      }
    });
    if (done.wait_for(kStuck) != std::future_status::ready) {
      budget.Close();
      FAIL() << "a take waited where it must not";
    }
    EXPECT_EQ(budget.held(), c.held);
  }
}

TEST(ByteBudget, a_take_at_the_limit_waits_until_enough_is_given_back) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.Take(120));
  auto taken = std::async(std::launch::async, [&] { return budget.Take(7); });
  ASSERT_TRUE(budget.WaitForWaiters(1, kStuck)) << "the take did not wait at the limit";

  // Still at the limit: the waiter stays.
  budget.Give(20);
  EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(budget.waiting(), 1u);

  budget.Give(1);
  ASSERT_EQ(taken.wait_for(kStuck), std::future_status::ready) << "giving back woke nobody";
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(budget.held(), 106u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(ByteBudget, closing_wakes_every_waiter_and_holds_nobody_again) {
  ByteBudget budget(10);
  ASSERT_TRUE(budget.Take(10));
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return budget.Take(1); }));
  }
  ASSERT_TRUE(budget.WaitForWaiters(4, kStuck));
  budget.Close();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kStuck), std::future_status::ready) << "a waiter slept through Close";
    EXPECT_FALSE(w.get()) << "a take after Close held bytes";
  }
  EXPECT_EQ(budget.held(), 0u);
  // Later takes neither wait nor hold.
  auto later = std::async(std::launch::async, [&] { return budget.Take(1000); });
  ASSERT_EQ(later.wait_for(kStuck), std::future_status::ready);
  EXPECT_FALSE(later.get());
  EXPECT_FALSE(budget.TakeNow(5));
  EXPECT_EQ(budget.held(), 0u);
}

// Producers against one consumer, as the receiver's threads against the
// user-interface thread: what is held never passes the limit by more than
// one take, and every byte taken is given back.
TEST(ByteBudget, many_producers_stay_within_one_take_of_the_limit) {
  constexpr std::size_t kLimit = 1000, kMaxTake = 300;
  constexpr int kProducers = 4, kTakesEach = 3000;
  ByteBudget budget(kLimit);
  std::mutex mu;
  std::vector<std::size_t> queued;  // what the producers put in, in order
  std::atomic<int> producersLeft{kProducers};
  std::atomic<std::size_t> takenTotal{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(static_cast<unsigned>(p));
      std::uniform_int_distribution<std::size_t> size(1, kMaxTake);
      for (int i = 0; i < kTakesEach; ++i) {
        const std::size_t n = size(rng);
        if (!budget.Take(n)) break;
        takenTotal += n;
        std::lock_guard lock(mu);
        queued.push_back(n);
      }
      --producersLeft;
    });
  }
  std::size_t peak = 0, given = 0;
  std::atomic<bool> consumed{false};
  std::thread consumer([&] {
    std::mt19937 rng(99);
    for (;;) {
      std::vector<std::size_t> taken;
      {
        std::lock_guard lock(mu);
        peak = std::max(peak, budget.held());
        // Give back a random share, as scripts leave a few at a time.
        const std::size_t k = std::min<std::size_t>(queued.size(), rng() % 8);
        taken.assign(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(k));
        queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(k));
      }
      for (std::size_t n : taken) {
        budget.Give(n);
        given += n;
      }
      if (producersLeft == 0) {
        std::lock_guard lock(mu);
        if (queued.empty()) break;
      }
      if (taken.empty()) std::this_thread::yield();
    }
    consumed = true;
  });
  const auto until = std::chrono::steady_clock::now() + kStuck;
  while (!consumed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  const bool finished = consumed.load();
  if (!finished) budget.Close();  // lets everyone end, so the threads join
  for (auto& t : producers) t.join();
  consumer.join();
  ASSERT_TRUE(finished) << "producers and consumer stopped moving: a lost wake-up";
  EXPECT_LT(peak, kLimit + kMaxTake);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(given, takenTotal.load());
}

}  // namespace
}  // namespace lumaxo
