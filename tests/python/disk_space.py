"""Filling the small file system of the `small_disk` fixture, to show what a full disk does."""
from pathlib import Path


def fill_up(disk: Path) -> None:
    """Takes every byte left on `disk`, so the next write there fails with ENOSPC."""
    try:
        with open(disk / "filler", "wb", buffering=0) as filler:
            while True:
                filler.write(b"\0" * 512)
    except OSError:
        pass  # the disk is full
