"""Quick-look plots of the module's files: decay histograms, phasors, intensity traces and FCS curves.

`plot_file(path, "out.png")` picks the plot from the file's kind; the per-kind functions return a
matplotlib Figure to adjust or save. Figures are drawn on the Agg canvas directly, without pyplot,
so nothing here changes the backend or the figures of the caller's own pyplot session.
"""
import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.offsetbox import AnnotationBbox, TextArea

from .. import files, phasor
from ..files import FCS_KINDS, StoredFile, describe, open_file, readable, whole_file

Source = Union[str, Path, StoredFile]

DPI = 100
FIGURE_INCHES = (8.0, 5.0)
PHASOR_INCHES = (7.0, 6.0)
SCATTER_POINTS = 5000  # more phasor points are drawn as a 2-D histogram
HISTOGRAM_CELLS = 120  # cells across the g axis of that histogram
TRACE_POINTS = 2000  # longer traces are averaged down to about this many points per channel
MARKERS = ("o", "s", "^", "D", "v", "P", "X", "*")
_RATE_UNITS = ((1e6, "MHz"), (1e3, "kHz"), (1.0, "counts/s"))


def plot_file(source: Source, out_path: Union[str, Path], *, start_ns: Optional[float] = None,
              stop_ns: Optional[float] = None) -> Path:
    """Draws the plot of the file's kind into `out_path` (format from its suffix, PNG usually); returns the path.

    Parameters
    ----------
    source : str, Path or StoredFile
        The file, opened or not.
    out_path : str or Path
        The picture to write; its suffix gives the format (PNG usually).
    start_ns, stop_ns : float, optional
        Keep bins (or events) with start <= time < stop; FCS curves have no time window.

    Returns
    -------
    Path
        `out_path`.

    Raises
    ------
    ValueError
        The file's kind has no plot, holds nothing to plot, or is FCS curves with a time window.

    Examples
    --------
    The decays of an in-memory spectroscopy file of one channel:

    >>> import tempfile
    >>> import numpy as np
    >>> from pathlib import Path
    >>> from tyvo_tools import files
    >>> records = np.zeros(1, dtype=files.spectroscopy_record(1))
    >>> records["counts"][:, 0] = np.round(1e4 * np.exp(-(np.arange(256) + 0.5) * (12.5 / 256) / 2.0))
    >>> header = {"channels": [0], "laser_period_ns": 12.5, "bin_width_micros": 1000, "harmonics": 1}
    >>> stored = files.StoredFile(Path("spectroscopy_1.bin"), files.SPECTROSCOPY, header, records)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     picture = plot_file(stored, Path(folder) / "decays.png")
    ...     picture.read_bytes()[1:4]
    b'PNG'
    """
    stored = _open(source)
    if stored.kind in (files.SPECTROSCOPY, files.SPECTROSCOPY_TIME_TAGGER):
        figure = decay_figure(stored, start_ns=start_ns, stop_ns=stop_ns)
    elif stored.kind == files.PHASORS:
        figure = phasor_figure(stored, start_ns=start_ns, stop_ns=stop_ns)
    elif stored.kind == files.INTENSITY:
        figure = intensity_figure(stored, start_ns=start_ns, stop_ns=stop_ns)
    elif stored.kind in FCS_KINDS:
        if start_ns is not None or stop_ns is not None:
            raise ValueError(f"{stored.path}: FCS curves have no time window; plot them without start_ns/stop_ns")
        figure = correlation_figure(stored)
    else:
        raise ValueError(f"{stored.path}: no plot for {stored.description} (plots exist for spectroscopy data, "
                         f"spectroscopy time-tagger files, phasors, intensity data and FCS curves)")
    return _save(figure, out_path)


def decay_figure(source: Source, *, start_ns: Optional[float] = None, stop_ns: Optional[float] = None) -> Figure:
    """Photons per micro-time bin of each channel (log scale), summed over the bins in the window.

    Parameters
    ----------
    source : str, Path or StoredFile
        The file, opened or not.
    start_ns, stop_ns : float, optional
        Keep bins with start <= time < stop; None: from the start, to the end.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn on the Agg canvas, to adjust or save.

    Raises
    ------
    ValueError
        The file is of another kind, or holds nothing to plot.
    """
    stored = _checked(source, files.SPECTROSCOPY, files.SPECTROSCOPY_TIME_TAGGER)
    period_ns = files.known_laser_period_ns(stored, "micro times")
    curves = files.decay_curves(stored, start_ns, stop_ns)
    if not any(curve.sum() for curve in curves.values()):
        raise ValueError(f"{stored.path}: no photons{_window_text(start_ns, stop_ns)}")
    micro_ns = files.micro_times_ns(period_ns)
    figure, axes = _figure(FIGURE_INCHES)
    for channel, curve in curves.items():
        counts = curve.astype(np.float64)
        counts[counts == 0] = np.nan  # empty bins have no place on a log scale: leave gaps, not drops to the axis
        axes.plot(micro_ns, counts, drawstyle="steps-post", label=f"channel {channel} ({int(curve.sum()):,} photons)")
    axes.set_yscale("log")
    axes.set_xlim(0.0, period_ns)
    axes.set_xlabel("Micro time (ns)")
    axes.set_ylabel("Photons per bin (counts)")
    axes.set_title(f"Decay histograms: {readable(stored.path.name)}{_window_text(start_ns, stop_ns)}\n"
                   f"laser period {period_ns:g} ns, {files.HISTOGRAM_BINS} bins")
    axes.legend()
    axes.grid(True, which="major", alpha=0.3)
    return figure


def phasor_figure(source: Source, *, start_ns: Optional[float] = None, stop_ns: Optional[float] = None) -> Figure:
    """Calibrated phasor points per channel and harmonic on the universal semicircle.

    Up to SCATTER_POINTS points are drawn one by one; more become a 2-D histogram (log colour scale), so
    that no point hides under another. Each group's mean point is marked and annotated with its apparent
    phase and modulation lifetimes; lifetime ticks along the semicircle read single-exponential lifetimes,
    outside for the lowest harmonic shown and inside for the next. The axes hold every point, the
    semicircle and its ticks.

    Parameters
    ----------
    source : str, Path or StoredFile
        The file, opened or not.
    start_ns, stop_ns : float, optional
        Keep bins with start <= time < stop; None: from the start, to the end.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn on the Agg canvas, to adjust or save.

    Raises
    ------
    ValueError
        The file is of another kind, or holds nothing to plot.
    """
    stored = _checked(source, files.PHASORS)
    period_ns = files.known_laser_period_ns(stored, "lifetimes")
    records = stored.records[_selected(stored, start_ns, stop_ns)]
    g_all, s_all = np.asarray(records["g"], dtype=np.float64), np.asarray(records["s"], dtype=np.float64)
    finite = np.isfinite(g_all) & np.isfinite(s_all)
    if not finite.any():
        hint = (f" (all {len(records)} are infinite or NaN: the calibration used had a modulation factor of 0, "
                f"see `tyvo calibrate`)") if len(records) else ""
        raise ValueError(f"{stored.path}: no phasor points{_window_text(start_ns, stop_ns)}{hint}")
    groups = sorted({(int(c), int(k)) for c, k in zip(records["channel"][finite], records["harmonic"][finite])})
    channels = sorted({c for c, _ in groups})
    harmonics = sorted({k for _, k in groups})
    frequency_mhz = 1000.0 / period_ns
    g_shown, s_shown = g_all[finite], s_all[finite]
    as_histogram = len(g_shown) > SCATTER_POINTS

    figure, axes = _figure(PHASOR_INCHES)
    angle = np.linspace(0.0, math.pi, 361)
    axes.plot(0.5 + 0.5 * np.cos(angle), 0.5 * np.sin(angle), color="0.4", linewidth=1.0, zorder=1)
    reach = [_lifetime_ticks(axes, frequency_mhz, harmonic, inside=bool(side))
             for side, harmonic in enumerate(harmonics[:2])]
    margin = 0.05 + max(reach, default=0.0)
    g_low, g_high = min(0.0, g_shown.min()) - margin, max(1.0, g_shown.max()) + margin
    s_low, s_high = min(0.0, s_shown.min()) - margin, max(0.5, s_shown.max()) + margin
    if as_histogram:
        from matplotlib.colors import LogNorm

        bins = (np.linspace(g_low, g_high, HISTOGRAM_CELLS + 1),
                np.linspace(s_low, s_high, round(HISTOGRAM_CELLS * (s_high - s_low) / (g_high - g_low)) + 1))
        *_, image = axes.hist2d(g_shown, s_shown, bins=bins, norm=LogNorm(), cmap="viridis", zorder=0)
        figure.colorbar(image, ax=axes, shrink=0.6, label="points per cell")
    for channel, harmonic in groups:
        mine = finite & (records["channel"] == channel) & (records["harmonic"] == harmonic)
        g, s = g_all[mine], s_all[mine]
        colour = f"C{channels.index(channel) % 10}" if not as_histogram else "white"
        edge = "black" if not as_histogram else f"C{channels.index(channel) % 10}"
        marker = MARKERS[harmonics.index(harmonic) % len(MARKERS)]
        label = f"channel {channel}, harmonic {harmonic}"
        # Bins hold about equal photon counts, so the plain mean stands for the pooled phasor.
        g_mean, s_mean = float(g.mean()), float(s.mean())
        if as_histogram:
            axes.scatter([g_mean], [s_mean], s=90, color=colour, marker=marker, edgecolors=edge, linewidths=1.8,
                         zorder=3, label=label + " (mean)")
        else:
            axes.scatter(g, s, s=18, color=colour, marker=marker, alpha=0.6, zorder=2, label=label)
            axes.scatter([g_mean], [s_mean], s=90, color=colour, marker=marker, edgecolors=edge, linewidths=1.2,
                         zorder=3)
        text_colour = f"C{channels.index(channel) % 10}"
        tau_phase = float(phasor.phase_lifetime_ns(g_mean, s_mean, frequency_mhz, harmonic))
        with np.errstate(invalid="ignore"):
            tau_modulation = float(phasor.modulation_lifetime_ns(g_mean, s_mean, frequency_mhz, harmonic))
        offset = _outward(g_mean, s_mean)
        alignment = "left" if g_mean >= 0.5 else "right"
        axes.annotate(f"τφ = {tau_phase:.2f} ns", (g_mean, s_mean), xytext=offset, textcoords="offset points",
                      ha=alignment, va="bottom", color=text_colour, fontsize=9,
                      arrowprops={"arrowstyle": "-", "color": text_colour, "linewidth": 0.8})
        # The modulation lifetime goes right under the phase lifetime, as a box so the axes' texts stay
        # one per group.
        axes.add_artist(AnnotationBbox(
            TextArea(f"τM = {tau_modulation:.2f} ns", textprops={"color": text_colour, "fontsize": 9}),
            (g_mean, s_mean), xybox=offset, boxcoords="offset points", frameon=False, pad=0.0,
            box_alignment=(0.0 if alignment == "left" else 1.0, 1.0)))
    axes.set_xlim(g_low, g_high)
    axes.set_ylim(s_low, s_high)
    axes.set_aspect("equal")
    _hold_annotations(figure, axes)
    axes.axhline(0.0, color="0.8", linewidth=0.8, zorder=0)
    axes.set_xlabel("g")
    axes.set_ylabel("s")
    hidden = len(records) - int(finite.sum())
    shown = f"{len(g_shown)} points" + (f", {hidden} infinite or NaN not shown" if hidden else "")
    how = "2-D histogram" if as_histogram else "points"
    axes.set_title(f"Phasors: {readable(stored.path.name)}{_window_text(start_ns, stop_ns)}\n"
                   f"{frequency_mhz:g} MHz laser, {shown}\n{how}; marked: mean per group")
    # Below the axes: inside, it would cover points (mixtures fall inside the semicircle, long and short
    # lifetimes near its ends).
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2, fontsize=9, frameon=False)
    axes.grid(True, alpha=0.3)
    return figure


def _hold_annotations(figure: Figure, axes: Axes) -> None:
    """Widens the limits so the lifetime annotations, placed in points around their phasors, stay inside."""
    figure.canvas.draw()
    to_data = axes.transData.inverted()
    boxes = [artist.get_window_extent() for artist in list(axes.texts) + list(axes.artists)]
    if not boxes:
        return
    corners = to_data.transform(np.concatenate([box.get_points() for box in boxes]))
    (g_low, g_high), (s_low, s_high) = axes.get_xlim(), axes.get_ylim()
    pad = 0.02
    axes.set_xlim(min(g_low, corners[:, 0].min() - pad), max(g_high, corners[:, 0].max() + pad))
    axes.set_ylim(min(s_low, corners[:, 1].min() - pad), max(s_high, corners[:, 1].max() + pad))


def semicircle_lifetimes_ns(frequency_mhz: float, harmonic: int) -> list[float]:
    """Lifetimes worth a tick at this frequency and harmonic: 1-2-5 steps with ωτ between 0.1 and 10.

    Parameters
    ----------
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    harmonic : int
        The harmonic.

    Returns
    -------
    list of float
        The lifetimes in ns, shortest first.

    Examples
    --------
    >>> semicircle_lifetimes_ns(80.0, 1)
    [0.2, 0.5, 1.0, 2.0, 5.0, 10.0]
    """
    omega = phasor.angular_frequency_per_ns(frequency_mhz, harmonic)
    candidates = [step * 10.0 ** decade for decade in range(-3, 4) for step in (1.0, 2.0, 5.0)]
    return [tau for tau in candidates if 0.1 <= omega * tau <= 10.0]


def _lifetime_ticks(axes: Axes, frequency_mhz: float, harmonic: int, inside: bool) -> float:
    """Ticks of single-exponential lifetimes on the semicircle; returns how far they reach beyond it."""
    omega = phasor.angular_frequency_per_ns(frequency_mhz, harmonic)
    length, gap = 0.025, 0.06
    direction = -1.0 if inside else 1.0
    colour = "0.35" if not inside else "0.55"
    taus = semicircle_lifetimes_ns(frequency_mhz, harmonic)
    for tau in taus:
        g, s = 1.0 / (1.0 + (omega * tau) ** 2), omega * tau / (1.0 + (omega * tau) ** 2)
        ux, uy = (g - 0.5) / 0.5, s / 0.5  # unit vector from the centre (0.5, 0) through the point
        axes.plot([g, g + direction * length * ux], [s, s + direction * length * uy], color=colour,
                  linewidth=1.0, zorder=1)
        axes.add_artist(AnnotationBbox(TextArea(f"{tau:g}", textprops={"color": colour, "fontsize": 7}),
                                       (g + direction * gap * ux, s + direction * gap * uy), frameon=False,
                                       pad=0.0, zorder=1))
    if taus:
        # One label per harmonic, at its first tick's end of the arc, naming the unit and the harmonic.
        g0 = 1.0 / (1.0 + (omega * taus[0]) ** 2)
        axes.add_artist(AnnotationBbox(TextArea(f"τ (ns), harmonic {harmonic}",
                                                textprops={"color": colour, "fontsize": 7, "style": "italic"}),
                                       (g0, 0.0), xybox=(0.0, -10.0 if not inside else 10.0),
                                       boxcoords="offset points", frameon=False, pad=0.0, zorder=1,
                                       box_alignment=(0.5, 1.0 if not inside else 0.0)))
    return 0.0 if inside else gap + 0.03


def intensity_figure(source: Source, *, start_ns: Optional[float] = None,
                     stop_ns: Optional[float] = None) -> Figure:
    """Count rate of each channel against time; long traces are averaged down to about TRACE_POINTS points.

    Parameters
    ----------
    source : str, Path or StoredFile
        The file, opened or not.
    start_ns, stop_ns : float, optional
        Keep bins with start <= time < stop; None: from the start, to the end.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn on the Agg canvas, to adjust or save.

    Raises
    ------
    ValueError
        The file is of another kind, or holds nothing to plot.
    """
    stored = _checked(source, files.INTENSITY)
    selected = _selected(stored, start_ns, stop_ns)
    if not selected.any():
        raise ValueError(f"{stored.path}: no intensity bins{_window_text(start_ns, stop_ns)}")
    times_ns = np.asarray(stored.times_ns)[selected]
    rates_hz = files.intensity_trace_hz(stored)[selected]
    bin_width_us = float(files.bin_width_us(stored))
    group = max(1, math.ceil(len(times_ns) / TRACE_POINTS))
    times_ns, rates_hz = _averaged_trace(times_ns, rates_hz, group)
    scale, unit = next((scale, unit) for scale, unit in _RATE_UNITS if np.nanmax(rates_hz) >= scale or scale == 1.0)

    figure, axes = _figure(FIGURE_INCHES)
    for index, channel in enumerate(stored.channels):
        # Record times close their bins, hence steps drawn back to the previous time.
        axes.plot(times_ns * 1e-9, rates_hz[:, index] / scale, drawstyle="steps-pre", linewidth=0.8,
                  label=f"channel {channel}")
    axes.set_xlabel("Time (s)")
    axes.set_ylabel(f"Count rate ({unit})")
    axes.set_ylim(bottom=0.0)
    shown = f"{bin_width_us:g} µs bins" + (f", averaged over {group} bins ({group * bin_width_us:g} µs)"
                                           if group > 1 else "")
    axes.set_title(f"Intensity trace: {readable(stored.path.name)}{_window_text(start_ns, stop_ns)}\n{shown}")
    axes.legend()
    axes.grid(True, alpha=0.3)
    return figure


def correlation_figure(source: Source) -> Figure:
    """G(τ) of each channel pair (a, b) on a log lag-time axis: an export's average, a calculation's first curve.

    G(τ) = <δa(t)·δb(t+τ)> / (ā·b̄), channel b delayed by τ; it tends to 0 (the field's g2 is 1 + G).

    Parameters
    ----------
    source : str, Path or StoredFile
        The file, opened or not.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn on the Agg canvas, to adjust or save.

    Raises
    ------
    ValueError
        The file is of another kind, or holds nothing to plot.
    """
    stored = _checked(source, *FCS_KINDS)
    if len(stored.records) == 0:
        raise ValueError(f"{stored.path}: {stored.description} holds no lags; nothing to plot")
    if stored.bin_width_us is None:
        raise ValueError(f"{stored.path}: the file gives no bin width, so lag times are unknown")
    bin_width_us = float(stored.bin_width_us)
    lag_us = stored.lag_s * 1e6
    curves: list[tuple[tuple[int, int], np.ndarray]] = [(pair, stored.curves(pair)) for pair in stored.pairs]
    curves = [(pair, curve[0]) for pair, curve in curves if len(curve)]
    if not curves:
        raise ValueError(f"{stored.path}: {stored.description} holds no correlation curves; nothing to plot")
    # Lags past the end of the traces read as NaN: drawn as 0 they would show no correlation out to a minute
    # of lag. Lag 0 has no place on a log axis.
    shown = (lag_us > 0) & np.any([np.isfinite(curve) for _, curve in curves], axis=0)
    if not shown.any():
        raise ValueError(f"{stored.path}: the correlation curves hold no value past lag 0; nothing to plot")

    figure, axes = _figure(FIGURE_INCHES)
    for (first, second), curve in curves:
        axes.plot(lag_us[shown], curve[shown], marker=".", markersize=3, label=f"channel {first} × channel {second}")
    axes.set_xscale("log")
    axes.set_xlabel("Lag time τ (µs)")
    axes.set_ylabel("G(τ) = ⟨δa(t)·δb(t+τ)⟩ / (ā·b̄)")
    axes.axhline(0.0, color="0.6", linewidth=0.8)
    acquisitions = stored.header.get("num_acquisitions")
    if stored.kind == files.FCS_CALCULATION:
        what = "first curve per pair"
    elif acquisitions is None:
        what = "average of the stored runs"
    else:
        what = f"average of {acquisitions} acquisition{'' if acquisitions == 1 else 's'}"
    what += ", second channel delayed by τ"
    axes.set_title(f"FCS: {readable(stored.path.name)}\n{what}, {bin_width_us:g} µs bins")
    axes.legend()
    axes.grid(True, which="both", alpha=0.3)
    return figure


def _open(source: Source) -> StoredFile:
    return source if isinstance(source, StoredFile) else open_file(source)


def _checked(source: Source, *kinds: str) -> StoredFile:
    """The opened file, if of one of `kinds` and holding records."""
    stored = _open(source)
    if stored.kind not in kinds:
        wanted = " or ".join(describe(kind) for kind in kinds)
        raise ValueError(f"{stored.path}: is {stored.description}; this plot needs {wanted}")
    if len(stored.records) == 0 and stored.kind not in FCS_KINDS:
        hint = " (phasors are filled only when the acquisition had a reference_file)" \
            if stored.kind == files.PHASORS else ""
        raise ValueError(f"{stored.path}: {stored.description} holds no records; nothing to plot{hint}")
    return stored


def _figure(inches: tuple[float, float]) -> tuple[Figure, Axes]:
    figure = Figure(figsize=inches, dpi=DPI, layout="constrained")
    FigureCanvasAgg(figure)  # attaches itself; savefig then renders with Agg whatever pyplot uses
    return figure, figure.add_subplot()


def _selected(stored: StoredFile, start_ns: Optional[float], stop_ns: Optional[float]) -> npt.NDArray[np.bool_]:
    return files.time_window(stored.times_ns, start_ns, stop_ns)


def _window_text(start_ns: Optional[float], stop_ns: Optional[float]) -> str:
    if start_ns is None and stop_ns is None:
        return ""
    start = "start" if start_ns is None else f"{start_ns * 1e-9:g} s"
    stop = "end" if stop_ns is None else f"{stop_ns * 1e-9:g} s"
    return f" ({start} to {stop})"


def _averaged_trace(times_ns: np.ndarray, rates_hz: np.ndarray, group: int) -> tuple[np.ndarray, np.ndarray]:
    """Mean rates over consecutive groups of `group` bins, each at its last bin's time; a short last group kept."""
    ends = np.arange(group, len(times_ns) + group, group).clip(max=len(times_ns))
    starts = ends - np.diff(ends, prepend=0)
    return times_ns[ends - 1], np.add.reduceat(rates_hz, starts, axis=0) / (ends - starts)[:, None]


def _outward(g: float, s: float, distance: float = 28.0) -> tuple[float, float]:
    """Text offset (points) pointing away from the semicircle's centre, so labels sit outside it."""
    dx, dy = g - 0.5, s
    norm = math.hypot(dx, dy) or 1.0
    return distance * dx / norm, distance * dy / norm


# FLIM images (`tyvo image`)

def plot_image_file(path: Union[str, Path], out_path: Union[str, Path], *, channel: int = 0,
                    harmonic: int = 1) -> Path:
    """Draws a FLIM image or phasor file of `tyvo image` into `out_path`; returns the path.

    The figure (see `flim_figure`) shows the intensity image, the τφ map with a colour bar in ns
    and the phasors' 2-D histogram on the semicircle; the image or phasor file beside `path`
    is used too when present.

    Parameters
    ----------
    path : str or Path
        An image file (.ome.tif) or phasor file (.phasor.ome.tif) of `tyvo image`.
    out_path : str or Path
        The picture to write; its suffix gives the format (PNG usually).
    channel : int
        The channel entry to show.
    harmonic : int
        The harmonic of the lifetimes and phasors.

    Returns
    -------
    Path
        `out_path`.

    Raises
    ------
    ValueError
        The file lacks that channel entry or harmonic.
    """
    figure = flim_figure(path, channel=channel, harmonic=harmonic)
    return _save(figure, out_path)


def _save(figure: Figure, out_path: Union[str, Path]) -> Path:
    """Writes `figure` whole to `out_path`, in the format its suffix names (PNG without one)."""
    out_path = Path(out_path)
    image_format = out_path.suffix[1:].lower() or "png"  # the partial name's suffix names no format
    with whole_file(out_path) as partial:
        figure.savefig(partial, dpi=DPI, format=image_format)
    return out_path


def _description(arrays: Mapping[str, object], path: Path) -> dict[str, Any]:
    """The description an image or phasor file keeps beside its arrays."""
    description = arrays.get("description")
    if not isinstance(description, dict):
        raise ValueError(f"{path}: holds no description of the image")
    return description


def _flim_arrays(path: Path, harmonic: int) -> dict[str, Any]:
    from ..flim import phasor_images, read_image, read_phasors

    name = path.name
    if name.endswith(".phasor.ome.tif"):
        phasors, image_path = read_phasors(path), path.with_name(name[:-len(".phasor.ome.tif")] + ".ome.tif")
        intensity = read_image(image_path)["intensity"] if image_path.is_file() else phasors["mean"] * 256
        return {"intensity": intensity, "g": phasors["g"], "s": phasors["s"], "tau": phasors["tau_phase_ns"],
                "frequency_mhz": phasors["frequency_mhz"], "description": _description(phasors, path)}
    phasor_path = path.with_name(name[:-len(".ome.tif")] + ".phasor.ome.tif") if name.endswith(".ome.tif") else None
    if phasor_path is not None and phasor_path.is_file():
        return _flim_arrays(phasor_path, harmonic)
    stored = read_image(path)
    description = _description(stored, path)
    frequency_mhz = float(description.get("frequency_mhz") or math.nan)
    images = phasor_images(stored["decay"], frequency_mhz, harmonics=harmonic)
    return {"intensity": stored["intensity"], "g": images.g_raw, "s": images.s_raw, "tau": images.tau_phase_ns,
            "frequency_mhz": frequency_mhz, "description": description}


def flim_figure(path: Union[str, Path], *, channel: int = 0, harmonic: int = 1) -> Figure:
    """Intensity, lifetime map (τφ, ns) and phasor 2-D histogram of one channel entry and harmonic.

    Parameters
    ----------
    path : str or Path
        An image file (.ome.tif) or phasor file (.phasor.ome.tif) of `tyvo image`; the other
        one beside it is used too when present.
    channel : int
        The channel entry to show.
    harmonic : int
        The harmonic of the lifetimes and phasors.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn on the Agg canvas, to adjust or save.

    Raises
    ------
    ValueError
        The file lacks that channel entry or harmonic.
    """
    path = Path(path)
    arrays = _flim_arrays(path, harmonic)
    channels = arrays["intensity"].shape[0]
    if not 0 <= channel < channels:
        raise ValueError(f"{path}: holds channel entries 0-{channels - 1}, not {channel}")
    if harmonic > arrays["g"].shape[1]:
        raise ValueError(f"{path}: holds {arrays['g'].shape[1]} harmonic(s), not {harmonic}")
    intensity = arrays["intensity"][channel]
    tau = np.asarray(arrays["tau"][channel, harmonic - 1], dtype=np.float64)
    g = np.asarray(arrays["g"][channel, harmonic - 1], dtype=np.float64).ravel()
    s = np.asarray(arrays["s"][channel, harmonic - 1], dtype=np.float64).ravel()
    frequency_mhz = arrays["frequency_mhz"]
    shown = np.isfinite(g) & np.isfinite(s)

    figure = Figure(figsize=(15.0, 5.0), dpi=DPI, layout="constrained")
    FigureCanvasAgg(figure)
    left, middle, right = figure.subplots(1, 3)
    picture = left.imshow(intensity, cmap="gray", interpolation="nearest")
    figure.colorbar(picture, ax=left, shrink=0.8, label="photons")
    left.set_title("Intensity")
    finite = np.isfinite(tau)
    # Dim pixels' phasors near g = 0 give lifetimes of hundreds of ns either
    # way; the colours span the bulk of the pixels so the sample's contrast shows.
    low, high = (np.percentile(tau[finite], [5, 95]) if finite.any() else (0.0, 1.0))
    low = max(float(low), 0.0)
    lifetimes = middle.imshow(np.where(finite, tau, np.nan), cmap="viridis", vmin=low, vmax=max(high, low + 1e-3),
                              interpolation="nearest")
    figure.colorbar(lifetimes, ax=middle, shrink=0.8, label="τφ (ns)", extend="both")
    calibrated = arrays["description"].get("calibrated")
    middle.set_title(f"Phase lifetime τφ, harmonic {harmonic}" + ("" if calibrated else " (uncalibrated)"))
    for axes in (left, middle):
        axes.set_xlabel("pixel")
        axes.set_ylabel("line")

    angle = np.linspace(0.0, math.pi, 361)
    right.plot(0.5 + 0.5 * np.cos(angle), 0.5 * np.sin(angle), color="0.4", linewidth=1.0, zorder=1)
    reach = _lifetime_ticks(right, frequency_mhz, harmonic, inside=False) if math.isfinite(frequency_mhz) else 0.0
    margin = 0.05 + reach
    g_low, g_high = min(0.0, g[shown].min(initial=0.0)) - margin, max(1.0, g[shown].max(initial=1.0)) + margin
    s_low, s_high = min(0.0, s[shown].min(initial=0.0)) - margin, max(0.5, s[shown].max(initial=0.5)) + margin
    if shown.any():
        from matplotlib.colors import LogNorm

        bins = (np.linspace(g_low, g_high, HISTOGRAM_CELLS + 1),
                np.linspace(s_low, s_high, round(HISTOGRAM_CELLS * (s_high - s_low) / (g_high - g_low)) + 1))
        *_, mesh = right.hist2d(g[shown], s[shown], bins=bins, norm=LogNorm(), cmap="viridis", zorder=0)
        figure.colorbar(mesh, ax=right, shrink=0.8, label="pixels per cell")
    right.set_xlim(g_low, g_high)
    right.set_ylim(s_low, s_high)
    right.set_aspect("equal")
    right.set_xlabel("g")
    right.set_ylabel("s")
    right.set_title(f"Phasors of {int(shown.sum()):,} pixels, {frequency_mhz:g} MHz"
                    + ("" if calibrated else " (uncalibrated)"))
    figure.suptitle(f"{readable(path.name)}: channel entry {channel}")
    return figure
