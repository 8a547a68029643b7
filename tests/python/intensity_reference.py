"""Plain-Python model of the intensity tracing acquisition, written independently of the module.

Given the event words of a recording and the start arguments it returns the exact bytes of the
data file and of the time-tagger file and the list of items `pull_from_queue` delivers. The words
are processed one by one in a single pass: the experiment's state carries across the replay's
blocks, so the block boundaries do not appear here at all.
"""
import decimal
import json
import math
import struct

PERIOD_NS = 25.0
STAMP_FACTOR = 0.99609375  # 255/256: one time-stamp count is 255/256 of a laser period
BIN_FRACTION = 0.00390625  # 1/256

# Standard 40 MHz layout, used for every word whatever the laser.
CHANNEL_BITS = (18, 19, 20, 21, 24, 25, 26, 27)
COARSE_SHIFT, COARSE_MASK, COARSE_STEP = 14, 15, 16
MARKER_BITS = (("P", 23, 80), ("L", 22, 76), ("F", 13, 70))  # name, bit, record code; records in this order

EMISSION_INTERVAL_NS = {0: 0.0, 1: 50_000_000.0, 2: 100_000_000.0, 3: 150_000_000.0}
MAX_EMISSION_INTERVAL_NS = 200_000_000.0


def json_number(value):
    """A float the way the file headers write it: shortest round trip, '.0' on whole numbers,
    exponent form (no '+', no zero padding) below 1e-5 and from 1e16 on."""
    if not math.isfinite(value):
        return "null"
    if value == 0.0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    # repr gives the shortest round-trip digits, only with Python's own exponent thresholds.
    sign, digit_tuple, exponent = decimal.Decimal(repr(float(value))).as_tuple()
    digits = "".join(map(str, digit_tuple)).lstrip("0")
    stripped = digits.rstrip("0")
    exponent += len(digits) - len(stripped)
    digits = stripped
    point = len(digits) + exponent  # value = 0.digits × 10^point
    if abs(value) < 1e-5 or abs(value) >= 1e16:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(point - 1)
    elif point <= 0:
        body = "0." + "0" * -point + digits
    elif point >= len(digits):
        body = digits + "0" * (point - len(digits)) + ".0"
    else:
        body = digits[:point] + "." + digits[point:]
    return ("-" if sign else "") + body


def _json_value(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return json_number(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(_json_value(v) for v in value) + "]"
    raise TypeError(value)


def compact_json(pairs):
    """A JSON object from (key, value) pairs, in that order, without any spaces."""
    return "{" + ",".join(_json_value(k) + ":" + _json_value(v) for k, v in pairs) + "}"


def with_magic(magic, pairs):
    header = compact_json(pairs).encode("utf-8")
    return magic.encode("ascii") + struct.pack("<I", len(header)) + header


def data_header(channels, bin_width_micros, acquisition_time_millis):
    return with_magic("IT02", [("channels", list(channels)), ("bin_width_micros", bin_width_micros),
                               ("acquisition_time_millis", acquisition_time_millis),
                               ("laser_period_ns", PERIOD_NS)])


def time_tagger_header(channels):
    return with_magic("ITT1", [("file_type", "time_tagger_intensity"), ("channels", list(channels)),
                               ("laser_period_ns", PERIOD_NS)])


def micro_bin(word):
    fine = word & 0xFF
    coarse = (word >> COARSE_SHIFT) & COARSE_MASK
    return 255 - ((fine + (COARSE_MASK - coarse) * COARSE_STEP) % 256)


class MacroTime:
    def __init__(self):
        self.previous = 0
        self.wraps = 0

    def __call__(self, word):
        stamp = word & 0x1FFF
        if stamp < self.previous:  # an equal stamp is no wrap
            self.wraps = (self.wraps + 1) % (1 << 32)
        self.previous = stamp
        return (float(stamp) + self.wraps * 8192.0) * PERIOD_NS * STAMP_FACTOR


def simulate(words, channels, bin_width_micros, acquisition_time_millis=None, write_data=True,
             time_tagger=True):
    """Returns (data file bytes or None, time-tagger file bytes or None, queue items)."""
    channels = list(channels)
    bin_width_ns = bin_width_micros * 1000.0
    interval_ns = EMISSION_INTERVAL_NS.get(len(channels), MAX_EMISSION_INTERVAL_NS)
    limit_ns = None if acquisition_time_millis is None else acquisition_time_millis * 1_000_000.0

    data = bytearray(data_header(channels, bin_width_micros, acquisition_time_millis)) if write_data else None
    tagger = bytearray(time_tagger_header(channels)) if time_tagger else None
    record = struct.Struct("<d" + "I" * len(channels))
    zeros = [0] * len(channels)
    items = []

    bin_counts = [0] * 8
    live_counts = [0] * 8
    last_bin_ns = 0.0
    last_emission_ns = 0.0
    macro_time = MacroTime()

    for word in words:
        bin_a = micro_bin(word)
        for c in channels:
            if word >> CHANNEL_BITS[c] & 1:
                live_counts[c] = (live_counts[c] + 1) & 0xFFFFFFFF
                if write_data:
                    bin_counts[c] = (bin_counts[c] + 1) & 0xFFFFFFFF
        d = macro_time(word)
        last = limit_ns is not None and d >= limit_ns

        if write_data and (d - last_bin_ns > bin_width_ns or last):
            e = math.floor(d / bin_width_ns) * bin_width_ns
            n = int(min(max((e - last_bin_ns) / bin_width_ns, 0.0), 4294967295.0))
            running = last_bin_ns
            for _ in range(n - 1):  # fillers for the empty bins skipped over
                running += bin_width_ns
                data += record.pack(running, *zeros)
            data += record.pack(e, *(bin_counts[c] for c in channels))
            bin_counts = [0] * 8
            last_bin_ns = e

        if time_tagger:
            event_ns = bin_a * PERIOD_NS * BIN_FRACTION * STAMP_FACTOR + d
            for c in channels:
                if word >> CHANNEL_BITS[c] & 1:
                    tagger += struct.pack("<Bd", c, event_ns)
            for _, bit, code in MARKER_BITS:
                if word >> bit & 1:
                    tagger += struct.pack("<Bd", code, event_ns)

        if d - last_emission_ns >= interval_ns or last:
            items.append(((float(math.floor(d)),), tuple(live_counts)))
            live_counts = [0] * 8
            last_emission_ns = d

        if last:
            break

    items.append(("end",))
    return (bytes(data) if write_data else None, bytes(tagger) if time_tagger else None, items)


# Building words for tests.

def make_word(stamp, channels=(), markers="", coarse=None):
    """An event word with the given 13-bit stamp, channel flags and markers ('P', 'L', 'F').
    The coarse field defaults to a value that keeps the word from being 0."""
    word = stamp & 0x1FFF
    for c in channels:
        word |= 1 << CHANNEL_BITS[c]
    for name, bit, _ in MARKER_BITS:
        if name in markers:
            word |= 1 << bit
    if coarse is None:
        coarse = 0 if word else 15
    word |= (coarse & COARSE_MASK) << COARSE_SHIFT
    assert word != 0
    return word


def counts_to_ns(count):
    """Card time of an absolute stamp count (stamp + 8192 × wraps)."""
    return count * PERIOD_NS * STAMP_FACTOR


def ns_to_count(ns):
    """The first absolute stamp count whose time is at or after `ns`."""
    return math.ceil(ns / (PERIOD_NS * STAMP_FACTOR))


def words_at(events):
    """Words from (absolute count, channels, markers) events with non-decreasing counts; idle
    words are inserted so that no gap between consecutive words spans a whole stamp cycle."""
    words = []
    previous = 0
    for count, channels, markers in events:
        assert count >= previous
        while count - previous >= 8192:
            previous += 8000
            words.append(make_word(previous))
        words.append(make_word(count, channels, markers))
        previous = count
    return words
