/*
 * Exercises a counting semaphore whose permits are movable values that give their unit back when
 * destroyed. The tests follow the count on one thread through resets and moves, let a permit
 * outlive its semaphore, and make eight threads contend for three permits. Acquisition goes
 * through try_acquire, which yields an empty optional when no permit is free.
 */
#include "kel_utils/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using kel_utils::Semaphore;

TEST(Semaphore, TakesWithoutWaitingAndGivesBackOnDestruction) {
  Semaphore s(2);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(s.try_acquire().has_value());
  EXPECT_EQ(s.available(), 0u);
  a.reset();
  EXPECT_EQ(s.available(), 1u);
  // Moving a permit moves the one permit: only the last holder gives it back.
  Semaphore::Permit moved = std::move(*b);
  b.reset();
  EXPECT_EQ(s.available(), 1u);
  { Semaphore::Permit gone = std::move(moved); }
  EXPECT_EQ(s.available(), 2u);
  EXPECT_FALSE(Semaphore(0).try_acquire().has_value());
}

TEST(Semaphore, PermitOutlivesItsSemaphore) {
  std::optional<Semaphore::Permit> held;
  {
    Semaphore s(1);
    held = s.try_acquire();
    ASSERT_TRUE(held.has_value());
  }
  held.reset();  // ASan reports a use after free if the count died with the semaphore
}

TEST(Semaphore, NeverMoreHoldersThanPermitsAcrossThreads) {
  Semaphore s(3);
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto permit = s.try_acquire()) {
          const int now = ++holders;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once now is stored or another thread
          // has recorded a peak at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          ++taken;
          --holders;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(s.available(), 3u);
}

}  // namespace
