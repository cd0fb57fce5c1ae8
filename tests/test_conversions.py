"""Number conversion at every entry point: a value that is no number is a
TypeError (an int too large for a double included, the same type everywhere),
and an exception raised by the value's own conversion hook that is not about
the value (KeyboardInterrupt, MemoryError, ...) reaches the caller unchanged."""

import pytest

import corvex_core as cx

WATER = cx.Material({"H2O": 1.0}, 1.0)
LAYERS = [cx.Layer(10.0, WATER)]
PHOTON = cx.Source("photon", 1e6)
FLUX = cx.Quantity.flux()


def record(**dicts):
    r = cx.BuildupResult()
    for name, d in dicts.items():
        setattr(r, name, d)
    return r


def fit():
    results = [record(buildup={"q": b}) for b in (1.1, 1.3, 1.6)]
    return cx.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], results)


def live(field, key, v, **extra):
    """A record whose dict receives `v` after construction (dicts are live)."""
    r = record(**extra)
    getattr(r, field)[key] = v
    return r


# Every place a number is read from a Python object: (name, call with value v).
ENTRY_POINTS = [
    ("Material density", lambda v: cx.Material({"H2O": 1.0}, v)),
    ("Material fraction", lambda v: cx.Material({"H2O": v}, 1.0)),
    ("volume_mix", lambda v: cx.Material.volume_mix(WATER, v, WATER, 1.0)),
    ("Layer", lambda v: cx.Layer(v)),
    ("Source energy", lambda v: cx.Source("photon", v)),
    ("Source spectrum", lambda v: cx.Source("photon", [(1e6, 1.0), (1e6, v)])),
    ("energy_ev", lambda v: cx.calculate_photon_transmission_fraction(LAYERS, v)),
    ("energy_ev pair", lambda v: cx.calculate_neutron_uncollided_flux(LAYERS, [(v, 1.0)])),
    ("linear", lambda v: cx.BuildupModel.linear(v)),
    ("polynomial", lambda v: cx.BuildupModel.polynomial([0.5, v])),
    ("taylor", lambda v: cx.BuildupModel.taylor(1.0, 0.1, v)),
    ("CalcResult.scale", lambda v: cx.calculate_flux(LAYERS, PHOTON).scale(v)),
    ("BuildupResult.scale", lambda v: cx.BuildupResult().scale(v)),
    ("scaled mc value", lambda v: live("mc", "flux-photon", v).scale(2.0)),
    ("optical_thickness", lambda v: setattr(cx.BuildupResult(), "optical_thickness", v)),
    ("dict setter", lambda v: setattr(cx.BuildupResult(), "pk", {"flux-photon": v})),
    ("from_dict value", lambda v: cx.BuildupResult.from_dict({"mc": {"a": v}})),
    ("from_dict strength", lambda v: cx.BuildupResult.from_dict({"mc": {}, "source_strength": v})),
    ("from_dict thickness",
     lambda v: cx.BuildupResult.from_dict({"mc": {}, "optical_thickness": v})),
    ("synthesize", lambda v: live("mc", "dose-AP-neutron", v,
                                  mc={"dose-AP-coupled-photon": 1.0}).synthesize_dose_totals()),
    ("buildup record", lambda v: cx.calculate_flux(LAYERS, PHOTON, live("buildup", "flux-photon", v))),
    ("InterpolationResult", lambda v: cx.InterpolationResult(1.0, v)),
    ("InterpolationResult.value", lambda v: setattr(cx.InterpolationResult(1.0, 0.1), "value", v)),
    ("BuildupFit point", lambda v: cx.BuildupFit([{"t": v}, {"t": 2.0}],
                                                 [record(buildup={"q": 1.1})] * 2)),
    ("BuildupFit record", lambda v: cx.BuildupFit([{"t": 1.0}, {"t": 2.0}],
                                                  [record(buildup={"q": 1.1}),
                                                   live("pk", "q", v, buildup={"q": 1.2})])),
    ("interpolate", lambda v: fit().interpolate(t=v)),
    ("build_radial_grid", lambda v: cx.build_radial_grid(LAYERS, PHOTON, FLUX, 1.0, v)),
    ("importance_at", lambda v: cx.importance_at(LAYERS, PHOTON, FLUX, v)),
    ("build_weight_windows_maybe",
     lambda v: cx.build_weight_windows_maybe(LAYERS, PHOTON, FLUX, "photon", v)),
    ("grid_diagnostics", lambda v: cx.grid_diagnostics([0.0, v], LAYERS)),
    ("secondary photon dose", lambda v: cx.calculate_secondary_photon_dose(
        LAYERS, cx.Source("neutron", 2e6), "AP", live("buildup", "dose-AP-neutron", v))),
]
IDS = [name for name, _ in ENTRY_POINTS]


class Raises:
    """A number whose conversion hooks raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("call", [c for _, c in ENTRY_POINTS], ids=IDS)
def test_integer_too_large_for_a_double_is_a_type_error(call):
    with pytest.raises(TypeError):
        call(10**400)


@pytest.mark.parametrize("call", [c for _, c in ENTRY_POINTS], ids=IDS)
@pytest.mark.parametrize("exc", [KeyboardInterrupt("stop"), MemoryError("full"),
                                 RecursionError("deep"), SystemExit(3)],
                         ids=lambda e: type(e).__name__)
def test_exceptions_from_conversion_hooks_propagate_unchanged(call, exc):
    with pytest.raises(BaseException) as info:
        call(Raises(exc))
    assert info.value is exc


def test_only_float_conversion_is_used():
    class IndexOnly:
        def __index__(self):
            return 3

    assert cx.Layer(IndexOnly()).thickness == 3.0
    with pytest.raises(TypeError, match="argument 'thickness'"):
        cx.Layer(Raises(TypeError("not a number")))
    with pytest.raises(TypeError, match="argument 'thickness': int too large"):
        cx.Layer(10**400)
