"""Module frame: registration order and text signatures (the documented texts
are in test_docstrings.py)."""

import inspect
import shutil
import subprocess

import pytest

import corvex_core as cx

CLASSES = [
    "Material", "Layer", "CalcResult", "BuildupModel", "SecondaryGammaResult", "Source",
    "BuildupResult", "InterpolationResult", "BuildupFit", "Quantity", "WeightWindowPlan",
    "GridDiagnostics",
]
FUNCTIONS = [
    "calculate_neutron_transmission_fraction", "calculate_photon_transmission_fraction",
    "calculate_neutron_uncollided_flux", "calculate_photon_uncollided_flux",
    "calculate_neutron_dose_rate", "calculate_photon_dose_rate",
    "calculate_secondary_photon_dose", "calculate_transmission", "calculate_flux",
    "calculate_dose", "build_radial_grid", "importance_at", "auto_energy_bounds",
    "build_weight_windows_maybe", "grid_diagnostics",
]


def test_all_lists_registered_names_in_order():
    assert cx.__all__ == CLASSES + FUNCTIONS
    assert all(hasattr(cx, name) for name in cx.__all__)
    assert cx.__doc__ == ""


@pytest.mark.parametrize(
    "name",
    ["CalcResult", "BuildupModel", "SecondaryGammaResult", "Quantity", "WeightWindowPlan",
     "GridDiagnostics"],
)
def test_classes_without_constructor(name):
    with pytest.raises(TypeError) as exc:
        getattr(cx, name)()
    assert str(exc.value) == f"No constructor defined for {name}"


def test_function_signatures_head_their_docstrings():
    for name in FUNCTIONS:
        f = getattr(cx, name)
        assert f.__text_signature__ is not None, name
        assert f.__doc__, name


def test_material_signatures():
    assert cx.Material.__text_signature__ == '(composition, density, fraction="mass")'
    assert str(inspect.signature(cx.Material)) == "(composition, density, fraction='mass')"
    assert str(inspect.signature(cx.Material.volume_mix)) == "(mat_a, frac_a, mat_b, frac_b)"
    assert str(inspect.signature(cx.Material.mass_mix)) == "(mat_a, frac_a, mat_b, frac_b)"
    m = cx.Material({"Fe": 1.0}, 7.874)
    assert str(inspect.signature(m.nuclide_mass_fractions)) == "()"


def test_init_function_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", cx.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_corvex_core"]
