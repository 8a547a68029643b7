"""The outcome of a decay fit: lifetimes, fractions and mean lifetimes with their standard errors."""
from dataclasses import dataclass
from typing import Optional

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float64]

__all__ = ["DecayFit"]


@dataclass(frozen=True)
class DecayFit:
    """A fitted multi-exponential decay (frozen; its arrays are read-only).

    Components are sorted by lifetime, shortest first. Standard errors are 1σ from the
    curvature at the optimum (see `fit`); the amplitudes are pre-exponential, in counts
    per bin at the excitation (reconvolution) or at the start of the histogram's peak bin
    (tail fit, whose fractions therefore depend on where the peak lies).

    Attributes
    ----------
    method : str
        "poisson" (maximum likelihood) or "wls" (weighted least squares).
    model_kind : str
        "tail", "measured" (reconvolution with a measured response) or "gaussian".
    lifetimes_ns, lifetimes_ns_stderr : numpy.ndarray of float64
        The lifetimes τ_i.
    amplitudes, amplitudes_stderr : numpy.ndarray of float64
        The pre-exponential amplitudes a_i.
    fractions, fractions_stderr : numpy.ndarray of float64
        Amplitude fractions a_i / Σ a_j.
    tau_amplitude_ns, tau_amplitude_ns_stderr : float
        Amplitude-weighted lifetime Σ a_i τ_i / Σ a_i.
    tau_intensity_ns, tau_intensity_ns_stderr : float
        Intensity-weighted lifetime Σ a_i τ_i² / Σ a_i τ_i.
    shift_ns, shift_ns_stderr : float
        How much later than measured the response lies (measured response), or the Gaussian
        response's centre (from the start of bin 0); 0 for a tail fit.
    irf_fwhm_ns, irf_fwhm_ns_stderr : float or None
        The Gaussian response's width; None otherwise.
    background, background_stderr : float
        Constant background in counts per bin.
    chi2_red : float
        Pearson χ² per degree of freedom, Σ (y − μ)² / μ / (bins − free parameters), with the
        model's variance μ whatever the method, so fits by either method compare.
    deviance : float
        Poisson deviance 2 Σ (μ − y + y ln(y / μ)) over the fitted bins.
    model : numpy.ndarray of float64
        The fitted curve on every bin of the histogram (NaN before a tail fit's start).
    residuals : numpy.ndarray of float64
        Weighted residuals (y − μ) / σ on the fitted bins, NaN elsewhere: σ² = μ for "poisson",
        max(y, 1) for "wls".
    fit_range : tuple of int
        The fitted bins, first and one past the last.
    bin_ns : float
        The bin width the times are in.
    period_ns : float or None
        The excitation period taken into account (incomplete decay), None for a single pulse.
    photons : int
        Counts in the fitted bins.
    converged : bool
        Whether the optimiser stopped on its tolerances (not on its evaluation limit).
    """

    method: str
    model_kind: str
    lifetimes_ns: Floats
    lifetimes_ns_stderr: Floats
    amplitudes: Floats
    amplitudes_stderr: Floats
    fractions: Floats
    fractions_stderr: Floats
    tau_amplitude_ns: float
    tau_amplitude_ns_stderr: float
    tau_intensity_ns: float
    tau_intensity_ns_stderr: float
    shift_ns: float
    shift_ns_stderr: float
    irf_fwhm_ns: Optional[float]
    irf_fwhm_ns_stderr: Optional[float]
    background: float
    background_stderr: float
    chi2_red: float
    deviance: float
    model: Floats
    residuals: Floats
    fit_range: tuple[int, int]
    bin_ns: float
    period_ns: Optional[float]
    photons: int
    converged: bool

    def __post_init__(self) -> None:
        for name in ("lifetimes_ns", "lifetimes_ns_stderr", "amplitudes", "amplitudes_stderr", "fractions",
                     "fractions_stderr", "model", "residuals"):
            array = np.array(getattr(self, name), dtype=np.float64)
            array.setflags(write=False)
            object.__setattr__(self, name, array)

    @property
    def components(self) -> int:
        """How many exponentials."""
        return int(self.lifetimes_ns.size)

    @property
    def times_ns(self) -> Floats:
        """Start time of each bin of the histogram."""
        return np.arange(self.model.size, dtype=np.float64) * self.bin_ns

    def __str__(self) -> str:
        parts = [f"{self.model_kind} fit ({self.method}), χ²_red {self.chi2_red:.3f}:"]
        for tau, tau_err, fraction, fraction_err in zip(self.lifetimes_ns, self.lifetimes_ns_stderr,
                                                        self.fractions, self.fractions_stderr):
            parts.append(f"τ {tau:.4g} ± {tau_err:.2g} ns (a {fraction:.3f} ± {fraction_err:.3f})")
        return " ".join(parts)
