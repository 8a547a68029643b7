"""Plain-Python model of the spectroscopy acquisition with phasors and calibration, written
independently of the module.

Given the event words of a recording, the start arguments and the text of a reference file it
returns the exact bytes of the data, phasors and time-tagger files, the calibration and pointer
file texts, the "Normalized time: " lines and the items `pull_from_queue` delivers. Words are
processed one by one in a single pass; the replay's block boundaries do not appear here.
"""
import decimal
import json
import math
import struct
from dataclasses import dataclass, field
from typing import Optional

from intensity_reference import json_number, with_magic

STAMP_FACTOR = 0.99609375  # 255/256: one time-stamp count is 255/256 of a laser period
BIN_FRACTION = 0.00390625  # 1/256
PI = 3.141592653589793
TWO_PI = 6.283185307179586
MARKERS = (("P", 80), ("L", 76), ("F", 70))  # time-tagger records come in this order


@dataclass(frozen=True)
class Layout:
    channel_bits: tuple  # None where the layout has no flag
    coarse_shift: int
    coarse_shift_second: Optional[int]  # dual layouts only
    coarse_mask: int
    marker_bits: dict  # letter -> bit

    @property
    def step(self):
        return 256 // (self.coarse_mask + 1)

    @property
    def dual(self):
        return self.coarse_shift_second is not None


def _layout(bits, mask, l_bit, p_bit, second=None):
    return Layout(tuple(bits) + (None,) * (8 - len(bits)), 14, second, mask, {"P": p_bit, "L": l_bit, "F": 13})


# Written out from the layout table rather than derived, so a wrong rule cannot hide in a formula.
LAYOUTS = {
    (80.0, False): _layout((17, 18, 19, 20, 23, 24, 25, 26), 7, 21, 22),
    (40.0, False): _layout((18, 19, 20, 21, 24, 25, 26, 27), 15, 22, 23),
    (20.0, False): _layout((19, 20, 21, 22, 25, 26, 27, 28), 31, 23, 24),
    (10.0, False): _layout((20, 21, 22, 23, 26, 27, 28, 29), 63, 24, 25),
    (80.0, True): _layout((19, 25), 31, 26, 27, second=20),
    (40.0, True): _layout((20, 27), 63, 28, 29, second=21),
}


def nearest_frequency(frequency_mhz):
    best = 10.0
    for candidate in (10.0, 20.0, 40.0, 80.0):
        if abs(candidate - frequency_mhz) < abs(best - frequency_mhz):  # ties keep the lower one
            best = candidate
    return best


def is_dual(channels, frequency_mhz):
    return list(channels) in ([0], [1], [0, 1]) and nearest_frequency(frequency_mhz) in (80.0, 40.0)


def layout_for(frequency_mhz, dual):
    nearest = nearest_frequency(frequency_mhz)
    return LAYOUTS[(nearest, dual and nearest in (80.0, 40.0))]


def laser_period_ns(frequency_mhz):
    return (1.0 / frequency_mhz) * 1000.0


def micro_bins(layout, word):
    fine = word & 0xFF
    mask, step = layout.coarse_mask, layout.step
    bin_a = 255 - ((fine + (mask - ((word >> layout.coarse_shift) & mask)) * step) % 256)
    if not layout.dual:
        return bin_a, 0
    return bin_a, 255 - ((fine + (mask - ((word >> layout.coarse_shift_second) & mask)) * step) % 256)


def micro_time_ns(bin_, period_ns):
    return bin_ * period_ns * BIN_FRACTION * STAMP_FACTOR


class MacroTime:
    def __init__(self, period_ns):
        self.period_ns = period_ns
        self.previous = 0
        self.wraps = 0

    def __call__(self, word):
        stamp = word & 0x1FFF
        if stamp < self.previous:  # an equal stamp is no wrap
            self.wraps = (self.wraps + 1) % (1 << 32)
        self.previous = stamp
        return (stamp + self.wraps * 8192.0) * self.period_ns * STAMP_FACTOR


def emission_interval_ns(n_entries, with_reference):
    table = {0: (0.0, 0.0), 1: (50e6, 600e6), 2: (100e6, 800e6), 3: (150e6, 900e6)}
    return table.get(n_entries, (200e6, 1000e6))[1 if with_reference else 0]


def plain_decimal(value):
    """Shortest round-trip digits written out positionally, no exponent, no '.0' on whole numbers."""
    text = format(decimal.Decimal(repr(float(value))), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


# Phasors.

_TRIG = {}


def _trig_table(k):
    # The same values every time; cached only to keep the model quick.
    if k not in _TRIG:
        angles = [(i + i) * PI * float(k) * 0.00390625 for i in range(256)]
        _TRIG[k] = ([math.sin(a) for a in angles], [math.cos(a) for a in angles])
    return _TRIG[k]


def raw_phasor(histogram, k):
    """(phase, modulation); NaN for an empty histogram."""
    sines, cosines = _trig_table(k)
    total = 0.0
    for h in histogram:
        total += float(h)
    s_sum = 0.0
    g_sum = 0.0
    for i in range(256):
        s_sum += sines[i] * float(histogram[i])
    for i in range(256):
        g_sum += cosines[i] * float(histogram[i])
    s = _divide(s_sum, total)
    g = _divide(g_sum, total)
    return math.atan2(s, g), math.sqrt(g * g + s * s)


def _divide(a, b):
    """IEEE division: Python raises where C gives ±inf or NaN."""
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def reference_phasors(tau_ns, period_ns, harmonics):
    """Per harmonic (φ_k, M_k) of a single exponential decay of lifetime tau_ns."""
    f = 1_000_000_000.0 / period_ns
    tau = tau_ns * 0.000000001
    result = []
    for k in range(1, harmonics + 1):
        x = 1.0 / ((float(k) * TWO_PI) * f)
        ratio = tau / x
        result.append((math.atan2(tau, x), math.sqrt(1.0 / (ratio * ratio + 1.0))))
    return result


class Refused(Exception):
    """The module refuses the start with Init(code)."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def load_reference(text, harmonics, n_entries):
    """Per entry and harmonic the (phase offset, modulation factor) pair of a reference file's text."""
    try:
        content = json.loads(text)
    except ValueError:
        raise Refused("REFERENCE_FILE_INVALID") from None
    if not isinstance(content, dict):
        raise Refused("REFERENCE_FILE_INVALID")
    file_harmonics = content.get("harmonics")
    calibrations = content.get("calibrations")
    if not (isinstance(file_harmonics, int) and not isinstance(file_harmonics, bool) and file_harmonics >= 0):
        raise Refused("REFERENCE_FILE_INVALID")
    if not isinstance(calibrations, list):
        raise Refused("REFERENCE_FILE_INVALID")
    if file_harmonics != harmonics:
        raise Refused("REFERENCE_FILE_HARMONIC_MISMATCH")
    if len(calibrations) != n_entries:
        raise Refused("REFERENCE_FILE_CHANNEL_MISMATCH")
    pairs = []
    for entry in calibrations:
        if not isinstance(entry, list) or len(entry) < harmonics:
            raise Refused("REFERENCE_FILE_INVALID")
        entry_pairs = []
        for element in entry[:harmonics]:
            if isinstance(element, list) and len(element) >= 2 and _is_number(element[0]) and _is_number(element[1]):
                entry_pairs.append((float(element[0]), float(element[1])))
            else:
                entry_pairs.append((0.0, 0.0))
        pairs.append(entry_pairs)
    return pairs


# JSON in the calibration file's indented form.

def pretty_json(value, depth=0):
    pad = "  " * (depth + 1)
    if isinstance(value, dict):
        members = [pad + json.dumps(k) + ": " + pretty_json(v, depth + 1) for k, v in value.items()]
        return "{\n" + ",\n".join(members) + "\n" + "  " * depth + "}" if members else "{}"
    if isinstance(value, (list, tuple)):
        elements = [pad + pretty_json(v, depth + 1) for v in value]
        return "[\n" + ",\n".join(elements) + "\n" + "  " * depth + "]" if elements else "[]"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return json_number(value)
    return json.dumps(value, ensure_ascii=False)


# The acquisition.

@dataclass
class Outcome:
    data: bytes
    phasors: Optional[bytes]  # None: the file is deleted at the end
    tagger: Optional[bytes]
    calibration: Optional[str]
    pid: Optional[str]
    printed: list[str]  # the "Normalized time: " lines, without line breaks
    items: list
    dual: bool = False
    data_records: list = field(default_factory=list)  # (time, [histogram per entry]) for checks
    phasor_records: list = field(default_factory=list)  # (time, channel, harmonic, g, s) for checks
    calibrations: list = field(default_factory=list)  # the final [entry][harmonic] pairs, with tau_ns


def file_header(magic, file_type, phasors_path, data_path, channels, bin_width_micros, acquisition_time_millis,
                period_ns, tau_ns, harmonics):
    return with_magic(magic, [
        ("file_type", file_type), ("phasors_file", phasors_path), ("data_file", data_path),
        ("channels", list(channels)), ("bin_width_micros", bin_width_micros),
        ("acquisition_time_millis", acquisition_time_millis), ("laser_period_ns", period_ns),
        ("tau_ns", tau_ns), ("harmonics", harmonics)])


def simulate(words, channels, bin_width_micros, frequency_mhz, acquisition_time_millis=None, time_tagger=True,
             tau_ns=None, reference_text=None, harmonics=None, data_path="data.bin", phasors_path="phasors.bin"):
    """The whole acquisition; raises Refused where the module refuses the start with a reference file."""
    channels = list(channels)
    harmonics = 1 if harmonics is None else harmonics
    tau_ns = None if tau_ns is None else float(tau_ns)
    n = len(channels)
    with_reference = reference_text is not None
    loaded = load_reference(reference_text, harmonics, n) if with_reference else None

    period = laser_period_ns(frequency_mhz)
    bin_width_ns = bin_width_micros * 1000.0
    dual = is_dual(channels, frequency_mhz)
    layout = layout_for(frequency_mhz, dual)
    interval = emission_interval_ns(n, with_reference)
    limit = None if acquisition_time_millis is None else acquisition_time_millis * 1_000_000.0
    flag_bits = [layout.channel_bits[c] for c in channels]
    uses_second = [dual and c != 0 for c in channels]
    marker_bits = [(layout.marker_bits[letter], code) for letter, code in MARKERS]
    references = reference_phasors(tau_ns, period, harmonics) if tau_ns is not None else None

    header = {"channels": channels, "bin_width_micros": bin_width_micros,
              "acquisition_time_millis": acquisition_time_millis, "period_ns": period, "tau_ns": tau_ns,
                  "harmonics": harmonics}
    data = bytearray(file_header("SP01", "spectroscopy", phasors_path if with_reference else None, data_path,
                                 **header))
    phasors = bytearray(file_header("SPF1", "phasors", phasors_path, data_path, **header)) if with_reference else None
    tagger = None
    if time_tagger:
        tagger = bytearray(with_magic("STT1", [("file_type", "time_tagger_spectroscopy"), ("channels", channels),
                                               ("laser_period_ns", period)]))
    data_record = struct.Struct("<d" + "256I" * n)
    phasor_record = struct.Struct("<dIIdd")
    tagger_record = struct.Struct("<Bdd")
    zero_histograms = [0] * (256 * n)

    out = Outcome(b"", None, None, None, None, [], [], dual)
    bins = [[0] * 256 for _ in channels]
    totals = [[0] * 256 for _ in channels]
    live = [[0] * 256 for _ in channels]
    calibration = [[(0.0, 0.0)] * harmonics for _ in channels]
    lists = [[[] for _ in range(harmonics)] for _ in channels]  # (s, g) per entry and harmonic
    last_bin = 0.0
    last_emission = 0.0
    macro_time = MacroTime(period)

    for word in words:
        bin_a, bin_b = micro_bins(layout, word)
        chosen = []
        for i in range(n):
            if flag_bits[i] is not None and word >> flag_bits[i] & 1:
                b = bin_b if uses_second[i] else bin_a
                bins[i][b] = (bins[i][b] + 1) & 0xFFFFFFFF
                totals[i][b] = (totals[i][b] + 1) & 0xFFFFFFFF
                live[i][b] = (live[i][b] + 1) & 0xFFFFFFFF
                chosen.append((channels[i], b))
        m = macro_time(word)
        last = limit is not None and m >= limit

        if m - last_bin > bin_width_ns or last:
            d = math.floor(m / bin_width_ns) * bin_width_ns
            count = int(min(max((d - last_bin) / bin_width_ns, 0.0), 4294967295.0))
            running = last_bin
            for _ in range(count - 1):  # fillers for the empty bins skipped over
                running += bin_width_ns
                out.printed.append("Normalized time: " + plain_decimal(running))
                data += data_record.pack(running, *zero_histograms)
                out.data_records.append((running, [[0] * 256 for _ in channels]))
            data += data_record.pack(d, *(h for histogram in bins for h in histogram))
            out.data_records.append((d, [list(h) for h in bins]))
            if references is not None:
                for k in range(1, harmonics + 1):
                    phi_k, m_k = references[k - 1]
                    for j in range(n):
                        phase, modulation = raw_phasor(bins[j], k)
                        calibration[j][k - 1] = (phase - phi_k, _divide(modulation, m_k))
            if with_reference:
                for k in range(1, harmonics + 1):
                    for j in range(n):
                        phase, modulation = raw_phasor(bins[j], k)
                        offset, factor = loaded[j][k - 1]
                        phi = phase - offset
                        magnitude = _divide(modulation, factor)
                        # C's sin and cos give NaN for a non-finite angle where Python's raise.
                        s = magnitude * (math.sin(phi) if math.isfinite(phi) else math.nan)
                        g = magnitude * (math.cos(phi) if math.isfinite(phi) else math.nan)
                        s = 0.0 if math.isnan(s) else s
                        g = 0.0 if math.isnan(g) else g
                        phasors += phasor_record.pack(d, channels[j], k, g, s)
                        out.phasor_records.append((d, channels[j], k, g, s))
                        lists[j][k - 1].append((s, g))
            bins = [[0] * 256 for _ in channels]
            last_bin = d

        if time_tagger:
            for c, b in chosen:
                tagger += tagger_record.pack(c, micro_time_ns(b, period), m)
            marker_micro = micro_time_ns(bin_b if dual else bin_a, period)
            for bit, code in marker_bits:
                if word >> bit & 1:
                    tagger += tagger_record.pack(code, marker_micro, m)

        if m - last_emission >= interval or last:
            for i in range(n):
                out.items.append(((channels[i],), (m,), tuple(live[i])))
                if with_reference:
                    out.items.append(phasors_item(channels[i], 1, lists[i][0]))
                    lists[i][0] = []
            live = [[0] * 256 for _ in channels]
            last_emission = m

        if last:
            break

    if with_reference:
        for j in range(n):
            for k in range(1, harmonics + 1):
                if lists[j][k - 1]:
                    out.items.append(phasors_item(channels[j], k, lists[j][k - 1]))
    out.items.append(("end",))

    out.data = bytes(data)
    out.phasors = bytes(phasors) if with_reference else None
    out.tagger = bytes(tagger) if time_tagger else None
    if tau_ns is not None:
        calibration_path = data_path + ".calibration.json"
        out.calibration = pretty_json({
            "bin_width_micros": bin_width_micros,
            "calibrations": [[list(pair) for pair in entry] for entry in calibration],
            "channels": channels,
            "curves": totals,
            "harmonics": harmonics,
            "laser_period_ns": period,
            "tau_ns": tau_ns,
        })
        out.pid = "reference=" + calibration_path
        out.calibrations = calibration
    return out


def phasors_item(channel, harmonic, points):
    return (("sp_phasors",), (channel,), (harmonic,), tuple((g, s) for s, g in points))


# Building words for tests.

def make_word(layout, stamp, channels=(), markers="", coarse=0, coarse_second=0, unused=0):
    """A word with the given 13-bit stamp (its low byte is the fine field), flags and coarse fields;
    `unused` lands on the bits above the layout's highest field."""
    word = stamp & 0x1FFF
    word |= (coarse & layout.coarse_mask) << layout.coarse_shift
    if layout.dual:
        word |= (coarse_second & layout.coarse_mask) << layout.coarse_shift_second
    for c in channels:
        word |= 1 << layout.channel_bits[c]
    for letter in markers:
        word |= 1 << layout.marker_bits[letter]
    top = max(layout.marker_bits.values()) if layout.dual else max(layout.channel_bits)
    return (word | unused << (top + 1)) & 0xFFFFFFFF


def words_at(layout, events):
    """Words from (absolute stamp count, word keyword arguments) events with non-decreasing counts;
    idle words keep every gap below a whole stamp cycle so no roll-over goes unseen."""
    words = []
    previous = 0
    for count, fields in events:
        assert count >= previous
        while count - previous >= 8192:
            previous += 8000
            words.append(make_word(layout, previous, coarse=1))
        words.append(make_word(layout, count, **fields))
        previous = count
    return words
