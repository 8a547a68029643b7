"""Binned multi-exponential decay models and their derivatives, in units of bins.

Times run in bins (bin j spans [j, j + 1)); lifetimes τ and the period P are in bins too.
A component of pre-exponential amplitude A decays as A exp(−t/τ) per bin width. Excited by
the photons of one instrument-response bin, spread evenly over it, it puts into the bin d
later (integrated over both bins):

    g(0) = τ (1 − τ (1 − q)),    g(d) = τ² (1 − q)² exp(−(d − 1)/τ) for d ≥ 1,  q = exp(−1/τ);

with a periodic excitation the pulses before add the same exponential P, 2P, … later, which
multiplies its exponential part by 1 / (1 − exp(−P/τ)) (incomplete decay) and reaches the
bins before the exciting one (d < 0, delays d + P, d + 2P, …). The model is then the
convolution of the instrument response (normalised to 1) with g, plus a constant background.
A tail model drops the response: A τ (1 − q) exp(−(j − t0)/τ) / (1 − exp(−P/τ)).
"""
import math
from typing import Optional

import numpy as np
import numpy.typing as npt
from scipy import fft, special

Floats = npt.NDArray[np.float64]
FWHM_PER_SIGMA = 2.0 * np.sqrt(2.0 * np.log(2.0))

__all__ = [
    "FWHM_PER_SIGMA",
    "Convolver",
    "decay_kernels",
    "gaussian_irf",
    "kernel_exponents",
    "shifted_irf",
    "tail_shapes",
]


def _incomplete(taus: Floats, period: Optional[float]) -> tuple[Floats, Floats]:
    """W = 1 / (1 − exp(−P/τ)) and dW/dτ per lifetime (1 and 0 without a period)."""
    if period is None:
        return np.ones_like(taus), np.zeros_like(taus)
    r = np.exp(-period / taus)
    w = 1.0 / (1.0 - r)
    return w, r * period / (taus * taus) * w * w


def kernel_exponents(bins: int, period: Optional[float]) -> Floats:
    """The exponents E(d) of the kernels' exponential parts, g(d) ∝ exp(−E(d)/τ), over d = −(bins − 1) … bins − 1.

    Parameters
    ----------
    bins : int
        The histogram's length.
    period : float, optional
        The excitation period in bins; None: a single pulse (no part before d = 1).

    Returns
    -------
    numpy.ndarray of float64
        d − 1 for d ≥ 1, d − 1 + P before (inf without a period).
    """
    d = np.arange(-(bins - 1), bins, dtype=np.float64)
    exponents: Floats = np.where(d >= 1, d - 1.0, np.inf if period is None else d - 1.0 + (period or 0.0))
    return exponents


def decay_kernels(taus: Floats, bins: int, period: Optional[float],
                  exponents: Optional[Floats] = None) -> tuple[Floats, Floats]:
    """The kernels g and dg/dτ of each lifetime over the offsets d = −(bins − 1) … bins − 1.

    Parameters
    ----------
    taus : numpy.ndarray of float64
        Lifetimes in bins, shape (k,).
    bins : int
        The histogram's length.
    period : float, optional
        The excitation period in bins (at least `bins`); None: a single pulse.
    exponents : numpy.ndarray of float64, optional
        `kernel_exponents(bins, period)`, when already at hand.

    Returns
    -------
    kernels, derivatives : numpy.ndarray of float64
        Shape (k, 2 bins − 1); column bins − 1 is d = 0.
    """
    if exponents is None:
        exponents = kernel_exponents(bins, period)
    tau = taus[:, None]
    one_minus_q = -np.expm1(-1.0 / tau)
    q = 1.0 - one_minus_q
    f = tau * tau * one_minus_q * one_minus_q
    df = 2.0 * one_minus_q * (tau * one_minus_q - q)
    w, dw = _incomplete(taus, period)
    fw = f * w[:, None]
    e = np.exp(exponents / -tau)
    kernels = fw * e
    finite = np.where(np.isfinite(exponents), exponents, 0.0)
    derivatives = e * ((df * w[:, None] + f * dw[:, None]) + (fw / (tau * tau)) * finite)
    zero = bins - 1
    kernels[:, zero] += taus * (1.0 - taus * one_minus_q[:, 0])
    derivatives[:, zero] += 1.0 - 2.0 * taus * one_minus_q[:, 0] + q[:, 0]
    return kernels, derivatives


def tail_shapes(taus: Floats, positions: Floats, origin: float,
                period: Optional[float]) -> tuple[Floats, Floats]:
    """Per unit amplitude, each lifetime's counts in the bins starting at `positions`, and d/dτ.

    Parameters
    ----------
    taus : numpy.ndarray of float64
        Lifetimes in bins, shape (k,).
    positions : numpy.ndarray of float64
        The bins' starts.
    origin : float
        The time the amplitudes refer to.
    period : float, optional
        The excitation period in bins; None: a single pulse.

    Returns
    -------
    shapes, derivatives : numpy.ndarray of float64
        Shape (k, positions.size).
    """
    tau = taus[:, None]
    x = (positions - origin)[None, :]
    one_minus_q = -np.expm1(-1.0 / tau)
    q = 1.0 - one_minus_q
    w, dw = _incomplete(taus, period)
    w, dw = w[:, None], dw[:, None]
    e = np.exp(-x / tau)
    integral = tau * one_minus_q
    shapes = integral * e * w
    derivatives = e * ((one_minus_q - q / tau) * w + integral * w * x / (tau * tau) + integral * dw)
    return shapes, derivatives


def gaussian_irf(bins: int, position: float, fwhm: float) -> tuple[Floats, Floats, Floats]:
    """A Gaussian response integrated over each bin, and its derivatives by position and FWHM.

    Parameters
    ----------
    bins : int
        The histogram's length.
    position : float
        The centre, in bins (bin j spans [j, j + 1)).
    fwhm : float
        The full width at half maximum, in bins.

    Returns
    -------
    irf, by_position, by_fwhm : numpy.ndarray of float64
        Shape (bins,); the response sums to 1 when it lies inside the histogram.
    """
    sigma = fwhm / FWHM_PER_SIGMA
    z = (np.arange(bins + 1, dtype=np.float64) - position) / sigma
    cdf = special.ndtr(z)
    pdf = np.exp(-0.5 * z * z) / np.sqrt(2.0 * np.pi)
    irf = np.diff(cdf)
    by_position = -np.diff(pdf) / sigma
    by_fwhm = -np.diff(z * pdf) / sigma / FWHM_PER_SIGMA
    return irf, by_position, by_fwhm


def shifted_irf(irf: Floats, shift: float) -> tuple[Floats, Floats]:
    """A measured response moved later by `shift` bins, and its derivative by the shift.

    Cubic (Catmull-Rom) interpolation between the bins, whose slope is continuous across whole
    bins, so the optimiser meets no kink at integer shifts; zero enters from outside the histogram.

    Parameters
    ----------
    irf : numpy.ndarray of float64
        The response, normalised.
    shift : float
        Bins to move it by.

    Returns
    -------
    shifted, by_shift : numpy.ndarray of float64
        Shape of `irf`.
    """
    n = irf.size
    whole = math.floor(-shift)
    f = -shift - whole
    # padded[j + n + 1] is irf[j], zero outside; the bins read are i + whole + (−1, 0, 1, 2).
    padded = np.zeros(3 * n + 4)
    padded[n + 1:2 * n + 1] = irf
    first = min(max(whole - 1 + n + 1, 0), 2 * n + 1)
    p0, p1, p2, p3 = (padded[first + j:first + j + n] for j in range(4))
    f2, f3 = f * f, f * f * f
    shifted = 0.5 * ((-f3 + 2 * f2 - f) * p0 + (3 * f3 - 5 * f2 + 2) * p1 + (-3 * f3 + 4 * f2 + f) * p2
                     + (f3 - f2) * p3)
    by_fraction = 0.5 * ((-3 * f2 + 4 * f - 1) * p0 + (9 * f2 - 10 * f) * p1 + (-9 * f2 + 8 * f + 1) * p2
                         + (3 * f2 - 2 * f) * p3)
    return shifted, -by_fraction


class Convolver:
    """Convolutions of responses on `bins` bins with kernels over offsets ±(bins − 1), by FFT.

    A circular convolution of 2 bins − 1 or more points holds the bins wanted (offsets 0 to
    bins − 1 of the response's start) free of wrapped-around terms.

    Parameters
    ----------
    bins : int
        The histogram's length.
    """

    def __init__(self, bins: int):
        self.bins = bins
        self.size = 1 << int(np.ceil(np.log2(2 * bins - 1)))

    def spectra(self, arrays: Floats) -> npt.NDArray[np.complex128]:
        """The spectra of arrays shaped (..., n)."""
        spectra: npt.NDArray[np.complex128] = fft.rfft(arrays, self.size, axis=-1)
        return spectra

    def apply(self, spectra: npt.NDArray[np.complex128]) -> Floats:
        """Back from products of spectra to the histogram's bins, shape (..., bins)."""
        full: Floats = fft.irfft(spectra, self.size, axis=-1)
        return full[..., self.bins - 1:2 * self.bins - 1]
