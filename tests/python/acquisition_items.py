"""The queue items of one acquisition, taken as they come until its End."""
from typing import TYPE_CHECKING, Union

from tyvo_tools.replay import ReplayTimeout, queue_items

if TYPE_CHECKING:
    from tyvo_suite import QueueItem

__all__ = ["items_until_end"]


def items_until_end(timeout_s: float = 60.0, failures_in_place: bool = False) -> list[Union["QueueItem", RuntimeError]]:
    """Pulls the queue until ("end",) arrives, then requests the stop that winds the process up.

    Fails the test (AssertionError) when no End comes within `timeout_s`, after stopping the acquisition.
    With `failures_in_place`, an acquisition failure that pull_from_queue raises (RuntimeError) is kept
    in the list where it came, and the pulling goes on.
    """
    items: list[Union[QueueItem, RuntimeError]] = []
    try:
        for item in queue_items(idle_s=None, within_s=timeout_s, poll_s=0.001,
                                on_failure=items.append if failures_in_place else None):
            items.append(item)
    except ReplayTimeout as late:
        raise AssertionError(str(late)) from None
    return items
