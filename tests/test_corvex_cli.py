"""The corvex command line, through click's test runner."""

import json
import sys
import types

import pytest
from click.testing import CliRunner

import corvex as cv
from corvex import cli


def run(*args, ok=True):
    result = CliRunner().invoke(cli.main, list(args), catch_exceptions=False)
    if ok:
        assert result.exit_code == 0, result.output
    return result


def test_dose_prints_the_uncollided_rate_and_by_default_the_rate_with_buildup():
    out = run("dose", "--source", "Cs137:1Ci", "--shield", "5 cm lead", "--distance", "1m").output
    src = cv.Source.from_nuclide("Cs137", "1 Ci", daughters=True)
    expected = cv.dose(src, ["5 cm lead"], "1 m").rate
    with_b = cv.dose(src, ["5 cm lead"], "1 m", buildup="auto")
    assert "µSv/h" in out and f"{expected:.4g}" in out and f"{with_b.rate:.4g}" in out
    assert f"build-up: {with_b.buildup}" in " ".join(out.split())
    # 5 cm of lead at 662 keV is about 3 mfp: build-up well above 1
    assert 1.5 < with_b.rate / expected < 4


def test_dose_without_buildup_or_without_a_library_says_so(monkeypatch):
    out = run("dose", "-s", "Cs137:1Ci", "-l", "5 cm lead", "-d", "1m", "--no-buildup").output
    assert "build-up switched off" in out
    monkeypatch.setitem(sys.modules, "corvex.buildup", None)
    out = run("dose", "-s", "Cs137:1Ci", "-l", "5 cm lead", "-d", "1m").output
    assert "no build-up library is installed" in out


def test_dose_with_finite_sphere_buildup_names_it_and_lies_between_the_others():
    args = ("dose", "-s", "Co60:1Ci", "-l", "30 cm concrete", "-d", "2m", "--json")
    inf = json.loads(run(*args).output)
    fin = json.loads(run(*args, "--buildup-medium", "finite").output)
    # nothing scatters back from beyond the shield: less build-up, still some
    assert inf["uncollided"] < fin["with_buildup"] < inf["with_buildup"]
    assert "finite-sphere" in fin["buildup_library"]


def test_dose_json_is_machine_readable_and_matches_the_api():
    res = run("dose", "-s", "Co60:37GBq", "-s", "Cs137:1Ci", "-l", "2 cm iron", "-l", "10 cm concrete",
              "-d", "2m", "--response", "H*(10)", "--unit", "mSv/h", "--json")
    doc = json.loads(res.output)
    src = (cv.Source.from_nuclide("Co60", "37 GBq", daughters=True)
           + cv.Source.from_nuclide("Cs137", "1 Ci", daughters=True))
    api = cv.dose(src, ["2 cm iron", "10 cm concrete"], "2 m", response="H*(10)", unit="mSv/h")
    assert doc["uncollided"] == pytest.approx(api.rate, rel=1e-12)
    assert doc["unit"] == "mSv/h" and doc["distance_cm"] == 200
    assert doc["with_buildup"] > doc["uncollided"] and doc["buildup_library"]


def test_dose_coupled_neutrons_reports_both_parts():
    doc = json.loads(run("dose", "-s", "DT:1e10/s", "-l", "50 cm concrete", "-d", "2m", "--coupled",
                         "--json").output)
    assert doc["neutron"] + doc["secondary_photon"] == pytest.approx(doc["uncollided"])


@pytest.mark.parametrize("args, message", [
    (["dose", "-s", "Cs999:1Ci", "-l", "5 cm lead"], "no radionuclide"),
    (["dose", "-s", "Cs137:1Ci", "-l", "5 cm leed"], "did you mean"),
    (["dose", "-s", "Cs137:1 furlong"], "unknown activity unit"),
    (["dose", "-s", "photon:0.662:1e6"], "probably meant 0.662 MeV"),
    (["dose", "-s", "Cs137:1Ci", "-s", "DT:1e10/s"], "same particle"),
])
def test_errors_are_one_clear_line(args, message):
    res = run(*args, ok=False)
    assert res.exit_code != 0 and message in res.output


def test_thickness_solves_and_reports_json():
    doc = json.loads(run("thickness", "-s", "Co60:1Ci", "--vary", "lead", "-t", "10 uSv/h",
                         "-d", "1m", "--json").output)
    co = cv.Source.from_nuclide("Co60", "1 Ci", daughters=True)
    sol = cv.solve_thickness(co, ["lead"], 0, "10 uSv/h", distance="1 m", buildup="auto")
    assert doc["thickness_cm"] == pytest.approx(sol.thickness_cm, rel=1e-9)
    assert doc["buildup"]                                  # build-up by default
    bare = cv.solve_thickness(co, ["lead"], 0, "10 uSv/h", distance="1 m")
    assert sol.thickness_cm > bare.thickness_cm


def test_ww_writes_the_plan_json(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "openmc", None)        # as if OpenMC were absent
    out = tmp_path / "plan.json"
    res = run("ww", "-s", "DT:1e10/s", "-l", "150 cm concrete", "-o", str(out))
    assert "OpenMC is not installed" in res.output
    plan = json.loads(out.read_text())
    assert len(plan["lower_bounds"][0]) == len(plan["r_grid_cm"]) - 1
    assert max(max(row) for row in plan["lower_bounds"]) == 1.0


def test_ww_hands_the_plan_to_the_openmc_bridge_when_present(tmp_path, monkeypatch):
    written = {}
    fake_openmc = types.ModuleType("openmc")
    fake_openmc.wws_to_hdf5 = lambda wws, path: written.update(wws=wws, path=path)
    bridge = types.ModuleType("corvex.openmc")
    bridge.to_openmc = lambda plan, particle: {"tau": plan.tau_total, "particle": particle}
    monkeypatch.setitem(sys.modules, "openmc", fake_openmc)
    monkeypatch.setitem(sys.modules, "corvex.openmc", bridge)
    res = run("ww", "-s", "DT:1e10/s", "-l", "150 cm concrete", "-o", str(tmp_path / "p.json"))
    assert written["path"] == str(tmp_path / "p.h5")
    assert written["wws"][0]["particle"] == "neutron" and written["wws"][0]["tau"] > 3
    assert "p.h5" in res.output


def test_ww_declines_thin_shields():
    assert "too thin" in run("ww", "-s", "DT:1e10/s", "-l", "5 cm concrete").output


def test_nuclide_and_material_commands():
    doc = json.loads(run("nuclide", "Cs137", "--daughters", "--json").output)
    assert any(abs(x["energy_ev"] - 661657) < 10 and x["from"] == "Ba137m" for x in doc["lines"])
    assert "1332.492" in run("nuclide", "co-60").output
    assert "Concrete, Ordinary (NIST)" in run("material", "search", "concrete").output
    show = json.loads(run("material", "show", "lead", "--json").output)
    assert show["name"] == "Lead" and show["density"] == 11.35


def test_completion_script():
    assert "_CORVEX_COMPLETE" in run("completion", "bash").output


def test_an_installed_buildup_library_fills_the_buildup_column(monkeypatch):
    class Doubling:
        name = "doubling"

        def factor(self, particle, energy_ev, layers, optical_thickness, response):
            return 2.0 + 0.0 * optical_thickness.sum(axis=1)

    lib = types.ModuleType("corvex.buildup")
    lib.provider = Doubling
    monkeypatch.setitem(sys.modules, "corvex.buildup", lib)
    doc = json.loads(run("dose", "-s", "Co60:1Ci", "-l", "5 cm lead", "-d", "1m", "--json").output)
    assert doc["buildup_library"] == "doubling"
    assert doc["with_buildup"] == pytest.approx(2 * doc["uncollided"], rel=1e-12)
    assert not any("no build-up library" in n for n in doc["notes"])
    src = cv.Source.from_nuclide("Co60", "1 Ci")
    assert cv.dose(src, ["5 cm lead"], "1 m", buildup="auto").buildup == "doubling"


def test_auto_buildup_without_a_library_says_so(monkeypatch):
    monkeypatch.setitem(sys.modules, "corvex.buildup", None)
    with pytest.raises(ValueError, match="no build-up library is installed"):
        cv.dose(cv.Source.from_nuclide("Co60", "1 Ci"), ["5 cm lead"], "1 m", buildup="auto")
