"""Material: construction, validation, resolution, mixing and repr."""

import math

import pytest

import corvex_core as cx

# Atomic masses (AME2012) and IUPAC abundances used for hand calculations.
M_H1, M_H2 = 1.00782503223, 2.01410177812
M_O16, M_O17, M_O18 = 15.99491461957, 16.99913175650, 17.99915961286


def water_hydrogen_mass_fraction():
    m_h = 0.999885 * M_H1 + 0.000115 * M_H2
    m_o = 0.99757 * M_O16 + 0.00038 * M_O17 + 0.00205 * M_O18
    return 2 * m_h / (2 * m_h + m_o)


class TestConstruction:
    def test_getters_and_defaults(self):
        m = cx.Material({"Fe": 0.7, "Ni": 0.3}, 7.9)
        assert m.density == 7.9
        assert m.fraction == "mass"
        assert m.composition == {"Fe": 0.7, "Ni": 0.3}
        assert cx.Material({"H2O": 1}, 1.0, fraction="atom").fraction == "atom"

    @pytest.mark.parametrize(
        "args, message",
        [
            (({"Fe": 1.0}, 0.0), "invalid density: 0 g/cm\u00b3 (must be > 0)"),
            (({"Fe": 1.0}, -1.5), "invalid density: -1.5 g/cm\u00b3 (must be > 0)"),
            (({"Fe": 1.0}, math.nan), "invalid density: NaN g/cm\u00b3 (must be > 0)"),
            (({}, 1.0), "invalid composition: fractions must be > 0"),
            (({"Fe": 0.0}, 1.0), "invalid composition: fractions must be > 0"),
            (({"Fe": 1.0, "Ni": -0.1}, 1.0), "invalid composition: fractions must be > 0"),
            (({"Fe": math.nan}, 1.0), "invalid composition: fractions must be > 0"),
            # Density is checked before the composition.
            (({}, 0.0), "invalid density: 0 g/cm\u00b3 (must be > 0)"),
        ],
    )
    def test_rejections(self, args, message):
        with pytest.raises(ValueError) as exc:
            cx.Material(*args)
        assert str(exc.value) == message

    @pytest.mark.parametrize(
        "kwargs, fragment",
        [
            (dict(composition=[("Fe", 1.0)], density=1.0), "argument 'composition'"),
            (dict(composition={"Fe": 1.0}, density="dense"), "argument 'density'"),
            (dict(composition={"Fe": 1.0}, density=1.0, fraction=1), "argument 'fraction'"),
        ],
    )
    def test_argument_type_errors_name_the_argument(self, kwargs, fragment):
        with pytest.raises(TypeError, match=fragment):
            cx.Material(**kwargs)

    def test_bad_dict_items_raise_plain_type_errors(self):
        with pytest.raises(TypeError):
            cx.Material({1: 1.0}, 1.0)
        with pytest.raises(TypeError):
            cx.Material({"Fe": "x"}, 1.0)
        with pytest.raises(TypeError):
            cx.Material({"Fe": None}, 1.0)

    @pytest.mark.parametrize("mutate", [
        lambda d: (d.clear(), d.update({"Pb": 1.0, "Fe": 1.0, "U": 1.0})),
        lambda d: d.pop("C"),
        lambda d: d.update({f"X{i}": 1.0 for i in range(50)}),
    ])
    def test_dict_changed_while_converted(self, mutate):
        # A value's float conversion may run code that changes the dict: the
        # material is built from the items as they were when the call began,
        # never from a mix of old and new keys.
        comp = {}

        class Changes:
            def __float__(self):
                mutate(comp)
                return 0.5

        comp.update({"H2O": Changes(), "C": 0.25, "O": 0.25})
        m = cx.Material(comp, 1.0)
        assert m.composition == {"H2O": 0.5, "C": 0.25, "O": 0.25}
        assert repr(m) == (
            "Material(composition=[(\"H2O\", 0.5), (\"C\", 0.25), (\"O\", 0.25)], "
            "density=1, fraction='mass')")

    def test_subclasses_and_number_like_values(self):
        class D(dict):
            pass

        class S(str):
            pass

        m = cx.Material(D({S("Fe"): 1}), 7, fraction=S("mass"))
        assert m.composition == {"Fe": 1.0}
        assert m.density == 7.0

    def test_unresolvable_keys_construct_but_fail_on_resolution(self):
        m = cx.Material({"Xx": 1.0}, 1.0)
        with pytest.raises(ValueError, match="^unknown element: Xx$"):
            m.nuclide_mass_fractions()
        v = cx.Material({"Fe": 1.0}, 7.874, fraction="volume")
        with pytest.raises(ValueError, match="^invalid composition: fractions must be > 0$"):
            v.nuclide_mass_fractions()

    @pytest.mark.parametrize(
        "key",
        ["H" * 100_000, "Fe\u00e9", "\u6c34", "H2O\x00", " ", "Fe-56", "(H2O)"],
        ids=["H-x100000", "accent", "cjk", "nul", "space", "dash", "parens"],
    )
    def test_odd_keys_never_crash(self, key):
        m = cx.Material({key: 1.0}, 1.0)
        try:
            m.nuclide_mass_fractions()
        except ValueError:
            pass

    def test_unencodable_key_is_refused_cleanly(self):
        # A lone surrogate cannot be represented as UTF-8 text.
        with pytest.raises(UnicodeEncodeError):
            cx.Material({"H\ud800": 1.0}, 1.0)

    def test_constructor_takes_keywords_and_rejects_extras(self):
        cx.Material(composition={"Fe": 1.0}, density=7.874, fraction="mass")
        with pytest.raises(TypeError):
            cx.Material({"Fe": 1.0})
        with pytest.raises(TypeError):
            cx.Material({"Fe": 1.0}, 1.0, "mass", "extra")
        with pytest.raises(TypeError):
            cx.Material({"Fe": 1.0}, 1.0, colour="red")
        with pytest.raises(TypeError):
            cx.Material({"Fe": 1.0}, 1.0, density=2.0)


class TestResolution:
    def test_water(self):
        fr = cx.Material({"H2O": 1.0}, 1.0).nuclide_mass_fractions()
        assert sorted(fr) == ["H1", "H2", "O16", "O17", "O18"]
        assert math.isclose(sum(fr.values()), 1.0, rel_tol=1e-12)
        assert math.isclose(fr["H1"] + fr["H2"], water_hydrogen_mass_fraction(), rel_tol=1e-5)
        assert math.isclose(fr["H1"] + fr["H2"], 0.1119, abs_tol=1e-4)

    def test_atom_fractions_equal_formula(self):
        by_atoms = cx.Material({"H": 2, "O": 1}, 1.0, fraction="atom").nuclide_mass_fractions()
        by_formula = cx.Material({"H2O": 1}, 1.0).nuclide_mass_fractions()
        assert by_atoms.keys() == by_formula.keys()
        for k in by_atoms:
            assert math.isclose(by_atoms[k], by_formula[k], rel_tol=1e-12)

    def test_overlapping_keys_add(self):
        fr = cx.Material({"Fe": 0.5, "Fe56": 0.5}, 7.874).nuclide_mass_fractions()
        fe = cx.Material({"Fe": 1.0}, 7.874).nuclide_mass_fractions()
        assert math.isclose(fr["Fe56"], 0.5 + 0.5 * fe["Fe56"], rel_tol=1e-12)

    @pytest.mark.parametrize(
        "key, message",
        [
            ("h2o", "failed to parse chemical formula: unexpected character 'h' at position 0 in 'h2o'"),
            ("H2O)", "failed to parse chemical formula: unexpected character ')' at position 3 in 'H2O)'"),
            ("H1.2.3O", "failed to parse chemical formula: invalid number '1.2.3' in 'H1.2.3O'"),
            ("", "failed to parse chemical formula: empty formula: ''"),
            ("Xx2", "unknown element: Xx"),
            ("D2O", "unknown element: D"),
            ("TcO2)", "failed to parse chemical formula: unexpected character ')' at position 4 in 'TcO2)'"),
            ("TcO2", "unknown element: Tc"),
            ("H0", "invalid composition: fractions must be > 0"),
            ("\u00e9H", "failed to parse chemical formula: unexpected character '\u00e9' at position 0 in '\u00e9H'"),
            ("H\u00e9", "failed to parse chemical formula: unexpected character '\u00e9' at position 1 in 'H\u00e9'"),
        ],
    )
    def test_key_errors(self, key, message):
        with pytest.raises(ValueError) as exc:
            cx.Material({key: 1.0}, 1.0).nuclide_mass_fractions()
        assert str(exc.value) == message

    def test_nuclide_beats_formula(self):
        assert cx.Material({"H2": 1.0}, 1.0).nuclide_mass_fractions() == {"H2": 1.0}
        assert cx.Material({"C12": 1.0}, 1.0).nuclide_mass_fractions() == {"C12": 1.0}
        assert cx.Material({"Tc99": 1.0}, 1.0).nuclide_mass_fractions() == {"Tc99": 1.0}
        sucrose = cx.Material({"C12H22O11": 1.0}, 1.6).nuclide_mass_fractions()
        assert {"C12", "C13", "H1", "H2", "O16"} <= sucrose.keys()


class TestMixing:
    water = cx.Material({"H2O": 1.0}, 1.0)
    lead = cx.Material({"Pb": 1.0}, 11.35)

    def test_densities(self):
        mm = cx.Material.mass_mix(self.water, 0.5, self.lead, 0.5)
        vm = cx.Material.volume_mix(self.water, 0.5, self.lead, 0.5)
        assert math.isclose(mm.density, 1.0 / (0.5 / 1.0 + 0.5 / 11.35), rel_tol=1e-14)
        assert math.isclose(mm.density, 1.838, abs_tol=5e-4)
        assert math.isclose(vm.density, 6.175, rel_tol=1e-14)
        assert mm.fraction == vm.fraction == "mass"

    def test_volume_mix_mass_shares(self):
        vm = cx.Material.volume_mix(self.water, 0.5, self.lead, 0.5)
        lead_share = sum(w for k, w in vm.nuclide_mass_fractions().items() if k.startswith("Pb"))
        assert math.isclose(lead_share, 11.35 / 12.35, rel_tol=1e-12)

    def test_fractions_are_normalised(self):
        a = cx.Material.mass_mix(self.water, 1, self.lead, 3)
        b = cx.Material.mass_mix(self.water, 0.25, self.lead, 0.75)
        assert a.density == b.density
        assert a.composition == pytest.approx(b.composition, rel=1e-15)

    def test_zero_fraction_leaves_material_out(self):
        m = cx.Material.mass_mix(self.water, 1.0, self.lead, 0.0)
        assert not any(k.startswith("Pb") for k in m.composition)
        assert m.nuclide_mass_fractions().keys() == {"H1", "H2", "O16", "O17", "O18"}

    @pytest.mark.parametrize("fa, fb", [(-0.1, 1.0), (1.0, -0.1), (0.0, 0.0)])
    def test_bad_fractions(self, fa, fb):
        for mix in (cx.Material.mass_mix, cx.Material.volume_mix):
            with pytest.raises(ValueError, match="^invalid composition: fractions must be > 0$"):
                mix(self.water, fa, self.lead, fb)

    def test_unresolvable_component_fails(self):
        bad = cx.Material({"Xx": 1.0}, 1.0)
        with pytest.raises(ValueError, match="^unknown element: Xx$"):
            cx.Material.volume_mix(self.water, 0.5, bad, 0.5)

    def test_argument_types(self):
        with pytest.raises(TypeError, match="argument 'mat_b'"):
            cx.Material.mass_mix(self.water, 0.5, "lead", 0.5)
        with pytest.raises(TypeError, match="argument 'frac_a'"):
            cx.Material.mass_mix(self.water, "half", self.lead, 0.5)
        m = cx.Material.mass_mix(mat_a=self.water, frac_a=0.5, mat_b=self.lead, frac_b=0.5)
        assert m.density > 1.0


class TestRepr:
    @pytest.mark.parametrize(
        "material, text",
        [
            (cx.Material({"H2O": 1.0}, 1.0),
             "Material(composition=[(\"H2O\", 1.0)], density=1, fraction='mass')"),
            (cx.Material({"Fe": 0.7, "Ni": 0.3}, 7.874, "atom"),
             "Material(composition=[(\"Fe\", 0.7), (\"Ni\", 0.3)], density=7.874, fraction='atom')"),
            (cx.Material({"B10": 1e-5, "a\"b": 1e16}, 2.5e-7),
             "Material(composition=[(\"B10\", 1e-5), (\"a\\\"b\", 1e16)], density=0.00000025, fraction='mass')"),
        ],
    )
    def test_repr(self, material, text):
        assert repr(material) == text
