"""The queue items of one acquisition, taken as they come until its End."""
import time

import tyvo_suite


def items_until_end(timeout_s: float = 60.0, failures_in_place: bool = False) -> list:
    """Pulls the queue until ("end",) arrives, then requests the stop that winds the process up.

    Fails the test (AssertionError) when no End comes within `timeout_s`, after stopping the acquisition.
    With `failures_in_place`, an acquisition failure that pull_from_queue raises (RuntimeError) is kept
    in the list where it came, and the pulling goes on.
    """
    items = []
    deadline = time.monotonic() + timeout_s
    while ("end",) not in items:
        if time.monotonic() > deadline:
            tyvo_suite.request_stop()
            raise AssertionError(f"no end message within {timeout_s:g} s")
        try:
            items += tyvo_suite.pull_from_queue()
        except RuntimeError as failure:
            if not failures_in_place:
                raise
            items.append(failure)
        time.sleep(0.001)
    tyvo_suite.request_stop()
    return items
