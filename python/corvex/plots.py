"""Plots (matplotlib, the optional ``plot`` group).

Each function returns a matplotlib ``Figure``; :func:`save` writes it as PNG or
SVG by the file's extension. Nothing is shown on screen, so the functions work
under a headless backend (``MPLBACKEND=Agg``).
"""

from __future__ import annotations

import numpy as np

try:
    import matplotlib  # noqa: F401
    from matplotlib.figure import Figure
except ImportError as exc:  # pragma: no cover - reported by the CLI
    raise ImportError("corvex.plots needs matplotlib: pip install corvex_core[plot]") from exc

__all__ = ["dose_curves", "weight_window_plan", "buildup_fit", "source_spectrum", "save"]


def _figure(width=6.4, height=4.2) -> Figure:
    # A bare Figure needs no GUI backend and is not registered with pyplot.
    fig = Figure(figsize=(width, height), layout="constrained")
    return fig


def save(fig: Figure, path: str) -> None:
    """Write a figure; the extension (.png, .svg, .pdf) picks the format."""
    fig.savefig(path, dpi=150)


def dose_curves(curves, title: str = "") -> Figure:
    """Dose rate against thickness, one line per :class:`corvex.DoseCurve`;
    curves with build-up are drawn solid, uncollided ones dashed (an
    uncollided line is added beside every curve with build-up)."""
    fig = _figure()
    ax = fig.add_subplot()
    for i, c in enumerate(curves):
        color = f"C{i}"
        if c.buildup:
            ax.semilogy(c.thickness_cm, c.rate, color=color, label=f"{c.layer}, build-up ({c.buildup})")
            ax.semilogy(c.thickness_cm, c.uncollided, color=color, ls="--",
                        label=f"{c.layer}, uncollided")
        else:
            ax.semilogy(c.thickness_cm, c.rate, color=color, ls="--" if not c.extra else "-",
                        label=f"{c.layer}" + (", uncollided" if not c.extra else ", coupled"))
    unit = curves[0].unit if curves else ""
    unit = "µ" + unit[1:] if unit.startswith("u") else unit
    ax.set_xlabel("thickness [cm]")
    ax.set_ylabel(f"{curves[0].response.label if curves else 'dose'} rate [{unit}]")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    if title:
        ax.set_title(title)
    return fig


def weight_window_plan(plan) -> Figure:
    """Lower weight-window bounds over radius (x) and energy (one line per
    energy bin). ``plan`` is a ``corvex_core.WeightWindowPlan`` or the dict
    that ``corvex ww`` writes."""
    if isinstance(plan, dict):
        r = np.asarray(plan["r_grid_cm"])
        e = np.asarray(plan["energy_bounds_ev"])
        lb = np.asarray(plan["lower_bounds"])
        tau = plan.get("tau_total")
    else:
        r, e = np.asarray(plan.r_grid), np.asarray(plan.energy_bounds)
        lb, tau = np.asarray(plan.lower_bounds), plan.tau_total
    fig = _figure()
    ax = fig.add_subplot()
    for g in range(lb.shape[0]):
        ax.stairs(lb[g], r, label=f"{e[g]:.3g} – {e[g + 1]:.3g} eV", baseline=None)
    for edge in r:
        ax.axvline(edge, color="0.85", lw=0.5, zorder=0)
    ax.set_yscale("log")
    ax.set_xlabel("radius [cm]")
    ax.set_ylabel("lower weight-window bound")
    ax.set_title(f"weight-window plan ({len(r) - 1} radial bins"
                 + (f", τ = {tau:.2f})" if tau is not None else ")"))
    ax.legend(fontsize="small", title="energy bin")
    return fig


def buildup_fit(points, results, quantity: str | None = None, axis: str | None = None,
                n: int = 200) -> Figure:
    """A one-axis ``BuildupFit`` over its data: the fitted build-up factor
    with a ±1σ band, and the Monte Carlo points with their error bars
    (σ = mc_std_dev / pk)."""
    import corvex_core as cx

    fit = cx.BuildupFit(points, results)
    axes = fit.axis_names
    if len(axes) != 1 and axis is None:
        raise ValueError(f"the fit has axes {axes}: plots show one axis")
    ax_name = axis or axes[0]
    q = quantity or (fit.available_quantities[0] if len(fit.available_quantities) == 1 else None)
    if q is None:
        raise ValueError(f"choose a quantity: {fit.available_quantities}")
    lo, hi = fit.axis_ranges[ax_name]
    x = np.linspace(lo, hi, n)
    pred = [fit.interpolate(quantity=q, warn=False, **{ax_name: float(v)}) for v in x]
    y = np.array([p.value for p in pred])
    s = np.array([p.sigma for p in pred])
    xs = np.array([float(p[ax_name]) for p in points])
    ys = np.array([float(r.buildup[q]) for r in results])
    es = np.array([float(r.mc_std_dev.get(q, 0.0)) / float(r.pk[q]) if r.pk.get(q) else 0.0
                   for r in results])
    fig = _figure()
    ax = fig.add_subplot()
    ax.fill_between(x, y - s, y + s, alpha=0.25, label="fit ± 1σ")
    ax.plot(x, y, label="fit")
    ax.errorbar(xs, ys, yerr=es, fmt="o", ms=4, capsize=2, label="Monte Carlo")
    ax.set_xlabel(ax_name)
    ax.set_ylabel(f"build-up factor ({q})")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize="small")
    return fig


def source_spectrum(source, min_rate_fraction: float = 1e-6) -> Figure:
    """Emission rate per line against energy (stems, log scale)."""
    e = source.energies_ev
    r = source.rates
    keep = r >= min_rate_fraction * r.max()
    fig = _figure()
    ax = fig.add_subplot()
    x = e[keep] / 1e3 if source.particle == "photon" else e[keep] / 1e6
    ax.vlines(x, r[keep].min() * 0.1, r[keep], lw=1.2)
    ax.plot(x, r[keep], "o", ms=3)
    ax.set_yscale("log")
    if source.particle == "neutron":
        ax.set_xscale("log")
    ax.set_xlabel("energy [keV]" if source.particle == "photon" else "energy [MeV]")
    ax.set_ylabel(f"{source.particle}s per second")
    ax.set_title(f"{source.label}: {source.strength:.4g} {source.particle}s/s")
    ax.grid(True, which="both", alpha=0.3)
    return fig

