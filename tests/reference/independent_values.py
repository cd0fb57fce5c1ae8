"""Independent reference values for the data tests (run by hand; the tests
store the numbers it prints, with this file named as their origin).

Nothing here reads the generator's cache or the compiled tables:

* ENDF-6 evaluations go through our own NJOY run (MODER + RECONR only, 0.1 %
  tolerance, 0 K) and the PENDF's MF3 is read section by section; the
  elastic mean CM cosine comes from MF4 of the ENDF file (openmc.data);
* OpenMC HDF5 evaluations are read with openmc.data, the total as openmc's
  own sum of the reaction components of MT 1 (its redundancy rules), all
  interpolated linear-linear on the file's grid;
* removal = total - elastic (1 + mubar) / 2, and group averages are the
  1/E-weighted averages int sigma dE/E / ln(E2/E1) of the pointwise data,
  integrated exactly under their linear law.

    /work/cache/venv312/bin/python tests/reference/independent_values.py
"""
import lzma
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"


def mean_cm_cosine(endf_path):
    """Mean cosine of elastic scattering from MF4 MT2 of the ENDF file, read
    record by record: the first Legendre coefficient a_1 where the
    distribution is a Legendre series, the mean of the tabulated density
    (linear in mu) elsewhere. Only centre-of-mass distributions (LCT = 2)."""
    import io

    import openmc.data.endf as E
    ev = E.Evaluation(str(endf_path))
    f = io.StringIO(ev.section[4, 2])
    items = E.get_head_record(f)
    ltt = items[3]
    items = E.get_cont_record(f)
    li, lct = items[2], items[3]
    assert lct == 2 and li == 0, (lct, li)
    energies, means = [], []
    if ltt in (1, 3):
        params, _ = E.get_tab2_record(f)
        for _ in range(params[5]):
            items, coeff = E.get_list_record(f)
            energies.append(items[1])
            means.append(coeff[0] if len(coeff) else 0.0)
    if ltt in (2, 3):
        params, _ = E.get_tab2_record(f)
        for _ in range(params[5]):
            items, tab = E.get_tab1_record(f)
            x, y = np.asarray(tab.x, float), np.asarray(tab.y, float)
            e = items[1]
            if energies and e <= energies[-1]:
                continue
            energies.append(e)
            means.append(np.trapezoid(x * y, x) / np.trapezoid(y, x))
    return np.asarray(energies, float), np.asarray(means, float)


def reconr(endf_xz, tmp):
    import openmc.data
    from openmc.data.njoy import make_pendf
    endf = Path(tmp) / "endf"
    with lzma.open(endf_xz, "rb") as f, open(endf, "wb") as g:
        shutil.copyfileobj(f, g)
    pendf = Path(tmp) / "pendf"
    make_pendf(str(endf), str(pendf), error=0.001, stdout=False,
               njoy_exec=str(Path(sys.executable).parent / "njoy"))
    ev = openmc.data.endf.Evaluation(str(pendf))
    out = {}
    for mt in (1, 2):
        file_obj = __import__("io").StringIO(ev.section[3, mt])
        openmc.data.endf.get_head_record(file_obj)
        _, xs = openmc.data.endf.get_tab1_record(file_obj)
        out[mt] = (np.asarray(xs.x, float), np.asarray(xs.y, float))
    return endf, out


def lin(x, y, e):
    return np.interp(e, x, y)


def group_average(x, y, lo, hi):
    """int y dE/E / ln(hi/lo), y linear in E between points."""
    pts = np.unique(np.concatenate([[lo, hi], x[(x > lo) & (x < hi)]]))
    yy = np.interp(pts, x, y)
    x0, x1, y0, y1 = pts[:-1], pts[1:], yy[:-1], yy[1:]
    m = (y1 - y0) / (x1 - x0)
    integ = np.sum((y0 - m * x0) * np.log(x1 / x0) + m * (x1 - x0))
    return integ / np.log(hi / lo)


def endf_removal(name, rel, energies=(), groups=()):
    with tempfile.TemporaryDirectory() as tmp:
        endf, xs = reconr(DATA / rel, tmp)
        mu_e, mu = mean_cm_cosine(endf)
    e = np.unique(np.concatenate([xs[1][0], xs[2][0]]))
    t, el = lin(*xs[1], e), lin(*xs[2], e)
    rem = t - el * (1 + np.interp(e, mu_e, mu)) / 2
    for en in energies:
        print(f"{name} removal at {en:g} eV: {lin(e, rem, en):.6g} b")
    for lo, hi in groups:
        print(f"{name} removal group average {lo:.6g}-{hi:.6g} eV: {group_average(e, rem, lo, hi):.6g} b")


def hdf5_removal(name, rel, energies=()):
    import openmc.data
    with tempfile.TemporaryDirectory() as tmp:
        h5 = Path(tmp) / "d.h5"
        with lzma.open(DATA / rel, "rb") as f, open(h5, "wb") as g:
            shutil.copyfileobj(f, g)
        d = openmc.data.IncidentNeutron.from_hdf5(str(h5))
        T = d.temperatures[0]
        grid = np.asarray(d.energy[T])
        total = sum(np.asarray(d.reactions[mt].xs[T](grid)) for mt in d.get_reaction_components(1))
        el = np.asarray(d.reactions[2].xs[T](grid))
        ang = d.reactions[2].products[0].distribution[0].angle
        mu = np.array([float(m.mean()) for m in ang.mu])
        rem = total - el * (1 + np.interp(grid, np.asarray(ang.energy), mu)) / 2
        for en in energies:
            print(f"{name} removal at {en:g} eV: {lin(grid, rem, en):.6g} b "
                  f"(total {lin(grid, total, en):.6g} b)")


def line_production(name, rel, lines, energy):
    """Production cross section (b) of the discrete photons within 0.05 % of
    each given energy, at one incident energy: reaction cross section x
    photon yield, summed over reactions, from our own NJOY run (RECONR +
    ACER, 0 K) read with openmc.data (a line's energy as evaluated)."""
    import openmc.data
    from openmc.data.njoy import make_ace
    with tempfile.TemporaryDirectory() as tmp:
        endf = Path(tmp) / "endf"
        with lzma.open(DATA / rel, "rb") as f, open(endf, "wb") as g:
            shutil.copyfileobj(f, g)
        make_ace(str(endf), temperatures=[0.0], output_dir=tmp, pendf=False, error=0.001,
                 broadr=False, heatr=False, gaspr=False, purr=False,
                 njoy_exec=str(Path(sys.executable).parent / "njoy"))
        d = openmc.data.IncidentNeutron.from_ace(str(Path(tmp) / "ace"))
    T = d.temperatures[0]
    for target in lines:
        tot, found = 0.0, []
        for mt, rx in d.reactions.items():
            for p in rx.products:
                if p.particle != "photon":
                    continue
                for dist in p.distribution:
                    en = dist.energy
                    if isinstance(en, openmc.data.DiscretePhoton) and abs(en.energy / target - 1) < 5e-4:
                        tot += float(rx.xs[T](energy)) * float(p.yield_(energy)) / len(p.distribution)
                        found.append(en.energy)
        print(f"{name} line {target:g} eV at {energy:g} eV: {tot:.6g} b (evaluated energies {found})")


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    which = sys.argv[1:] or ["Ca40", "Fe54", "Pb208", "Cu63", "Cd113"]
    g = lambda k: (10 ** (k / 10), 10 ** ((k + 1) / 10))  # noqa: E731  1/10-decade groups
    if "Ca40" in which:
        hdf5_removal("Ca40", "neutron/hdf5/Ca40.h5.xz", [8.5e6, 9.3e6])
    if "Fe54" in which:
        hdf5_removal("Fe54", "neutron/hdf5/Fe54.h5.xz", [1.7735e6, 1.7742e6, 1.775e6])
    if "Pb208" in which:
        endf_removal("Pb208", "neutron/endf-other/n-082_Pb_208.endf.xz", [2.3875e6, 2.3887e6, 2.39e6])
    if "Cu63" in which:
        endf_removal("Cu63", "neutron/endf-other/n-029_Cu_063.endf.xz", groups=[g(27), g(26), g(40)])
    if "Cd113" in which:
        endf_removal("Cd113", "neutron/endf-b-viii.1/n-048_Cd_113.endf.xz", groups=[g(26), g(27)])
    if "lines" in which:
        line_production("Si28", "neutron/endf-b-viii.1/n-014_Si_028.endf.xz", [4.9339e6, 3.5394e6], 0.0253)
        line_production("N14", "neutron/endf-b-viii.1/n-007_N_014.endf.xz", [10.8291e6, 5.2692e6], 0.0253)
        line_production("Cd113", "neutron/endf-b-viii.1/n-048_Cd_113.endf.xz", [558.46e3, 651.3e3], 0.0253)
