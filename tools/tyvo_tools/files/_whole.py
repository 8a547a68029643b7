"""Outputs written whole: beside their name first, then renamed over it.

A write that fails half way (a full disk, an error in the writer) leaves the file that was there
before untouched, and no partial file behind. Files that belong together (an image and its phasor
file) are renamed together once all of them are written.
"""
import contextlib
import os
from collections.abc import Iterator
from pathlib import Path
from typing import Union

__all__ = ["PathLike", "file_key", "same_file", "whole_file", "whole_files"]

PARTIAL = ".partial"

PathLike = Union[str, Path]


def file_key(path: PathLike) -> tuple[object, ...]:
    """What names one file: equal for two names that reach one file, different otherwise.

    Two names reach one file through a symlink, a hard link, `..` or another letter case.
    A file that does not exist (yet) is its resolved name.

    Parameters
    ----------
    path : str or pathlib.Path
        The name.

    Returns
    -------
    tuple
        The key.
    """
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        status = None
    if status is None or not status.st_ino:  # a file system that numbers no files: names only
        return ("name", os.path.normcase(Path(path).resolve()))
    return ("file", status.st_dev, status.st_ino)


def same_file(first: PathLike, second: PathLike) -> bool:
    """Whether two names reach one file (see `file_key`).

    Parameters
    ----------
    first, second : str or pathlib.Path
        The names.

    Returns
    -------
    bool
        Whether they name one file.
    """
    return file_key(first) == file_key(second)


@contextlib.contextmanager
def whole_files(*paths: PathLike) -> Iterator[list[Path]]:
    """Yields a partial name beside each of `paths` to write; they replace the paths once the block ends.

    Once the block ends without an error, each partial file replaces its path, in order.
    If a rename after the first fails, the files not yet replaced are removed rather than left
    beside the new first one, which they no longer belong to. The partial files never outlive the block.

    Parameters
    ----------
    *paths : str or pathlib.Path
        The files to write.

    Yields
    ------
    list of pathlib.Path
        The partial names, in the order of `paths`.
    """
    targets = [Path(path) for path in paths]
    partials = [target.with_name(target.name + PARTIAL) for target in targets]
    try:
        yield partials
        replaced = 0
        try:
            for partial, target in zip(partials, targets):
                os.replace(partial, target)
                replaced += 1
        except OSError:
            if replaced:
                for target in targets[replaced:]:
                    with contextlib.suppress(OSError):
                        target.unlink()
            raise
    finally:
        for partial in partials:
            with contextlib.suppress(OSError):
                partial.unlink()


@contextlib.contextmanager
def whole_file(path: PathLike) -> Iterator[Path]:
    """Yields the partial name to write `path` under; it replaces `path` once the block ends without an error.

    Parameters
    ----------
    path : str or pathlib.Path
        The file to write.

    Yields
    ------
    pathlib.Path
        The partial name.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     target = Path(folder) / "out.txt"
    ...     with whole_file(target) as partial:
    ...         _ = partial.write_text("done")
    ...         print(target.exists())
    ...     print(target.read_text())
    False
    done
    """
    with whole_files(path) as (partial,):
        yield partial
