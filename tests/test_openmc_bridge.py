"""The OpenMC bridge against real OpenMC runs on a small library.

The library holds H1 and O16 (neutron data processed with NJOY from the
shared evaluations) and H, O photon data; it is built once into a cache
directory (``$CORVEX_TEST_OPENMC_LIBRARY``, default
~/.cache/corvex/test-openmc-lib) and reused by later test runs. Every run
here is a fresh OpenMC run of a few seconds (the run cache is per session).

Water is written by nuclide (H1 + O16) so that two neutron evaluations
suffice; the point kernel resolves the same two nuclides.

The tests skip, with the reason, only where OpenMC cannot run here: no
OpenMC in this Python (it needs 3.12) or no evaluated data beside the
checkout. With ``CORVEX_REQUIRE_OPENMC=1`` (set by ./scripts/test when the
environment has Python 3.12) a missing piece fails instead.
"""

from __future__ import annotations

import json
import math

import pytest

import corvex_core as cx

from openmc_support import HAVE_OPENMC, need as _need, test_library

# Water by nuclide: H1 and O16 in the mass ratio of H2O.
_H, _O = 2 * 1.007825, 15.994915
WATER = cx.Material({"H1": _H / (_H + _O), "O16": _O / (_H + _O)}, 1.0)


@pytest.fixture(scope="session")
def library():
    return test_library([WATER])


@pytest.fixture(scope="session")
def run_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mc-runs")


def _z(a, sa, b, sb):
    return (a - b) / math.hypot(sa, sb)


def _run(layers, source, library, run_cache, n=20000, seed=1, wws=None, geometries=("AP",),
         batches=10):
    from corvex.openmc.model import shield_model
    from corvex.openmc.run import execute, spec_from_model

    sm = shield_model(layers, source, geometries=geometries, batches=batches,
                      particles_per_batch=n // batches, seed=seed)
    if wws:
        sm.model.settings.weight_windows = wws
        sm.model.settings.weight_windows_on = True
    scale = {k: 1.0 / sm.skin_volume_cm3 * (1e-12 if k.startswith("dose") else 1.0)
             for k in sm.tally_names}
    return execute(spec_from_model(sm.model, library.cross_sections, scale), run_cache)


def test_library_holds_what_the_material_needs(library):
    xml = library.cross_sections.read_text()
    for name in ("H1", "O16"):
        assert f'materials="{name}"' in xml
    for el in ("H", "O"):
        assert f'materials="{el}"' in xml
    prov = library.provenance()
    assert prov["H1"]["file"] == "neutron/endf-b-viii.1/n-001_H_001.endf.xz"
    assert "NJOY" in prov["H1"]["processing"]
    assert prov["O"]["photoatomic"].startswith("photon/endf-b-viii.1-full/")
    # a second call finds everything present and processes nothing
    from corvex.openmc.library import build_library
    lines = []
    build_library(materials=[WATER], library_dir=library.path, log=lines.append)
    assert lines == []


def test_surrogates_and_stand_ins_follow_the_sources_table():
    from corvex.openmc.library import default_data_dir, read_sources, serving_row
    try:
        rows = read_sources(default_data_dir())
    except FileNotFoundError as exc:
        _need(False, f"no evaluated nuclear data: {exc}")
    # a surrogate takes its donor's file, as in the compiled tables
    row, note = serving_row("Pb206", rows)
    assert row.file == rows["Pb206"].file and "SURROGATE" in note
    # cross sections without kinematics (JSON tables): the nearest full
    # evaluation of the same element stands in, and says so
    row, note = serving_row("Mn55", rows)
    assert row.nuclide.startswith("Mn") and row.format in ("ENDF-6",) or \
        row.format.startswith("OpenMC HDF5")
    assert "STAND-IN" in note and "Mn55" in note
    # an ordinary nuclide is served by its own row
    row, note = serving_row("H1", rows)
    assert row.nuclide == "H1" and note == ""


def test_material_conversion_keeps_mass_fractions_and_density():
    _need(HAVE_OPENMC, "OpenMC is not installed in this Python")
    from corvex.openmc.model import to_openmc_material

    mat = cx.Material({"H2O": 0.5, "Fe": 0.5}, 4.2)
    om = to_openmc_material(mat, name="mix")
    got = {n.name: n.percent for n in om.nuclides}
    assert all(n.percent_type == "wo" for n in om.nuclides)
    want = mat.nuclide_mass_fractions()
    assert got.keys() == want.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-12)
    assert om.density == pytest.approx(4.2) and om.density_units == "g/cm3"


@pytest.mark.parametrize("energy_ev, thickness_cm", [(1e6, 10.0), (1e5, 8.0)])
def test_uncollided_photon_tally_equals_the_point_kernel(library, run_cache, energy_ev,
                                                         thickness_cm):
    layers = [cx.Layer(thickness_cm, WATER)]
    src = cx.Source("photon", energy_ev)
    run = _run(layers, src, library, run_cache, n=20000)
    mc, sd = run.values["uncollided-flux-photon"]
    pk = cx.calculate_flux(layers, src).flux
    assert sd / mc < 0.03
    assert abs(mc - pk) < 4 * sd, (mc, pk, sd)
    # the collided photons are there too: total flux above the uncollided
    tot, tsd = run.values["flux-photon"]
    assert tot > mc + 4 * tsd


def test_photon_campaign_records_load_and_fit(library, run_cache, tmp_path):
    from corvex.openmc import run_buildup_campaign

    camp = run_buildup_campaign({"water": WATER}, "photon", [1e6], [5.0, 10.0, 20.0, 30.0],
                                geometries=("AP", "ISO"), batches=10,
                                particles_per_batch=1000, library=library,
                                cache_dir=run_cache, workers=2, progress=False)
    points, results = camp.points_and_results("water", 1e6)
    assert points == [{"thickness_cm": t} for t in (5.0, 10.0, 20.0, 30.0)]
    for p, r in zip(points, results):
        layers = [cx.Layer(p["thickness_cm"], WATER)]
        src = cx.Source("photon", 1e6)
        assert r.pk["dose-AP-photon"] == pytest.approx(cx.calculate_dose(layers, src, "AP").dose)
        assert r.buildup["dose-AP-photon"] == pytest.approx(
            r.mc["dose-AP-photon"] / r.pk["dose-AP-photon"])
        assert r.optical_thickness == pytest.approx(
            cx.calculate_flux(layers, src).optical_thickness)
        assert set(r.buildup) == {"flux-photon", "dose-AP-photon", "dose-ISO-photon"}
    # build-up grows with depth in water
    b = [r.buildup["dose-AP-photon"] for r in results]
    assert b == sorted(b) and b[0] > 1.2
    # saved records load and fit
    path = camp.save_records(tmp_path / "water.json", "water", 1e6)
    loaded = cx.BuildupResult.load(str(path))
    fit = cx.BuildupFit(points, loaded)
    assert fit.axis_names == ["thickness_cm"]
    mid = fit.interpolate("dose-AP-photon", thickness_cm=15.0)
    assert b[1] < mid.value < b[2] and not mid.is_extrapolated
    # the whole campaign round-trips and a rerun comes from the cache
    camp.save(tmp_path / "campaign.json")
    again = type(camp).load(tmp_path / "campaign.json")
    assert again.select("water")[2].record.mc == results[2].mc
    json.loads((tmp_path / "campaign.json").read_text())


def test_neutron_campaign_holds_the_coupled_photon_dose(library, run_cache):
    from corvex.openmc import run_buildup_campaign

    camp = run_buildup_campaign({"water": WATER}, "neutron", [2e6], [20.0], geometries=("AP",),
                                batches=5, particles_per_batch=400, library=library,
                                cache_dir=run_cache, workers=1, progress=False)
    r = camp.cases[0].record
    for key in ("flux-neutron", "dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total"):
        assert r.mc[key] > 0 and key in r.buildup
    assert r.mc["dose-AP-total"] == pytest.approx(r.mc["dose-AP-neutron"]
                                                  + r.mc["dose-AP-coupled-photon"])
    # the point kernel's own secondary-photon dose rides along, unfitted
    assert r.pk["dose-AP-coupled-photon-kernel"] > 0
    assert "dose-AP-coupled-photon-kernel" not in r.buildup


def test_to_openmc_transposes_the_plan_and_leaves_the_tally_unbiased(library, run_cache):
    from corvex.openmc import to_openmc

    layers = [cx.Layer(25.0, WATER), cx.Layer(30.0, WATER)]
    src = cx.Source("photon", 1e6)
    plan = cx.build_weight_windows_maybe(layers, src, cx.Quantity.dose("AP"), "photon")
    assert plan is not None
    mesh, ww = to_openmc(plan, "photon", upper_bound_ratio=5.0)
    assert list(mesh.r_grid) == plan.r_grid
    nr, ne = len(plan.r_grid) - 1, len(plan.energy_bounds) - 1
    assert ww.lower_ww_bounds.shape == (nr, 1, 1, ne)
    for j in (0, nr // 2, nr - 1):
        assert ww.lower_ww_bounds[j, 0, 0, 0] == plan.lower_bounds[0][j]
    assert ww.upper_ww_bounds[nr - 1, 0, 0, 0] == pytest.approx(5 * plan.lower_bounds[0][-1])
    assert ww.particle_type == "photon"
    analog = _run(layers, src, library, run_cache, n=20000, seed=3)
    biased = _run(layers, src, library, run_cache, n=4000, seed=4, wws=[ww])
    a, sa = analog.values["dose-AP-photon"]
    b, sb = biased.values["dose-AP-photon"]
    assert abs(_z(a, sa, b, sb)) < 4
    # the windows act: splitting lowers the variance per source history
    assert (sb / b) ** 2 * 4000 < (sa / a) ** 2 * 20000


def test_corrected_plan_follows_the_flux_and_stays_unbiased(library, run_cache):
    from corvex.openmc import corrected_plan, to_openmc

    layers = [cx.Layer(60.0, WATER)]
    src = cx.Source("photon", 1e6)
    q = cx.Quantity.dose("AP")
    plans = corrected_plan(layers, src, q, "photon", pilot_particles=5000, library=library,
                           cache_dir=run_cache)
    assert len(plans) == 1
    p = plans[0]
    assert p.particle == "photon" and p.cpu_s > 0
    assert len(p.energy_bounds) - 1 == len(p.lower_bounds) >= 2
    # one spatial shape; groups scaled by their mean dose coefficient, the
    # most responsive one (here the source group) centred on weight 1
    s = p.details["group_response"]
    top = max(range(len(s)), key=s.__getitem__)
    assert top == len(s) - 1
    assert max(p.lower_bounds[top]) == pytest.approx(2 / 6)
    for g, row in enumerate(p.lower_bounds):
        for a, b in zip(row, p.lower_bounds[top]):
            assert a / b == pytest.approx(s[top] / s[g])
    # soft photons count less per unit flux, so they get higher windows
    assert s == sorted(s)
    # with build-up the windows fall more slowly than the core's uncollided plan
    plain = cx.build_weight_windows_maybe(layers, src, q, "photon")
    src_group = p.lower_bounds[-1]
    assert src_group[-1] / max(src_group) > plain.lower_bounds[0][-1] / max(
        plain.lower_bounds[0])
    _, ww = to_openmc(p)
    analog = _run(layers, src, library, run_cache, n=40000, seed=5)
    biased = _run(layers, src, library, run_cache, n=4000, seed=6, wws=[ww])
    a, sa = analog.values["dose-AP-photon"]
    b, sb = biased.values["dose-AP-photon"]
    assert abs(_z(a, sa, b, sb)) < 4


def test_plan_shape_is_checked():
    _need(HAVE_OPENMC, "OpenMC is not installed in this Python")
    from corvex.openmc import WindowPlan, to_openmc

    bad = WindowPlan(r_grid=[0, 1, 2], energy_bounds=[1e3, 1e6], lower_bounds=[[1.0]])
    with pytest.raises(ValueError, match="shape"):
        to_openmc(bad)


def test_campaign_on_a_dask_cluster_matches_the_local_pool(library, tmp_path):
    distributed = pytest.importorskip(
        "distributed", reason="dask.distributed is not installed (pip install .[dask])")
    from corvex.openmc import run_buildup_campaign

    kw = dict(geometries=("AP",), batches=4, particles_per_batch=500, library=library,
              progress=False)
    local = run_buildup_campaign({"water": WATER}, "photon", [5e5], [6.0, 12.0],
                                 cache_dir=tmp_path / "local", **kw)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None) as cluster:
        remote = run_buildup_campaign({"water": WATER}, "photon", [5e5], [6.0, 12.0],
                                      cache_dir=tmp_path / "dask",
                                      scheduler=cluster.scheduler_address, **kw)
    # same models, same seeds: the same histories, wherever they ran
    for a, b in zip(local.cases, remote.cases):
        assert a.thickness_cm == b.thickness_cm
        assert a.record.mc == b.record.mc


def test_corrected_plan_from_a_fit_follows_importance_times_buildup():
    """Without a pilot the window is I(r) B(r) with B from the fit: records
    with B(t) = exp(0.05 t) (exactly a Shin-Ishii form) give windows that
    fall by exp(-0.05 r) less than the core's uncollided importance."""
    from corvex.openmc.weight_windows import corrected_plan

    layers = [cx.Layer(60.0, WATER)]
    src = cx.Source("photon", 1e6)
    q = cx.Quantity.dose("AP")
    ts = [5.0, 15.0, 30.0, 45.0, 60.0]
    records = []
    for t in ts:
        r = cx.BuildupResult()
        b = math.exp(0.05 * t)
        r.mc, r.pk, r.buildup = {"dose-AP-photon": b}, {"dose-AP-photon": 1.0}, \
            {"dose-AP-photon": b}
        r.mc_std_dev = {"dose-AP-photon": 0.01 * b}
        records.append(r)
    fit = cx.BuildupFit([{"thickness_cm": t} for t in ts], records)
    (plan,) = corrected_plan(layers, src, q, "photon", fit=fit, fit_quantity="dose-AP-photon",
                             pilot_particles=0, upper_bound_ratio=5.0)
    assert len(plan.lower_bounds) == 1 and plan.particle == "photon"
    row = plan.lower_bounds[0]
    mids = [(a + b) / 2 for a, b in zip(plan.r_grid, plan.r_grid[1:])]
    want = [cx.importance_at(layers, src, q, m) * math.exp(0.05 * m) for m in mids]
    for got, w in zip(row, want):
        assert got / max(row) == pytest.approx(w / max(want), rel=0.02)
    assert max(row) == pytest.approx(2 / 6)
