"""The queue items of one acquisition, taken as they come until its End."""
import time

import tyvo_suite


def items_until_end(timeout_s: float = 60.0) -> list:
    """Pulls the queue until ("end",) arrives, then requests the stop that winds the process up.

    Fails the test (AssertionError) when no End comes within `timeout_s`, after stopping the acquisition.
    """
    items = []
    deadline = time.monotonic() + timeout_s
    while ("end",) not in items:
        if time.monotonic() > deadline:
            tyvo_suite.request_stop()
            raise AssertionError(f"no end message within {timeout_s:g} s")
        items += tyvo_suite.pull_from_queue()
        time.sleep(0.001)
    tyvo_suite.request_stop()
    return items
