"""One acquisition at a time, process-wide: each test starts with none running and nothing queued.

A passing test leaves it so by itself: its acquisitions are taken up to their End and stopped
(acquisition_items.items_until_end), or its fixture stops what the test leaves running. So the
tests do not stop (about 100 ms each) before they begin; the stop comes once at the start of the
run, for what ran before in this process, and after a test that failed, which may have left an
acquisition running or items queued. A passing test that leaves one makes the next one fail.
"""
from collections.abc import Generator
from typing import Any

import pytest

import tyvo_suite

_FAILED = pytest.StashKey[bool]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    """Notes on the test that its setup or call failed."""
    outcome = yield  # pluggy's result, whose type pluggy names differently across its versions
    if outcome.get_result().failed:
        item.stash[_FAILED] = True


@pytest.fixture(scope="session", autouse=True)
def _nothing_running_at_the_start() -> None:
    tyvo_suite.request_stop()


@pytest.fixture(autouse=True)
def _nothing_running_after_a_failure(request: pytest.FixtureRequest) -> Generator[None, None, None]:
    yield
    if request.node.stash.get(_FAILED, False):
        tyvo_suite.request_stop()
