"""BuildupFit: construction checks, quantity selection, queries, warnings, and
agreement of the fitted curves and surfaces with the independent
re-implementation in fit_reference.py."""

import inspect
import math
import random
import warnings

import pytest

import corvex_core as cx
import fit_reference as ref

# Agreement "to rounding": both implementations follow the same order of
# operations with the same C library, so in practice they agree exactly.
REL = 1e-12


def record(buildup, pk=None, sd=None):
    """A BuildupResult with the given per-quantity dicts (None leaves it empty)."""
    r = cx.BuildupResult()
    r.buildup = dict(buildup)
    if pk is not None:
        r.pk = dict(pk)
    if sd is not None:
        r.mc_std_dev = dict(sd)
    return r


def one_axis(ts, series, axis="t"):
    """Points along one axis and records holding, per key, B with pk = 1 and
    sd = 2 % of B (so sigma = 0.02 B)."""
    points = [{axis: t} for t in ts]
    results = []
    for i in range(len(ts)):
        b = {k: v[i] for k, v in series.items()}
        results.append(record(b, pk={k: 1.0 for k in b}, sd={k: 0.02 * v for k, v in b.items()}))
    return points, results


def photon_buildup(t):
    # Build-up of a broad photon beam: 1 at zero depth, growing with depth.
    return 1.0 + 1.2 * t + 0.1 * t * t


def agree(a, b):
    if math.isnan(b):
        return math.isnan(a)
    return a == pytest.approx(b, rel=REL, abs=1e-300)


TS = [0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0]


@pytest.fixture(scope="module")
def flux_fit():
    points, results = one_axis([1.0, 4.0, 10.0], {"flux-neutron": [1.3, 2.1, 3.9]})
    return cx.BuildupFit(points, results)


# --------------------------------------------------------------- interface

class TestInterface:
    def test_docs_and_signatures(self):
        assert cx.BuildupFit.__text_signature__ == "(points, results)"
        m = cx.BuildupFit.interpolate
        assert m.__text_signature__ == "($self, quantity=None, warn=True, **kwargs)"
        assert str(inspect.signature(m)) == "(self, /, quantity=None, warn=True, **kwargs)"

    def test_properties_and_repr(self, flux_fit):
        assert repr(flux_fit) == 'BuildupFit(axes=["t"], n_points=3, quantities=["flux-neutron"])'
        assert flux_fit.axis_names == ["t"]
        assert flux_fit.available_quantities == ["flux-neutron"]
        assert flux_fit.axis_ranges == {"t": (1.0, 10.0)}
        # Each access builds a new object: changing it does not reach the fit.
        flux_fit.axis_names.append("x")
        flux_fit.axis_ranges["t"] = (0, 0)
        assert flux_fit.axis_names == ["t"] and flux_fit.axis_ranges == {"t": (1.0, 10.0)}
        for name in ["axis_names", "available_quantities", "axis_ranges"]:
            with pytest.raises(AttributeError):
                setattr(flux_fit, name, None)

    def test_repr_of_several_quantities(self):
        points, results = one_axis([1.0, 2.0, 3.0], {"flux-neutron": [1, 2, 3],
                                                     "dose-AP-neutron": [1, 2, 3]})
        assert repr(cx.BuildupFit(points, results)) == (
            'BuildupFit(axes=["t"], n_points=3, quantities=["dose-AP-neutron", "flux-neutron"])'
        )


# ----------------------------------------------------------- construction

class TestConstruction:
    @pytest.mark.parametrize(
        "points, n_results, message",
        [
            ([{"t": 1.0}], 1, "Need at least 2 data points for interpolation"),
            ([{"t": 1.0}], 2, "points (1) and results (2) must have same length"),
            ([], 0, "Need at least 2 data points for interpolation"),
            ([{"t": 1.0}, {"t": 2.0, "u": 1.0}], 2,
             'All points must have the same axes. Expected ["t"], got ["t", "u"]'),
            ([{"t": 1.0, "u": 2.0}, {"u": 1.0}], 2,
             'All points must have the same axes. Expected ["t", "u"], got ["u"]'),
        ],
    )
    def test_shape_checks(self, points, n_results, message):
        results = [record({"flux-neutron": 1.5}) for _ in range(n_results)]
        with pytest.raises(ValueError) as e:
            cx.BuildupFit(points, results)
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "points, results, fragment",
        [
            ("tt", [record({"q": 1.0})] * 2, "argument 'points'"),
            (5, [record({"q": 1.0})] * 2, "argument 'points'"),
            ([{"t": 1.0}, [("t", 2.0)]], [record({"q": 1.0})] * 2, "argument 'points'"),
            ([{"t": 1.0}, {"t": 2.0}], [record({"q": 1.0}), {"q": 1.0}], "argument 'results'"),
            ([{"t": 1.0}, {"t": 2.0}], None, "argument 'results'"),
        ],
    )
    def test_conversion_errors(self, points, results, fragment):
        with pytest.raises(TypeError, match=fragment):
            cx.BuildupFit(points, results)

    def test_key_and_value_conversions(self):
        rs = [record({"q": 1.0}), record({"q": 2.0})]
        with pytest.raises(TypeError):
            cx.BuildupFit([{1: 1.0}, {1: 2.0}], rs)
        with pytest.raises(TypeError):
            cx.BuildupFit([{"t": 1.0}, {"t": "2"}], rs)
        with pytest.raises(TypeError):
            cx.BuildupFit([{"t": 1.0}, {"t": 2.0}], [record({"q": 1.0}), record({"q": "2"})])
        with pytest.raises(TypeError):
            cx.BuildupFit([{"t": 1.0}, {"t": 2.0}], [record({"q": 1.0}), record({"q": 2.0}, pk={"q": "x"})])

    def test_axes_sorted_and_matched_by_name(self):
        points = [{"t2": 10.0 * i + 5.0 + 3.0 * (i % 2), "t1": float(i)} for i in range(1, 5)]
        results = [record({"q": 1.0 + 0.1 * i + 0.01 * i * i}, pk={"q": 1.0}, sd={"q": 0.01})
                   for i in range(1, 5)]
        f = cx.BuildupFit(points, results)
        assert f.axis_names == ["t1", "t2"]
        assert f.axis_ranges == {"t1": (1.0, 4.0), "t2": (18.0, 45.0)}
        a = f.interpolate(t1=2.0, t2=25.0).value
        assert f.interpolate(t2=25.0, t1=2.0).value == a
        assert a != f.interpolate(t1=25.0, t2=2.0, warn=False).value

    def test_quantity_selection(self):
        points = [{"t": 1.0}, {"t": 2.0}, {"t": 3.0}]
        results = [
            record({"flux-neutron": 1.2, "flux-photon": 1.1, "dose-AP-neutron": 1.5}),
            record({"flux-neutron": 1.4, "flux-photon": 0.0, "dose-AP-neutron": 1.7,
                    "later-only": 2.0}),
            record({"flux-neutron": 1.6, "flux-photon": 1.3, "later-only": 2.0}),
        ]
        f = cx.BuildupFit(points, results)
        # flux-photon has a zero, dose-AP-neutron is missing at the third
        # point, later-only is absent from the first record.
        assert f.available_quantities == ["flux-neutron"]
        assert f.interpolate(t=2.0).is_extrapolated is False

    def test_negative_zero_drops_but_nan_does_not(self):
        points = [{"t": 1.0}, {"t": 2.0}]
        f = cx.BuildupFit(points, [record({"a": 1.0, "b": 1.0}), record({"a": -0.0, "b": math.nan})])
        assert f.available_quantities == ["b"]

    def test_no_quantity_left(self):
        with pytest.raises(ValueError) as e:
            cx.BuildupFit([{"t": 1.0}, {"t": 2.0}], [record({"q": 1.0}), record({"q": 0.0})])
        assert str(e.value) == (
            "BuildupFit has no quantity with all-points non-zero build-up values. Either MC "
            "tallies returned 0 (re-run with more particles or use variance reduction), or the "
            "points dropped per quantity differ (this implementation requires the same kept-set "
            "across quantities)."
        )
        with pytest.raises(ValueError, match="no quantity"):
            cx.BuildupFit([{"t": 1.0}, {"t": 2.0}], [record({}), record({"q": 1.0})])

    def test_later_changes_to_records_do_not_affect_the_fit(self):
        points, results = one_axis(TS, {"q": [photon_buildup(t) for t in TS]})
        f = cx.BuildupFit(points, results)
        before = f.interpolate(t=3.3).value
        for r in results:
            r.buildup["q"] = 100.0
        assert f.interpolate(t=3.3).value == before

    def test_points_without_axes(self):
        f = cx.BuildupFit([{}, {}], [record({"q": 1.0}), record({"q": 2.0})])
        assert f.axis_names == [] and f.axis_ranges == {}
        with pytest.raises(ValueError, match=r"^Expected axes \[\], got none$"):
            f.interpolate()
        with pytest.raises(ValueError, match=r'^Expected axes \[\], got \["t"\]$'):
            f.interpolate(t=1.0)


# ----------------------------------------------------------------- queries

class TestInterpolate:
    def test_query_errors(self, flux_fit):
        cases = [
            (dict(quantity="x", t=1.0),
             'Quantity \'x\' not available. Available: ["flux-neutron"]'),
            (dict(quantity="flux-neutron"), 'Expected axes ["t"], got none'),
            (dict(quantity="flux-neutron", s=1.0), 'Expected axes ["t"], got ["s"]'),
            (dict(t=1.0, s=1.0), 'Expected axes ["t"], got ["s", "t"]'),
        ]
        for kwargs, message in cases:
            with pytest.raises(ValueError) as e:
                flux_fit.interpolate(**kwargs)
            assert str(e.value) == message

    def test_multiple_quantities_need_a_name(self):
        points, results = one_axis([1.0, 2.0, 3.0], {"flux-neutron": [1.2, 1.4, 1.6],
                                                     "dose-AP-neutron": [1.1, 1.3, 1.5]})
        f = cx.BuildupFit(points, results)
        with pytest.raises(ValueError) as e:
            f.interpolate(t=2.0)
        assert str(e.value) == (
            'Fit has multiple quantities ["dose-AP-neutron", "flux-neutron"]; pass quantity= '
            "to disambiguate."
        )
        assert f.interpolate("flux-neutron", t=2.0).value != f.interpolate("dose-AP-neutron", t=2.0).value

    def test_argument_conversions(self, flux_fit):
        with pytest.raises(TypeError, match="argument 'quantity'"):
            flux_fit.interpolate(3, t=1.0)
        with pytest.raises(TypeError, match="argument 'warn'"):
            flux_fit.interpolate(warn=1, t=1.0)
        with pytest.raises(TypeError):
            flux_fit.interpolate(t="1.0")
        with pytest.raises(TypeError):
            flux_fit.interpolate("flux-neutron", True, 3)
        with pytest.raises(TypeError):
            flux_fit.interpolate("flux-neutron", quantity="flux-neutron", t=1.0)
        np = pytest.importorskip("numpy")
        r = flux_fit.interpolate(warn=np.bool_(False), t=np.float64(11.0))
        assert r.is_extrapolated is True

    def test_extrapolation_warning_and_record(self, flux_fit):
        with pytest.warns(UserWarning) as w:
            r = flux_fit.interpolate(t=12.5)
        assert [str(x.message) for x in w] == [
            "Extrapolating: t=12.5 is outside simulated range [1, 10]. Build-up factor may be "
            "inaccurate."
        ]
        assert w[0].category is UserWarning
        assert w[0].filename == __file__  # attributed to the caller's line
        assert r.is_extrapolated is True and math.isnan(r.sigma)
        assert r.extrapolated_axes == {"t": (12.5, 1.0, 10.0)}

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            quiet = flux_fit.interpolate(t=12.5, warn=False)
            inside = flux_fit.interpolate(t=10.0)
            low = flux_fit.interpolate(t=1.0)
        assert quiet.value == r.value and quiet.extrapolated_axes == {"t": (12.5, 1.0, 10.0)}
        assert inside.is_extrapolated is False and inside.extrapolated_axes == {}
        assert math.isnan(inside.sigma) and not low.is_extrapolated

    def test_warning_turned_into_error_propagates(self, flux_fit):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="^Extrapolating: t=0.5 is outside"):
                flux_fit.interpolate(t=0.5)

    def test_two_axes_warning_and_nan_query(self):
        # A NaN query is never reported as extrapolated; an infinite one is.
        points = [{"t1": 1.0, "t2": 2.0}, {"t1": 10.0, "t2": 20.0}, {"t1": 5.0, "t2": 3.0}]
        results = [record({"q": 1.1}), record({"q": 2.0}), record({"q": 1.5})]
        f = cx.BuildupFit(points, results)
        with pytest.warns(UserWarning) as w:
            r = f.interpolate(t1=0.5, t2=30.0)
        assert str(w[0].message) == (
            "Extrapolating: t1=0.5 is outside simulated range [1, 10]; t2=30 is outside "
            "simulated range [2, 20]. Build-up factor may be inaccurate."
        )
        assert r.extrapolated_axes == {"t1": (0.5, 1.0, 10.0), "t2": (30.0, 2.0, 20.0)}
        assert list(r.extrapolated_axes) == ["t1", "t2"]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            nan_query = f.interpolate(t1=math.nan, t2=5.0)
        assert nan_query.is_extrapolated is False and math.isnan(nan_query.value)

    @pytest.mark.parametrize("axes", [["quantity"], ["warn"], ["t", "warn"], ["warn", "quantity"]])
    def test_axes_named_like_parameters_are_refused(self, axes):
        # interpolate() binds these names to its own parameters, so a fit over
        # such an axis could never be queried: it is refused when built.
        points = [{a: v for a in axes} for v in (1.0, 2.0, 3.0)]
        results = [record({"q": 1.1}), record({"q": 1.2}), record({"q": 1.3})]
        with pytest.raises(ValueError) as e:
            cx.BuildupFit(points, results)
        shown = ", ".join(f'"{a}"' for a in sorted(axes))
        assert str(e.value) == (
            'Axis names "quantity" and "warn" are reserved for the arguments of '
            f"interpolate(); got [{shown}]")
        # Names that merely contain them are ordinary axes.
        f = cx.BuildupFit([{"warn_t": 1.0}, {"warn_t": 2.0}], results[:2])
        assert f.interpolate(warn_t=1.5, warn=False).value > 0.0

    def test_result_feeds_interpolation_result_type(self, flux_fit):
        r = flux_fit.interpolate(t=4.0)
        assert type(r) is cx.InterpolationResult
        assert repr(r).startswith("InterpolationResult(value=") and repr(r).endswith(
            "sigma=NaN, is_extrapolated=false)")


# ------------------------------------------------ agreement with reference

def rng_noise(seed, n, rel):
    rnd = random.Random(seed)
    return [1.0 + rel * rnd.gauss(0.0, 1.0) for _ in range(n)]


ONE_AXIS_CASES = {
    # Photon build-up growing with depth, 2 % noise.
    "growing": (TS, [photon_buildup(t) * e for t, e in zip(TS, rng_noise(1, len(TS), 0.02))]),
    # Falling below 1 (removal-dominated neutron flux), 1 % noise.
    "falling": (TS, [(0.7 * math.exp(-0.2 * t) + 0.3) * e
                     for t, e in zip(TS, rng_noise(2, len(TS), 0.01))]),
    # Two points: under-determined but deterministic.
    "two points": ([1.0, 5.0], [1.8, 4.5]),
    # Contradictory repeated measurements at the same depths.
    "duplicated": ([1.0, 1.0, 2.0, 2.0, 4.0], [1.5, 2.5, 2.0, 3.4, 5.0]),
    # Non-finite inputs: every objective is the sentinel, the first start wins.
    "nan buildup": (TS[:4], [1.5, math.nan, 2.0, 2.5]),
    "inf buildup": (TS[:4], [1.5, math.inf, 2.0, 2.5]),
    "nan point": ([1.0, math.nan, 3.0], [1.5, 2.0, 2.5]),
    "inf point": ([1.0, 2.0, math.inf], [1.5, 2.0, 2.5]),
}


@pytest.mark.parametrize("case", list(ONE_AXIS_CASES))
def test_one_axis_curves_agree_with_reference(case):
    ts, bs = ONE_AXIS_CASES[case]
    photons = [0.05 * b for b in bs]
    points, results = one_axis(ts, {"dose-AP-neutron": bs, "dose-AP-coupled-photon": photons,
                                    "dose-AP-total": [b + p for b, p in zip(bs, photons)]})
    f = cx.BuildupFit(points, results)
    axes, fits = ref.fit_quantities(points, {
        k: ([r.buildup[k] for r in results],
            [ref.quantity_sigma(1.0, 0.02 * r.buildup[k]) for r in results])
        for k in ["dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total"]
    })
    queries = [t for t in ts if math.isfinite(t)] + [0.0, 0.37, 12.0]
    for key in ["dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total"]:
        for t in queries:
            got = f.interpolate(key, warn=False, t=t).value
            assert agree(got, fits[key]([t])), (key, t)


def test_sentinel_cases_return_the_first_start():
    ts, bs = ONE_AXIS_CASES["nan buildup"]
    points, results = one_axis(ts, {"flux-neutron": bs, "dose-AP-coupled-photon": bs})
    f = cx.BuildupFit(points, results)
    for t in [0.0, 1.0, 3.0]:
        # Shin-Ishii start (0.5, 0.1, 0.1); saturating start (b0, 1, 1) with
        # b0 = max B / max x over the finite entries.
        assert f.interpolate("flux-neutron", warn=False, t=t).value == ref.shin_ishii(
            (0.5, 0.1, 0.1), t)
        b0 = 2.5 / 3.0
        assert f.interpolate("dose-AP-coupled-photon", warn=False, t=t).value == (
            ref.saturating_power((b0, 1.0, 1.0), t))


def test_composite_total_is_the_sum_of_its_parts():
    ts, bs = ONE_AXIS_CASES["growing"]
    photons = [0.1 * t ** 1.3 * (1 - math.exp(-0.4 * t)) for t in ts]
    points, results = one_axis(ts, {"dose-AP-neutron": bs, "dose-AP-coupled-photon": photons,
                                    "dose-AP-total": [99.0] * len(ts)})
    f = cx.BuildupFit(points, results)
    assert f.available_quantities == ["dose-AP-coupled-photon", "dose-AP-neutron", "dose-AP-total"]
    for t in [0.0, 2.5, 7.0, 9.0]:
        n = f.interpolate("dose-AP-neutron", warn=False, t=t).value
        c = f.interpolate("dose-AP-coupled-photon", warn=False, t=t).value
        assert f.interpolate("dose-AP-total", warn=False, t=t).value == 0.0 + n + c
    # The curve families: Shin-Ishii is 1 at zero depth, the saturating law 0.
    assert f.interpolate("dose-AP-neutron", warn=False, t=0.0).value == pytest.approx(1.0, abs=1e-15)
    assert f.interpolate("dose-AP-coupled-photon", warn=False, t=0.0).value == 0.0


def test_total_without_both_parts_keeps_its_own_fit():
    ts = TS
    points, results = one_axis(ts, {"dose-PA-neutron": [photon_buildup(t) for t in ts],
                                    "dose-PA-total": [2 * photon_buildup(t) for t in ts]})
    f = cx.BuildupFit(points, results)
    # Its own Shin-Ishii fit: 1 at zero depth, not the neutron value.
    assert f.interpolate("dose-PA-total", warn=False, t=0.0).value == pytest.approx(1.0, abs=1e-14)
    assert f.interpolate("dose-PA-total", t=4.0).value == pytest.approx(2 * photon_buildup(4.0), rel=0.1)


def test_sigma_from_pk_and_deviation():
    # sigma = max(sd / pk, 1e-10) for pk > 0; 0.01 without pk or pk <= 0; sd
    # defaults to 0.01; a NaN ratio gives 1e-10.
    ts = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    bs = [photon_buildup(t) for t in ts]
    pks = [2.0, None, -1.0, 4.0, 0.5, math.inf]
    sds = [0.1, 0.3, 0.2, None, 0.0, math.inf]
    expected = [0.05, 0.01, 0.01, 0.0025, 1e-10, 1e-10]
    results = []
    for b, pk, sd in zip(bs, pks, sds):
        results.append(record({"q": b}, pk=None if pk is None else {"q": pk},
                              sd=None if sd is None else {"q": sd}))
    assert [ref.quantity_sigma(pk if pk is not None else 0.0, sd if sd is not None else 0.01)
            for pk, sd in zip(pks, sds)] == expected
    f = cx.BuildupFit([{"t": t} for t in ts], results)
    th = ref.fit_shin_ishii(ts, bs, expected)
    for t in [0.0, 1.5, 3.0, 7.0]:
        assert agree(f.interpolate(t=t, warn=False).value, ref.shin_ishii(th, t))


def grid_points(seed, n, dims):
    rnd = random.Random(seed)
    return [[rnd.uniform(0.5, 10.0 * (k + 1)) for k in range(dims)] for _ in range(n)]


def surface_value(p):
    return math.exp(0.08 * p[0] + 0.02 * sum(p[1:]) - 0.001 * p[0] * p[-1])


MULTI_AXIS_CASES = {
    "2d": grid_points(3, 12, 2),
    "3d": grid_points(4, 25, 3),
    # Singular systems: fewer points than d + 1, collinear points, a constant axis.
    "two points in 2d": [[1.0, 2.0], [3.0, 5.0]],
    "collinear": [[1.0, 2.0], [2.0, 4.0], [3.0, 6.0], [4.0, 8.0]],
    "constant axis": [[1.0, 5.0], [2.0, 5.0], [3.0, 5.0], [4.0, 5.0]],
    "duplicated": [[1.0, 2.0], [1.0, 2.0], [3.0, 1.0], [2.0, 7.0]],
    "small axis values": [[-0.5, 0.2], [0.7, 0.1], [0.1, -0.9], [0.3, 0.6]],
    "nan point": [[1.0, 2.0], [math.nan, 4.0], [3.0, 1.0], [2.0, 7.0]],
}


@pytest.mark.parametrize("case", list(MULTI_AXIS_CASES))
def test_multi_axis_surfaces_agree_with_reference(case):
    pts = MULTI_AXIS_CASES[case]
    dims = len(pts[0])
    names = [f"t{k}" for k in range(dims)]
    bs = [surface_value(p) if all(map(math.isfinite, p)) else 1.5 for p in pts]
    bs[0] = -2.0 if case == "duplicated" else bs[0]  # fitted like 1e-30 with r = 0.05
    photons = [0.05 * b for b in bs]
    points = [dict(zip(names, p)) for p in pts]
    results = [record({"flux-neutron": b, "dose-AP-coupled-photon": c},
                      pk={"flux-neutron": 1.0, "dose-AP-coupled-photon": 1.0},
                      sd={"flux-neutron": 0.01 * b, "dose-AP-coupled-photon": 0.02 * c})
               for b, c in zip(bs, photons)]
    f = cx.BuildupFit(points, results)
    flux = ref.Tps(pts, bs, [ref.quantity_sigma(1.0, 0.01 * b) for b in bs])
    photon = ref.Tps(pts, photons, [ref.quantity_sigma(1.0, 0.02 * c) for c in photons])
    queries = [p for p in pts if all(map(math.isfinite, p))][:6] + [[2.0] * dims, [0.0] * dims]
    for q in queries:
        kw = dict(zip(names, q))
        assert agree(f.interpolate("flux-neutron", warn=False, **kw).value, flux(q))
        # Several axes: coupled-photon keys use the spline too.
        assert agree(f.interpolate("dose-AP-coupled-photon", warn=False, **kw).value, photon(q))


def test_spline_honours_its_smoothing_identity():
    # Three non-collinear points: ln B_i - S(u_i) = r_i^2 w_i and sum w = 0.
    pts = [[1.0, 2.0], [4.0, 1.0], [2.0, 6.0]]
    bs = [1.5, 2.5, 2.0]
    sds = [0.03, 0.2, 0.1]
    f = cx.BuildupFit([{"a": p[0], "b": p[1]} for p in pts],
                      [record({"q": b}, pk={"q": 1.0}, sd={"q": s}) for b, s in zip(bs, sds)])
    model = ref.Tps(pts, bs, sds)
    assert abs(sum(model.weights)) < 1e-12
    for p, b, s, w in zip(pts, bs, sds, model.weights):
        r = s / b
        assert math.log(b) - model.surface(p) == pytest.approx(r * r * w, rel=1e-9, abs=1e-15)
        assert agree(f.interpolate(a=p[0], b=p[1]).value, model(p))
