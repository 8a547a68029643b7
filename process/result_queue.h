#pragma once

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
  tbb::concurrent_queue<QueueMessage> queue_;
};

}  // namespace tyvo
