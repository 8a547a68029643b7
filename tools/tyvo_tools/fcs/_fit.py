"""Least-squares fits of FCS models to correlation curves, alone or several together with shared parameters."""
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
from scipy.optimize import least_squares

from ._correlation import curve_arrays
from ._models import FcsModel, get_model

__all__ = ["FitParameter", "FitResult", "GlobalFitResult", "fit", "fit_global"]

_Array = npt.NDArray[np.float64]
_Bounds = Mapping[str, tuple[float, float]]


@dataclass(frozen=True)
class FitParameter:
    """One fitted parameter.

    Parameters
    ----------
    value : float
        The best value (the given one when fixed).
    stderr : float
        Its standard error from the fit's covariance; 0 when fixed, inf when
        the data do not determine it.
    fixed : bool
        Whether the fit held it.
    shared : bool
        Whether a global fit gave it one value for all curves.
    """

    value: float
    stderr: float
    fixed: bool = False
    shared: bool = False


@dataclass(frozen=True)
class FitResult:
    """The fit of one curve: its parameters, goodness and what to plot.

    Parameters
    ----------
    model : str
        The model's name.
    params : mapping of str to FitParameter
        Every parameter of the model by name.
    chi2_red : float
        χ² over the degrees of freedom; near 1 when model and standard errors
        both fit the data. Without standard errors it is the residuals' mean
        square instead.
    dof : float
        The degrees of freedom: points − free parameters (in a global fit a
        shared parameter counts as 1/curves for each curve).
    lag_s, g : numpy.ndarray
        The lags and values fitted (lag 0 and lags outside the range or with
        no usable value or standard error left out).
    sigma : numpy.ndarray or None
        Their standard errors; None for an unweighted fit.
    fitted : numpy.ndarray
        The model at `lag_s`.
    residuals : numpy.ndarray
        (g − fitted) / sigma, or g − fitted when unweighted.
    left_out : int
        How many lags of the chosen range were left out for a missing value
        or a non-finite or non-positive standard error.
    notes : tuple of str
        What the numbers alone do not say (unweighted fit, parameters at a
        bound, lags left out, the optimiser's complaints).
    errors : str
        Where the standard errors come from: "segments" (the spread of the
        curve's segments carried through the fit), "jacobian" ((JᵀJ)⁻¹ of
        the weighted fit) or "residuals" (unweighted, scaled by the
        residuals' spread).
    """

    model: str
    params: Mapping[str, FitParameter]
    chi2_red: float
    dof: float
    lag_s: _Array
    g: _Array
    sigma: Optional[_Array]
    fitted: _Array
    residuals: _Array
    left_out: int = 0
    notes: tuple[str, ...] = ()
    errors: str = "jacobian"

    @property
    def values(self) -> dict[str, float]:
        """The parameter values by name."""
        return {name: p.value for name, p in self.params.items()}

    def __call__(self, lag_s: npt.ArrayLike) -> _Array:
        """The fitted model at any lags (seconds)."""
        return get_model(self.model)(lag_s, **self.values)

    def __str__(self) -> str:
        rows = [f"{self.model} fit, chi2_red {self.chi2_red:.3g}, {len(self.lag_s)} lags"]
        for name, p in self.params.items():
            rows.append(f"  {name} = {p.value:.6g}" + (" (fixed)" if p.fixed else f" ± {p.stderr:.2g}")
                        + (" (shared)" if p.shared else ""))
        rows.extend(f"  note: {note}" for note in self.notes)
        return "\n".join(rows)


@dataclass(frozen=True)
class GlobalFitResult:
    """A global fit: one result per curve and the values they share.

    Parameters
    ----------
    model : str
        The model's name.
    results : tuple of FitResult
        One per curve, in the order given; shared parameters carry the same
        value and standard error in each.
    shared : mapping of str to FitParameter
        The shared parameters.
    chi2_red : float
        χ² of all curves over the total degrees of freedom.
    notes : tuple of str
        As in `FitResult`, for the whole fit.
    errors : str
        As in `FitResult`.
    """

    model: str
    results: tuple[FitResult, ...]
    shared: Mapping[str, FitParameter]
    chi2_red: float
    notes: tuple[str, ...] = ()
    errors: str = "jacobian"


@dataclass
class _Points:
    lag_s: _Array
    g: _Array
    sigma: Optional[_Array]
    left_out: int
    # The segments' curves at the same lags (rows complete there), for errors that see their correlation.
    segments: Optional[_Array] = None


# A covariance of the curve's lags needs a spread: at least this many complete segments.
MIN_SEGMENTS = 3
ERRORS = ("auto", "segments", "jacobian")


def _points(curve: Any, lag_range_s: Optional[tuple[float, float]]) -> _Points:
    lags, g, sigma = curve_arrays(curve)
    low, high = (0.0, np.inf) if lag_range_s is None else (float(lag_range_s[0]), float(lag_range_s[1]))
    if not low < high:
        raise ValueError(f"lag_range_s must be (low, high) with low < high, got {lag_range_s}")
    # Lag 0 of an auto-correlation holds the shot noise, which no diffusion model describes.
    inside = np.isfinite(lags) & (lags > 0) & (lags >= low) & (lags <= high)
    usable = inside & np.isfinite(g)
    if sigma is not None:
        usable &= np.isfinite(sigma) & (sigma > 0)
        if inside.any() and not usable.any():
            raise ValueError("no lag in the range has a usable standard error (finite and > 0); "
                             "drop sigma from the curve to fit it unweighted")
    order = np.argsort(lags[usable], kind="stable")
    segments = None
    rows = getattr(curve, "segment_g", None) if not isinstance(curve, Mapping) else curve.get("segment_g")
    if rows is not None and sigma is not None:
        rows = np.atleast_2d(np.asarray(rows, dtype=np.float64))
        if rows.shape[1] == len(lags):
            rows = rows[:, usable][:, order]
            rows = rows[np.isfinite(rows).all(axis=1)]
            segments = rows if len(rows) >= MIN_SEGMENTS else None
    return _Points(lags[usable][order], g[usable][order],
                   None if sigma is None else sigma[usable][order], int(inside.sum() - usable.sum()), segments)


def _guess(model: FcsModel, points: _Points) -> dict[str, float]:
    """Starting values read off the curve: N from G at the shortest lags, τD from where G falls to half."""
    guess = dict(model.initial)
    if len(points.g) == 0:
        return guess
    g0 = float(np.median(points.g[:3]))
    if not (np.isfinite(g0) and g0 > 0):
        return guess
    blinking = 1.0 / (1.0 - guess["triplet_fraction"]) if "triplet_fraction" in guess else 1.0
    guess["n"] = blinking / g0
    below = np.flatnonzero(points.g <= g0 / 2)
    lags = points.lag_s
    if below.size == 0:
        tau_d = float(lags[-1])
    elif below[0] == 0:
        tau_d = float(lags[0])
    else:
        i = int(below[0])
        # Interpolate in log lag between the two lags around the half point.
        g_hi, g_lo = points.g[i - 1], points.g[i]
        fraction = (g_hi - g0 / 2) / (g_hi - g_lo) if g_hi != g_lo else 0.5
        tau_d = float(np.exp(np.log(lags[i - 1]) + fraction * (np.log(lags[i]) - np.log(lags[i - 1]))))
    guess["tau_d_s"] = tau_d
    if "tau_triplet_s" in guess:
        guess["tau_triplet_s"] = float(max(min(guess["tau_triplet_s"], tau_d / 10), lags[0]))
    return guess


def _check_names(model: FcsModel, what: str, names: Iterable[str]) -> None:
    unknown = [name for name in names if name not in model.parameters]
    if unknown:
        raise ValueError(f"{what}: model {model.name!r} has no parameter {', '.join(map(repr, unknown))}; "
                         f"its parameters are {', '.join(model.parameters)}")


def _covariance(jacobian: _Array) -> tuple[_Array, bool]:
    """(JᵀJ)⁻¹ by singular values, as curve_fit does; False when the Jacobian is rank deficient."""
    _, singular, vt = np.linalg.svd(jacobian, full_matrices=False)
    if singular.size == 0 or singular[0] == 0:
        return np.full((jacobian.shape[1],) * 2, np.inf), False
    keep = singular > np.finfo(np.float64).eps * max(jacobian.shape) * singular[0]
    if not keep.all():
        return np.full((jacobian.shape[1],) * 2, np.inf), False
    return np.asarray((vt.T / singular**2) @ vt, dtype=np.float64), True


def _segment_covariance(jacobian: _Array, inverse: _Array, points: Sequence[_Points]) -> _Array:
    """The parameters' covariance A C Aᵀ, A = (JᵀJ)⁻¹Jᵀ, C the weighted residuals' covariance from the segments.

    The lags of one curve share their photons, so their errors are correlated;
    the segments' spread measures that correlation where sigma alone cannot.
    Curves are independent of each other (C is block diagonal).
    """
    total = np.zeros_like(inverse)
    start = 0
    for p in points:
        stop = start + len(p.lag_s)
        assert p.segments is not None
        assert p.sigma is not None
        rows = len(p.segments)
        spread = (p.segments - p.segments.mean(axis=0)) / p.sigma  # (segments, lags), weighted
        projected = inverse @ (jacobian[start:stop].T @ spread.T)  # (parameters, segments)
        total += projected @ projected.T / ((rows - 1) * rows)
        start = stop
    return total


def _run(curves: Sequence[Any], model_name: str, shared: Sequence[str], fixed: Optional[Mapping[str, float]],
         bounds: Optional[_Bounds], initial: Optional[Mapping[str, float]],
         lag_range_s: Optional[tuple[float, float]], free: Sequence[str], errors: str) -> GlobalFitResult:
    if errors not in ERRORS:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERRORS))}, not {errors!r}")
    model = get_model(model_name)
    fixed = dict(fixed or {})
    user_bounds = dict(bounds or {})
    user_initial = dict(initial or {})
    for what, names in (("fixed", fixed), ("bounds", user_bounds), ("initial", user_initial),
                        ("shared", shared), ("free", free)):
        _check_names(model, what, names)
    both = set(fixed) & set(free)
    if both:
        raise ValueError(f"{', '.join(sorted(both))} cannot be both fixed and free")
    limits = dict(model.bounds)
    for name, pair in user_bounds.items():
        try:
            low, high = (float(v) for v in pair)
        except (TypeError, ValueError):
            raise ValueError(f"bounds for {name} must be a (low, high) pair of numbers, got {pair!r}") from None
        if not low < high:
            raise ValueError(f"bounds for {name} need low < high, got ({low}, {high})")
        limits[name] = (low, high)
    held = {name: float(value) for name, value in fixed.items()}
    for name in model.fixed:
        if name not in free and name not in held:
            held[name] = float(user_initial.get(name, model.initial[name]))
    for name, value in held.items():
        low, high = limits[name]
        if not (np.isfinite(value) and low <= value <= high):
            raise ValueError(f"{name} fixed at {value}, outside its range [{low}, {high}]")
    free_names = [name for name in model.parameters if name not in held]

    points = [_points(curve, lag_range_s) for curve in curves]
    weighted = {p.sigma is not None for p in points}
    if len(weighted) > 1:
        raise ValueError("some curves have standard errors and some do not; a global fit needs the same for all")
    is_weighted = weighted == {True}
    have_segments = all(p.segments is not None for p in points)
    if errors == "segments" and not have_segments:
        raise ValueError(f'errors="segments" needs each curve\'s segment curves (segment_g, at least {MIN_SEGMENTS} '
                         "complete at the fitted lags) and standard errors")
    use_segments = errors == "segments" or (errors == "auto" and have_segments)

    # One slot per free parameter and curve, or one for all curves when shared.
    slots: list[tuple[str, Optional[int]]] = []
    for name in free_names:
        if name in shared:
            slots.append((name, None))
        else:
            slots.extend((name, i) for i in range(len(curves)))
    count = sum(len(p.lag_s) for p in points)
    if count - len(slots) < 1:
        raise ValueError(f"{count} usable lags cannot determine {len(slots)} free parameters; "
                         "widen lag_range_s or fix parameters")

    guesses = [_guess(model, p) for p in points]
    x0 = np.empty(len(slots))
    lower = np.empty(len(slots))
    upper = np.empty(len(slots))
    for k, (name, i) in enumerate(slots):
        lower[k], upper[k] = limits[name]
        if name in user_initial:
            start = float(user_initial[name])
            if not lower[k] <= start <= upper[k]:
                raise ValueError(f"initial {name} = {start} lies outside its bounds [{lower[k]}, {upper[k]}]")
        else:
            start = float(np.median([g[name] for g in guesses])) if i is None else guesses[i][name]
        x0[k] = min(max(start, lower[k]), upper[k])

    def values_of(x: _Array, i: int) -> dict[str, float]:
        values = dict(held)
        for k, (name, owner) in enumerate(slots):
            if owner is None or owner == i:
                values[name] = float(x[k])
        return values

    def residuals(x: _Array) -> _Array:
        parts = []
        for i, p in enumerate(points):
            difference = p.g - model(p.lag_s, **values_of(x, i))
            parts.append(difference if p.sigma is None else difference / p.sigma)
        return np.concatenate(parts)

    try:
        solution = least_squares(residuals, x0, bounds=(lower, upper), x_scale="jac", method="trf")
    except ValueError as error:
        raise ValueError(f"the fit could not start: {error}") from None
    x = np.asarray(solution.x, dtype=np.float64)
    chi2 = 2.0 * float(solution.cost)
    dof_total = count - len(slots)
    chi2_red = chi2 / dof_total
    jacobian = np.asarray(solution.jac, dtype=np.float64)
    covariance, determined = _covariance(jacobian)
    if use_segments and determined:
        covariance = _segment_covariance(jacobian, covariance, points)
    notes: list[str] = []
    if not is_weighted:
        # Without standard errors only the residual spread can size the uncertainties.
        covariance = covariance * chi2_red
        notes.append("the curve has no standard errors: unweighted fit, uncertainties scaled by the residuals' "
                     "spread, chi2_red is their mean square")
    if not determined:
        notes.append("the data do not determine every free parameter (singular Jacobian); fix some")
    if not solution.success:
        notes.append(f"the optimiser stopped without converging: {solution.message}")
    at_bound = sorted({name for k, (name, _) in enumerate(slots)
                       if solution.active_mask[k] != 0 or x[k] <= lower[k] or x[k] >= upper[k]})
    if at_bound:
        notes.append(f"{', '.join(at_bound)} ended at a bound; its standard error is not meaningful")
    stderr = np.sqrt(np.clip(np.diag(covariance), 0.0, np.inf))
    source = "residuals" if not is_weighted else "segments" if use_segments and determined else "jacobian"

    results = []
    shared_params: dict[str, FitParameter] = {}
    for i, p in enumerate(points):
        params: dict[str, FitParameter] = {}
        for name in model.parameters:
            if name in held:
                params[name] = FitParameter(held[name], 0.0, fixed=True)
                continue
            k = next(k for k, (n, owner) in enumerate(slots) if n == name and owner in (None, i))
            params[name] = FitParameter(float(x[k]), float(stderr[k]), shared=slots[k][1] is None)
            if slots[k][1] is None:
                shared_params[name] = params[name]
        values = {name: q.value for name, q in params.items()}
        fitted = model(p.lag_s, **values)
        difference = p.g - fitted
        scaled = difference if p.sigma is None else difference / p.sigma
        own = sum(1 for _, owner in slots if owner == i) + sum(1 for _, owner in slots if owner is None) / len(curves)
        dof = len(p.lag_s) - own
        curve_notes = list(notes)
        if p.left_out:
            curve_notes.append(f"{p.left_out} lags left out (no value or no usable standard error)")
        results.append(FitResult(model.name, MappingProxyType(params),
                                 float(np.dot(scaled, scaled)) / dof if dof > 0 else float("nan"), dof,
                                 p.lag_s, p.g, p.sigma, fitted, scaled, p.left_out, tuple(curve_notes), source))
    return GlobalFitResult(model.name, tuple(results), MappingProxyType(shared_params), chi2_red, tuple(notes),
                           source)


def fit(curve: Any, model: str = "3d", *, fixed: Optional[Mapping[str, float]] = None,
        bounds: Optional[_Bounds] = None, initial: Optional[Mapping[str, float]] = None,
        lag_range_s: Optional[tuple[float, float]] = None, free: Sequence[str] = (), errors: str = "auto") -> FitResult:
    """Fit an FCS model to a correlation curve, weighted by its standard errors.

    Least squares (scipy.optimize.least_squares, trust-region reflective
    within the bounds) of (G − model) / sigma over the curve's lags > 0.
    Lags whose sigma is not finite or not positive are left out
    (`FitResult.left_out` says how many); a curve without sigma is fitted
    unweighted, with a note.

    Standard errors, by `errors`:

    - "jacobian": (JᵀJ)⁻¹ of the weighted residuals' Jacobian J at the
      optimum, **not** scaled by χ²_red. Right when the lags' errors are
      independent and sigma is their true size.
    - "segments": the lags of one trace share its photons, so their errors
      are correlated (a slow fluctuation lifts a whole stretch of the curve),
      and (JᵀJ)⁻¹ then understates the uncertainty several times. With the
      segment curves a correlator keeps (`Correlation.segment_g`) the fit
      carries their spread through its linearisation instead:
      A C Aᵀ with A = (JᵀJ)⁻¹Jᵀ and C the covariance of the weighted segment
      curves over the number of segments. With 10 segments these errors are
      themselves ±24 % uncertain.
    - "auto" (default): "segments" when the curve has at least 3 segment
      curves complete at the fitted lags, else "jacobian".

    Unweighted fits are scaled by the residuals' spread, the only size there
    is. Scale by √χ²_red yourself if you trust the shape of the errors but
    not their size.

    Parameters
    ----------
    curve : Correlation or mapping
        Anything with `lag_s` (seconds), `g` and optionally `sigma`.
    model : str
        "3d" (default), "2d", "3d-triplet" or "anomalous"; see `MODELS`.
        Parameters: `n`, `tau_d_s`, `structure` (z0/w0), `triplet_fraction`,
        `tau_triplet_s`, `alpha`, and `offset` (fixed at 0 unless freed).
    fixed : mapping, optional
        Parameters to hold, with their values, e.g. {"structure": 5.0}.
    bounds : mapping, optional
        (low, high) per parameter, replacing the model's default range.
    initial : mapping, optional
        Starting values; the rest are read off the curve (N from G at the
        shortest lags, τD from where G falls to half of that).
    lag_range_s : (float, float), optional
        Fit only the lags in [low, high] seconds.
    free : sequence of str
        Parameters the model holds by default (`offset`) to fit too.
    errors : {"auto", "segments", "jacobian"}
        Where the standard errors come from (above).

    Returns
    -------
    FitResult
        Parameters with standard errors, χ²_red, the fitted points, model
        values and weighted residuals; call it to evaluate the model at any
        lags.

    Raises
    ------
    ValueError
        For an unknown model or parameter name, bounds that exclude a fixed or
        initial value, a curve without lags or values, fewer usable lags than
        free parameters, or errors="segments" for a curve without segments.
    TypeError
        For a list of curves (use `fit_global`).

    Examples
    --------
    >>> import numpy as np
    >>> from tyvo_tools.fcs import model_g
    >>> lag_s = np.geomspace(1e-6, 1e-1, 60)
    >>> g = model_g("3d", lag_s, n=2.5, tau_d_s=2e-4, structure=5.0)
    >>> result = fit({"lag_s": lag_s, "g": g, "sigma": np.full(60, 1e-3)}, fixed={"structure": 5.0})
    >>> round(result.params["n"].value, 3), round(result.params["tau_d_s"].value * 1e6, 1)
    (2.5, 200.0)
    >>> round(float(result(2e-4)), 4)  # the model at any lag
    0.1961
    """
    if isinstance(curve, (list, tuple)):
        raise TypeError("fit takes one curve; to fit several together with shared parameters use fit_global")
    return _run([curve], model, (), fixed, bounds, initial, lag_range_s, free, errors).results[0]


def fit_global(curves: Sequence[Any], model: str = "3d", *, shared: Sequence[str] = ("tau_d_s",),
               fixed: Optional[Mapping[str, float]] = None, bounds: Optional[_Bounds] = None,
               initial: Optional[Mapping[str, float]] = None, lag_range_s: Optional[tuple[float, float]] = None,
               free: Sequence[str] = (), errors: str = "auto") -> GlobalFitResult:
    """Fit one model to several curves at once, some parameters shared by all.

    The same least squares as `fit`, over all curves' weighted residuals
    together: each shared parameter has one value for every curve, the others
    one value per curve (e.g. one τD and structure for curves of different
    concentrations, each with its own N). Standard errors as in `fit`
    (the curves' errors independent of each other).

    Parameters
    ----------
    curves : sequence of Correlation or mapping
        The curves, all with or all without standard errors.
    model : str
        As in `fit`.
    shared : sequence of str
        The parameters all curves share; default τD alone.
    fixed, bounds, initial, lag_range_s, free, errors
        As in `fit`, the same for every curve.

    Returns
    -------
    GlobalFitResult
        `results`, one `FitResult` per curve, and `shared`, the shared values.

    Raises
    ------
    ValueError
        As `fit`, and for no curves or a mix of weighted and unweighted ones.

    Examples
    --------
    >>> import numpy as np
    >>> from tyvo_tools.fcs import model_g
    >>> lag_s = np.geomspace(1e-6, 1e-1, 60)
    >>> curves = [{"lag_s": lag_s, "g": model_g("3d", lag_s, n=n, tau_d_s=1e-4, structure=5.0),
    ...            "sigma": np.full(60, 1e-3)} for n in (1.0, 4.0)]
    >>> both = fit_global(curves, "3d", shared=("tau_d_s", "structure"))
    >>> [round(r.params["n"].value, 3) for r in both.results], round(both.shared["tau_d_s"].value * 1e6, 1)
    ([1.0, 4.0], 100.0)
    """
    if isinstance(curves, Mapping) or not isinstance(curves, Sequence) or not hasattr(curves, "__len__"):
        raise TypeError("fit_global takes a sequence of curves; fit one curve with fit")
    if len(curves) == 0:
        raise ValueError("fit_global needs at least one curve")
    return _run(list(curves), model, tuple(shared), fixed, bounds, initial, lag_range_s, free, errors)
