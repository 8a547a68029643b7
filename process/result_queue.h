#pragma once

#include <memory>
#include <optional>

#include <tbb/concurrent_queue.h>

#include "process/queue_message.h"

namespace tyvo {

// The module's one result queue: unbounded, any number of pushing and popping
// threads. Pushes are ordered by the ticket each takes on entry, so messages
// come out in the order their pushes began, across producers too: an End
// pushed before a later acquisition starts always precedes that acquisition's
// messages.
class ResultQueue {
 public:
  void push(QueueMessage message) { queue_.push(std::move(message)); }

  std::optional<QueueMessage> pop() {
    QueueMessage message;
    if (!queue_.try_pop(message)) return std::nullopt;
    return message;
  }

 private:
  // The standard allocator instead of the library's cache-aligned one: at a
  // few messages per millisecond alignment buys nothing, and the thread
  // checker then sees every page's reuse.
  tbb::concurrent_queue<QueueMessage, std::allocator<QueueMessage>> queue_;
};

}  // namespace tyvo
