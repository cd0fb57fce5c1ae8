"""The examples run: the weight-window example without OpenMC and handing the
plan over to OpenMC in the layout OpenMC expects (checked against a stand-in
module), the others as scripts; the OpenMC campaign where OpenMC runs."""

import importlib.util
import os
import sys
import types

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def load_example(monkeypatch, openmc):
    monkeypatch.syspath_prepend(EXAMPLES)
    if openmc is None:
        monkeypatch.setitem(sys.modules, "openmc", None)  # import fails
    else:
        monkeypatch.setitem(sys.modules, "openmc", openmc)
    spec = importlib.util.spec_from_file_location("weight_windows_example",
                                                  os.path.join(EXAMPLES, "weight_windows.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fake_openmc(calls):
    m = types.ModuleType("openmc")

    class SphericalMesh:
        def __init__(self, r_grid):
            self.r_grid = list(r_grid)

    class WeightWindows:
        def __init__(self, mesh, lower_ww_bounds, upper_bound_ratio, energy_bounds,
                     particle_type):
            calls.append(dict(mesh=mesh, lower=lower_ww_bounds, ratio=upper_bound_ratio,
                              energy_bounds=energy_bounds, particle=particle_type))

    class Settings:
        weight_windows = None

    m.SphericalMesh, m.WeightWindows, m.Settings = SphericalMesh, WeightWindows, Settings
    return m


def test_runs_without_openmc(monkeypatch, capsys):
    example = load_example(monkeypatch, None)
    assert example.openmc is None
    example.main()
    out = capsys.readouterr().out
    assert "WeightWindowPlan(n_r_bins=" in out
    assert "openmc not importable" in out


def test_hands_over_transposed_bounds(monkeypatch, capsys):
    calls = []
    example = load_example(monkeypatch, fake_openmc(calls))
    example.main()
    assert calls, capsys.readouterr().out
    neutron = calls[0]
    plan = example.cx.build_weight_windows_maybe(
        example.SHIELD, example.SOURCE, example.cx.Quantity.dose("AP"), "neutron")
    nr, ne = len(plan.r_grid) - 1, len(plan.energy_bounds) - 1
    assert neutron["mesh"].r_grid == plan.r_grid
    assert neutron["particle"] == "neutron" and neutron["ratio"] == 5.0
    assert neutron["energy_bounds"] == plan.energy_bounds
    lower = neutron["lower"]
    assert (len(lower), len(lower[0]), len(lower[0][0]), len(lower[0][0][0])) == (nr, 1, 1, ne)
    assert [lower[j][0][0][0] for j in range(nr)] == plan.lower_bounds[0]


def run_example(monkeypatch, name):
    """Run examples/<name>.py as a script would; its standard output."""
    import runpy

    monkeypatch.syspath_prepend(EXAMPLES)
    monkeypatch.setattr(sys, "argv", [name + ".py"])
    runpy.run_path(os.path.join(EXAMPLES, name + ".py"), run_name="__main__")


@pytest.mark.parametrize("name, expected", [
    ("shielding_example", "Sv per source particle"),
    ("coupled_dose_table", "iron"),
])
def test_example_runs(monkeypatch, capsys, name, expected):
    run_example(monkeypatch, name)
    assert expected in capsys.readouterr().out


def test_openmc_campaign_example(monkeypatch, capsys, tmp_path):
    # Monte Carlo behind the example: only where OpenMC runs and the example's
    # library (water and concrete) is already built, with a few histories.
    pytest.importorskip("openmc")
    from corvex.openmc.library import Library, default_library_dir, nuclides_of

    monkeypatch.syspath_prepend(EXAMPLES)
    import materials

    lib = Library(default_library_dir())
    if lib.missing(nuclides_of([materials.WATER, materials.ORDINARY_CONCRETE])):
        pytest.skip(f"the example's OpenMC library is not built in {default_library_dir()} "
                    "(python examples/mc_buildup_campaign.py builds it)")
    monkeypatch.setenv("CORVEX_MC_CACHE", str(tmp_path))
    spec = importlib.util.spec_from_file_location(
        "mc_buildup_campaign", os.path.join(EXAMPLES, "mc_buildup_campaign.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "HISTORIES", dict(batches=2, particles_per_batch=200))
    module.main()
    assert "ordinary concrete" in capsys.readouterr().out
