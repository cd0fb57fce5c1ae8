"""Leak check over every entry point and its error paths.

Run after ./scripts/test (or any install of the module into .venv):

    .venv/bin/python bench/bench_leaks.py            # 10^5 calls per case
    .venv/bin/python bench/bench_leaks.py --calls 2000   # a quick look

Each case is one call of one entry point, succeeding or failing the way it
is meant to (a wrong argument type, a refused value, an exception raised by
a value's own conversion hook, a failing file). A case is warmed up, then run
`--calls` times twice: once watching the resident set size (which sees any
memory the C++ core or the binding fails to free) and once under tracemalloc
(which sees Python objects that are never released, a reference leak).
Cases marked heavy (fits, plans, file writes with fsync) run a tenth or a
hundredth as often; the table says how often. The script exits 1 when any
case grows by more than the allowance (RSS 1 MiB, traced memory 64 KiB,
i.e. under 11 and 1 bytes per call at 10^5 calls).
"""

import argparse
import gc
import math
import os
import sys
import tempfile
import time
import tracemalloc
import warnings

import corvex_core as cx

RSS_ALLOWANCE = 1 << 20
TRACED_ALLOWANCE = 64 << 10

WATER = cx.Material({"H2O": 1.0}, 1.0)
IRON = cx.Material({"Fe": 1.0}, 7.874)
LAYERS = [cx.Layer(10.0, WATER), cx.Layer(2.0, IRON), cx.Layer(1.0)]
THICK = [cx.Layer(60.0, WATER), cx.Layer(10.0, IRON)]
PHOTON = cx.Source("photon", 1e6)
NEUTRON = cx.Source("neutron", 2e6)
SPECTRUM = cx.Source("photon", [(1e6, 1.0), (5e5, 2.0), (2e6, 0.5)])
FLUX = cx.Quantity.flux()
DOSE = cx.Quantity.dose("AP")
CALC = cx.calculate_dose(LAYERS, PHOTON, "AP")
SG = cx.calculate_secondary_photon_dose(LAYERS, NEUTRON, "AP")
PLAN = cx.build_weight_windows_maybe(THICK, NEUTRON, FLUX, "neutron")
DIAG = cx.grid_diagnostics([0.0, 5.0, 12.0, 13.0], LAYERS)
assert PLAN is not None


def record():
    return cx.BuildupResult.from_dict({
        "mc": {"dose-AP-neutron": 2.0, "dose-AP-coupled-photon": 1.0, "flux-neutron": 3.0},
        "mc_std_dev": {"dose-AP-neutron": 0.3, "dose-AP-coupled-photon": 0.4},
        "pk": {"dose-AP-neutron": 4.0, "flux-neutron": 2.5},
        "buildup": {"flux-neutron": 1.2, "dose-AP-neutron": 0.5, "dose-PA-photon": 1.1},
        "source_strength": 2.0})


RECORD = record()
POINTS_2D = [{"t": 1.0, "u": 2.0}, {"t": 2.0, "u": 1.0}, {"t": 3.0, "u": 3.0}, {"t": 4.0, "u": 1.5}]
RESULTS_2D = [cx.BuildupResult.from_dict({"buildup": {"q": b, "r": 2 * b}}) for b in
              (1.1, 1.3, 1.6, 1.2)]
FIT_2D = cx.BuildupFit(POINTS_2D, RESULTS_2D)
FIT_1D = cx.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], RESULTS_2D[:3])
INTERP = cx.InterpolationResult(1.5, 0.1, True, {"t": (1.0, 2.0, 3.0)})


class Hook:
    """A number whose conversion raises `exc` (the error path of item hooks)."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class Path:
    def __fspath__(self):
        return FILES["good"]


FILES = {}


def setup_files(tmp):
    FILES["good"] = os.path.join(tmp, "good.json")
    FILES["save"] = os.path.join(tmp, "save.json")
    FILES["bad"] = os.path.join(tmp, "bad.json")
    FILES["binary"] = os.path.join(tmp, "binary.json")
    FILES["missing"] = os.path.join(tmp, "missing.json")
    FILES["ro_dir"] = os.path.join(tmp, "ro")
    cx.BuildupResult.save([RECORD, RECORD], FILES["good"])
    with open(FILES["bad"], "w") as f:
        f.write('[{"mc": {"a": "x"}}]')
    with open(FILES["binary"], "wb") as f:
        f.write(b'[{"mc": {"\xff": 1}}]')
    os.mkdir(FILES["ro_dir"])
    FILES["in_place"] = os.path.join(FILES["ro_dir"], "in_place.json")
    cx.BuildupResult.save([RECORD], FILES["in_place"])
    os.chmod(FILES["ro_dir"], 0o555)


def unsaveable():
    r = record()
    r.mc["x"] = "1.5"  # load would refuse it, so save does
    return r


UNSAVEABLE = unsaveable()


def set_dict(obj, name, value):
    setattr(obj, name, value)


def interpolate_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        FIT_1D.interpolate("q", t=10.0)


# (name, call, expected exception or None, heavy divisor)
CASES = [
    # Material
    ("Material()", lambda: cx.Material({"H2O": 2.0, "Fe": 1.0}, 1.0), None, 1),
    ("Material() bad density", lambda: cx.Material({"H2O": 1.0}, -1.0), ValueError, 1),
    ("Material() bad key type", lambda: cx.Material({1: 1.0}, 1.0), TypeError, 1),
    ("Material() hook raises", lambda: cx.Material({"H": Hook(KeyboardInterrupt())}, 1.0),
     KeyboardInterrupt, 1),
    ("Material() big int", lambda: cx.Material({"H": 10**400}, 1.0), TypeError, 1),
    ("nuclide_mass_fractions", WATER.nuclide_mass_fractions, None, 1),
    ("nuclide_mass_fractions error", cx.Material({"Xx2O": 1.0}, 1.0).nuclide_mass_fractions,
     ValueError, 1),
    ("nuclide_mass_fractions parse error",
     cx.Material({"H2(O)": 1.0}, 1.0).nuclide_mass_fractions, ValueError, 1),
    ("volume_mix", lambda: cx.Material.volume_mix(WATER, 0.3, IRON, 0.7), None, 1),
    ("mass_mix bad fraction", lambda: cx.Material.mass_mix(WATER, -1.0, IRON, 0.7),
     ValueError, 1),
    ("Material properties and repr",
     lambda: (WATER.density, WATER.composition, WATER.fraction, repr(WATER)), None, 1),
    # Layer, Source, BuildupModel
    ("Layer()", lambda: cx.Layer(2.0, WATER), None, 1),
    ("Layer() bad thickness", lambda: cx.Layer(0.0), ValueError, 1),
    ("Layer() bad material", lambda: cx.Layer(1.0, "water"), TypeError, 1),
    ("Layer properties and repr",
     lambda: (LAYERS[0].thickness, LAYERS[0].material, LAYERS[0].has_material, repr(LAYERS[0])),
     None, 1),
    ("Source() spectrum", lambda: cx.Source("photon", [(1e6, 1.0), (2e6, 1.0)]), None, 1),
    ("Source() bad particle", lambda: cx.Source("gamma", 1e6), ValueError, 1),
    ("Source() bad energy", lambda: cx.Source("photon", [[1e6, 1.0]]), TypeError, 1),
    ("Source() hook raises", lambda: cx.Source("photon", [(1e6, Hook(MemoryError()))]),
     MemoryError, 1),
    ("Source properties and repr", lambda: (SPECTRUM.energy, SPECTRUM.particle, repr(SPECTRUM)),
     None, 1),
    ("BuildupModel factories",
     lambda: (cx.BuildupModel.none(), cx.BuildupModel.linear(0.5),
              cx.BuildupModel.polynomial([0.1, 0.2]), cx.BuildupModel.taylor(1.0, 0.1, 0.2),
              repr(cx.BuildupModel.constant(2.0))), None, 1),
    ("BuildupModel.polynomial bad", lambda: cx.BuildupModel.polynomial("ab"), TypeError, 1),
    # Transport
    ("calculate_neutron_transmission_fraction",
     lambda: cx.calculate_neutron_transmission_fraction(LAYERS, 2e6), None, 1),
    ("calculate_photon_transmission_fraction spectrum",
     lambda: cx.calculate_photon_transmission_fraction(LAYERS, [(1e6, 1.0), (2e6, 3.0)]), None, 1),
    ("calculate_neutron_uncollided_flux",
     lambda: cx.calculate_neutron_uncollided_flux(LAYERS, 2e6, cx.BuildupModel.linear(1.0)),
     None, 1),
    ("calculate_photon_uncollided_flux bad energy",
     lambda: cx.calculate_photon_uncollided_flux(LAYERS, -1.0), ValueError, 1),
    ("calculate_neutron_dose_rate out of range",
     lambda: cx.calculate_neutron_dose_rate(LAYERS, 1e9, "AP"), ValueError, 1),
    ("calculate_photon_dose_rate bad geometry",
     lambda: cx.calculate_photon_dose_rate(LAYERS, 1e6, "ap"), ValueError, 1),
    ("calculate_photon_dose_rate bad shape",
     lambda: cx.calculate_photon_dose_rate(LAYERS, "1e6", "AP"), TypeError, 1),
    ("calculate_photon_dose_rate non-finite weight",
     lambda: cx.calculate_photon_dose_rate(LAYERS, [(1e6, math.inf)], "AP"), ValueError, 1),
    ("calculate_transmission", lambda: cx.calculate_transmission(LAYERS, SPECTRUM), None, 1),
    ("calculate_flux with record", lambda: cx.calculate_flux(LAYERS, NEUTRON, RECORD), None, 1),
    ("calculate_flux record lacks key",
     lambda: cx.calculate_flux(LAYERS, PHOTON, RECORD), ValueError, 1),
    ("calculate_dose with InterpolationResult",
     lambda: cx.calculate_dose(LAYERS, SPECTRUM, "ISO", INTERP), None, 1),
    ("calculate_dose bad buildup", lambda: cx.calculate_dose(LAYERS, PHOTON, "AP", 1.0),
     TypeError, 1),
    ("calculate_dose bad layers", lambda: cx.calculate_dose([LAYERS[0], 3], PHOTON, "AP"),
     TypeError, 1),
    ("CalcResult properties, scale and repr",
     lambda: (CALC.flux, CALC.dose, CALC.transmission_fraction, CALC.scale(3.0), repr(CALC)),
     None, 1),
    ("CalcResult.scale refused", lambda: CALC.scale(0.0), ValueError, 1),
    # Secondary gamma
    ("calculate_secondary_photon_dose",
     lambda: cx.calculate_secondary_photon_dose(LAYERS, NEUTRON, "AP", RECORD), None, 1),
    ("calculate_secondary_photon_dose error",
     lambda: cx.calculate_secondary_photon_dose(LAYERS, NEUTRON, "XY"), ValueError, 1),
    ("SecondaryGammaResult properties, scale and repr",
     lambda: (SG.neutron_dose, SG.secondary_photon_dose, SG.total_dose, SG.scale(2.0), repr(SG)),
     None, 1),
    # Planning
    ("Quantity factories and repr",
     lambda: (cx.Quantity.flux(), cx.Quantity.dose("AP"),
              repr(cx.Quantity.secondary_photon_dose("PA"))), None, 1),
    ("importance_at", lambda: cx.importance_at(LAYERS, SPECTRUM, DOSE, 7.5), None, 1),
    ("importance_at error",
     lambda: cx.importance_at(LAYERS, NEUTRON, cx.Quantity.dose("XY"), 7.5), ValueError, 1),
    ("build_radial_grid", lambda: cx.build_radial_grid([cx.Layer(20.0, WATER)], NEUTRON, FLUX),
     None, 10),
    ("build_radial_grid error",
     lambda: cx.build_radial_grid(LAYERS, NEUTRON, cx.Quantity.dose("XY")), ValueError, 1),
    ("auto_energy_bounds", lambda: cx.auto_energy_bounds(SPECTRUM, "photon"), None, 1),
    ("auto_energy_bounds bad target", lambda: cx.auto_energy_bounds(SPECTRUM, "proton"),
     ValueError, 1),
    ("build_weight_windows_maybe plan",
     lambda: cx.build_weight_windows_maybe(THICK, NEUTRON, FLUX, "neutron"), None, 100),
    ("build_weight_windows_maybe declined",
     lambda: cx.build_weight_windows_maybe([cx.Layer(1.0)], NEUTRON, FLUX, "neutron"), None, 10),
    ("WeightWindowPlan properties and repr",
     lambda: (PLAN.r_grid, PLAN.energy_bounds, PLAN.lower_bounds, PLAN.tau_total, repr(PLAN)),
     None, 1),
    ("grid_diagnostics", lambda: cx.grid_diagnostics([0.0, 5.0, 12.0, 13.0], LAYERS), None, 1),
    ("grid_diagnostics bad grid", lambda: cx.grid_diagnostics([0.0, "x"], LAYERS), TypeError, 1),
    ("GridDiagnostics properties",
     lambda: (DIAG.n_bins, DIAG.min_bin_width_cm, DIAG.max_bin_width_cm, DIAG.bins_in_voids,
              DIAG.total_thickness_cm), None, 1),
    # BuildupResult
    ("BuildupResult()", cx.BuildupResult, None, 1),
    ("BuildupResult dict setters",
     lambda: set_dict(cx.BuildupResult(), "mc", {"flux-neutron": 1.0}), None, 1),
    ("BuildupResult dict setter refused",
     lambda: set_dict(cx.BuildupResult(), "pk", {"flux-neutron": "x"}), TypeError, 1),
    ("BuildupResult dict setter hook raises",
     lambda: set_dict(cx.BuildupResult(), "pk", {"k": Hook(KeyboardInterrupt())}),
     KeyboardInterrupt, 1),
    ("BuildupResult.scale, to_dict, repr",
     lambda: (RECORD.scale(4.0), RECORD.to_dict(), repr(RECORD)), None, 1),
    ("BuildupResult.from_dict", lambda: cx.BuildupResult.from_dict(RECORD.to_dict()), None, 1),
    ("BuildupResult.from_dict missing all", lambda: cx.BuildupResult.from_dict({"x": 1}),
     ValueError, 1),
    ("BuildupResult.from_dict bad strength",
     lambda: cx.BuildupResult.from_dict({"mc": {}, "source_strength": -1.0}), ValueError, 1),
    ("BuildupResult.synthesize_dose_totals", lambda: record().synthesize_dose_totals(), None, 1),
    ("BuildupResult.save", lambda: cx.BuildupResult.save([RECORD], FILES["save"]), None, 100),
    ("BuildupResult.save in place",
     lambda: cx.BuildupResult.save([RECORD], FILES["in_place"]), None, 100),
    ("BuildupResult.save refused record",
     lambda: cx.BuildupResult.save([UNSAVEABLE], FILES["save"]), TypeError, 1),
    ("BuildupResult.save bad directory",
     lambda: cx.BuildupResult.save([RECORD], FILES["missing"] + "/x.json"), OSError, 1),
    ("BuildupResult.load", lambda: cx.BuildupResult.load(Path()), None, 1),
    ("BuildupResult.load refused", lambda: cx.BuildupResult.load(FILES["bad"]), TypeError, 1),
    ("BuildupResult.load not UTF-8", lambda: cx.BuildupResult.load(FILES["binary"]), OSError, 1),
    ("BuildupResult.load missing", lambda: cx.BuildupResult.load(FILES["missing"]), OSError, 1),
    # InterpolationResult and BuildupFit
    ("InterpolationResult()", lambda: cx.InterpolationResult(1.5, 0.1, False, {"t": 1}), None, 1),
    ("InterpolationResult() refused", lambda: cx.InterpolationResult(1.5, 0.1, 1), TypeError, 1),
    ("InterpolationResult setters and repr",
     lambda: (setattr(INTERP, "value", 1.5), setattr(INTERP, "extrapolated_axes", {}),
              repr(INTERP)), None, 1),
    ("BuildupFit() two axes", lambda: cx.BuildupFit(POINTS_2D, RESULTS_2D), None, 10),
    ("BuildupFit() one axis",
     lambda: cx.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], RESULTS_2D[:3]), None, 100),
    ("BuildupFit() different axes",
     lambda: cx.BuildupFit([{"t": 1.0}, {"u": 2.0}], RESULTS_2D[:2]), ValueError, 1),
    ("BuildupFit() reserved axis",
     lambda: cx.BuildupFit([{"warn": 1.0}, {"warn": 2.0}], RESULTS_2D[:2]), ValueError, 1),
    ("BuildupFit() no quantity",
     lambda: cx.BuildupFit([{"t": 1.0}, {"t": 2.0}], [cx.BuildupResult()] * 2), ValueError, 1),
    ("BuildupFit.interpolate", lambda: FIT_2D.interpolate("q", t=2.5, u=1.5), None, 1),
    ("BuildupFit.interpolate extrapolating",
     lambda: FIT_2D.interpolate("r", warn=False, t=9.0, u=1.5), None, 1),
    ("BuildupFit.interpolate warning raised", interpolate_warning_as_error, UserWarning, 1),
    ("BuildupFit.interpolate wrong axes", lambda: FIT_2D.interpolate("q", t=2.5), ValueError, 1),
    ("BuildupFit.interpolate unknown quantity", lambda: FIT_2D.interpolate("x", t=1.0, u=1.0),
     ValueError, 1),
    ("BuildupFit.interpolate hook raises",
     lambda: FIT_2D.interpolate("q", t=Hook(KeyboardInterrupt()), u=1.0), KeyboardInterrupt, 1),
    ("BuildupFit properties and repr",
     lambda: (FIT_2D.axis_names, FIT_2D.available_quantities, FIT_2D.axis_ranges, repr(FIT_2D)),
     None, 1),
]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run(call, expected, n):
    for _ in range(n):
        try:
            call()
        except BaseException as e:  # noqa: B902 - KeyboardInterrupt is a case here
            if expected is None or not isinstance(e, expected):
                raise
        else:
            if expected is not None:
                raise AssertionError(f"expected {expected.__name__}")


def measure(call, expected, n):
    run(call, expected, max(50, n // 20))  # warm-up: caches, arenas, lazy tables
    gc.collect()
    r0 = rss_bytes()
    run(call, expected, n)
    gc.collect()
    r1 = rss_bytes()
    tracemalloc.start()
    run(call, expected, min(n, 200))
    gc.collect()
    t0 = tracemalloc.get_traced_memory()[0]
    run(call, expected, n)
    gc.collect()
    t1 = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return r1 - r0, t1 - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("-k", default="", help="only cases whose name contains this text")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        setup_files(tmp)
        failures = 0
        start = time.perf_counter()
        print(f"{'case':58s} {'calls':>7s} {'RSS kB':>8s} {'traced B':>9s}")
        try:
            for name, call, expected, divisor in CASES:
                if args.k not in name:
                    continue
                n = max(1, args.calls // divisor)
                rss, traced = measure(call, expected, n)
                bad = rss > RSS_ALLOWANCE or traced > TRACED_ALLOWANCE
                failures += bad
                print(f"{name:58s} {n:7d} {rss / 1024:8.0f} {traced:9d}"
                      f"{'  LEAK' if bad else ''}", flush=True)
        finally:
            os.chmod(FILES["ro_dir"], 0o755)
        print(f"{len(CASES)} cases, {failures} over the allowance, "
              f"{time.perf_counter() - start:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
