"""Module frame: registration order, docstrings and text signatures."""

import inspect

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
    registered = [name for name in CLASSES + FUNCTIONS if hasattr(cx, name)]
    assert cx.__all__ == registered
    assert cx.__doc__ == ""


def test_material_signatures():
    assert cx.Material.__text_signature__ == '(composition, density, fraction="mass")'
    assert str(inspect.signature(cx.Material)) == "(composition, density, fraction='mass')"
    assert str(inspect.signature(cx.Material.volume_mix)) == "(mat_a, frac_a, mat_b, frac_b)"
    assert str(inspect.signature(cx.Material.mass_mix)) == "(mat_a, frac_a, mat_b, frac_b)"
    m = cx.Material({"Fe": 1.0}, 7.874)
    assert str(inspect.signature(m.nuclide_mass_fractions)) == "()"
    assert cx.Material.__doc__.splitlines()[0] == (
        "A material defined by composition and density (g/cm\u00b3)."
    )
