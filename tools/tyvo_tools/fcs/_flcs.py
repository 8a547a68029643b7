"""Lifetime filters that split a photon stream into the contributions of species of known decays.

With the normalised decay of each species as the columns of M and the
measured total decay as the diagonal of D (the Poisson variance of each
micro-time bin), the filters F = (Mᵀ D⁻¹ M)⁻¹ Mᵀ D⁻¹ are the minimum-variance
ones with F·M = 1: weighting each photon by F_i at its micro-time bin makes the
weighted stream's mean that of species i alone, and its correlation with any
other stream species i's (Enderlein & Gregor, Rev. Sci. Instrum. 76, 033102
(2005); Böhmer et al., Chem. Phys. Lett. 353, 439 (2002)).
"""
import numpy as np
import numpy.typing as npt

__all__ = ["flcs_filters", "flcs_weights"]


def flcs_filters(reference_decays: npt.ArrayLike, total_decay: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """One lifetime filter per reference decay, for photons binned by micro time.

    Parameters
    ----------
    reference_decays : array_like
        The decay of each species (and a flat one for background, if wanted)
        as (species, micro-time bins); each is normalised to unit sum here.
    total_decay : array_like
        The measured decay of all photons (counts per micro-time bin).

    Returns
    -------
    numpy.ndarray
        The filters as (species, micro-time bins); 0 in bins without photons.

    Raises
    ------
    ValueError
        For decays of other lengths, negative or empty decays, or references
        that are not independent where photons were counted.

    Examples
    --------
    >>> import numpy as np
    >>> bins = np.arange(64)
    >>> fast, slow = np.exp(-bins / 4.0), np.exp(-bins / 16.0)
    >>> total = 1e5 * (fast / fast.sum() + slow / slow.sum())
    >>> filters = flcs_filters([fast, slow], total)
    >>> np.round(filters @ (total / 1e5), 6).tolist()
    [1.0, 1.0]
    """
    references = np.atleast_2d(np.asarray(reference_decays, dtype=np.float64))
    total = np.asarray(total_decay, dtype=np.float64)
    if references.ndim != 2 or total.ndim != 1 or references.shape[1] != len(total):
        raise ValueError(f"reference decays {references.shape} and the total decay {total.shape} must share "
                         f"their micro-time bins")
    if not (np.all(np.isfinite(references)) and np.all(np.isfinite(total))):
        raise ValueError("decays must be finite")
    if np.any(references < 0) or np.any(total < 0):
        raise ValueError("decays are counts: none may be negative")
    sums = references.sum(axis=1)
    if np.any(sums <= 0):
        raise ValueError(f"reference decay {int(np.argmin(sums > 0))} holds no counts")
    shapes = references / sums[:, None]
    counted = total > 0
    if not counted.any():
        raise ValueError("the total decay holds no counts")
    inverse = np.zeros_like(total)
    inverse[counted] = 1.0 / total[counted]
    weighted = shapes * inverse            # Mᵀ D⁻¹
    normal = weighted @ shapes.T           # Mᵀ D⁻¹ M
    if np.linalg.matrix_rank(normal) < len(shapes):
        raise ValueError("the reference decays are not independent where photons were counted; "
                         "filters cannot separate them")
    filters: npt.NDArray[np.float64] = np.linalg.solve(normal, weighted)
    return filters


def flcs_weights(filters: npt.ArrayLike, micro_bins: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Each photon's weight under each filter: the filter's value at its micro-time bin.

    Parameters
    ----------
    filters : array_like
        Filters as (species, micro-time bins), or one filter.
    micro_bins : array_like
        The photons' micro-time bins (`PhotonStream.micro_bins`).

    Returns
    -------
    numpy.ndarray
        Weights as (species, photons), or (photons,) for one filter; pass a
        row as `weights_a` or `weights_b` of `correlate_photons`.

    Raises
    ------
    ValueError
        For micro-time bins outside the filters.

    Examples
    --------
    >>> flcs_weights([[0.5, -1.0], [2.0, 3.0]], [1, 0, 1]).tolist()
    [[-1.0, 0.5, -1.0], [3.0, 2.0, 3.0]]
    """
    table = np.asarray(filters, dtype=np.float64)
    bins = np.asarray(micro_bins)
    if bins.dtype.kind not in "iu":
        raise ValueError(f"micro-time bins must be integers, not {bins.dtype}")
    if bins.size and (bins.min() < 0 or bins.max() >= table.shape[-1]):
        raise ValueError(f"micro-time bins {int(bins.min())}-{int(bins.max())} lie outside the filters' "
                         f"{table.shape[-1]} bins")
    weights: npt.NDArray[np.float64] = table[..., bins]
    return weights
