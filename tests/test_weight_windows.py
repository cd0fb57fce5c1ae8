"""Weight-window planning: Quantity, importance, radial grid, diagnostics, energy
bounds and the plan, against hand calculations."""

import inspect
import math

import pytest

import corvex_core as cx
from shields import CONCRETE, IRON, WATER

N2 = cx.Source("neutron", 2e6)
N14 = cx.Source("neutron", 14.1e6)
FLUX = cx.Quantity.flux()


def removal_sigma(material, energy):
    t = cx.calculate_neutron_transmission_fraction([cx.Layer(1.0, material)], energy)
    return -math.log(t)


def scaled_water(sigma_wanted, energy=2e6):
    """Water diluted so its removal cross section at `energy` is `sigma_wanted`."""
    return cx.Material({"H2O": 1.0}, sigma_wanted / removal_sigma(WATER, energy))


class TestQuantity:
    def test_factories_and_reprs(self):
        assert repr(cx.Quantity.flux()) == "Quantity.flux()"
        assert repr(cx.Quantity.dose("AP")) == 'Quantity.dose("AP")'
        assert repr(cx.Quantity.secondary_photon_dose("ROT")) == 'Quantity.secondary_photon_dose("ROT")'
        # Stored as given, unchecked; the repr escapes like a debug string.
        assert repr(cx.Quantity.dose('a"b\\')) == 'Quantity.dose("a\\"b\\\\")'
        with pytest.raises(TypeError, match="argument 'geometry'"):
            cx.Quantity.dose(1)
        assert cx.Quantity.flux.__text_signature__ == "()"
        assert cx.Quantity.dose.__text_signature__ == "(geometry)"
        assert cx.Quantity.secondary_photon_dose.__text_signature__ == "(geometry)"


class TestImportance:
    @pytest.mark.parametrize("q", [FLUX, cx.Quantity.dose("AP"), cx.Quantity.dose("nope"),
                                   cx.Quantity.secondary_photon_dose("nope")])
    def test_one_at_and_below_zero(self, q):
        layers = [cx.Layer(10.0, WATER)]
        assert cx.importance_at(layers, N2, q, 0.0) == 1.0
        assert cx.importance_at(layers, N2, q, -1.0) == 1.0

    def test_unknown_geometry_fails_inside(self):
        with pytest.raises(ValueError) as exc:
            cx.importance_at([cx.Layer(10.0, WATER)], N2, cx.Quantity.dose("nope"), 1.0)
        assert str(exc.value) == (
            "unknown dose geometry: nope (expected AP, PA, RLAT, LLAT, ROT, or ISO)")

    def test_flux_importance_is_transmission(self):
        layers = [cx.Layer(10.0, WATER)]
        sigma = removal_sigma(WATER, 2e6)
        assert cx.importance_at(layers, N2, FLUX, 5.0) == pytest.approx(math.exp(-5.0 * sigma), rel=1e-14)
        assert cx.importance_at(layers, N2, FLUX, 10.0) == cx.importance_at(layers, N2, FLUX, 25.0)
        # Within 1e-12 cm above a boundary no sliver of the next layer is added.
        two = [cx.Layer(10.0, WATER), cx.Layer(5.0, IRON)]
        assert cx.importance_at(two, N2, FLUX, 10.0 + 5e-13) == pytest.approx(
            cx.importance_at(two, N2, FLUX, 10.0), rel=1e-12)
        assert cx.importance_at(two, N2, FLUX, 10.0 + 1e-9) < cx.importance_at(two, N2, FLUX, 10.0)

    def test_inner_voids_and_dose(self):
        layers = [cx.Layer(5.0), cx.Layer(10.0, WATER)]
        for r in (0.5, 2.0, 5.0):
            assert cx.importance_at(layers, N2, FLUX, r) == pytest.approx(1.0, rel=1e-15)
        # Dose: the coefficient times the transmission (and 1e-12), spreading removed.
        h = cx.calculate_neutron_dose_rate([cx.Layer(1.0)], 2e6, "AP").dose * 12.566370614359172 / 1e-12
        got = cx.importance_at(layers, N2, cx.Quantity.dose("AP"), 9.0)
        want = h * 1e-12 * math.exp(-4.0 * removal_sigma(WATER, 2e6))
        assert got == pytest.approx(want, rel=1e-13)

    def test_secondary_photon_importance_uses_largest_spectrum_energy(self):
        layers = [cx.Layer(10.0, CONCRETE), cx.Layer(10.0, IRON)]
        q = cx.Quantity.secondary_photon_dose("AP")
        spec = cx.Source("photon", [(1e6, 1.0), (math.nan, 1.0), (14.1e6, 0.1)])
        assert cx.importance_at(layers, spec, q, 15.0) == cx.importance_at(layers, N14, q, 15.0)
        with pytest.raises(ValueError, match="invalid energy: 0 eV"):
            cx.importance_at(layers, cx.Source("neutron", []), q, 15.0)


class TestRadialGrid:
    def test_hand_example(self):
        # Sigma = 0.1/cm: depth 0.1 (r - r_ref) with r_ref = 0.100001 cm; edges where
        # the depth reaches 1..9, i.e. at r_ref + 10 K.
        layers = [cx.Layer(100.0, scaled_water(0.1))]
        grid = cx.build_radial_grid(layers, N2, FLUX)
        assert len(grid) == 11
        assert grid[0] == 0.0 and grid[-1] == 100.0
        for k in range(1, 10):
            assert grid[k] == pytest.approx(0.100001 + 10.0 * k, abs=1e-9)

    def test_boundaries_only_and_empty(self):
        layers = [cx.Layer(5.0, WATER), cx.Layer(7.5), cx.Layer(10.0, IRON)]
        assert cx.build_radial_grid(layers, N2, FLUX, 0.0, 0.0) == [0.0, 5.0, 12.5, 22.5]
        assert cx.build_radial_grid(layers, N2, FLUX, math.nan, -1.0) == [0.0, 5.0, 12.5, 22.5]
        assert cx.build_radial_grid([], N2, FLUX) == [0.0]
        # Void-only shields have no depth: merged layer boundaries only.
        voids = [cx.Layer(0.2), cx.Layer(3.0), cx.Layer(0.1)]
        assert cx.build_radial_grid(voids, N2, FLUX) == [0.0, 0.2 + 3.0 + 0.1]
        assert cx.build_radial_grid(voids, N2, FLUX, 1.0, 0.0) == [0.0, 0.2, 0.2 + 3.0, 0.2 + 3.0 + 0.1]

    def test_merging(self):
        # A 0.3 cm boundary is closer than 0.5 cm to the centre: dropped.
        layers = [cx.Layer(0.3, WATER), cx.Layer(20.0, WATER)]
        grid = cx.build_radial_grid(layers, N2, FLUX, 100.0, 0.5)
        assert grid == [0.0, 0.3 + 20.0]
        # The last interior edge closer than W to R moves to R.
        layers = [cx.Layer(10.0, WATER), cx.Layer(0.3)]
        assert cx.build_radial_grid(layers, N2, FLUX, 100.0, 0.5) == [0.0, 10.0 + 0.3]
        layers = [cx.Layer(10.0, WATER), cx.Layer(5.0, WATER), cx.Layer(0.3)]
        assert cx.build_radial_grid(layers, N2, FLUX, 100.0, 0.5) == [0.0, 10.0, 10.0 + 5.0 + 0.3]

    def test_tiny_step_is_bounded(self):
        layers = [cx.Layer(50.0, WATER)]
        grid = cx.build_radial_grid(layers, N2, FLUX, 1e-300, 0.5)
        assert grid[0] == 0.0 and grid[-1] == 50.0 and len(grid) <= 101
        assert all(b - a >= 0.5 for a, b in zip(grid, grid[1:]))

    @pytest.mark.parametrize("layers, L, W", [
        ([cx.Layer(5.8e-40, WATER)], 1.0, 0.0),
        ([cx.Layer(5.8e-40, WATER), cx.Layer(1.0, IRON)], 1.0, 0.0),
        ([cx.Layer(2.0**53, WATER), cx.Layer(1.0, WATER)], 0.0, 0.0),
        ([cx.Layer(2.0**53, WATER), cx.Layer(1.0, WATER)], 1.0, 1e-300),
        ([cx.Layer(1.0, WATER), cx.Layer(1e-17, IRON), cx.Layer(1e-17)], 1.0, 0.0),
    ])
    def test_edges_strictly_increase(self, layers, L, W):
        # Layer boundaries a double cannot tell apart, and refinement levels
        # inside a sliver narrower than the bisection resolution, give one
        # edge each, never a bin of width 0.
        grid = cx.build_radial_grid(layers, N2, FLUX, L, W)
        outer = 0.0
        for layer in layers:
            outer += layer.thickness
        assert grid[0] == 0.0 and grid[-1] == outer
        assert all(a < b for a, b in zip(grid, grid[1:])), grid
        assert cx.grid_diagnostics(grid, layers).min_bin_width_cm > 0.0

    def test_errors_and_arguments(self):
        with pytest.raises(ValueError, match="unknown dose geometry: XY"):
            cx.build_radial_grid([cx.Layer(5.0, WATER)], N2, cx.Quantity.dose("XY"))
        with pytest.raises(TypeError, match="argument 'quantity'"):
            cx.build_radial_grid([cx.Layer(5.0, WATER)], N2, "flux")
        with pytest.raises(TypeError, match="argument 'min_bin_width_cm'"):
            cx.build_radial_grid([], N2, FLUX, min_bin_width_cm="x")
        assert str(inspect.signature(cx.build_radial_grid)) == (
            "(layers, source, quantity, log_ratio_per_bin=1.0, min_bin_width_cm=0.5)")


class TestDiagnostics:
    def test_cases(self):
        d = cx.grid_diagnostics([0, 1, 3], [cx.Layer(1.0), cx.Layer(2.0, WATER)])
        assert (d.n_bins, d.min_bin_width_cm, d.max_bin_width_cm, d.bins_in_voids,
                d.total_thickness_cm) == (2, 1.0, 2.0, 1, 3.0)
        assert isinstance(d.n_bins, int) and isinstance(d.bins_in_voids, int)
        for grid in ([], [0.0]):
            e = cx.grid_diagnostics(grid, [cx.Layer(1.0)])
            assert (e.n_bins, e.min_bin_width_cm, e.max_bin_width_cm, e.bins_in_voids) == (0, 0.0, 0.0, 0)
        with pytest.raises(TypeError, match="argument 'r_grid'"):
            cx.grid_diagnostics("0 1", [])
        # Any list of edges is described, ordered or not.
        u = cx.grid_diagnostics([0.0, 3.0, 1.0, 1.0], [cx.Layer(3.0)])
        assert (u.n_bins, u.min_bin_width_cm, u.max_bin_width_cm) == (3, -2.0, 3.0)

    def test_grid_changed_while_converted(self):
        # An item whose float conversion empties and refills the list: the
        # conversion reads the items as they were when the call began.
        grid = []

        class Edge:
            def __float__(self):
                grid[:] = [object() for _ in range(1000)]
                return 0.0

        grid += [Edge(), 1.0, 3.0]
        d = cx.grid_diagnostics(grid, [cx.Layer(3.0)])
        assert (d.n_bins, d.min_bin_width_cm, d.max_bin_width_cm) == (2, 1.0, 2.0)


class TestEnergyBounds:
    @pytest.mark.parametrize("source, target, bounds", [
        (cx.Source("neutron", 14.1e6), "neutron", [1e-5, 15510000.000000002]),
        (cx.Source("neutron", 2e6), "neutron", [1e-5, 1e7]),
        (cx.Source("photon", 662e3), "photon", [1000, 728200.0000000001]),
        (cx.Source("neutron", 2e6), "photon", [1000, 1e7]),
        (cx.Source("photon", [(1e6, 1.0), (math.nan, 1.0), (3e6, 0.5)]), "photon", [1000, 3300000.0000000005]),
        (cx.Source("neutron", []), "neutron", [1e-5, 1e7]),
    ])
    def test_bounds(self, source, target, bounds):
        assert cx.auto_energy_bounds(source, target) == bounds

    def test_target_checked(self):
        with pytest.raises(ValueError) as exc:
            cx.auto_energy_bounds(N2, "Neutron")
        assert str(exc.value) == "target_particle must be 'neutron' or 'photon', got 'Neutron'"
        with pytest.raises(TypeError, match="argument 'source'"):
            cx.auto_energy_bounds("neutron", "Neutron")


class TestPlan:
    def test_skip_gate(self):
        thin = [cx.Layer(10.0, scaled_water(0.2))]  # depth about 2
        assert cx.build_weight_windows_maybe(thin, N2, FLUX, "neutron") is None
        assert cx.build_weight_windows_maybe([], N2, FLUX, "neutron") is None
        # Deep enough, but fewer than three radial bins.
        thick = [cx.Layer(10.0, scaled_water(1.0))]
        assert cx.build_weight_windows_maybe(thick, N2, FLUX, "neutron", 100.0) is None
        # The grid's errors come before the gate.
        with pytest.raises(ValueError, match="unknown dose geometry"):
            cx.build_weight_windows_maybe(thin, N2, cx.Quantity.dose("XY"), "neutron")

    def test_target_checked_after_conversion(self):
        with pytest.raises(TypeError, match="argument 'quantity'"):
            cx.build_weight_windows_maybe([], N2, None, "x")
        with pytest.raises(ValueError, match="got 'gamma'"):
            cx.build_weight_windows_maybe([cx.Layer(1.0, cx.Material({"Xx": 1.0}, 1.0))], N2, FLUX, "gamma")

    def test_accepted_flux_plan(self):
        layers = [cx.Layer(100.0, scaled_water(0.1))]
        plan = cx.build_weight_windows_maybe(layers, N2, FLUX, "neutron")
        assert plan.r_grid == cx.build_radial_grid(layers, N2, FLUX)
        assert plan.energy_bounds == [1e-5, 1e7]
        assert plan.tau_total == pytest.approx(10.0 - 0.1 * 1e-4, rel=1e-9)
        (row,) = plan.lower_bounds
        assert len(row) == len(plan.r_grid) - 1
        assert max(row) == 1.0 and min(row) >= 1e-6
        assert all(a > b for a, b in zip(row, row[1:]))
        # Bounds are the importance at the bin midpoints relative to the largest.
        mids = [(a + b) / 2 for a, b in zip(plan.r_grid, plan.r_grid[1:])]
        imp = [cx.importance_at(layers, N2, FLUX, m) for m in mids]
        assert row == pytest.approx([v / max(imp) for v in imp], rel=1e-14)
        assert repr(plan) == (f"WeightWindowPlan(n_r_bins={len(row)}, n_e_bins=1, "
                              f"tau_total={plan.tau_total:.3f})")
        assert plan.r_grid is not plan.r_grid  # a new list on each read

    def test_thermal_source_photon_target_uses_bin_centre(self):
        layers = [cx.Layer(60.0, CONCRETE)]
        thermal = cx.Source("neutron", 0.025)
        plan = cx.build_weight_windows_maybe(layers, thermal, FLUX, "photon")
        assert plan is not None and plan.energy_bounds == [1000, 1e7]
        centre = cx.Source("neutron", math.sqrt(1000 * 1e7))
        mids = [(a + b) / 2 for a, b in zip(plan.r_grid, plan.r_grid[1:])]
        imp = [cx.importance_at(layers, centre, FLUX, m) for m in mids]
        want = [max(v / max(imp), 1e-6) for v in imp]
        assert plan.lower_bounds[0] == pytest.approx(want, rel=1e-14)

    def test_plan_builder_signature(self):
        assert str(inspect.signature(cx.build_weight_windows_maybe)) == (
            "(layers, source, quantity, target_particle, log_ratio_per_bin=1.0, min_bin_width_cm=0.5)")


class TestSecondaryPhotonPlan:
    """The importance of secondary photons starts near 0 just off the source
    (nothing has been produced yet), peaks inside the shield and then falls:
    depths are measured from the peak."""

    def test_depth_from_the_peak(self):
        layers = [cx.Layer(60.0, IRON)]
        q = cx.Quantity.secondary_photon_dose("AP")
        radii = [0.06 * k for k in range(1, 1001)]
        imp = [cx.importance_at(layers, N14, q, r) for r in radii]
        peak_at = radii[imp.index(max(imp))]
        if max(imp) == 0.0:
            pytest.skip("secondary-photon production tables are empty in this build")
        assert 0.0 < peak_at < 30.0
        assert cx.importance_at(layers, N14, q, 60.0e-6) < max(imp) * 1e-3
        plan = cx.build_weight_windows_maybe(layers, N14, q, "photon")
        assert plan is not None
        assert plan.tau_total == pytest.approx(
            math.log(max(imp) / cx.importance_at(layers, N14, q, 60.0)), rel=0.01)
        # Refined where the importance falls, past the peak.
        assert len(plan.r_grid) > 5
        assert max(plan.lower_bounds[0]) == 1.0

