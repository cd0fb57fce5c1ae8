"""The weight-window example runs without OpenMC and hands the plan over to
OpenMC in the layout OpenMC expects (checked against a stand-in module)."""

import importlib.util
import os
import sys
import types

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
