"""The FCS models a fit can take: one table of name → function, parameters, starting values and bounds.

All models describe G(τ) as `Correlation` defines it (tending to 0 at long
lags), for a Gaussian focus of lateral 1/e² radius w0 and axial z0:

- "3d": (1/N) (1 + τ/τD)^-1 (1 + τ/(s² τD))^-1/2 with s = z0/w0, the
  structure parameter, and τD = w0²/(4D);
- "2d": (1/N) (1 + τ/τD)^-1, diffusion in a plane (membranes);
- "3d-triplet": "3d" × (1 + T/(1 − T) exp(−τ/τT)), T the fraction of
  molecules in the dark (triplet) state and τT its relaxation time;
- "anomalous": "3d" with τ/τD replaced by (τ/τD)^α.

Every model adds a constant `offset` (fixed at 0 unless a fit frees it).
"""
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

__all__ = ["MODELS", "FcsModel", "model_g"]

_Array = npt.NDArray[np.float64]


def _diffusion_3d(tau: _Array, n: float, tau_d_s: float, structure: float, alpha: float = 1.0) -> _Array:
    reduced = (tau / tau_d_s) ** alpha if alpha != 1.0 else tau / tau_d_s
    return (1.0 / n) / (1.0 + reduced) / np.sqrt(1.0 + reduced / (structure * structure))


def _g_3d(tau: _Array, n: float, tau_d_s: float, structure: float, offset: float) -> _Array:
    return _diffusion_3d(tau, n, tau_d_s, structure) + offset


def _g_2d(tau: _Array, n: float, tau_d_s: float, offset: float) -> _Array:
    return (1.0 / n) / (1.0 + tau / tau_d_s) + offset


def _g_3d_triplet(tau: _Array, n: float, tau_d_s: float, structure: float, triplet_fraction: float,
                  tau_triplet_s: float, offset: float) -> _Array:
    blinking = 1.0 + triplet_fraction / (1.0 - triplet_fraction) * np.exp(-tau / tau_triplet_s)
    return _diffusion_3d(tau, n, tau_d_s, structure) * blinking + offset


def _g_anomalous(tau: _Array, n: float, tau_d_s: float, structure: float, alpha: float, offset: float) -> _Array:
    return _diffusion_3d(tau, n, tau_d_s, structure, alpha) + offset


@dataclass(frozen=True)
class FcsModel:
    """One FCS model: its function and what a fit needs to know about its parameters.

    Parameters
    ----------
    name : str
        The name fits take ("3d", "2d", "3d-triplet", "anomalous").
    function : callable
        G(τ) as `function(lag_s, **params)`, the parameters in the order of
        `parameters`.
    parameters : tuple of str
        The parameter names.
    initial : mapping
        Starting values where the curve says nothing better.
    bounds : mapping
        (low, high) per parameter, the physically sensible range.
    fixed : tuple of str
        The parameters held at their starting value unless a fit frees them.
    """

    name: str
    function: Callable[..., _Array]
    parameters: tuple[str, ...]
    initial: Mapping[str, float]
    bounds: Mapping[str, tuple[float, float]]
    fixed: tuple[str, ...] = ("offset",)

    def __call__(self, lag_s: npt.ArrayLike, **params: float) -> _Array:
        missing = [name for name in self.parameters if name not in params]
        unknown = [name for name in params if name not in self.parameters]
        if missing or unknown:
            raise ValueError(f"model {self.name!r} takes {', '.join(self.parameters)}"
                             + (f"; missing {', '.join(missing)}" if missing else "")
                             + (f"; unknown {', '.join(unknown)}" if unknown else ""))
        tau = np.asarray(lag_s, dtype=np.float64)
        return np.asarray(self.function(tau, **params), dtype=np.float64)


_SHARED_BOUNDS: dict[str, tuple[float, float]] = {
    "n": (1e-9, np.inf),
    "tau_d_s": (1e-12, np.inf),
    "structure": (0.2, 100.0),
    "triplet_fraction": (0.0, 0.99),
    "tau_triplet_s": (1e-12, np.inf),
    "alpha": (0.1, 2.0),
    "offset": (-np.inf, np.inf),
}
_SHARED_INITIAL: dict[str, float] = {
    "n": 1.0, "tau_d_s": 1e-4, "structure": 5.0, "triplet_fraction": 0.1, "tau_triplet_s": 1e-6,
    "alpha": 1.0, "offset": 0.0,
}


def _model(name: str, function: Callable[..., _Array], parameters: tuple[str, ...]) -> FcsModel:
    return FcsModel(name, function, parameters,
                    MappingProxyType({p: _SHARED_INITIAL[p] for p in parameters}),
                    MappingProxyType({p: _SHARED_BOUNDS[p] for p in parameters}))


MODELS: Mapping[str, FcsModel] = MappingProxyType({model.name: model for model in (
    _model("3d", _g_3d, ("n", "tau_d_s", "structure", "offset")),
    _model("2d", _g_2d, ("n", "tau_d_s", "offset")),
    _model("3d-triplet", _g_3d_triplet,
           ("n", "tau_d_s", "structure", "triplet_fraction", "tau_triplet_s", "offset")),
    _model("anomalous", _g_anomalous, ("n", "tau_d_s", "structure", "alpha", "offset")),
)})


def model_g(model: str, lag_s: npt.ArrayLike, **params: Any) -> _Array:
    """G(τ) of a named model at the given lags.

    Parameters
    ----------
    model : str
        One of `MODELS`: "3d", "2d", "3d-triplet", "anomalous".
    lag_s : array_like
        The lags in seconds.
    **params : float
        Every parameter of the model except `offset`, which is 0 unless given.

    Returns
    -------
    numpy.ndarray
        G at each lag.

    Raises
    ------
    ValueError
        For an unknown model or missing or unknown parameters.

    Examples
    --------
    >>> float(model_g("3d", 0.0, n=4.0, tau_d_s=1e-4, structure=5.0))
    0.25
    >>> float(model_g("2d", 1e-4, n=1.0, tau_d_s=1e-4))
    0.5
    """
    return get_model(model)(lag_s, **{"offset": 0.0, **params})


def get_model(model: str) -> FcsModel:
    """The model of a name, or a ValueError naming the known ones."""
    if not isinstance(model, str) or model not in MODELS:
        raise ValueError(f"unknown FCS model {model!r}; choose one of {', '.join(MODELS)}")
    return MODELS[model]
