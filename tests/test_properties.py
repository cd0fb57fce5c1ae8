"""Property tests over generated inputs: formulas and compositions, JSON record
files, spectra, layer lists, radial grids and weight-window plans.

Every property states the sound outcome, not merely that nothing crashed:
either one of the documented exceptions with a documented message, or a
number that obeys a stated invariant (weights are relative, transmission
never grows with more material, grid edges strictly increase, ...).
Profiles are in conftest.py; `--hypothesis-profile=fuzz` searches longer.
"""

import json
import math
import os
import re
import tempfile
from fractions import Fraction

import pytest
from hypothesis import assume, given, strategies as st

import corvex_core as cx

WATER = cx.Material({"H2O": 1.0}, 1.0)
IRON = cx.Material({"Fe": 1.0}, 7.874)
LEAD = cx.Material({"Pb": 1.0}, 11.35)
CONCRETE = cx.Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.06, "Al": 0.04,
                        "Fe": 0.02}, 2.3)
BR = cx.BuildupResult

# Elements with a natural composition in the tables, and symbols without one.
ELEMENTS = ("H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni "
            "Cu Zn Ga Ge As Se Br Kr Rb Sr Y Zr Nb Mo Ru Rh Pd Ag Cd In Sn Sb Te I Xe "
            "Cs Ba La Ce Gd W Re Pt Au Hg Pb Bi Th U").split()
NOT_ELEMENTS = ["Xx", "Tc", "Pu", "Q", "Uuo"]
NUCLIDE = re.compile(r"[A-Z][a-z]?\d+(_m1)?")

COMPOSITION_ERRORS = re.compile(
    r"failed to parse chemical formula: (unexpected character '(?P<ch>.)' at position "
    r"(?P<pos>\d+) in '.*'|invalid number '[0-9.]+' in '.*'|empty formula: '.*')"
    r"|unknown element: .+|unknown nuclide: .+|invalid composition: fractions must be > 0",
    re.S)


def fsum_close(values, target, tol):
    return abs(math.fsum(values) - target) <= tol


# ----------------------------------------------------------------- formulas

counts = st.one_of(
    st.just(""), st.integers(0, 10**6).map(str),
    st.sampled_from(["2.5", ".5", "5.", "0.001", "1.2.3", ".", "9" * 400,
                     "0." + "0" * 400 + "1"]))
tokens = st.one_of(
    st.tuples(st.sampled_from(ELEMENTS + NOT_ELEMENTS), counts).map("".join),
    st.sampled_from(["(", ")", " ", "-", "\u00b7", "\x00", "\u00e9", "2", "h", "\U0001f600"]))
formula_keys = st.one_of(st.lists(tokens, max_size=6).map("".join), st.text(max_size=12))


@given(key=formula_keys, kind=st.sampled_from(["mass", "atom"]),
       fraction=st.floats(1e-300, 1e300))
def test_any_key_resolves_or_fails_with_a_documented_message(key, kind, fraction):
    m = cx.Material({key: fraction}, 1.0, fraction=kind)
    assert m.composition == {key: fraction}
    try:
        resolved = m.nuclide_mass_fractions()
    except ValueError as e:
        match = COMPOSITION_ERRORS.fullmatch(str(e))
        assert match, str(e)
        if match.group("pos") is not None:
            # The position points at the offending character of the key.
            assert key[int(match.group("pos"))] == match.group("ch")
        return
    # Nuclide mass fractions: in [0, 1], summing to 1, and only of the
    # elements the key names.
    assert resolved and all(NUCLIDE.fullmatch(n) for n in resolved)
    assert all(0.0 <= f <= 1.0 for f in resolved.values())  # "He0": He at 0
    assert fsum_close(resolved.values(), 1.0, 1e-12)
    symbols = {re.match(r"[A-Z][a-z]?", n).group() for n in resolved}
    assert all(s in key for s in symbols)


@given(terms=st.dictionaries(st.sampled_from(ELEMENTS), st.integers(1, 40), min_size=1,
                             max_size=5))
def test_formula_equals_its_atom_fractions(terms):
    # "H2" alone names deuterium, not a formula: one term is written bare.
    assume(len(terms) > 1 or set(terms.values()) == {1})
    formula = "".join(s if n == 1 else f"{s}{n}" for s, n in terms.items())
    by_formula = cx.Material({formula: 1.0}, 1.0).nuclide_mass_fractions()
    by_atoms = cx.Material(dict(terms), 1.0, fraction="atom").nuclide_mass_fractions()
    assert by_formula.keys() == by_atoms.keys()
    for n in by_formula:
        assert by_formula[n] == pytest.approx(by_atoms[n], rel=1e-12)


compositions = st.dictionaries(
    st.sampled_from(ELEMENTS + ["H2O", "SiO2", "CaCO3", "Fe56", "U235", "B10", "C12H22O11"]),
    st.floats(1e-3, 1e3), min_size=1, max_size=4)


@given(comp=compositions, kind=st.sampled_from(["mass", "atom"]),
       factor=st.sampled_from([1e-300, 1e-150, 1e-30, 3.0, 1e30, 1e150, 1e300]))
def test_fractions_are_relative(comp, kind, factor):
    scaled = {k: v * factor for k, v in comp.items()}
    assume(all(0.0 < v < math.inf for v in scaled.values()))
    a = cx.Material(comp, 1.0, fraction=kind).nuclide_mass_fractions()
    b = cx.Material(scaled, 1.0, fraction=kind).nuclide_mass_fractions()
    assert a.keys() == b.keys()
    for n in a:
        assert b[n] == pytest.approx(a[n], rel=1e-12, abs=1e-300)


# ------------------------------------------------------------ JSON records

huge_ints = st.sampled_from([10**308, 10**309, -(10**400), 2**1024, 2**53 + 1])
numbers = st.one_of(st.floats(), st.integers(-10**6, 10**6), huge_ints, st.booleans())
json_scalars = st.one_of(st.none(), numbers, st.text(max_size=6))
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner,
                                                                 max_size=3),
    max_leaves=8)
quantity_keys = st.one_of(st.sampled_from(["flux-neutron", "dose-AP-neutron",
                                           "dose-AP-coupled-photon", "dose-ISO-total"]),
                          st.text(max_size=8))
value_dicts = st.one_of(st.dictionaries(quantity_keys, numbers, max_size=4),
                        st.dictionaries(quantity_keys, json_values, max_size=3), json_values)
record_payloads = st.fixed_dictionaries(
    {}, optional={"mc": value_dicts, "mc_std_dev": value_dicts, "pk": value_dicts,
                  "buildup": value_dicts, "optical_thickness": json_scalars,
                  "source_strength": st.one_of(json_scalars, st.floats(1e-300, 1e300)),
                  "other": json_values})
file_payloads = st.one_of(json_values, st.lists(st.one_of(record_payloads, json_values),
                                                max_size=4))


def as_float(v):
    """What the float check accepts: exactly what float() converts."""
    return float(v)


def assert_sound_record(r):
    """A record that was accepted is one that every later use can rely on."""
    assert 0.0 < r.source_strength < math.inf
    for field in ("mc", "mc_std_dev", "pk", "buildup"):
        for v in getattr(r, field).values():
            as_float(v)
    assert r.scale(2.0).source_strength == 2.0


def same_records(a, b):
    return json.dumps([r.to_dict() for r in a]) == json.dumps([r.to_dict() for r in b])


def scratch_file():
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    return path


@given(payload=record_payloads)
def test_from_dict_accepts_only_sound_records(payload):
    try:
        r = BR.from_dict(payload)
    except (TypeError, ValueError):
        return
    assert_sound_record(r)


@given(payload=file_payloads)
def test_load_returns_sound_records_or_a_documented_error(payload):
    path, again = scratch_file(), scratch_file()
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(payload))  # NaN and Infinity included, as json writes them
        try:
            records = BR.load(path)
        except (TypeError, ValueError):
            return
        assert isinstance(payload, list) and len(records) == len(payload)
        for r in records:
            assert_sound_record(r)
        # Whatever load accepts, save writes back and load reads the same.
        BR.save(records, again)
        assert same_records(BR.load(again), records)
    finally:
        os.unlink(path)
        os.unlink(again)


@given(data=st.data())
def test_damaged_files_fail_cleanly(data):
    good = [BR.from_dict({"mc": {"flux-neutron": 1.5e-7}, "pk": {"flux-neutron": 1.2e-7},
                          "buildup": {"flux-neutron": 1.25}, "source_strength": 3.0})] * 2
    path = scratch_file()
    try:
        BR.save(good, path)
        raw = bytearray(open(path, "rb").read())
        cut = data.draw(st.integers(0, len(raw) - 1))
        flips = data.draw(st.lists(st.tuples(st.integers(0, len(raw) - 1),
                                             st.integers(0, 255)), max_size=3))
        damaged = raw[:cut] if data.draw(st.booleans()) else raw
        for i, b in flips:
            if i < len(damaged):
                damaged[i] = b
        with open(path, "wb") as f:
            f.write(bytes(damaged))
        try:
            records = BR.load(path)
        except OSError as e:  # not UTF-8
            assert isinstance(e.__cause__, UnicodeDecodeError)
            return
        except (TypeError, ValueError):
            return
        for r in records:
            assert_sound_record(r)
    finally:
        os.unlink(path)


@given(payload=record_payloads, junk=st.dictionaries(quantity_keys, json_values, max_size=2),
       field=st.sampled_from(["mc", "mc_std_dev", "pk", "buildup"]))
def test_save_writes_only_what_load_reads(payload, junk, field):
    try:
        r = BR.from_dict(payload)
    except (TypeError, ValueError):
        return
    getattr(r, field).update(junk)  # the dicts are live: no float check here
    path = scratch_file()
    try:
        before = open(path, "rb").read()
        try:
            BR.save([r], path)
        except (TypeError, ValueError):
            assert open(path, "rb").read() == before
            return
        loaded = BR.load(path)
        assert same_records(loaded, [r]) or any(  # non-str keys become strings in JSON
            not isinstance(k, str) for d in (r.mc, r.mc_std_dev, r.pk, r.buildup) for k in d)
    finally:
        os.unlink(path)


# ------------------------------------------------------------------ spectra

SHIELD = [cx.Layer(5.0, WATER), cx.Layer(1.0, IRON)]
photon_energies = st.floats(2e4, 1e7)
finite_weights = st.one_of(st.floats(allow_nan=False, allow_infinity=False),
                           st.sampled_from([0.0, -0.0, 5e-324, 1e-310, 1e308, -1e308]))


def exact_mean(pairs, values):
    """Weighted mean in exact rational arithmetic."""
    total = sum(Fraction(w) for _, w in pairs)
    return float(sum(Fraction(w) * Fraction(v) for (_, w), v in zip(pairs, values)) / total)


@given(pairs=st.lists(st.tuples(photon_energies, st.one_of(
    st.floats(0.0, 1e308), st.sampled_from([0.0, 5e-324, 1e-310, 1e308]))), min_size=1,
    max_size=5))
def test_spectrum_is_the_weighted_mean_of_its_lines(pairs):
    assume(any(w > 0 for _, w in pairs))
    lines = [cx.calculate_photon_dose_rate(SHIELD, e, "AP") for e, _ in pairs]
    r = cx.calculate_photon_dose_rate(SHIELD, pairs, "AP")
    for name in ("transmission_fraction", "flux", "dose", "optical_thickness"):
        values = [getattr(x, name) for x in lines]
        got = getattr(r, name)
        assert got == pytest.approx(exact_mean(pairs, values), rel=1e-12), name
        # A mean with non-negative weights lies between its lines.
        used = [v for v, (_, w) in zip(values, pairs) if w > 0]
        assert min(used) * (1 - 1e-12) <= got <= max(used) * (1 + 1e-12), name
    t = cx.calculate_photon_transmission_fraction(SHIELD, pairs)
    assert 0.0 <= t <= 1.0 and t == pytest.approx(r.transmission_fraction, rel=1e-15)


@given(pairs=st.lists(st.tuples(photon_energies, finite_weights), min_size=1, max_size=5),
       k=st.integers(-1100, 1100))
def test_weights_are_relative(pairs, k):
    # Only a scaling that keeps every weight exactly (no overflow, no lost bits).
    try:
        scaled = [(e, math.ldexp(w, k)) for e, w in pairs]
    except OverflowError:
        assume(False)
    assume(all(math.ldexp(s, -k) == w for (_, s), (_, w) in zip(scaled, pairs)))
    outcomes = []
    for spec in (pairs, scaled):
        try:
            t = cx.calculate_photon_transmission_fraction(SHIELD, spec)
        except ValueError as e:
            # Weights that sum to no positive number (or cancel to less than
            # the rounding of the largest) are refused, never averaged.
            assert str(e) == "invalid energy: 0 eV (must be > 0)"
            outcomes.append(None)
            continue
        assert math.isfinite(t)
        outcomes.append(t)
    if None in outcomes:
        # Refused alike; near the limit, rounding may decide differently
        # only for a sum lost in the rounding of the weights anyway.
        largest = max(abs(Fraction(w)) for _, w in pairs)
        exact = sum(Fraction(w) for _, w in pairs)
        assert outcomes == [None, None] or exact <= largest * Fraction(2) ** -50
        return
    # With weights of both signs the mean may leave [0, 1], but not by more
    # than its rounding (normalised weights stay below 2^53).
    assert outcomes[1] == pytest.approx(outcomes[0], rel=1e-9, abs=1e-300)


@given(pairs=st.lists(st.tuples(photon_energies, st.one_of(
    finite_weights, st.sampled_from([math.inf, -math.inf, math.nan]))), min_size=1, max_size=5))
def test_non_finite_weight_is_named(pairs):
    bad = [i for i, (_, w) in enumerate(pairs) if not math.isfinite(w)]
    assume(bad)
    with pytest.raises(ValueError) as e:
        cx.calculate_flux(SHIELD, cx.Source("photon", pairs))
    assert str(e.value).startswith(f"invalid spectrum weight at index {bad[0]}: ")


# ------------------------------------------------------------------- layers

materials = st.sampled_from([None, WATER, IRON, LEAD, CONCRETE])
thicknesses = st.one_of(st.floats(1e-300, 1e4),
                        st.sampled_from([5e-324, 1e-160, 1e-12, 1.0, 1e150]))
layer_lists = st.lists(st.builds(cx.Layer, thicknesses, materials), max_size=5)
sources = st.one_of(
    st.builds(cx.Source, st.just("photon"), st.floats(2e4, 1e7)),
    st.builds(cx.Source, st.just("neutron"), st.floats(1e-3, 2e7)))


def outer_radius(layers):
    r = 0.0
    for layer in layers:
        r += layer.thickness
    return r


@given(layers=layer_lists, extra=st.builds(cx.Layer, thicknesses, materials), source=sources,
       geometry=st.sampled_from(["AP", "PA", "ISO"]))
def test_more_material_never_lets_more_through(layers, extra, source, geometry):
    before = cx.calculate_dose(layers, source, geometry)
    after = cx.calculate_dose(layers + [extra], source, geometry)
    for r in (before, after):
        assert 0.0 <= r.transmission_fraction <= 1.0
        assert r.flux >= 0.0 and r.dose >= 0.0  # never NaN
        assert r.total_distance_cm == outer_radius(layers if r is before else layers + [extra])
    assert after.transmission_fraction <= before.transmission_fraction
    assert after.optical_thickness >= before.optical_thickness
    assert after.flux <= before.flux and after.dose <= before.dose


@given(layers=st.lists(st.builds(cx.Layer, st.floats(1e-6, 1e3), materials), min_size=1,
                       max_size=4),
       which=st.integers(0, 3), factor=st.floats(1.0, 1e3), source=sources)
def test_transmission_is_monotone_in_thickness(layers, which, factor, source):
    i = which % len(layers)
    thicker = list(layers)
    thicker[i] = cx.Layer(layers[i].thickness * factor, layers[i].material)
    assert (cx.calculate_transmission(thicker, source)
            <= cx.calculate_transmission(layers, source))


# -------------------------------------------------------------------- grids

grid_layers = st.lists(
    st.builds(cx.Layer, st.one_of(st.floats(1e-40, 1e5),
                                  st.sampled_from([5.8e-40, 1e-17, 1.0, 2.0**53])),
              materials), min_size=1, max_size=4)
quantities = st.sampled_from([cx.Quantity.flux(), cx.Quantity.dose("AP")])
log_ratios = st.sampled_from([0.0, -1.0, 0.25, 1.0, 5.0, math.inf, math.nan])
widths = st.sampled_from([0.0, -1.0, math.nan, 1e-300, 0.5, 2.0])


@given(layers=grid_layers, source=sources, quantity=quantities, L=log_ratios, W=widths)
def test_grid_edges_strictly_increase_from_zero_to_the_surface(layers, source, quantity, L, W):
    grid = cx.build_radial_grid(layers, source, quantity, L, W)
    R = outer_radius(layers)
    assert grid[0] == 0.0 and grid[-1] == R
    assert all(a < b for a, b in zip(grid, grid[1:])), grid[:8]
    bounds, run = [], 0.0
    for layer in layers:
        run += layer.thickness
        bounds.append(run)
    if W > 0:
        # Merged: no bin narrower than W, unless the whole shield is.
        assert all(b - a >= W for a, b in zip(grid, grid[1:])) or grid == [0.0, R]
    else:
        # Nothing merged: every layer boundary is an edge.
        assert set(bounds) <= set(grid)
        if not (L > 0 and math.isfinite(L)):
            assert grid == sorted({0.0, *bounds})
    d = cx.grid_diagnostics(grid, layers)
    assert d.n_bins == len(grid) - 1 and d.total_thickness_cm == R
    assert d.min_bin_width_cm > 0.0


@given(layers=st.lists(st.builds(cx.Layer, st.floats(0.1, 200.0), materials), min_size=1,
                       max_size=3),
       source=sources, quantity=quantities, target=st.sampled_from(["neutron", "photon"]))
def test_weight_window_plan_is_usable_or_declined(layers, source, quantity, target):
    plan = cx.build_weight_windows_maybe(layers, source, quantity, target)
    if plan is None:
        return
    r, e, lb = plan.r_grid, plan.energy_bounds, plan.lower_bounds
    assert r[0] == 0.0 and r[-1] == outer_radius(layers) and len(r) >= 4
    assert all(a < b for a, b in zip(r, r[1:])) and all(a < b for a, b in zip(e, e[1:]))
    assert len(lb) == len(e) - 1 and all(len(row) == len(r) - 1 for row in lb)
    values = [v for row in lb for v in row]
    # Largest 1, floor 1e-6 (as max(v, 1e-6 M) / M, so up to its rounding).
    assert max(values) == 1.0 and min(values) >= 1e-6 * (1 - 1e-15)
    assert plan.tau_total >= 3.0
