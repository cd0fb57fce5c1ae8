"""Sources with absolute emission rates.

A :class:`Source` is a particle kind ("photon" or "neutron") and a list of
energies (eV) with an absolute emission rate each (particles per second): the
discrete lines of a radionuclide, the groups of a continuous spectrum, or one
energy. ``source.strength`` is the total rate in particles per second.

corvex_core computes everything per source particle. ``source.to_core()``
gives the ``corvex_core.Source`` with the same energies and relative weights
(rate / strength); the core divides the weights by their sum, so its results
are per emitted particle, averaged over the spectrum. Multiplying a core
result by ``source.strength`` (``CalcResult.scale(source.strength)``) gives
the absolute rate per second; this is what corvex does everywhere.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from . import units
from .nuclides import Inventory, nuclide

__all__ = ["Source", "watt_groups", "CF252_WATT", "CF252_NUBAR"]

# Cf-252 spontaneous-fission neutron spectrum as a Watt spectrum
# f(E) ∝ exp(-E/a) sinh(sqrt(b E)), a = 1.025 MeV, b = 2.926 1/MeV (the
# parameters of the MCNP manual's table of Watt fission spectra, from
# Mannhart's evaluation of the Cf-252 standard spectrum). Its mean energy is
# 3a/2 + a²b/4 = 2.306 MeV.
CF252_WATT = (1.025e6, 2.926e-6)      # a in eV, b in 1/eV
# Mean number of neutrons per spontaneous fission of Cf-252, 3.7676 ± 0.0047
# (IAEA neutron cross-section standards, Carlson et al., Nucl. Data Sheets 110
# (2009) 3215). With the library's spontaneous-fission branching (3.092 %) this
# gives 0.1165 neutrons per decay, 2.31e6 n/s per µg.
CF252_NUBAR = 3.7676


def watt_groups(a_ev: float, b_per_ev: float, n_groups: int = 60,
                e_min: float = 1.0e3, e_max: float = 2.0e7) -> tuple[np.ndarray, np.ndarray]:
    """A Watt spectrum as groups: (mean energy of each group eV, fraction).

    Groups are logarithmic between e_min and e_max; the spectrum below e_min
    joins the first group and the tail above e_max (1e-5 of a Cf-252 spectrum)
    is left out, fractions summing to 1. Each group keeps its share of the
    neutrons and their mean energy (integrated on a fine grid).
    """
    edges = np.geomspace(e_min, e_max, n_groups + 1)
    edges[0] = 0.0
    fracs, means = [], []
    for lo, hi in zip(edges[:-1], edges[1:]):
        e = np.linspace(lo, hi, 401)
        f = np.exp(-e / a_ev) * np.sinh(np.sqrt(b_per_ev * e))
        n = np.trapezoid(f, e) if hasattr(np, "trapezoid") else np.trapz(f, e)
        m = np.trapezoid(f * e, e) if hasattr(np, "trapezoid") else np.trapz(f * e, e)
        fracs.append(n)
        means.append(m / n if n > 0 else 0.5 * (lo + hi))
    fr = np.asarray(fracs)
    return np.asarray(means), fr / fr.sum()


@dataclass(frozen=True, eq=False)
class Source:
    """Particles emitted at discrete energies with absolute rates.

    Args:
        particle: "photon" or "neutron".
        energies_ev: energies in eV.
        rates: emission rates in particles per second, one per energy.
        label: what the source is, for reports.
    """

    particle: str
    energies_ev: np.ndarray
    rates: np.ndarray
    label: str = ""

    def __post_init__(self):
        if self.particle not in ("photon", "neutron"):
            raise ValueError(f"particle must be 'photon' or 'neutron', got {self.particle!r}")
        e = np.atleast_1d(np.asarray(self.energies_ev, dtype=float))
        r = np.atleast_1d(np.asarray(self.rates, dtype=float))
        if e.shape != r.shape or e.ndim != 1:
            raise ValueError("energies_ev and rates must be 1-D and of the same length")
        if len(e) == 0:
            raise ValueError(f"source {self.label or ''} emits no {self.particle}s".replace("  ", " "))
        if np.any(~np.isfinite(e)) or np.any(e <= 0):
            raise ValueError("source energies must be finite and > 0 eV")
        if np.any(~np.isfinite(r)) or np.any(r < 0) or r.sum() <= 0:
            raise ValueError("emission rates must be finite, >= 0 and not all zero")
        order = np.argsort(e, kind="stable")
        object.__setattr__(self, "energies_ev", e[order])
        object.__setattr__(self, "rates", r[order])

    # -- what corvex_core and the bridge need ---------------------------------
    @property
    def strength(self) -> float:
        """Total emission rate, particles per second."""
        return float(self.rates.sum())

    @property
    def weights(self) -> np.ndarray:
        """Relative weights rate / strength (summing to 1)."""
        return self.rates / self.rates.sum()

    def to_core(self):
        """The ``corvex_core.Source`` with the same energies and relative
        weights; a single energy gives a monoenergetic core source."""
        import corvex_core as cx

        if len(self.energies_ev) == 1:
            return cx.Source(self.particle, float(self.energies_ev[0]))
        return cx.Source(self.particle, [(float(e), float(w))
                                         for e, w in zip(self.energies_ev, self.weights)])

    @property
    def lines(self) -> list[tuple[float, float]]:
        """[(energy eV, rate 1/s)], by energy."""
        return [(float(e), float(r)) for e, r in zip(self.energies_ev, self.rates)]

    @property
    def mean_energy_ev(self) -> float:
        return float(np.dot(self.energies_ev, self.weights))

    def __len__(self) -> int:
        return len(self.energies_ev)

    def __repr__(self) -> str:
        what = f"{self.label}: " if self.label else ""
        n = len(self)
        kind = f"{n} lines" if n > 1 else f"{self.energies_ev[0]:.6g} eV"
        return f"<Source {what}{self.particle}, {kind}, {self.strength:.4g} /s>"

    # -- combining ------------------------------------------------------------
    def __add__(self, other: "Source") -> "Source":
        if not isinstance(other, Source):
            return NotImplemented
        if other.particle != self.particle:
            raise ValueError(f"cannot add a {other.particle} source to a {self.particle} source")
        label = " + ".join(x for x in (self.label, other.label) if x)
        return Source(self.particle, np.concatenate([self.energies_ev, other.energies_ev]),
                      np.concatenate([self.rates, other.rates]), label)

    def scaled(self, factor: float) -> "Source":
        """The same spectrum with every rate times ``factor``."""
        return Source(self.particle, self.energies_ev, self.rates * float(factor), self.label)

    def above(self, min_energy_ev: float) -> "Source":
        """Only the energies at or above ``min_energy_ev``."""
        keep = self.energies_ev >= min_energy_ev
        if not np.any(keep):
            raise ValueError(f"source {self.label} has nothing above {min_energy_ev:g} eV")
        return Source(self.particle, self.energies_ev[keep], self.rates[keep], self.label)

    # -- factories ------------------------------------------------------------
    @classmethod
    def photon(cls, energy, rate=1.0, label: str = "") -> "Source":
        """Photons at one energy ('662 keV', or eV) at ``rate`` per second."""
        e = units.energy_ev(energy, particle="photon")
        return cls("photon", [e], [units.rate_per_s(rate)], label or f"{e / 1e3:g} keV photons")

    @classmethod
    def neutron(cls, energy, rate=1.0, label: str = "") -> "Source":
        """Neutrons at one energy ('14.1 MeV', or eV) at ``rate`` per second."""
        e = units.energy_ev(energy, particle="neutron")
        return cls("neutron", [e], [units.rate_per_s(rate)], label or f"{e / 1e6:g} MeV neutrons")

    @classmethod
    def spectrum(cls, particle: str, energies, rates, label: str = "") -> "Source":
        """Any list of energies (eV or strings with units) and rates (1/s)."""
        e = [units.energy_ev(x, particle=particle) for x in np.atleast_1d(energies)]
        r = [units.rate_per_s(x) for x in np.atleast_1d(rates)]
        return cls(particle, e, r, label)

    @classmethod
    def dt(cls, rate) -> "Source":
        """D-T fusion neutrons, 14.1 MeV, at ``rate`` ('1e10/s')."""
        return cls("neutron", [14.1e6], [units.rate_per_s(rate)], "D-T 14.1 MeV")

    @classmethod
    def dd(cls, rate) -> "Source":
        """D-D fusion neutrons, 2.45 MeV, at ``rate``."""
        return cls("neutron", [2.45e6], [units.rate_per_s(rate)], "D-D 2.45 MeV")

    @classmethod
    def watt(cls, a_ev: float, b_per_ev: float, rate, label: str = "Watt spectrum",
             n_groups: int = 60) -> "Source":
        """A Watt fission spectrum exp(-E/a) sinh(sqrt(bE)) in groups."""
        e, f = watt_groups(a_ev, b_per_ev, n_groups)
        return cls("neutron", e, f * units.rate_per_s(rate), label)

    @classmethod
    def cf252(cls, *, activity=None, mass=None, rate=None, n_groups: int = 60) -> "Source":
        """Cf-252 spontaneous-fission neutrons (Watt spectrum, see CF252_WATT),
        from an activity ('1 mCi'), a mass ('10 ug') or a neutron rate."""
        given = [x is not None for x in (activity, mass, rate)]
        if sum(given) != 1:
            raise ValueError("give exactly one of activity, mass or rate")
        cf = nuclide("Cf252")
        per_decay = cf.sf_branching * CF252_NUBAR
        if rate is not None:
            n = units.rate_per_s(rate)
        elif activity is not None:
            n = units.activity_bq(activity) * per_decay
        else:
            n = units.mass_g(mass) * cf.specific_activity_bq_per_g() * per_decay
        return cls.watt(*CF252_WATT, rate=n, label="Cf-252 spontaneous fission", n_groups=n_groups)

    @classmethod
    def from_nuclide(cls, name: str, activity, *, daughters: bool = False, decay_time=None,
                     min_energy=None) -> "Source":
        """Photons of a radionuclide of the given activity ('1 Ci', '37 GBq', Bq).

        Args:
            name: "Co60", "Cs-137", "Ba137m" ...
            activity: activity of the nuclide at time 0.
            daughters: add the short-lived descendants in equilibrium with it
                (Cs137 brings Ba137m: 661.7 keV at 0.851 per Cs-137 decay).
            decay_time: let the source decay this long first ('5 y'); the
                equilibrium daughters follow the parent.
            min_energy: leave out photons below this energy (default: none;
                the dose calculation leaves out what its tables do not cover).
        """
        inv = Inventory({name: activity})
        if decay_time is not None:
            inv = inv.decay(decay_time, ingrowth=False)
        if daughters:
            inv = inv.with_daughters()
        label = nuclide(name).name + (" + daughters" if daughters else "")
        return cls.from_inventory(inv, min_energy=min_energy, label=label)

    @classmethod
    def from_inventory(cls, inventory, *, min_energy=None, label: str = "") -> "Source":
        """Photons of every nuclide of an :class:`~corvex.nuclides.Inventory`
        (or a dict name -> activity), as one source."""
        if not isinstance(inventory, Inventory):
            inventory = Inventory(inventory)
        emin = 0.0 if min_energy is None else units.energy_ev(min_energy)
        es, rs = [], []
        for name, act in inventory.activities.items():
            p = nuclide(name).photons(emin)
            if len(p) and act > 0:
                es.append(p[:, 0])
                rs.append(p[:, 1] * act)
        if not es:
            names = ", ".join(inventory.activities) or "empty inventory"
            raise ValueError(f"{names}: no photon emission in the decay library"
                             + ("" if min_energy is None else f" above {emin:g} eV"))
        label = label or " + ".join(sorted(inventory.activities))
        return cls("photon", np.concatenate(es), np.concatenate(rs), label)


def parse_source(text: str, *, daughters: bool = True) -> Source:
    """Read the command line's source notation.

    NUCLIDE:ACTIVITY      Cs137:1Ci, Co-60:37GBq (daughters in equilibrium added)
    DT:RATE, DD:RATE      D-T or D-D neutrons, DT:1e10/s
    Cf252n:ACTIVITY|MASS  Cf-252 fission neutrons, Cf252n:10ug or Cf252n:1mCi
    photon:ENERGY:RATE    photon:662keV:1e9/s
    neutron:ENERGY:RATE   neutron:2.5MeV:1e6/s
    """
    parts = [p.strip() for p in text.split(":")]
    head = parts[0].lower().replace("-", "")
    if head in ("photon", "gamma", "neutron") and len(parts) in (2, 3):
        rate = parts[2] if len(parts) == 3 else 1.0
        f = Source.neutron if head == "neutron" else Source.photon
        return f(parts[1], rate)
    if len(parts) != 2:
        raise ValueError(f"cannot read source {text!r}: write NUCLIDE:ACTIVITY (Cs137:1Ci), "
                         f"DT:RATE, DD:RATE, Cf252n:MASS or photon:ENERGY:RATE")
    if head == "dt":
        return Source.dt(parts[1])
    if head == "dd":
        return Source.dd(parts[1])
    if head in ("cf252n", "cf252neutron", "cf252neutrons"):
        try:
            return Source.cf252(mass=units.mass_g(parts[1]))
        except units.UnitError:
            return Source.cf252(activity=parts[1])
    return Source.from_nuclide(parts[0], parts[1], daughters=daughters)
