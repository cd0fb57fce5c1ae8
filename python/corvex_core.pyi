"""Type stubs of corvex_core, the compiled point-kernel shielding core."""

from collections.abc import Sequence
from os import PathLike
from typing import Literal, final

__all__ = [
    "Material",
    "Layer",
    "CalcResult",
    "BuildupModel",
    "SecondaryGammaResult",
    "Source",
    "BuildupResult",
    "InterpolationResult",
    "BuildupFit",
    "Quantity",
    "WeightWindowPlan",
    "GridDiagnostics",
    "calculate_neutron_transmission_fraction",
    "calculate_photon_transmission_fraction",
    "calculate_neutron_uncollided_flux",
    "calculate_photon_uncollided_flux",
    "calculate_neutron_dose_rate",
    "calculate_photon_dose_rate",
    "calculate_secondary_photon_dose",
    "calculate_transmission",
    "calculate_flux",
    "calculate_dose",
    "build_radial_grid",
    "importance_at",
    "auto_energy_bounds",
    "build_weight_windows_maybe",
    "grid_diagnostics",
]

# A single energy (eV) or a spectrum of (energy_eV, weight) pairs.
_EnergySpec = float | Sequence[tuple[float, float]]
_ParticleName = Literal["neutron", "photon"]
# "AP", "PA", "RLAT", "LLAT", "ROT", "ISO" and the other accepted spellings.
_GeometryName = str
# A build-up factor: a model, a fit's prediction, or a record (its entry).
_BuildupLike = BuildupModel | InterpolationResult | BuildupResult | None

@final
class Material:
    """A material defined by composition and density (g/cm³).

    Composition keys can be element symbols ("Fe"), nuclide names ("Fe56"),
    or chemical formulas ("H2O"). Fractions can be "mass" (default) or "atom".

    Args:
        composition: Dict mapping element/nuclide/formula to fraction.
        density: Material density in g/cm³.
        fraction: "mass" (default) or "atom".
    """
    def __new__(
        cls, composition: dict[str, float], density: float, fraction: str = "mass"
    ) -> Material: ...
    def nuclide_mass_fractions(self) -> dict[str, float]:
        """Get the resolved nuclide-level mass fractions as a dict.

        All composition entries (elements, nuclides, formulas) are expanded
        to individual nuclides with normalized mass fractions summing to 1.0.
        """
    @staticmethod
    def volume_mix(mat_a: Material, frac_a: float, mat_b: Material, frac_b: float) -> Material:
        """Mix two materials by volume fraction.

        Returns a new Material with density and composition computed from the
        volume-weighted combination. Fractions are normalised if they don't sum to 1.

        Args:
            mat_a: First material.
            frac_a: Volume fraction of first material.
            mat_b: Second material.
            frac_b: Volume fraction of second material.

        Returns:
            New Material with combined composition and volume-averaged density.
        """
    @staticmethod
    def mass_mix(mat_a: Material, frac_a: float, mat_b: Material, frac_b: float) -> Material:
        """Mix two materials by mass fraction.

        Density is computed with the volume-additive rule
        (1 / rho_mix = w_a / rho_a + w_b / rho_b), matching how dense additives
        combine with a lower-density matrix when each component retains its
        bulk density. Fractions are normalised if they don't sum to 1.

        Args:
            mat_a: First material.
            frac_a: Mass fraction of first material.
            mat_b: Second material.
            frac_b: Mass fraction of second material.

        Returns:
            New Material with combined composition and volume-additive density.
        """
    @property
    def density(self) -> float:
        """Get the density in g/cm³."""
    @property
    def composition(self) -> dict[str, float]:
        """Get the composition as a dict."""
    @property
    def fraction(self) -> str:
        """Get the fraction type ("mass" or "atom")."""

@final
class Layer:
    """A spherical shell layer with thickness (cm) and optional material.

    Layers stack outward from the source. A layer with no material is void.

    Args:
        thickness: Layer thickness in cm.
        material: Material filling the layer, or None for a void layer.
    """
    def __new__(cls, thickness: float, material: Material | None = None) -> Layer: ...
    @property
    def thickness(self) -> float:
        """Get the layer thickness in cm."""
    @property
    def has_material(self) -> bool:
        """Check if this layer has a material (False = void)."""
    @property
    def material(self) -> Material | None:
        """Get the material (None for void layers)."""

@final
class CalcResult:
    """Result of a flux or dose calculation."""
    def scale(self, strength: float) -> CalcResult:
        """Scale the per-source-particle flux and dose by an absolute source
        strength. Returns a new CalcResult; the original is unchanged. Calling
        `.scale()` again replaces the previous strength rather than compounding.
        """
    @property
    def flux(self) -> float:
        """Flux at the outer surface (geometry × transmission × B). Per source
        particle when `source_strength == 1.0`; otherwise scaled by that
        strength.
        """
    @property
    def dose(self) -> float | None:
        """Dose at the outer surface (None if dose conversion was not applied).
        Per source particle when `source_strength == 1.0`; otherwise scaled
        by that strength. The unit follows the unit of the strength supplied:
        particles/sec gives Sv/s, particles/hr gives Sv/hr, particles/shot
        gives Sv/shot.
        """
    @property
    def optical_thickness(self) -> float:
        """Total optical thickness (sum of Σ_r,i × t_i)."""
    @property
    def transmission_fraction(self) -> float:
        """Transmission fraction exp(-optical_thickness)."""
    @property
    def buildup_factor(self) -> float:
        """Build-up factor applied."""
    @property
    def total_distance_cm(self) -> float:
        """Total distance from source to outer surface (cm)."""
    @property
    def source_strength(self) -> float:
        """Source strength baked into `flux` and `dose`. 1.0 means per source
        particle (unscaled).
        """

@final
class BuildupModel:
    """Build-up factor model."""
    @staticmethod
    def none() -> BuildupModel:
        """No build-up correction (B = 1)."""
    @staticmethod
    def linear(a: float) -> BuildupModel:
        """Linear build-up: B = 1 + a * mu_t."""
    @staticmethod
    def polynomial(coeffs: Sequence[float]) -> BuildupModel:
        """Polynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."""
    @staticmethod
    def taylor(a: float, alpha1: float, alpha2: float) -> BuildupModel:
        """Taylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."""
    @staticmethod
    def constant(value: float) -> BuildupModel:
        """Constant build-up: B = value (fixed scalar, e.g. from MC-computed buildup)."""

@final
class SecondaryGammaResult:
    """Result of a coupled neutron → gamma dose calculation."""
    def scale(self, strength: float) -> SecondaryGammaResult:
        """Scale the per-source-particle doses by an absolute source strength.
        Returns a new SecondaryGammaResult; calling `.scale()` again replaces
        the previous strength rather than compounding.
        """
    @property
    def neutron_dose(self) -> float:
        """Direct (uncollided) neutron dose at the detector. Per source particle
        when `source_strength == 1.0`.
        """
    @property
    def secondary_photon_dose(self) -> float:
        """Secondary gamma dose at the detector. Per source particle when
        `source_strength == 1.0`.
        """
    @property
    def total_dose(self) -> float:
        """Total dose: neutron + secondary gamma. Per source particle when
        `source_strength == 1.0`.
        """
    @property
    def total_distance_cm(self) -> float:
        """Total distance from source to detector (cm)."""
    @property
    def source_strength(self) -> float:
        """Source strength baked into the dose fields. 1.0 means per source
        particle (unscaled).
        """

@final
class Source:
    """A radiation source with particle type and energy (eV).

    Args:
        particle: "neutron" or "photon".
        energy: Energy in eV (float), or list of (energy_eV, weight) tuples for a spectrum.
    """
    def __new__(cls, particle: _ParticleName, energy: _EnergySpec) -> Source: ...
    @property
    def particle(self) -> str:
        """Get the particle type ("neutron" or "photon")."""
    @property
    def energy(self) -> float | list[tuple[float, float]]:
        """Get the energy specification (eV).

        Returns a float (eV) for monoenergetic, or list of (energy_eV, weight) for a spectrum.
        """

@final
class BuildupResult:
    """Result of a single Monte Carlo build-up factor computation.

    `mc`, `mc_std_dev`, `pk`, and `buildup` are dicts keyed by quantity string
    (e.g. "flux-neutron", "dose-AP-neutron"). `mc`, `mc_std_dev`, and `pk` are
    per source particle when `source_strength == 1.0`; `scale(strength)`
    multiplies them by an absolute source strength. `buildup` is a
    dimensionless ratio (mc / pk) and is unaffected by scaling.
    """
    def __new__(cls) -> BuildupResult: ...
    def scale(self, strength: float) -> BuildupResult:
        """Scale per-source-particle MC and PK values by an absolute source
        strength. Returns a new BuildupResult; the original is unchanged.
        `buildup` (the mc/pk ratio) and `optical_thickness` are dimensionless
        and are not affected. Calling `.scale()` again replaces the previous
        strength rather than compounding.
        """
    def to_dict(self) -> dict[str, dict[str, float] | float]:
        """Convert to a plain dict."""
    @staticmethod
    def from_dict(d: dict[str, object]) -> BuildupResult:
        """Construct from a dict produced by to_dict.

        At least one of `mc`, `mc_std_dev`, `pk`, or `buildup` must be present;
        a dict missing all four is rejected so a malformed cache or wrong-shape
        payload fails fast instead of returning an empty BuildupResult that
        breaks downstream.
        """
    def synthesize_dose_totals(self) -> None:
        """Add a synthetic `dose-{geo}-total` entry for each geometry where both
        the neutron and coupled-photon dose are present. Total dose equals
        the sum of the two; the buildup factor uses the neutron PK as
        reference. Idempotent - safe to call repeatedly.

        Useful for results loaded from caches written before the auto-synth
        landed in `compute_buildup`.
        """
    @staticmethod
    def save(results: Sequence[BuildupResult], path: str | PathLike[str]) -> None:
        """Save a list of BuildupResult to a JSON file."""
    @staticmethod
    def load(path: str | PathLike[str]) -> list[BuildupResult]:
        """Load a list of BuildupResult from a JSON file."""
    mc: dict[str, float]
    mc_std_dev: dict[str, float]
    pk: dict[str, float]
    buildup: dict[str, float]
    optical_thickness: float
    @property
    def source_strength(self) -> float:
        """Source strength baked into `mc`, `mc_std_dev`, and `pk`. 1.0 means per
        source particle (unscaled). Set via `scale()`.
        """

@final
class InterpolationResult:
    """Result of a BuildupTable interpolation query."""
    def __new__(
        cls,
        value: float,
        sigma: float,
        is_extrapolated: bool = False,
        extrapolated_axes: dict[str, object] | None = None,
    ) -> InterpolationResult: ...
    value: float
    sigma: float
    is_extrapolated: bool
    extrapolated_axes: dict[str, object]

@final
class BuildupFit:
    """Analytical-form fit of build-up factor across a set of MC points.

    Supports 1D (single layer thickness) and multi-D (multi-layer
    thicknesses) inputs. Form is selected automatically based on
    dimensionality: Shin-Ishii double-exponential in 1D, thin-plate-spline
    RBF in multi-D.

    Per-point Monte Carlo statistical uncertainties are pulled from each
    `BuildupResult.mc_std_dev[quantity] / pk[quantity]` and used as
    weights in the Shin-Ishii weighted-least-squares fit (low-sigma
    points pull harder).
    """
    def __new__(
        cls, points: Sequence[dict[str, float]], results: Sequence[BuildupResult]
    ) -> BuildupFit: ...
    def interpolate(
        self, quantity: str | None = None, warn: bool = True, **kwargs: float
    ) -> InterpolationResult:
        """Predict the build-up factor at the query point.

        `quantity` selects which fit to use; required if multiple quantities
        are available. Axis names must match those given at construction
        (passed as keyword arguments).
        """
    @property
    def axis_names(self) -> list[str]: ...
    @property
    def available_quantities(self) -> list[str]: ...
    @property
    def axis_ranges(self) -> dict[str, tuple[float, float]]: ...

@final
class Quantity:
    """The tally quantity driving the WW map.

    Construct via classmethods: Quantity.flux(), Quantity.dose("AP"),
    Quantity.secondary_photon_dose("AP").
    """
    @staticmethod
    def flux() -> Quantity: ...
    @staticmethod
    def dose(geometry: _GeometryName) -> Quantity: ...
    @staticmethod
    def secondary_photon_dose(geometry: _GeometryName) -> Quantity: ...

@final
class WeightWindowPlan:
    """Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`."""
    @property
    def r_grid(self) -> list[float]:
        """Radial bin edges (cm), strictly increasing, starting at 0."""
    @property
    def energy_bounds(self) -> list[float]:
        """Energy bin edges (eV), strictly increasing."""
    @property
    def lower_bounds(self) -> list[list[float]]:
        """Lower WW bounds, shape `(nE, nr)`. Python transposes to
        `(nr, 1, 1, nE)` for OpenMC.
        """
    @property
    def tau_total(self) -> float:
        """Effective τ across the shield (for diagnostics)."""

@final
class GridDiagnostics:
    """Statistics of a radial grid against a layer list, returned by `grid_diagnostics`."""
    @property
    def n_bins(self) -> int:
        """Number of bins, len(r_grid) - 1 (0 for an empty grid)."""
    @property
    def min_bin_width_cm(self) -> float:
        """Smallest bin width (cm); 0.0 when there is no bin."""
    @property
    def max_bin_width_cm(self) -> float:
        """Largest bin width (cm); 0.0 when there is no bin."""
    @property
    def bins_in_voids(self) -> int:
        """Number of bins whose midpoint lies inside a void layer."""
    @property
    def total_thickness_cm(self) -> float:
        """Total thickness of the given layers (cm)."""

def calculate_neutron_transmission_fraction(layers: Sequence[Layer], energy_ev: _EnergySpec) -> float:
    """Calculate neutron transmission fraction through layers.

    Returns a float in [0, 1] representing exp(-Σ(Σ_r,i × t_i)),
    the pure material attenuation without geometric spreading.

    Args:
        layers: List of Layer objects defining the shield geometry.
        energy_ev: Neutron energy in eV, or list of (energy_eV, weight) tuples.

    Returns:
        Transmission fraction (float).
    """
def calculate_photon_transmission_fraction(layers: Sequence[Layer], energy_ev: _EnergySpec) -> float:
    """Calculate photon transmission fraction through layers.

    Args:
        layers: List of Layer objects defining the shield geometry.
        energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples.

    Returns:
        Transmission fraction (float).
    """
def calculate_neutron_uncollided_flux(
    layers: Sequence[Layer], energy_ev: _EnergySpec, buildup: _BuildupLike = None
) -> CalcResult:
    """Calculate neutron uncollided flux per source particle at the outer surface.

    Returns 1 / (4πR²) × exp(-Σ(Σ_r,i × t_i)) × B, normalised to a unit source.
    Apply an absolute strength via `CalcResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        energy_ev: Neutron energy in eV, or list of (energy_eV, weight) tuples.
        buildup: Optional BuildupModel (default: no buildup, B=1).

    Returns:
        CalcResult with uncollided_flux, transmission_fraction, optical_thickness,
        buildup_factor, and total_distance_cm.
    """
def calculate_photon_uncollided_flux(
    layers: Sequence[Layer], energy_ev: _EnergySpec, buildup: _BuildupLike = None
) -> CalcResult:
    """Calculate photon uncollided flux per source particle at the outer surface.

    Returns 1 / (4πR²) × exp(-Σ(Σ_r,i × t_i)) × B, normalised to a unit source.
    Apply an absolute strength via `CalcResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples.
        buildup: Optional BuildupModel (default: no buildup, B=1).

    Returns:
        CalcResult with uncollided_flux, transmission_fraction, optical_thickness,
        buildup_factor, and total_distance_cm.
    """
def calculate_neutron_dose_rate(
    layers: Sequence[Layer], energy_ev: _EnergySpec, geometry: _GeometryName, buildup: _BuildupLike = None
) -> CalcResult:
    """Calculate neutron dose per source particle at the outer surface.

    Apply an absolute source strength via `CalcResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        energy_ev: Neutron energy in eV, or list of (energy_eV, weight) tuples.
        geometry: Dose geometry ("AP", "PA", "RLAT", "LLAT", "ROT", or "ISO").
        buildup: Optional BuildupModel (default: no buildup).

    Returns:
        CalcResult with dose_rate (per source particle), flux, transmission,
        and other details.
    """
def calculate_photon_dose_rate(
    layers: Sequence[Layer], energy_ev: _EnergySpec, geometry: _GeometryName, buildup: _BuildupLike = None
) -> CalcResult:
    """Calculate photon dose per source particle at the outer surface.

    Apply an absolute source strength via `CalcResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples.
        geometry: Dose geometry ("AP", "PA", "RLAT", "LLAT", "ROT", or "ISO").
        buildup: Optional BuildupModel (default: no buildup).

    Returns:
        CalcResult with dose_rate (per source particle), flux, transmission,
        and other details.
    """
def calculate_secondary_photon_dose(
    layers: Sequence[Layer], source: Source, geometry: _GeometryName, neutron_buildup: _BuildupLike = None
) -> SecondaryGammaResult:
    """Calculate coupled neutron → secondary photon dose per source particle.

    Apply an absolute source strength via `SecondaryGammaResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        source: Monoenergetic neutron Source object.
        geometry: Dose geometry ("AP", "PA", "RLAT", "LLAT", "ROT", or "ISO").
        neutron_buildup: Optional BuildupModel, BuildupResult, or InterpolationResult
            applied to the neutron component.

    Returns:
        SecondaryGammaResult with neutron_dose, secondary_photon_dose, total_dose,
        total_distance_cm and source_strength (per source particle).
    """
def calculate_transmission(layers: Sequence[Layer], source: Source) -> float:
    """Calculate transmission fraction for a Source.

    Args:
        layers: List of Layer objects defining the shield geometry.
        source: Source object with particle type and energy.

    Returns:
        Transmission fraction (float in [0, 1]).
    """
def calculate_flux(layers: Sequence[Layer], source: Source, buildup: _BuildupLike = None) -> CalcResult:
    """Calculate uncollided flux per source particle for a Source.

    Apply an absolute source strength via `CalcResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        source: Source object with particle type and energy.
        buildup: Optional BuildupModel, BuildupResult, or InterpolationResult.

    Returns:
        CalcResult with uncollided_flux (per source particle), transmission_fraction, etc.
    """
def calculate_dose(
    layers: Sequence[Layer], source: Source, geometry: _GeometryName, buildup: _BuildupLike = None
) -> CalcResult:
    """Calculate dose per source particle for a Source.

    Apply an absolute source strength via `CalcResult.scale(strength)` post-hoc.

    Args:
        layers: List of Layer objects defining the shield geometry.
        source: Source object with particle type and energy.
        geometry: Dose geometry ("AP", "PA", "RLAT", "LLAT", "ROT", or "ISO").
        buildup: Optional BuildupModel, BuildupResult, or InterpolationResult.

    Returns:
        CalcResult with dose_rate (per source particle), flux, transmission, etc.
    """
def build_radial_grid(
    layers: Sequence[Layer],
    source: Source,
    quantity: Quantity,
    log_ratio_per_bin: float = 1.0,
    min_bin_width_cm: float = 0.5,
) -> list[float]:
    """Build the radial mesh only."""
def importance_at(layers: Sequence[Layer], source: Source, quantity: Quantity, r_cm: float) -> float:
    """Evaluate the importance function at a single radius (for debugging /
    diagnostics).
    """
def auto_energy_bounds(source: Source, target_particle: _ParticleName) -> list[float]:
    """Auto energy bounds — see `corvex/ww-plan.md §3`."""
def build_weight_windows_maybe(
    layers: Sequence[Layer],
    source: Source,
    quantity: Quantity,
    target_particle: _ParticleName,
    log_ratio_per_bin: float = 1.0,
    min_bin_width_cm: float = 0.5,
) -> WeightWindowPlan | None:
    """Top-level plan builder — returns None if the geometry is too thin to
    benefit from WW (skip-gate, §5).
    """
def grid_diagnostics(r_grid: Sequence[float], layers: Sequence[Layer]) -> GridDiagnostics:
    """Diagnostics on a grid. `r_grid` is a list of bin edges; `layers` is the
    original layer list (used to count void bins).
    """
