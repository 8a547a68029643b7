"""FCS from its definitions, written without the module: lag sets, correlation curves, averages, the
intensity data file, the stored calculation's JSON and the two export files.

Curves follow the definition's order of operations exactly (each lag's products added one by one
in increasing t, starting from 0.0; numpy's accumulate is a sequential running sum), so the module's
curves must equal them to the bit.
"""
import json
import math
import re
import struct
from decimal import Decimal

import numpy as np

LOG_SPAN = 1.7781512503836439  # log10(60)


def round_half_away(x):
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:
        whole += 1
    return whole if x >= 0 else -whole


def linear(n, start, span, multiple=1):
    return [(round_half_away(i * span / (n - 1)) + start) // multiple * multiple for i in range(n)]


def logarithmic(n, multiple=1):
    values = [round_half_away(10.0 ** (i * LOG_SPAN / (n - 1) + 6)) for i in range(n - 1)] + [60_000_000]
    return [v // multiple * multiple for v in values]


def lag_index(bin_width):
    if bin_width == 1:
        return (list(range(0, 101)) + linear(49, 110, 890) + linear(24, 1100, 8900) + linear(24, 10100, 989900)
                + logarithmic(49))
    if bin_width == 10:
        return (list(range(0, 101, 10)) + linear(99, 110, 890, 10) + linear(49, 1100, 8900, 10)
                + linear(49, 10100, 989900, 10) + logarithmic(99, 10))
    if bin_width == 100:
        return [0, 100, *range(200, 1001, 100), *linear(49, 1100, 8900), *linear(49, 10100, 989900),
                *logarithmic(99, 100)]
    if bin_width == 1000:
        return list(range(0, 10001, 1000)) + linear(49, 11000, 89000) + linear(49, 100100, 899900) \
            + logarithmic(99, 1000)
    raise ValueError("Unsupported bin_width")


def _mean(trace):
    if len(trace) == 0:
        return math.nan  # 0 / 0
    total = int(np.sum(np.asarray(trace, dtype=np.uint64), dtype=np.uint64))  # unsigned 64-bit, wrapping
    value = float(total) / float(len(trace))
    return 1e-10 if value == 0.0 else value


def g2(a, b, lags):
    a = np.asarray(a, dtype=np.uint64)
    b = np.asarray(b, dtype=np.uint64)
    na, nb = len(a), len(b)
    mean_a, mean_b = _mean(a), _mean(b)
    c = mean_b * mean_a
    curve = []
    with np.errstate(all="ignore"):
        for lag in lags:
            if lag > 0 and lag >= nb:
                curve.append(0.0)
                continue
            m = min(na - lag, nb - lag)
            total = 0.0
            if m > 0:
                products = (a[:m].astype(np.float64) - mean_a) * (b[lag:lag + m].astype(np.float64) - mean_b)
                total = float(np.add.accumulate(np.concatenate(([0.0], products)))[-1])
            curve.append(float(np.float64(total) / (np.float64(nb - lag) * np.float64(c))))
    return curve


def average(curves):
    out = []
    for j in range(len(curves[0])):
        total = 0.0
        for curve in curves:
            total += curve[j]
        out.append(total / float(len(curves)))
    return out


def intensity_file(channels, counts, bin_width_us=1, acquisition_time_ms=None, tail=b""):
    """An "IT02" data file: header, then per bin its time and one u32 count per channel."""
    header = json_text({"channels": list(channels), "bin_width_micros": bin_width_us,
                        "acquisition_time_millis": acquisition_time_ms, "laser_period_ns": 25.0})
    counts = np.asarray(counts, dtype=np.uint32).reshape(-1, len(channels))
    records = np.zeros(len(counts), dtype=[("time", "<f8"), ("counts", "<u4", (len(channels),))])
    records["time"] = np.arange(len(counts)) * bin_width_us * 1000.0
    records["counts"] = counts
    return b"IT02" + struct.pack("<I", len(header.encode())) + header.encode() + records.tobytes() + tail


def read_intensity_file(data):
    """(channel numbers, traces) of a well-formed "IT02" file, trailing partial record dropped."""
    assert data[:4] == b"IT02"
    (length,) = struct.unpack_from("<I", data, 4)
    header = json.loads(data[8:8 + length])
    n = len(header["channels"])
    body = data[8 + length:]
    record = 8 + 4 * n
    whole = len(body) // record
    records = np.frombuffer(body[:whole * record], dtype=[("time", "<f8"), ("counts", "<u4", (n,))])
    return header["channels"], [records["counts"][:, k].astype(np.uint64) for k in range(n)]


# Numbers and texts as the files write them.

def _digits(value):
    """Shortest round-trip digits (no trailing zeros) and the count of digits before the point."""
    _, digits, exponent = Decimal(repr(abs(value))).as_tuple()
    text = "".join(map(str, digits)).rstrip("0") or "0"
    exponent += len(digits) - len(text)
    return text, len(text) + exponent


def json_number(value):
    if not math.isfinite(value):
        return "null"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    if value == 0.0:
        return sign + "0.0"
    digits, point = _digits(value)
    if len(digits) <= point <= 16:
        return sign + digits + "0" * (point - len(digits)) + ".0"
    if 0 < point <= 16:
        return sign + digits[:point] + "." + digits[point:]
    if -5 < point <= 0:
        return sign + "0." + "0" * -point + digits
    return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(point - 1)


def plain_number(value):
    """The text export's numbers: positional, never an exponent."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == 0.0:
        return "0.000000000000000"
    sign = "-" if value < 0 else ""
    digits, point = _digits(value)
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return sign + digits[:point] + "." + digits[point:]


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def json_string(text):
    """Quotation mark, backslash and control characters escaped; everything else as it is."""
    def escape(match):
        ch = match.group()
        return _SHORT_ESCAPES.get(ch, f"\\u{ord(ch):04x}")
    return '"' + re.sub(r'["\\\x00-\x1f]', escape, text) + '"'


def json_text(value):
    """Compact JSON of dicts (in insertion order), lists and tuples, ints, floats, bools, None, str."""
    if isinstance(value, dict):
        return "{" + ",".join(json_string(k) + ":" + json_text(v) for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(json_text(v) for v in value) + "]"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return json_number(value)
    if isinstance(value, str):
        return json_string(value)
    raise TypeError(type(value))


def calculation_json(intensities_length, correlations, num_acquisitions, enabled_channels, bin_width,
                     acquisition_time, notes, export_data, lags, g2_correlations):
    """The stored calculation; g2_correlations as [((first, second), [curve, ...]), ...]."""
    return json_text({
        "intensities_length": intensities_length, "correlations": [list(p) for p in correlations],
        "num_acquisitions": num_acquisitions, "enabled_channels": list(enabled_channels), "bin_width": bin_width,
        "acquisition_time": acquisition_time, "notes": notes, "export_data": export_data, "lag_index": list(lags),
        "g2_correlations": [[list(pair), [list(curve) for curve in curves]] for pair, curves in g2_correlations],
    })


def export_binary(result):
    """The "FCS1" export of a PostProcessingFCSOutput."""
    first = json_text({
        "acquisition_time": result.acquisition_time, "bin_width": result.bin_width,
        "correlations": [list(p) for p in result.correlations], "enabled_channels": result.enabled_channels,
        "notes": result.notes, "num_acquisitions": result.num_acquisitions}).encode()
    second = json_text({
        "g2_correlations": [[list(pair), curves] for pair, curves in result.g2_correlations],
        "lag_index": result.lag_index}).encode()
    return b"FCS1" + struct.pack("<I", len(first)) + first + struct.pack("<I", len(second)) + second


def export_text(result):
    lines = ["Tau".ljust(10) + "".join(f"Ch{a + 1} - Ch{b + 1}".ljust(25) for (a, b), _ in result.g2_correlations)]
    for j, lag in enumerate(result.lag_index):
        lines.append(str(lag) + "".join("\t" + plain_number(curves[0][j])
                                        for _, curves in result.g2_correlations if curves))
    return "\n".join(lines) + "\n"
