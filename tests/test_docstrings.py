"""The module's documented texts, in one table: the exact docstring of each
name, or where a docstring is long, the part of it that is pinned (its
start, its first line, its end, or a passage it must contain)."""

import functools

import pytest

import corvex_core as cx

# name -> the whole docstring
EXACT = {
    "BuildupResult.source_strength":
        "Source strength baked into `mc`, `mc_std_dev`, and `pk`. 1.0 means per\n"
        "source particle (unscaled). Set via `scale()`.",
    "BuildupFit.interpolate":
        "Predict the build-up factor at the query point.\n\n"
        "`quantity` selects which fit to use; required if multiple quantities\n"
        "are available. Axis names must match those given at construction\n"
        "(passed as keyword arguments).",
    "SecondaryGammaResult": "Result of a coupled neutron \u2192 gamma dose calculation.",
    "SecondaryGammaResult.neutron_dose":
        "Direct (uncollided) neutron dose at the detector. Per source particle\n"
        "when `source_strength == 1.0`.",
    "SecondaryGammaResult.scale":
        "Scale the per-source-particle doses by an absolute source strength.\n"
        "Returns a new SecondaryGammaResult; calling `.scale()` again replaces\n"
        "the previous strength rather than compounding.",
    "Quantity":
        "The tally quantity driving the WW map.\n\n"
        'Construct via classmethods: Quantity.flux(), Quantity.dose("AP"),\n'
        'Quantity.secondary_photon_dose("AP").',
    "grid_diagnostics":
        "Diagnostics on a grid. `r_grid` is a list of bin edges; `layers` is the\n"
        "original layer list (used to count void bins).",
    "WeightWindowPlan":
        "Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`.",
    "WeightWindowPlan.lower_bounds":
        "Lower WW bounds, shape `(nE, nr)`. Python transposes to\n`(nr, 1, 1, nE)` for OpenMC.",
    "build_weight_windows_maybe":
        "Top-level plan builder \u2014 returns None if the geometry is too thin to\n"
        "benefit from WW (skip-gate, \u00a75).",
    "auto_energy_bounds": "Auto energy bounds \u2014 see `corvex/ww-plan.md \u00a73`.",
    "importance_at":
        "Evaluate the importance function at a single radius (for debugging /\ndiagnostics).",
    "build_radial_grid": "Build the radial mesh only.",
}

# (name, how, text): how the docstring holds the text
PARTS = [
    ("InterpolationResult", "stripped", "Result of a BuildupTable interpolation query."),
    ("Material", "first line", "A material defined by composition and density (g/cm\u00b3)."),
    ("BuildupFit", "starts",
     "Analytical-form fit of build-up factor across a set of MC points.\n\n"),
    ("BuildupFit", "contains",
     "dimensionality: Shin-Ishii double-exponential in 1D, thin-plate-spline\nRBF in multi-D."),
    ("BuildupFit", "ends",
     "weights in the Shin-Ishii weighted-least-squares fit (low-sigma\npoints pull harder)."),
    ("calculate_secondary_photon_dose", "first line",
     "Calculate coupled neutron \u2192 secondary photon dose per source particle."),
    ("calculate_secondary_photon_dose", "contains", "SecondaryGammaResult.scale(strength)"),
    ("BuildupModel.linear", "starts", "Linear build-up: B = 1 + a * mu_t."),
    ("calculate_neutron_transmission_fraction", "starts",
     "Calculate neutron transmission fraction through layers.\n\nReturns a float in [0, 1]"),
]

HOLDS = {
    "stripped": lambda doc, text: doc.strip() == text,
    "first line": lambda doc, text: doc.splitlines()[0] == text,
    "starts": str.startswith,
    "ends": str.endswith,
    "contains": lambda doc, text: text in doc,
}


def doc_of(name):
    return functools.reduce(getattr, name.split("."), cx).__doc__


@pytest.mark.parametrize("name", EXACT)
def test_exact_docstring(name):
    assert doc_of(name) == EXACT[name]


@pytest.mark.parametrize("name, how, text", PARTS, ids=[f"{n}-{h}" for n, h, _ in PARTS])
def test_docstring_part(name, how, text):
    assert HOLDS[how](doc_of(name), text)

