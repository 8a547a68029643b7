#pragma once

#include <optional>
#include <string>

#include "process/queue_message.h"
#include "python/py_ref.h"

namespace tyvo::py {

// The Python item of one queued message, as pull_from_queue hands it out;
// nullptr with no exception set for a message that is not delivered
// (DetectedConnections), nullptr with an exception set on failure.
PyObject* queue_item(const QueueMessage& message);

// An acquisition failure taken from the queue by a call that had items to
// return first: the next call that takes results raises it. Emptying the
// queue (request_stop) discards it with the messages. Guarded by the GIL.
void defer_failure(AcquisitionFailure failure);
std::optional<AcquisitionFailure> take_deferred_failure();
void discard_deferred_failure();

}  // namespace tyvo::py
