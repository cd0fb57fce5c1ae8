"""Quantities at the boundary: units, wrong-unit guards and misspelt elements."""

import warnings

import pytest

import corvex as cv
from corvex import units


@pytest.mark.parametrize("fn, text, expected", [
    (units.length_cm, "5 cm", 5.0), (units.length_cm, "5cm", 5.0), (units.length_cm, "2 in", 5.08),
    (units.length_cm, "1m", 100.0), (units.length_cm, "12 mm", 1.2), (units.length_cm, 7, 7.0),
    (units.energy_ev, "14.1 MeV", 14.1e6), (units.energy_ev, "662 keV", 662e3),
    (units.energy_ev, "0.662 mev", 662e3), (units.energy_ev, 2.5e6, 2.5e6),
    (units.activity_bq, "1 Ci", 3.7e10), (units.activity_bq, "37 GBq", 3.7e10),
    (units.activity_bq, "2 mCi", 7.4e7), (units.activity_bq, "5 µCi", 1.85e5),
    (units.activity_bq, "5 uCi", 1.85e5), (units.activity_bq, "3 MBq", 3e6),
    (units.time_s, "1 h", 3600.0), (units.time_s, "2 d", 172800.0), (units.time_s, "1 y", 3.15576e7),
    (units.rate_per_s, "1e10/s", 1e10), (units.rate_per_s, "3.6e13 n/h", 1e10),
    (units.mass_g, "10 ug", 1e-5),
])
def test_quantities_convert_to_corvex_units(fn, text, expected):
    assert fn(text) == pytest.approx(expected, rel=1e-12)


def test_dose_rate_units():
    v, u = units.parse_dose_rate("10 uSv/h")
    assert v == pytest.approx(1e-5) and u.family == "dose"
    assert units.parse_dose_rate("1 mrem/h")[0] == pytest.approx(1e-5)    # 1 mrem = 10 uSv
    assert units.parse_dose_rate("1 Sv/s")[0] == pytest.approx(3600.0)
    assert units.dose_unit("mR/h").family == "exposure"
    assert units.dose_unit("uGy/h").family == "kerma"
    with pytest.raises(units.UnitError, match="needs a time"):
        units.dose_unit("uSv")


def test_unknown_and_miscased_units_name_the_fix():
    with pytest.raises(units.UnitError, match="'MCi'|did you mean"):
        units.activity_bq("1 CI")
    with pytest.raises(units.UnitError, match="unknown length unit 'parsec'"):
        units.length_cm("3 parsec")
    with pytest.raises(units.UnitError):
        units.length_cm("five cm")


def test_bare_photon_energy_below_1_kev_names_mev():
    with pytest.raises(units.UnitError, match="probably meant 0.662 MeV"):
        cv.Source.photon(0.662)
    # neutrons may be thermal: a bare 0.025 is 0.025 eV
    assert cv.Source.neutron(0.025).energies_ev[0] == 0.025


def test_bare_thickness_over_10_m_warns_about_mm():
    with pytest.warns(units.UnitWarning, match="mm"):
        units.length_cm(5000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        units.length_cm("5000 mm")
        units.length_cm(500)


def test_units_library_quantities_are_converted_by_that_library():
    class Q:  # the two methods corvex uses of a pint.Quantity
        def __init__(self, cm):
            self.cm = cm

        def to(self, unit):
            assert unit == "cm"
            return type("M", (), {"magnitude": self.cm})()

        magnitude = None

    assert units.length_cm(Q(12.5)) == 12.5


@pytest.mark.parametrize("key, meant", [("PB", "'Pb' (lead)"), ("CO", "'Co' (cobalt)"),
                                        ("NI", "'Ni' (nickel)"), ("SN", "'Sn' (tin)")])
def test_misspelt_element_keys_warn_with_the_element_meant(key, meant):
    with pytest.warns(cv.CompositionWarning) as rec:
        cv.composition({key: 1.0}, 8.0)
    assert meant in str(rec[0].message)


def test_element_name_as_key_warns_and_fails_with_the_symbol():
    with pytest.warns(cv.CompositionWarning, match="write its symbol 'Pb'"):
        with pytest.raises(ValueError, match="'Pb'"):
            cv.composition({"lead": 1.0}, 11.35)


def test_pb_typed_as_PB_is_not_lead_and_the_warning_says_so():
    import corvex_core as cx
    with pytest.warns(cv.CompositionWarning, match="phosphorus .P. \\+ boron .B."):
        wrong = cv.composition({"PB": 1.0}, 11.35)
    right = cv.composition({"Pb": 1.0}, 11.35)
    t = [cx.calculate_photon_transmission_fraction([cx.Layer(5.0, m)], 662e3) for m in (wrong, right)]
    assert t[0] > 5 * t[1]


def test_unparseable_key_error_carries_the_hint():
    with pytest.warns(cv.CompositionWarning):
        with pytest.raises(ValueError, match="unknown element: E.*did you mean 'Fe'"):
            cv.composition({"FE": 1.0}, 7.87)


def test_ordinary_keys_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for key in ("H2O", "Fe", "Co", "B4C", "Fe56", "SiO2", "CH2", "Pb"):
            cv.composition({key: 1.0}, 1.0)
