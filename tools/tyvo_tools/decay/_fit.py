"""Multi-exponential fits of decay histograms: tail fits and reconvolution with a response.

Both methods run scipy.optimize.least_squares (Levenberg-Marquardt, with amplitudes,
lifetimes and response width as logarithms so that they stay positive without bounds, the
background clipped at 0) on residuals with analytic derivatives (see `_models`). Poisson
maximum likelihood minimises the deviance 2 Σ (μ − y + y ln(y/μ)) through its signed square
roots, so the sum of squares is the deviance itself; weighted least squares minimises
Σ (y − μ)² / max(y, 1). Standard errors come from the inverse curvature at
the optimum: the Fisher information Jᵀ diag(1/μ) J of the Poisson likelihood, or Jᵀ W J with
the least-squares weights (not scaled by χ²_red), J the model's derivatives by the free
parameters; mean lifetimes and fractions take theirs by propagating that covariance.
"""
import math
from typing import Optional, Union

import numpy as np
import numpy.typing as npt
from scipy import optimize

from . import _models
from ._models import Convolver, Floats
from ._result import DecayFit
from ._sources import DecayHistogram

__all__ = ["IRF_KINDS", "METHODS", "fit"]

METHODS = ("poisson", "wls")
IRF_KINDS = ("gaussian",)
# Guesses of the lifetimes as multiples of the mean delay, per number of components: the first, then others
# should a component vanish or hit a bound.
_SPREADS = {1: ((1.0,), (0.3,), (3.0,)), 2: ((0.35, 1.4), (0.15, 1.1), (0.6, 2.5)),
            3: ((0.15, 0.6, 2.0), (0.3, 1.0, 3.0), (0.08, 0.4, 1.5))}
_SHORTEST, _LONGEST = 0.01, 100.0  # bounds of the lifetimes: bins, and histograms
_LOG_LIMIT = 600.0  # amplitudes and background stay within exp(±600)


def _counts(values: npt.ArrayLike, what: str) -> Floats:
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{what} must be one histogram (one axis of bins), not shape {array.shape}")
    if not (np.issubdtype(array.dtype, np.number) and not np.issubdtype(array.dtype, np.complexfloating)):
        raise TypeError(f"{what} must hold numbers, not {array.dtype}")
    counts = array.astype(np.float64)
    if not np.all(np.isfinite(counts)) or np.any(counts < 0):
        raise ValueError(f"{what} must be finite and non-negative")
    return counts


def _rising_edge(y: Floats, peak: int, floor: float) -> float:
    """Bins from where the peak first rises past 10 % of its height (above `floor`) to the peak."""
    height = y[peak] - floor
    below = np.flatnonzero(y[:peak + 1] - floor < 0.1 * height)
    return float(peak - int(below[-1])) if below.size else 1.0


def _half_rise(y: Floats, peak: int, floor: float) -> float:
    """Where the peak's rising edge crosses half its height above `floor`, in bins (linear between bins)."""
    half = floor + 0.5 * (y[peak] - floor)
    below = np.flatnonzero(y[:peak + 1] < half)
    if not below.size:
        return float(peak)
    j = int(below[-1])
    return j + 0.5 + float((half - y[j]) / (y[j + 1] - y[j]))


class _Problem:
    """The residuals and their derivatives of one fit, parameters (A_1..k, τ_1..k, response..., B)."""

    def __init__(self, y: Floats, k: int, kind: str, irf: Optional[Floats], period: Optional[float],
                 first: int, stop: int, method: str, free_shift: bool, free_fwhm: bool, free_background: bool,
                 origin: float):
        self.y, self.k, self.kind, self.irf, self.period = y, k, kind, irf, period
        self.first, self.stop, self.method = first, stop, method
        self.bins = y.size
        self.seen = y[first:stop]
        self.free_shift = free_shift and kind != "tail"
        self.free_fwhm = free_fwhm and kind == "gaussian"
        self.free_background = free_background
        self.origin = origin
        self.convolver = Convolver(self.bins) if kind != "tail" else None
        self.exponents = _models.kernel_exponents(self.bins, period)
        self.positions = np.arange(first, stop, dtype=np.float64)
        self.fixed_shift = 0.0
        self.fixed_fwhm = 0.0
        self.fixed_background = 0.0
        self._last: Optional[tuple[Floats, Floats, Floats]] = None
        self._residuals: Optional[tuple[Floats, Floats]] = None

    @property
    def names(self) -> list[str]:
        names = [f"a{i}" for i in range(self.k)] + [f"tau{i}" for i in range(self.k)]
        if self.free_shift:
            names.append("shift")
        if self.free_fwhm:
            names.append("fwhm")
        if self.free_background:
            names.append("background")
        return names

    def unpack(self, theta: Floats) -> tuple[Floats, Floats, float, float, float]:
        k = self.k
        index = 2 * k
        shift, fwhm, background = self.fixed_shift, self.fixed_fwhm, self.fixed_background
        if self.free_shift:
            shift = float(theta[index])
            index += 1
        if self.free_fwhm:
            fwhm = float(theta[index])
            index += 1
        if self.free_background:
            background = float(theta[index])
        return theta[:k], theta[k:2 * k], shift, fwhm, background

    def model(self, theta: Floats) -> tuple[Floats, Floats]:
        """The model on the fitted bins and its derivatives (parameters, bins)."""
        if self._last is not None and np.array_equal(self._last[0], theta):
            return self._last[1], self._last[2]
        amplitudes, taus, shift, fwhm, background = self.unpack(theta)
        k = self.k
        rows: list[Floats] = []
        if self.kind == "tail":
            shapes, by_tau = _models.tail_shapes(taus, self.positions, self.origin, self.period)
            mu = amplitudes @ shapes + background
            rows = [*shapes, *(amplitudes[:, None] * by_tau)]
        else:
            assert self.convolver is not None
            if self.kind == "gaussian":
                irf, by_position, by_fwhm = _models.gaussian_irf(self.bins, shift, fwhm)
                irf_rows = [irf, by_position, by_fwhm]
            else:
                assert self.irf is not None
                irf, by_shift = _models.shifted_irf(self.irf, shift)
                irf_rows = [irf, by_shift]
            kernels, by_tau = _models.decay_kernels(taus, self.bins, self.period, self.exponents)
            irf_spectra = self.convolver.spectra(np.array(irf_rows))
            kernel_spectra = self.convolver.spectra(np.concatenate((kernels, by_tau)))
            summed = amplitudes @ kernel_spectra[:k]
            products = [irf_spectra[0] * kernel_spectra]  # each component and its τ-derivative
            if self.free_shift:
                products.append(irf_spectra[1][None, :] * summed)
            if self.free_fwhm:
                products.append(irf_spectra[2][None, :] * summed)
            convolved = self.convolver.apply(np.concatenate(products))[:, self.first:self.stop]
            mu = amplitudes @ convolved[:k] + background
            rows = [*convolved[:k], *(amplitudes[:, None] * convolved[k:2 * k]), *convolved[2 * k:]]
        if self.free_background:
            rows.append(np.ones_like(mu))
        jacobian = np.array(rows)
        self._last = (theta.copy(), mu, jacobian)
        return mu, jacobian

    def _weights(self, mu: Floats) -> Floats:
        weights: Floats = 1.0 / np.sqrt(np.maximum(self.seen, 1.0) if self.method == "wls" else mu)
        return weights

    def residuals(self, theta: Floats) -> Floats:
        if self._residuals is not None and np.array_equal(self._residuals[0], theta):
            return self._residuals[1]
        residuals = self._computed_residuals(theta)
        self._residuals = (theta.copy(), residuals)
        return residuals

    def _computed_residuals(self, theta: Floats) -> Floats:
        mu, _ = self.model(theta)
        if self.method == "wls":
            weighted: Floats = (mu - self.seen) * self._weights(mu)
            return weighted
        mu = np.maximum(mu, 1e-300)
        signed: Floats = np.sign(mu - self.seen) * np.sqrt(2.0 * np.maximum(_deviance_terms(self.seen, mu), 0.0))
        return signed

    def jacobian(self, theta: Floats) -> Floats:
        mu, jacobian = self.model(theta)
        if self.method == "wls":
            by_mu = self._weights(mu)
        else:
            mu = np.maximum(mu, 1e-300)
            r = self.residuals(theta)
            with np.errstate(divide="ignore", invalid="ignore"):
                by_mu = np.where(np.abs(r) > 1e-8, (1.0 - self.seen / mu) / r, 1.0 / np.sqrt(mu))
        scaled: Floats = (jacobian * by_mu).T
        return scaled

    def covariance(self, theta: Floats) -> Floats:
        mu, jacobian = self.model(theta)
        weights = 1.0 / np.maximum(self.seen, 1.0) if self.method == "wls" else 1.0 / np.maximum(mu, 1e-300)
        information = (jacobian * weights) @ jacobian.T
        scale = np.sqrt(np.diag(information))
        scale[scale == 0] = 1.0
        covariance: Floats = np.linalg.pinv(information / np.outer(scale, scale), hermitian=True)
        covariance /= np.outer(scale, scale)
        return covariance


def _deviance_terms(y: Floats, mu: Floats) -> Floats:
    with np.errstate(divide="ignore", invalid="ignore"):
        log_term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    terms: Floats = mu - y + log_term
    return terms


def _bin_range(y: Floats, start_bin: Optional[int], stop_bin: Optional[int], default_start: int) -> tuple[int, int]:
    bins = y.size
    first = default_start if start_bin is None else int(start_bin)
    stop = bins if stop_bin is None else int(stop_bin)
    if first < 0:
        first += bins
    if stop < 0:
        stop += bins
    if not 0 <= first < stop <= bins:
        raise ValueError(f"the fitted bins [{start_bin}, {stop_bin}) are no range within the {bins} bins")
    return first, stop


def _prepared_irf(irf: Union[npt.ArrayLike, DecayHistogram], bins: int, bin_ns: float,
                  irf_background: float) -> Floats:
    if isinstance(irf, DecayHistogram):
        if not math.isclose(irf.bin_ns, bin_ns, rel_tol=1e-9):
            raise ValueError(f"the response was measured on bins of {irf.bin_ns:g} ns, the decay on bins of "
                             f"{bin_ns:g} ns: both must share one time axis")
        irf = irf.counts
    response = _counts(irf, "the response (irf)")
    if response.size != bins:
        raise ValueError(f"the response has {response.size} bins but the decay {bins}: both must share one time "
                         f"axis")
    response = np.maximum(response - irf_background, 0.0)
    total = response.sum()
    if total <= 0:
        raise ValueError("the response holds no counts (above its background)")
    normalised: Floats = response / total
    return normalised


def fit(counts: Union[npt.ArrayLike, DecayHistogram], bin_ns: Optional[float] = None, *, components: int = 1,
        irf: Union[str, npt.ArrayLike, DecayHistogram, None] = None, method: str = "poisson",
        period_ns: Optional[float] = None, start_bin: Optional[int] = None, stop_bin: Optional[int] = None,
        shift_ns: Optional[float] = None, irf_fwhm_ns: Optional[float] = None, background: Optional[float] = None,
        irf_background: float = 0.0, lifetimes_ns: Optional[npt.ArrayLike] = None,
        max_evaluations: int = 400) -> DecayFit:
    """Fit 1 to 3 exponentials to a decay histogram, by Poisson likelihood or weighted least squares.

    Three models: a tail fit (`irf` None) from a bin after the peak; reconvolution with a
    measured response (`irf` a histogram on the same bins, e.g. of a scatter reference)
    moved by a fitted sub-bin shift; or reconvolution with a Gaussian response (`irf`
    "gaussian") of fitted (or given) centre and width. All add a constant background. With
    `period_ns` the decays of earlier pulses are included (incomplete decay): each
    exponential's tail comes back every period, exp(−t/τ) / (1 − exp(−T/τ)), also into
    the bins before the peak.

    Uncertainties are 1σ standard errors from the curvature at the optimum: the inverse
    Fisher information Jᵀ diag(1/μ) J for "poisson", the inverse of Jᵀ diag(1/max(y, 1)) J
    for "wls" (J the model's derivatives by its free parameters), propagated to fractions
    and mean lifetimes. `chi2_red` is Pearson's χ² Σ (y − μ)² / μ per degree of freedom for
    both methods; near 1 for a model that fits.

    Parameters
    ----------
    counts : array_like or DecayHistogram
        Photons per bin, e.g. the 256 bins of the card (a `DecayHistogram` brings its bin width).
    bin_ns : float, optional
        The bin width in ns (`bin_width_ns` for the card's histograms); taken from `counts`
        when it is a `DecayHistogram`.
    components : int
        Number of exponentials, 1 to 3.
    irf : None, "gaussian", array_like or DecayHistogram
        None: tail fit. An array: the measured response on the same bins. "gaussian": a
        Gaussian response.
    method : str
        "poisson" (maximum likelihood, right at low counts) or "wls".
    period_ns : float, optional
        The excitation period, at least the histogram's span (the laser period for the card's
        histograms, whose 256 bins span one period); None: one pulse.
    start_bin, stop_bin : int, optional
        The fitted bins [start_bin, stop_bin). Default for a tail fit: from the peak by as
        many bins as the peak took to rise from 10 % of its height; else all bins.
    shift_ns : float, optional
        Fix the measured response's shift (or the Gaussian's centre) instead of fitting it.
    irf_fwhm_ns : float, optional
        Fix the Gaussian response's width instead of fitting it.
    background : float, optional
        Fix the background (counts per bin) instead of fitting it.
    irf_background : float
        Counts per bin subtracted from the measured response first.
    lifetimes_ns : array_like, optional
        Starting lifetimes, one per component; default from the mean delay.
    max_evaluations : int
        Limit on the optimiser's evaluations.

    Returns
    -------
    DecayFit
        Lifetimes, fractions, mean lifetimes, their standard errors, and the fitted curve.

    Raises
    ------
    ValueError
        Bad input: a histogram that is not one array of finite non-negative counts or holds
        no counts, components outside 1 to 3, an unknown method, a response on other bins, a
        period shorter than the histogram, or a range of bins too short for the parameters.
    TypeError
        Counts that are no numbers.

    Examples
    --------
    A simulated 2 ns decay behind a 0.3 ns Gaussian response, fitted by reconvolution:

    >>> from tyvo_tools import decay, simulate
    >>> sim = simulate.simulate_decay([2.0], photons=50_000, period_ns=25.0, irf_fwhm_ns=0.3, seed=1)
    >>> result = decay.fit(sim.counts, sim.truth.bin_ns, irf="gaussian", period_ns=sim.truth.period_ns)
    >>> bool(abs(result.lifetimes_ns[0] - 2.0) < 3 * result.lifetimes_ns_stderr[0])
    True
    >>> round(float(result.lifetimes_ns[0]), 1), bool(0.8 < result.chi2_red < 1.25)
    (2.0, True)
    """
    if isinstance(counts, DecayHistogram):
        if bin_ns is None:
            bin_ns = counts.bin_ns
        counts = counts.counts
    y = _counts(counts, "counts")
    if bin_ns is None or not (math.isfinite(bin_ns) and bin_ns > 0):
        raise ValueError(f"bin_ns must be a positive bin width in ns, not {bin_ns!r}")
    if isinstance(components, bool) or not isinstance(components, (int, np.integer)) or not 1 <= components <= 3:
        raise ValueError(f"components must be 1, 2 or 3, not {components!r}")
    k = int(components)
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    if y.sum() <= 0:
        raise ValueError("the histogram holds no counts")
    bins = y.size
    period: Optional[float] = None
    if period_ns is not None:
        if not (math.isfinite(period_ns) and period_ns > 0):
            raise ValueError(f"period_ns must be positive, not {period_ns!r}")
        period = period_ns / bin_ns
        if period < bins * (1.0 - 1e-9):
            raise ValueError(f"the period {period_ns:g} ns is shorter than the histogram's {bins} bins of "
                             f"{bin_ns:g} ns")
        period = max(period, float(bins))

    response: Optional[Floats] = None
    if irf is None:
        kind = "tail"
    elif isinstance(irf, str):
        if irf not in IRF_KINDS:
            raise ValueError(f"irf must be a histogram, None or one of {', '.join(IRF_KINDS)}, not {irf!r}")
        kind = "gaussian"
    else:
        kind = "measured"
        response = _prepared_irf(irf, bins, bin_ns, irf_background)
    for name, value in (("shift_ns", shift_ns), ("irf_fwhm_ns", irf_fwhm_ns), ("background", background)):
        if value is not None and not math.isfinite(value):
            raise ValueError(f"{name} must be finite, not {value!r}")
    if irf_fwhm_ns is not None and irf_fwhm_ns <= 0:
        raise ValueError("irf_fwhm_ns must be positive")
    if background is not None and background < 0:
        raise ValueError("background must be non-negative")

    smooth = np.convolve(y, np.ones(3) / 3.0, mode="same")
    peak = int(np.argmax(smooth))
    floor = float(np.percentile(y, 10))
    rise = _rising_edge(smooth, peak, floor)
    default_start = min(peak + max(1, round(rise)), bins - 1) if kind == "tail" else 0
    first, stop = _bin_range(y, start_bin, stop_bin, default_start)
    free = 2 * k + int(kind != "tail" and shift_ns is None) + int(kind == "gaussian" and irf_fwhm_ns is None) \
        + int(background is None)
    if stop - first <= free:
        raise ValueError(f"the fitted bins [{first}, {stop}) are too few for {free} free parameters")
    if y[first:stop].sum() <= 0:
        raise ValueError(f"the fitted bins [{first}, {stop}) hold no counts")

    problem = _Problem(y, k, kind, response, period, first, stop, method, shift_ns is None, irf_fwhm_ns is None,
                       background is None, origin=float(peak))
    problem.fixed_background = float(background) if background is not None else 0.0
    if kind == "gaussian":
        problem.fixed_shift = shift_ns / bin_ns if shift_ns is not None else float(peak) - 0.5 * rise
        problem.fixed_fwhm = irf_fwhm_ns / bin_ns if irf_fwhm_ns is not None else max(1.0, rise)
    elif kind == "measured":
        assert response is not None
        # The rising edges aligned.
        guess = _half_rise(smooth, peak, floor) - _half_rise(response, int(np.argmax(response)), 0.0)
        guess = float(np.clip(guess, -bins / 16, bins / 16))
        problem.fixed_shift = shift_ns / bin_ns if shift_ns is not None else guess

    # Starting lifetimes from the mean delay after the peak, amplitudes by non-negative least squares.
    if lifetimes_ns is not None:
        start_taus = np.asarray(lifetimes_ns, dtype=np.float64).ravel() / bin_ns
        if start_taus.size != k or not np.all(np.isfinite(start_taus) & (start_taus > 0)):
            raise ValueError(f"lifetimes_ns must give {k} positive starting lifetimes")
        starts = [start_taus]
    else:
        after = np.clip(y[peak:stop] - floor, 0.0, None)
        mean_delay = float(np.dot(np.arange(after.size), after) / after.sum()) if after.sum() > 0 else 5.0
        mean_delay = min(max(mean_delay, 0.5), 10.0 * bins)
        starts = [mean_delay * np.array(spread) for spread in _SPREADS[k]]
    start_background = problem.fixed_background if background is not None else max(floor, 0.0)
    best: Optional[tuple[float, Floats, bool]] = None
    for start_taus in starts:
        x, cost, status = _solve(problem, start_taus, start_background, max_evaluations)
        if best is None or cost < best[0]:
            best = (cost, x, status)
        if _sound(problem, x):
            break
    assert best is not None
    return _result(problem, best[1], bin_ns, period_ns, kind, method, first, stop, best[2])


def _sound(problem: _Problem, theta: Floats) -> bool:
    """Whether no component of a fit has vanished or run into a bound of its lifetime (else try other starts)."""
    amplitudes, taus, *_ = problem.unpack(theta)
    intensities = amplitudes * taus
    return bool(np.all(taus > 1.05 * _SHORTEST) and np.all(taus < 0.95 * _LONGEST * problem.bins)
                and np.all(intensities > 1e-4 * intensities.sum()))


def _solve(problem: _Problem, start_taus: Floats, start_background: float,
           max_evaluations: int) -> tuple[Floats, float, bool]:
    """The optimum from `start_taus`, its cost, and whether the optimiser met its tolerances."""
    k, bins, kind = problem.k, problem.bins, problem.kind
    free = (problem.free_background, problem.free_shift, problem.free_fwhm)
    fixed_background = problem.fixed_background
    problem.fixed_background = start_background
    problem.free_background = problem.free_shift = problem.free_fwhm = False
    problem._last = problem._residuals = None
    _, shapes = problem.model(np.concatenate((np.ones(k), start_taus)))
    start_amplitudes, _ = optimize.nnls(shapes[:k].T, np.maximum(problem.seen - start_background, 0.0))
    start_amplitudes = np.maximum(start_amplitudes, 1e-3 * max(float(start_amplitudes.max()), 1.0))
    problem.free_background, problem.free_shift, problem.free_fwhm = free
    if problem.free_background:
        problem.fixed_background = fixed_background
    problem._last = problem._residuals = None

    # Positive parameters (amplitudes, lifetimes, width) as logarithms, so that Levenberg-Marquardt
    # (MINPACK, with little overhead per step) needs no bounds; the lifetimes, shift, width and
    # background are held in their ranges by clipping.
    start = [*start_amplitudes, *start_taus]
    lower = [-_LOG_LIMIT] * k + [math.log(_SHORTEST)] * k
    upper = [_LOG_LIMIT] * k + [math.log(_LONGEST * bins)] * k
    logarithmic = [True] * (2 * k)
    if problem.free_shift:
        start.append(problem.fixed_shift)
        lower.append(-bins / 8.0)
        upper.append(bins / 8.0 if kind == "measured" else float(bins))
        logarithmic.append(False)
    if problem.free_fwhm:
        start.append(problem.fixed_fwhm)
        lower.append(math.log(0.05))
        upper.append(math.log(bins / 4.0))
        logarithmic.append(True)
    if problem.free_background:  # linear: a background near 0 would send its logarithm on a long way down
        start.append(start_background)
        lower.append(0.0)
        upper.append(np.inf)
        logarithmic.append(False)
    logs = np.array(logarithmic)
    low, high = np.array(lower), np.array(upper)

    def theta_of(phi: Floats) -> Floats:
        clipped = np.clip(phi, low, high)
        theta: Floats = np.where(logs, np.exp(np.where(logs, clipped, 0.0)), clipped)
        return theta

    def residuals(phi: Floats) -> Floats:
        return problem.residuals(theta_of(phi))

    def jacobian(phi: Floats) -> Floats:
        theta = theta_of(phi)
        inside = (phi >= low) & (phi <= high)
        scaled: Floats = problem.jacobian(theta) * (np.where(logs, theta, 1.0) * inside)
        return scaled

    x = np.array(start, dtype=np.float64)
    phi0 = np.clip(np.where(logs, np.log(np.where(logs, x, 1.0)), x), low, high)
    solution = optimize.least_squares(residuals, phi0, jac=jacobian, method="lm", x_scale="jac",
                                      max_nfev=max_evaluations)
    return theta_of(solution.x), float(solution.cost), bool(solution.status > 0)


def _result(problem: _Problem, theta: Floats, bin_ns: float, period_ns: Optional[float], kind: str, method: str,
            first: int, stop: int, converged: bool) -> DecayFit:
    k = problem.k
    mu, _ = problem.model(theta)
    covariance = problem.covariance(theta)
    errors = np.sqrt(np.maximum(np.diag(covariance), 0.0))
    amplitudes, taus, shift, fwhm, background = problem.unpack(theta)
    order = np.argsort(taus)
    index = {name: i for i, name in enumerate(problem.names)}

    def stderr(name: str) -> float:
        return float(errors[index[name]]) if name in index else 0.0

    def propagated(gradient_a: Floats, gradient_tau: Floats) -> float:
        gradient = np.zeros(len(problem.names))
        gradient[:k], gradient[k:2 * k] = gradient_a, gradient_tau
        return math.sqrt(max(float(gradient @ covariance @ gradient), 0.0))

    total = float(amplitudes.sum())
    fractions = amplitudes / total if total > 0 else np.full(k, np.nan)
    fraction_errors = []
    for i in range(k):
        gradient_a = (np.eye(k)[i] - fractions[i]) / total
        fraction_errors.append(propagated(gradient_a, np.zeros(k)))
    tau_a = float(amplitudes @ taus / total)
    tau_a_err = propagated((taus - tau_a) / total, amplitudes / total)
    weight = float(amplitudes @ taus)
    tau_i = float(amplitudes @ (taus * taus) / weight)
    tau_i_err = propagated((taus * taus - tau_i * taus) / weight,
                           (2.0 * amplitudes * taus - tau_i * amplitudes) / weight)

    seen = problem.seen
    model = np.full(problem.bins, np.nan)
    model[first:stop] = mu
    if kind != "tail":  # the curve also where it was not fitted, for plots
        full = _Problem(problem.y, k, kind, problem.irf, problem.period, 0, problem.bins, method,
                        problem.free_shift, problem.free_fwhm, problem.free_background, problem.origin)
        full.fixed_shift, full.fixed_fwhm, full.fixed_background = (problem.fixed_shift, problem.fixed_fwhm,
                                                                    problem.fixed_background)
        model, _ = full.model(theta)
    sigma = np.sqrt(np.maximum(seen, 1.0)) if method == "wls" else np.sqrt(np.maximum(mu, 1e-300))
    residuals = np.full(problem.bins, np.nan)
    residuals[first:stop] = (seen - mu) / sigma
    dof = max(seen.size - len(problem.names), 1)
    chi2 = float(np.sum((seen - mu) ** 2 / np.maximum(mu, 1e-300)) / dof)
    deviance = float(2.0 * np.sum(_deviance_terms(seen, np.maximum(mu, 1e-300))))

    fwhm_ns: Optional[float] = fwhm * bin_ns if kind == "gaussian" else None
    fwhm_err: Optional[float] = stderr("fwhm") * bin_ns if kind == "gaussian" else None
    return DecayFit(
        method=method, model_kind=kind,
        lifetimes_ns=taus[order] * bin_ns, lifetimes_ns_stderr=errors[k:2 * k][order] * bin_ns,
        amplitudes=amplitudes[order], amplitudes_stderr=errors[:k][order],
        fractions=fractions[order], fractions_stderr=np.array(fraction_errors)[order],
        tau_amplitude_ns=tau_a * bin_ns, tau_amplitude_ns_stderr=tau_a_err * bin_ns,
        tau_intensity_ns=tau_i * bin_ns, tau_intensity_ns_stderr=tau_i_err * bin_ns,
        shift_ns=shift * bin_ns if kind != "tail" else 0.0, shift_ns_stderr=stderr("shift") * bin_ns,
        irf_fwhm_ns=fwhm_ns, irf_fwhm_ns_stderr=fwhm_err,
        background=background, background_stderr=stderr("background"),
        chi2_red=chi2, deviance=deviance, model=model, residuals=residuals, fit_range=(first, stop),
        bin_ns=float(bin_ns), period_ns=None if period_ns is None else float(period_ns),
        photons=round(float(seen.sum())), converged=converged)

