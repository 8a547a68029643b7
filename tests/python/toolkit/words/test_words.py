"""The words' own rules: the stamp unwrapping, the micro-time bin of a word and its inverse.

Each rule is checked against an independent, word-by-word account of it, over every layout.
"""
from typing import Optional

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools.words import (
    Layout,
    StampUnwrapper,
    channel_bins,
    layout_for,
    layout_name,
    marker_words,
    micro_bins,
    photon_words,
)

LAYOUTS = [layout_for(80.0), layout_for(40.0), layout_for(20.0), layout_for(10.0),
           layout_for(80.0, dual=True), layout_for(40.0, dual=True)]
LAYOUT_IDS = [layout_name(layout) for layout in LAYOUTS]


def unwrapped_one_by_one(stamps: list[int], previous: int = 0, wraps: int = 0) -> list[int]:
    """The unwrapping as the module states it: a stamp below the one before is a roll-over, counted mod 2**32."""
    counts = []
    for stamp in stamps:
        if stamp < previous:
            wraps = (wraps + 1) % (1 << 32)
        counts.append(stamp + 8192 * wraps)
        previous = stamp
    return counts


def stamp_run(rng: np.random.Generator, size: int) -> npt.NDArray[np.uint32]:
    """Words whose stamps advance by random steps (roll-overs included, some steps 0), flag bits set above."""
    stamps = np.cumsum(rng.integers(0, 3000, size)) % 8192
    return (stamps | (rng.integers(0, 1 << 19, size) << 13)).astype(np.uint32)


@pytest.mark.parametrize("seed", range(6))
def test_unwrapping_in_chunks_is_one_pass(seed: int) -> None:
    rng = np.random.default_rng(seed)
    words = stamp_run(rng, 2000)
    cuts = np.sort(rng.choice(np.arange(1, words.size), size=int(rng.integers(1, 40)), replace=False))
    unwrap = StampUnwrapper()
    chunked = np.concatenate([unwrap(chunk) for chunk in np.split(words, cuts)])

    expected = unwrapped_one_by_one((words & 0x1FFF).tolist())
    assert chunked.dtype == np.int64
    assert chunked.tolist() == expected
    assert StampUnwrapper()(words).tolist() == expected
    assert unwrap.count == expected[-1]


@pytest.mark.parametrize(("chunks", "expected"), [
    pytest.param([[8000, 8191], [0, 5]], [8000, 8191, 8192, 8197], id="roll-over at the boundary"),
    pytest.param([[8000, 100], [100, 99]], [8000, 8292, 8292, 16483], id="an equal stamp is no roll-over"),
    pytest.param([[8191], [], [3]], [8191, 8195], id="an empty chunk keeps the state"),
    pytest.param([[0], [0], [0]], [0, 0, 0], id="stamps that stand still"),
])
def test_a_roll_over_across_chunks_counts_once(chunks: list[list[int]], expected: list[int]) -> None:
    unwrap = StampUnwrapper()
    counts = [int(count) for chunk in chunks for count in unwrap(np.array(chunk, dtype=np.uint32))]
    assert counts == expected


@pytest.mark.parametrize(("previous", "wraps", "stamps"), [
    pytest.param(8000, (1 << 32) - 1, [8100, 5, 6], id="the count wraps to 0 within the chunk"),
    pytest.param(10, (1 << 32) - 1, [5, 7], id="the count wraps to 0 at the chunk's first word"),
    pytest.param(10, (1 << 32) - 2, [5, 8191, 0], id="two roll-overs through the top"),
])
def test_the_roll_over_count_wraps_at_2_to_the_32(previous: int, wraps: int, stamps: list[int]) -> None:
    unwrap = StampUnwrapper(previous_stamp=previous, wraps=wraps)
    counts = unwrap(np.array(stamps, dtype=np.uint32)).tolist()
    assert counts == unwrapped_one_by_one(stamps, previous, wraps)
    assert min(counts) < 8192  # the wrapped count starts over, as the module's 32-bit count does
    assert unwrap.wraps < 1 << 32
    assert unwrap.count == counts[-1]


def bin_of(word: int, layout: Layout, second: bool) -> int:
    """One word's bin from the layout's fields: 255 - ((fine + (mask - coarse) * step) mod 256)."""
    shift = layout.coarse_shift_second if second else layout.coarse_shift
    assert shift is not None
    fine = word & 0xFF
    coarse = (word >> shift) & layout.coarse_mask
    return 255 - ((fine + (layout.coarse_mask - coarse) * layout.step) % 256)


def every_field(layout: Layout, second: bool, rng: np.random.Generator) -> npt.NDArray[np.uint32]:
    """A word for every fine field (stamps 0-511) and every coarse value, with random bits in every other field."""
    shift: Optional[int] = layout.coarse_shift_second if second else layout.coarse_shift
    assert shift is not None
    stamps, coarse = np.meshgrid(np.arange(512, dtype=np.int64), np.arange(layout.coarse_mask + 1, dtype=np.int64))
    noise = rng.integers(0, 1 << 32, stamps.size, dtype=np.int64) & ~(0x1FFF | layout.coarse_mask << shift)
    return (stamps.ravel() | coarse.ravel() << shift | noise).astype(np.uint32)


@pytest.mark.parametrize("second", [False, True], ids=["first field", "second field"])
@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_micro_bins_follow_the_fields_word_by_word(layout: Layout, second: bool) -> None:
    if second and not layout.dual:
        words = every_field(layout, False, np.random.default_rng(1))
        assert not micro_bins(words, layout, second=True).any()  # a standard layout has no second field
        return
    words = every_field(layout, second, np.random.default_rng(1))
    bins = micro_bins(words, layout, second=second)
    assert bins.dtype == np.uint32
    assert bins.tolist() == [bin_of(word, layout, second) for word in words.tolist()]
    assert np.array_equal(micro_bins(words.astype(np.int64), layout, second=second), bins)  # same words as int64


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_channel_bins_read_each_channel_s_own_field(layout: Layout) -> None:
    words = every_field(layout, False, np.random.default_rng(2))
    for channel in range(8):
        second = layout.dual and channel != 0
        assert np.array_equal(channel_bins(words, layout, channel), micro_bins(words, layout, second=second))


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_encoding_is_the_inverse_of_micro_bins_for_every_bin_and_stamp(layout: Layout) -> None:
    # Every bin at every fine field, and on both sides of a roll-over: the words decode to the bins asked for.
    stamps = np.concatenate((np.arange(512), np.arange(8192 - 256, 8192 + 256)))
    counts, bins = (grid.ravel() for grid in np.meshgrid(stamps, np.arange(256)))
    for channel in [c for c, bit in enumerate(layout.channel_bits) if bit is not None]:
        words, moved = photon_words(counts, bins, layout, channel)
        assert np.array_equal(channel_bins(words, layout, channel), bins)
        assert np.all((moved >= counts) & (moved - counts < layout.step))
        if layout.dual:  # the field of the other channel rests below one step
            other = 1 - min(channel, 1)
            assert channel_bins(words, layout, other).max() < layout.step
    markers = marker_words(np.arange(8192 + 300), "F", layout)
    assert micro_bins(markers, layout).max() < layout.step  # a marker alone decodes near 0
