"""Plots render headless to PNG and SVG (smoke tests)."""

import json

import numpy as np
import pytest

pytest.importorskip("matplotlib")

import corvex as cv                      # noqa: E402
import corvex_core as cx                 # noqa: E402
from click.testing import CliRunner      # noqa: E402
from corvex import cli, plots            # noqa: E402


def written(path):
    assert path.exists() and path.stat().st_size > 1000
    return path


def test_dose_curves_with_and_without_buildup(tmp_path):
    src = cv.Source.from_nuclide("Co60", "1 Ci")
    t = np.linspace(0, 20, 41)
    curves = [cv.dose_curve(src, ["lead"], 0, t, distance="1 m"),
              cv.dose_curve(src, ["iron"], 0, t, distance="1 m",
                            buildup=cx.BuildupModel.linear(1.0))]
    for ext in ("png", "svg"):
        plots.save(plots.dose_curves(curves, "Co-60"), str(tmp_path / f"c.{ext}"))
        written(tmp_path / f"c.{ext}")


def test_weight_window_plan_spectrum_and_fit(tmp_path):
    layers = [cx.Layer(150.0, cv.material("concrete"))]
    plan = cx.build_weight_windows_maybe(layers, cx.Source("neutron", 14.1e6),
                                         cx.Quantity.dose("AP"), "neutron")
    plots.save(plots.weight_window_plan(plan), str(tmp_path / "ww.png"))
    plots.save(plots.source_spectrum(cv.Source.from_nuclide("Eu152", "1 MBq")),
               str(tmp_path / "s.svg"))
    points, results = [], []
    for t in (5.0, 10.0, 20.0, 40.0, 60.0):
        r = cx.BuildupResult()
        b = 1 + 0.3 * t ** 0.9
        r.buildup = {"flux-photon": b}
        r.pk = {"flux-photon": 1.0}
        r.mc = {"flux-photon": b}
        r.mc_std_dev = {"flux-photon": 0.03 * b}
        points.append({"t": t})
        results.append(r)
    plots.save(plots.buildup_fit(points, results), str(tmp_path / "fit.png"))
    for name in ("ww.png", "s.svg", "fit.png"):
        written(tmp_path / name)


def test_plot_commands(tmp_path):
    runner = CliRunner()
    plan = tmp_path / "plan.json"
    for args in (["plot", "spectrum", "Cs137:1Ci", "-o", str(tmp_path / "a.png")],
                 ["plot", "curve", "-s", "Cs137:1Ci", "--vary", "lead", "--vary", "iron",
                  "--max", "10 cm", "-d", "1m", "-o", str(tmp_path / "b.svg")],
                 ["ww", "-s", "DT:1e10/s", "-l", "150 cm concrete", "-o", str(plan)],
                 ["plot", "ww", str(plan), "-o", str(tmp_path / "c.png")]):
        res = runner.invoke(cli.main, args, catch_exceptions=False)
        assert res.exit_code == 0, res.output
    for name in ("a.png", "b.svg", "c.png"):
        written(tmp_path / name)
    assert json.loads(plan.read_text())["tau_total"] > 3


def test_plot_fit_command(tmp_path):
    results, points = [], []
    for t in (5.0, 10.0, 20.0, 40.0):
        r = cx.BuildupResult()
        r.buildup, r.pk = {"flux-photon": 1 + 0.2 * t}, {"flux-photon": 1.0}
        r.mc_std_dev = {"flux-photon": 0.05}
        results.append(r)
        points.append({"t": t})
    cx.BuildupResult.save(results, str(tmp_path / "r.json"))
    (tmp_path / "p.json").write_text(json.dumps(points))
    res = CliRunner().invoke(cli.main, ["plot", "fit", str(tmp_path / "r.json"), "--points",
                                        str(tmp_path / "p.json"), "-o", str(tmp_path / "f.png")],
                             catch_exceptions=False)
    assert res.exit_code == 0, res.output
    written(tmp_path / "f.png")
