#pragma once

#include "process/queue_message.h"
#include "python/py_ref.h"

namespace tyvo::py {

// The Python item of one queued message, as pull_from_queue hands it out;
// nullptr with no exception set for a message that is not delivered
// (DetectedConnections), nullptr with an exception set on failure.
PyObject* queue_item(const QueueMessage& message);

}  // namespace tyvo::py
