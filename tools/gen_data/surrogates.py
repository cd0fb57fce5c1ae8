"""Stand-ins for the nuclides without an obtainable evaluation.

`neutron/sources.csv` names a neighbour for each of them (the next isotope,
in most cases), chosen by name: Th233 for Th232 (thermal removal 1324 b
where Th232's total is about 20 b), Pu241 for Pu239, Gd155 for Gd154
(60,780 b against about 90 b), Re186m for Re185 and Re187. Here each stand-in
is chosen by physics instead: among the nuclides we have (non-surrogate, not
metastable, within 4 in Z and 12 in A), the one whose removal cross section
comes closest to the target's published thermal data and resonance
integral (`score`), with the fast range estimated from the mass number
(total cross sections scale about as A^(2/3), so a close mass number keeps
the fast removal within a few per cent).

Published values (barns): thermal (2200 m/s) capture sigma_g, fission
sigma_f and capture / fission resonance integrals I_g, I_f from
S. F. Mughabghab, Atlas of Neutron Resonances, 5th edition (Elsevier, 2006);
thermal scattering sigma_s from the bound coherent + incoherent scattering
cross sections of V. F. Sears, Neutron News 3 (1992) 26. The removal cross
section at thermal energy is sigma_g + sigma_f + sigma_s / 2 (isotropic
scattering in the centre-of-mass frame, mean cosine 0).

`validate.surrogate_section` recomputes the comparison from the processed
data and lists, per target, the best candidates with their errors; the
donors below are its choice (rerun it when the library changes).
"""
from __future__ import annotations

import numpy as np

# target: (sigma_g, sigma_f, sigma_s, I_g, I_f)
PUBLISHED = {
    "Th232": (7.35, 0.0, 13.36, 85.0, 0.0),
    "Pa231": (201.6, 0.02, 10.4, 560.0, 0.0),
    "Pa233": (39.5, 0.0, 10.4, 860.0, 0.0),
    "Pu239": (270.3, 747.4, 7.9, 181.0, 301.0),
    "Gd154": (85.0, 0.0, 13.0, 230.0, 0.0),
    "Re185": (112.0, 0.0, 10.7, 1717.0, 0.0),
    "Re187": (76.4, 0.0, 11.5, 300.0, 0.0),
    "Tm169": (105.0, 0.0, 6.4, 1720.0, 0.0),
    "Pt192": (10.0, 0.0, 12.3, 115.0, 0.0),
    "Pb206": (0.0266, 0.0, 10.7, 0.1, 0.0),
}

# The stand-ins: the best of `compare` on our library (see the report), but
# for Pb206. By the thermal removal and the A^(2/3) estimate Pb208 would do
# (+6 %); but Pb208's first excited level lies at 2.61 MeV, Pb206's at
# 0.80 MeV and Pb207's at 0.57 MeV, so only Pb207 has the inelastic removal
# of Pb206 between 0.8 and 2.6 MeV, the range that matters in a lead shield
# (thermal removal +13 %).
DONORS = {
    "Th232": "Ra224",
    "Pa231": "U230",
    "Pa233": "Np239",
    "Pu239": "U235",
    "Gd154": "Sm150",
    "Re185": "Au197",
    "Re187": "Os186",
    "Tm169": "Dy163",
    "Pt192": "Hg197",
    "Pb206": "Pb207",
}

THERMAL = 0.0253
RI_RANGE = (0.5, 1e5)  # eV: the resonance integral of the absorption


def target_values(name):
    sg, sf, ss, ig, if_ = PUBLISHED[name]
    return {"thermal_removal": sg + sf + ss / 2.0, "thermal_total": sg + sf + ss,
            "resonance_integral": ig + if_}


def candidate_values(e, total, elastic, rem):
    """Thermal removal and total, absorption resonance integral over
    RI_RANGE (the data's linear law), totals at 1 and 14 MeV."""
    from . import thin as th

    absn = np.maximum(total - elastic, 0.0)
    lo, hi = RI_RANGE
    c = th.cumulative_integral(e, absn, [lo, hi], linear=True)
    return {"thermal_removal": float(th.linear_evaluate(e, rem, [THERMAL])[0]),
            "thermal_total": float(np.interp(THERMAL, e, total)),
            "resonance_integral": float(c[1] - c[0]),
            "total_1MeV": float(np.interp(1e6, e, total)),
            "total_14MeV": float(np.interp(1.4e7, e, total))}


def mass_number(name):
    import re
    return int(re.match(r"[A-Z][a-z]?(\d+)", name).group(1))


def errors(target, cand_name, cand):
    """Relative errors of a stand-in per energy range: thermal removal,
    resonance integral, and the fast removal estimated from the A^(2/3)
    scaling of the total cross section."""
    t = target_values(target)
    a_t, a_c = mass_number(target), mass_number(cand_name)
    return {"thermal": cand["thermal_removal"] / t["thermal_removal"] - 1.0,
            "resonance": cand["resonance_integral"] / t["resonance_integral"] - 1.0,
            "fast": (a_c / a_t) ** (2.0 / 3.0) - 1.0}


def resonance_weight(target):
    """Share of the absorption in the target's removal over the resonance
    range: I_abs / (I_abs + sigma_s / 2 ln(range)). For lead the absorption
    resonance integral (0.1 b) is nothing against the scattering, and a
    stand-in's absorption integral should not decide."""
    sg, sf, ss, ig, if_ = PUBLISHED[target]
    lo, hi = RI_RANGE
    return (ig + if_) / (ig + if_ + 0.5 * ss * np.log(hi / lo))


def score(err, weight=1.0):
    """RMS of the logarithmic errors of thermal removal and (weighted by the
    absorption's share) resonance integral, plus twice the fast estimate
    (the fast range is where a shield removes most neutrons)."""
    th_, res = np.log1p(err["thermal"]), weight * np.log1p(err["resonance"])
    return float(np.sqrt(0.5 * (th_ ** 2 + res ** 2)) + 2.0 * abs(np.log1p(err["fast"])))


def z_of(name):
    import re
    from .build import SYMBOLS
    return SYMBOLS.index(re.match(r"[A-Z][a-z]?", name).group(0)) + 1


def compare(data_dir, cache, target):
    """Every candidate stand-in of a target with its values and errors,
    best first: [(score, name, values, errors)]. Candidates: nuclides of
    sources.csv with their own evaluation (no surrogate, no metastable
    state), at most 4 away in Z and 12 in A, processed in the cache."""
    from .build import load_cache, removal_pointwise
    from .sources import read_sources

    zt, at = z_of(target), mass_number(target)
    out = []
    for s in read_sources(data_dir, resolve=False):
        if s.surrogate or "_m" in s.name or s.name == "n1":
            continue
        if abs(z_of(s.name) - zt) > 4 or abs(mass_number(s.name) - at) > 12:
            continue
        rec = load_cache(cache, s.file)
        if rec is None or rec.get("mubar") is None:
            continue
        e, rem = removal_pointwise(rec)
        from .build import clean_energies
        ee = clean_energies(rec["energy"])
        vals = candidate_values(ee, rec["total"], rec["elastic"], np.interp(ee, e, rem))
        err = errors(target, s.name, vals)
        out.append((score(err, resonance_weight(target)), s.name, vals, err))
    out.sort(key=lambda t: t[0])
    return out
