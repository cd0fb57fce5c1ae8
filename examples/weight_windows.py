"""Weight windows for a deep-penetration OpenMC run, planned with the point kernel.

A 14.1 MeV (D-T) neutron point source sits at the centre of a 150 cm sphere of
ordinary concrete. The planner derives, from the importance of the neutron
dose (AP) at the outer surface, a radial mesh refined where the importance
falls steeply, one energy bin and the lower weight-window bounds; a second plan
does the same for the secondary photons the neutrons make in the concrete.

If OpenMC is importable the plans are turned into `openmc.WeightWindows` on an
`openmc.SphericalMesh`, ready for `settings.weight_windows`; otherwise the
script prints what it would hand over. The planning itself needs only
corvex_core.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corvex_core as cx  # noqa: E402
from materials import ORDINARY_CONCRETE  # noqa: E402

try:
    import openmc
except ImportError:  # the plan does not need OpenMC; only the hand-over does
    openmc = None

SHIELD = [cx.Layer(150.0, ORDINARY_CONCRETE)]
SOURCE = cx.Source("neutron", 14.1e6)


def transpose_for_openmc(plan):
    """Lower bounds (nE rows of nr values) as OpenMC wants them: (nr, 1, 1, nE)."""
    rows = plan.lower_bounds
    n_e, n_r = len(rows), len(plan.r_grid) - 1
    return [[[[rows[g][j] for g in range(n_e)]]] for j in range(n_r)]


def to_openmc(plan, particle):
    """openmc.WeightWindows for `plan` on a spherical mesh centred on the source."""
    mesh = openmc.SphericalMesh(r_grid=plan.r_grid)
    return openmc.WeightWindows(
        mesh,
        lower_ww_bounds=transpose_for_openmc(plan),
        upper_bound_ratio=5.0,
        energy_bounds=plan.energy_bounds,
        particle_type=particle,
    )


def show(title, plan, particle):
    print(title)
    if plan is None:
        print("  skipped: the shield is too thin for weight windows to pay off")
        return None
    diag = cx.grid_diagnostics(plan.r_grid, SHIELD)
    print(f"  {plan!r}")
    print(f"  radial bins: {diag.n_bins}, widths {diag.min_bin_width_cm:.2f} to "
          f"{diag.max_bin_width_cm:.2f} cm")
    print(f"  energy bounds (eV): {plan.energy_bounds}")
    (row,) = plan.lower_bounds  # one energy bin
    print("  r_mid/cm   lower bound")
    for j in range(0, len(row), max(1, len(row) // 8)):
        mid = 0.5 * (plan.r_grid[j] + plan.r_grid[j + 1])
        print(f"  {mid:8.2f}   {row[j]:.3e}")
    if openmc is None:
        print("  (openmc not importable: would build SphericalMesh(r_grid) and "
              f"WeightWindows with lower bounds of shape ({diag.n_bins}, 1, 1, "
              f"{len(plan.energy_bounds) - 1}), upper_bound_ratio=5.0)")
        return None
    ww = to_openmc(plan, particle)
    print(f"  built openmc.WeightWindows for {particle}s on a SphericalMesh of "
          f"{diag.n_bins} shells")
    return ww


def main():
    neutron_plan = cx.build_weight_windows_maybe(
        SHIELD, SOURCE, cx.Quantity.dose("AP"), "neutron")
    photon_plan = cx.build_weight_windows_maybe(
        SHIELD, SOURCE, cx.Quantity.secondary_photon_dose("AP"), "photon")
    windows = [
        show("Neutron weight windows (neutron dose AP at the outer surface)",
             neutron_plan, "neutron"),
        show("Photon weight windows (secondary photon dose AP)", photon_plan, "photon"),
    ]
    windows = [w for w in windows if w is not None]
    if windows:
        settings = openmc.Settings()
        settings.weight_windows = windows
        print(f"settings.weight_windows holds {len(windows)} WeightWindows objects")


if __name__ == "__main__":
    main()
