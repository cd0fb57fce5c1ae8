"""Layer, Source and BuildupModel: construction, validation, properties, reprs."""

import inspect
import math

import pytest

import corvex_core as cx

STEEL = cx.Material({"Fe": 1.0}, 7.874)


class TestLayer:
    @pytest.mark.parametrize(
        "thickness, message",
        [
            (0.0, "invalid layer thickness: 0 (must be > 0)"),
            (-1.0, "invalid layer thickness: -1 (must be > 0)"),
            (-2.5, "invalid layer thickness: -2.5 (must be > 0)"),
            (math.nan, "invalid layer thickness: NaN (must be > 0)"),
        ],
    )
    def test_rejects_non_positive_thickness(self, thickness, message):
        with pytest.raises(ValueError) as exc:
            cx.Layer(thickness, STEEL)
        assert str(exc.value) == message

    def test_void_and_material_layers(self):
        void = cx.Layer(5.0)
        assert repr(void) == "Layer(thickness=5, void)"
        assert void.has_material is False and void.material is None
        assert void.thickness == 5.0
        solid = cx.Layer(5.0, STEEL)
        assert repr(solid) == "Layer(thickness=5, material=...)"
        assert solid.has_material is True
        assert cx.Layer(1e-12).thickness == 1e-12
        assert repr(cx.Layer(thickness=0.25, material=None)) == "Layer(thickness=0.25, void)"

    def test_material_property_is_a_fresh_copy(self):
        layer = cx.Layer(2.0, STEEL)
        m1, m2 = layer.material, layer.material
        assert m1 is not m2 and m1 is not STEEL
        assert repr(m1) == repr(m2) == repr(STEEL)

    def test_argument_errors(self):
        with pytest.raises(TypeError, match="argument 'material'"):
            cx.Layer(1.0, "steel")
        with pytest.raises(TypeError, match="argument 'thickness'"):
            cx.Layer("thick")
        # Conversion comes before validation.
        with pytest.raises(TypeError, match="argument 'material'"):
            cx.Layer(-1.0, 3)
        assert cx.Layer.__text_signature__ == "(thickness, material=None)"


class TestSource:
    def test_particle_checked_first(self):
        with pytest.raises(ValueError) as exc:
            cx.Source("Neutron", 1e6)
        assert str(exc.value) == "particle must be 'neutron' or 'photon', got 'Neutron'"
        with pytest.raises(ValueError, match="got 'gamma'"):
            cx.Source("gamma", "x")
        with pytest.raises(TypeError, match="argument 'particle'"):
            cx.Source(1, 1e6)

    @pytest.mark.parametrize(
        "energy", ["x", [[1e6, 1.0]], [(1e6,)], [(1e6, 1.0, 2.0)], [(1e6, "w")], None, {1e6: 1.0}]
    )
    def test_energy_shape_errors(self, energy):
        with pytest.raises(TypeError) as exc:
            cx.Source("photon", energy)
        assert str(exc.value) == "energy must be a float or list of (energy_eV, weight) tuples"

    def test_mono_and_spectrum(self):
        s = cx.Source("neutron", 14100000.0)
        assert s.particle == "neutron" and s.energy == 14100000.0
        assert repr(s) == "Source(particle='neutron', energy=14100000 eV)"
        assert repr(cx.Source("photon", 0.5)) == "Source(particle='photon', energy=0 eV)"
        assert repr(cx.Source("photon", 662000.4)) == "Source(particle='photon', energy=662000 eV)"
        sp = cx.Source("photon", ((1e6, 1), (2e6, 3.0), (3e6, 0.5)))
        assert sp.energy == [(1e6, 1.0), (2e6, 3.0), (3e6, 0.5)]
        assert repr(sp) == "Source(particle='photon', energy=3 lines)"
        empty = cx.Source("photon", [])
        assert empty.energy == [] and repr(empty).endswith("energy=0 lines)")
        assert cx.Source.__text_signature__ == "(particle, energy)"


class TestBuildupModel:
    def test_no_constructor(self):
        with pytest.raises(TypeError, match="No constructor defined for BuildupModel"):
            cx.BuildupModel()

    @pytest.mark.parametrize(
        "model, text",
        [
            (cx.BuildupModel.none(), "BuildupModel.none()"),
            (cx.BuildupModel.linear(0.5), "BuildupModel.linear(a=0.5)"),
            (cx.BuildupModel.polynomial([0.5, 1]), "BuildupModel.polynomial(coeffs=[0.5, 1.0])"),
            (cx.BuildupModel.polynomial(()), "BuildupModel.polynomial(coeffs=[])"),
            (cx.BuildupModel.taylor(1, -0.1, 0), "BuildupModel.taylor(a=1, alpha1=-0.1, alpha2=0)"),
            (cx.BuildupModel.constant(2.5), "BuildupModel.constant(value=2.5)"),
        ],
    )
    def test_reprs(self, model, text):
        assert repr(model) == text

    def test_signatures(self):
        sig = {name: str(inspect.signature(getattr(cx.BuildupModel, name)))
               for name in ("none", "linear", "polynomial", "taylor", "constant")}
        assert sig == {"none": "()", "linear": "(a)", "polynomial": "(coeffs)",
                       "taylor": "(a, alpha1, alpha2)", "constant": "(value)"}

    @pytest.mark.parametrize(
        "call, name",
        [
            (lambda: cx.BuildupModel.linear("a"), "a"),
            (lambda: cx.BuildupModel.taylor(1, "x", 0), "alpha1"),
            (lambda: cx.BuildupModel.taylor(1, 0, None), "alpha2"),
            (lambda: cx.BuildupModel.constant([1]), "value"),
            (lambda: cx.BuildupModel.polynomial("12"), "coeffs"),
            (lambda: cx.BuildupModel.polynomial([1, "x"]), "coeffs"),
        ],
    )
    def test_argument_errors(self, call, name):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()
