"""Figures of fits: correlation curves with their models, decays with theirs, each over its residuals."""
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Union

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ..files import read_fit_file, readable
from ._figures import DPI, FIGURE_INCHES, _save

__all__ = ["fit_figure", "plot_fit_file"]

def _floats(values: Any) -> np.ndarray:
    return np.array([np.nan if value is None else value for value in (values or [])], dtype=np.float64)


def _panels() -> tuple[Figure, Any, Any]:
    figure = Figure(figsize=(FIGURE_INCHES[0], FIGURE_INCHES[1] * 1.25), dpi=DPI, layout="constrained")
    FigureCanvasAgg(figure)
    data, residuals = figure.subplots(2, 1, sharex=True, height_ratios=(3, 1))
    return figure, data, residuals


def fit_figure(source: Union[str, Path, Mapping[str, Any]]) -> Figure:
    """A fit of `tyvo fit` drawn over its residuals.

    FCS fits: each curve's G(τ) with its standard errors and the fitted model
    on a log lag axis, the weighted residuals below. Decay fits: each channel's
    counts and model on a log count axis against the micro time, the weighted
    residuals below.

    Parameters
    ----------
    source : str, Path or mapping
        A fit file (*.fcs-fit.json, *.decay-fit.json) or its content.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn on the Agg canvas.

    Raises
    ------
    ValueError
        For a file that is not such a fit, or a fit with nothing to draw.
    """
    path = Path("fit") if isinstance(source, Mapping) else Path(source)
    content = dict(source) if isinstance(source, Mapping) else read_fit_file(path)
    figure, data, residuals = _panels()
    if content.get("fit") == "fcs":
        curves = content.get("curves") or []
        if not curves:
            raise ValueError(f"{path}: the fit holds no curves; nothing to plot")
        for curve in curves:
            lag_us = _floats(curve.get("lag_s")) * 1e6
            g, fitted, sigma = _floats(curve.get("g")), _floats(curve.get("fitted")), curve.get("sigma")
            params = curve.get("params", {})
            label = f"{curve.get('name', '')}: N {params.get('n', {}).get('value', float('nan')):.3g}, " \
                    f"τD {params.get('tau_d_s', {}).get('value', float('nan')) * 1e6:.3g} µs"
            drawn = data.errorbar(lag_us, g, yerr=None if sigma is None else _floats(sigma), fmt=".", markersize=3,
                                  elinewidth=0.6, alpha=0.7, label=label)
            data.plot(lag_us, fitted, color=drawn[0].get_color(), linewidth=1.2)
            residuals.plot(lag_us, _floats(curve.get("residuals")), ".", markersize=3, color=drawn[0].get_color())
        data.set_xscale("log")
        data.set_ylabel("G(τ)")
        data.axhline(0.0, color="0.6", linewidth=0.8)
        residuals.set_xlabel("Lag time τ (µs)")
        weighted = any(curve.get("sigma") is not None for curve in curves)
        residuals.set_ylabel("(G − fit) / σ" if weighted else "G − fit")
        data.set_title(f"FCS fit ({content.get('model')}): {readable(Path(str(content.get('source', path))).name)}")
    else:
        channels = content.get("channels") or []
        if not channels:
            raise ValueError(f"{path}: the fit holds no channels; nothing to plot")
        for channel in channels:
            counts, model = _floats(channel.get("counts")), _floats(channel.get("model"))
            times = np.arange(len(counts)) * float(channel.get("bin_ns") or 1.0)
            taus = ", ".join(f"{tau:.3g}" for tau in _floats(channel.get("lifetimes_ns")))
            drawn = data.plot(times, np.where(counts > 0, counts, np.nan), ".", markersize=3,
                              label=f"channel {channel.get('channel')}: τ {taus} ns, χ²red "
                                    f"{float(channel.get('chi2_red') or np.nan):.3g}")
            data.plot(times, model, color=drawn[0].get_color(), linewidth=1.2)
            residuals.plot(times, _floats(channel.get("residuals")), ".", markersize=3, color=drawn[0].get_color())
        data.set_yscale("log")
        data.set_ylabel("Photons per bin")
        residuals.set_xlabel("Micro time (ns)")
        residuals.set_ylabel("(y − fit) / σ")
        data.set_title(f"Decay fit: {readable(Path(str(content.get('source', path))).name)}")
    residuals.axhline(0.0, color="0.6", linewidth=0.8)
    data.legend(fontsize="small")
    data.grid(True, which="both", alpha=0.3)
    residuals.grid(True, alpha=0.3)
    return figure


def plot_fit_file(path: Union[str, Path], out_path: Union[str, Path]) -> Path:
    """Draws a fit of `tyvo fit` (see `fit_figure`) into `out_path`; returns the path.

    Parameters
    ----------
    path : str or Path
        The fit file.
    out_path : str or Path
        The picture to write; its suffix gives the format (PNG usually).

    Returns
    -------
    Path
        `out_path`.
    """
    return _save(fit_figure(path), out_path)
