"""Peak Python-heap memory of one call, for tests that a file is processed chunk by chunk."""
import tracemalloc
from typing import Callable, TypeVar

T = TypeVar("T")


def peak_bytes(call: Callable[[], T]) -> tuple[T, int]:
    """Runs `call()`; returns its result and the peak of memory allocated through Python meanwhile."""
    tracemalloc.start()
    try:
        result = call()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
