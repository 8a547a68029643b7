#include "process/result_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tyvo {
namespace {

QueueMessage numbered(uint32_t number) { return IntensityTracingData{{number}, 0.0}; }

uint32_t number_of(const QueueMessage& message) { return std::get<IntensityTracingData>(message).counts[0]; }

TEST(ResultQueueTest, AnEarlierProducersMessagesComeFirst) {
  ResultQueue queue;
  // Two acquisitions in a row, each pushed from its own thread, nobody popping in between.
  std::thread([&] {
    for (uint32_t i = 0; i < 1000; ++i) queue.push(numbered(i));
    queue.push(End{});
  }).join();
  std::thread([&] {
    for (uint32_t i = 1000; i < 2000; ++i) queue.push(numbered(i));
    queue.push(End{});
  }).join();

  for (uint32_t i = 0; i < 2002; ++i) {
    auto message = queue.pop();
    ASSERT_TRUE(message.has_value());
    if (i == 1000 || i == 2001) {
      EXPECT_TRUE(std::holds_alternative<End>(*message)) << i;
    } else {
      EXPECT_EQ(number_of(*message), i < 1000 ? i : i - 1);
    }
  }
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(ResultQueueTest, ConsumersShareMessagesEachInQueueOrder) {
  ResultQueue queue;
  constexpr uint32_t kMessages = 200000;
  std::atomic<bool> done{false};
  std::vector<std::vector<uint32_t>> taken(3);
  std::vector<std::thread> consumers;
  for (auto& mine : taken) {
    consumers.emplace_back([&queue, &done, &mine] {
      while (true) {
        if (auto message = queue.pop()) {
          mine.push_back(number_of(*message));
        } else if (done.load()) {
          if (auto last = queue.pop()) {
            mine.push_back(number_of(*last));
            continue;
          }
          return;
        }
      }
    });
  }
  for (uint32_t i = 0; i < kMessages; ++i) queue.push(numbered(i));
  done.store(true);
  for (auto& consumer : consumers) consumer.join();

  std::vector<uint32_t> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace tyvo
