#include "common/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tyvo {
namespace {

TEST(PoisonableMutexTest, GuardsTheValueAcrossThreads) {
  PoisonableMutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.ok());
        ++*guard.value();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto guard = counter.lock();
  EXPECT_EQ(*guard.value(), 40000);
}

TEST(PoisonableMutexTest, AnExceptionThroughTheGuardPoisonsTheLock) {
  PoisonableMutex<int> slot(1);
  try {
    auto guard = slot.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(slot.is_poisoned());
  auto again = slot.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().debug_text(), "PoisonError { .. }");
}

TEST(PoisonableMutexTest, ExceptionsAlreadyInFlightDoNotPoison) {
  PoisonableMutex<int> slot(1);
  struct LocksDuringUnwind {
    PoisonableMutex<int>* slot;
    ~LocksDuringUnwind() {
      auto guard = slot->lock();  // taken and released while an exception is in flight
      EXPECT_TRUE(guard.ok());
    }
  };
  try {
    LocksDuringUnwind locker{&slot};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.is_poisoned());
}

TEST(PoisonableMutexTest, ExplicitMarkPoisons) {
  PoisonableMutex<int> slot(1);
  {
    auto guard = slot.lock();
    guard.value().mark_poisoned();
  }
  EXPECT_FALSE(slot.lock().ok());
}

}  // namespace
}  // namespace tyvo
