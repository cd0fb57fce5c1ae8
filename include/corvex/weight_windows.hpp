// Weight-window planning for a point source at the centre of the spherical
// shield: the importance function, the radial mesh, the energy bounds, the
// skip gate and the lower weight-window bounds handed to OpenMC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvex/core_error.hpp"
#include "corvex/dose_geometry.hpp"
#include "corvex/particle.hpp"
#include "corvex/point_kernel.hpp"
#include "corvex/secondary_photon.hpp"
#include "corvex/shield.hpp"

namespace corvex {

// The tallied quantity whose importance drives the weight windows.
struct Quantity {
    enum class Kind { Flux, Dose, SecondaryPhotonDose };
    Kind kind = Kind::Flux;
    // For the two dose kinds, as named; an unknown name fails where a dose
    // coefficient is first needed.
    DoseGeometry geometry;

    static Quantity flux() { return {Kind::Flux, {}}; }
    static Quantity dose(std::string_view name) { return {Kind::Dose, DoseGeometry::named(name)}; }
    static Quantity secondary_photon_dose(std::string_view name) {
        return {Kind::SecondaryPhotonDose, DoseGeometry::named(name)};
    }
};

// I(r): the quantity at radius r for the shield truncated at r, without
// build-up and with the 1/(4 pi r^2) spreading taken out. 1 at and below r = 0;
// beyond the outer surface R it keeps its value at R (the spreading taken out
// is that of the surface where the quantity was evaluated).
// This is the plain definition: it builds the truncated shield and runs the
// kernels on it.
Result<double> importance(Layers layers, const Source& source, const Quantity& quantity,
                          double r_cm);

// The same function prepared for evaluation at many radii, as the planner
// needs it (a grid costs over a thousand evaluations). Everything that does
// not depend on where the shield is cut (per-layer cross sections at the
// source energies, dose coefficients, the photon production and attenuation
// of the coupled calculation) is looked up once; each evaluation then does
// only the arithmetic of the truncated shield, in the same order as the
// kernels, so it returns exactly importance(layers, source, quantity, r),
// the same number or the same first error. Refers to `layers`, which must
// outlive it; not shareable between threads (it caches lookups).
class ImportanceFunction {
public:
    ImportanceFunction(Layers layers, const Source& source, const Quantity& quantity);
    ImportanceFunction(ImportanceFunction&&) noexcept;
    ~ImportanceFunction();
    Result<double> operator()(double r_cm);

private:
    struct Point {
        double energy;
        double weight;     // normalised
        Deferred dose;     // dose coefficient (dose quantity only)
    };

    // Uncollided flux without build-up through the first `count` layers, the
    // last one `last` thick, at energy point p.
    Result<double> flux(std::size_t p, std::size_t count, double last) const;
    Result<double> value(std::size_t count, double last);

    Layers layers_;
    double outer_;  // outer radius of the whole shield
    Quantity quantity_;
    Particle particle_;
    bool mono_;
    DeferredErrors errors_;
    std::vector<Point> points_;
    std::vector<Deferred> sigma_;  // [point * layers + layer]
    std::int32_t weight_error_ = -1;  // the spectrum's weights do not normalise
    std::unique_ptr<SecondaryPhotonModel> coupled_;
};

// Effective optical depth ln(I_ref / I(r)) tabulated at 1025 equally spaced
// radii from 0 to the outer radius, made non-decreasing.
struct DepthTable {
    static constexpr std::size_t kPoints = 1025;
    std::array<double, kPoints> r{};
    std::array<double, kPoints> tau{};
};

// Linear interpolation in the table, constant beyond its ends.
double effective_depth(const DepthTable& table, double r_cm) noexcept;

// Radial bin edges from 0 to the outer radius, strictly increasing: layer
// boundaries, refined so no bin spans more than `log_ratio_per_bin` of
// effective depth, repeated edges dropped, then bins narrower than
// `min_bin_width_cm` merged away. The effective depth is
// ln(I_ref / I(r)) with I_ref the importance just off the source; for the
// secondary photon dose, whose importance starts near 0 there and peaks
// inside the shield, I_ref is the peak and the depth is 0 up to it.
//
// The refinement places at most kMaxRefinementLevels edges. A depth step so
// small that the shield would need more (a tiny positive log_ratio_per_bin)
// is widened to the total refined depth / kMaxRefinementLevels, so the grid
// stays finite; any ordinary step is used exactly as given.
inline constexpr double kMaxRefinementLevels = 1e5;
Result<std::vector<double>> radial_grid(Layers layers, const Source& source,
                                        const Quantity& quantity, double log_ratio_per_bin,
                                        double min_bin_width_cm);

struct GridDiagnostics {
    std::size_t n_bins = 0;
    double min_bin_width_cm = 0.0;
    double max_bin_width_cm = 0.0;
    std::size_t bins_in_voids = 0;
    double total_thickness_cm = 0.0;
};

GridDiagnostics grid_diagnostics(std::span<const double> r_grid, Layers layers);

// One energy bin [lo, hi] in eV for the target particle.
std::array<double, 2> energy_bounds_for(const Source& source, Particle target);

// Lower weight-window bounds, one row per energy bin and one value per
// radial bin, normalised so the largest is 1 and none is below 1e-6.
std::vector<std::vector<double>> lower_bounds_for(Layers layers, const Source& source,
                                                  const Quantity& quantity,
                                                  std::span<const double> r_grid,
                                                  std::span<const double> energy_bounds);

struct WeightWindowPlan {
    std::vector<double> r_grid;         // cm, from 0
    std::vector<double> energy_bounds;  // eV
    std::vector<std::vector<double>> lower_bounds;  // (nE, nr)
    double tau_total = 0.0;
};

// A complete plan, or nothing when the shield is too thin for weight windows
// to pay off (effective depth below 3 or fewer than 3 radial bins). The depth
// is ln(I(1e-6 R) / I(R)); for the secondary photon dose the numerator is the
// larger of I(1e-6 R) and the peak importance of the grid construction.
Result<std::optional<WeightWindowPlan>> weight_window_plan(Layers layers, const Source& source,
                                                           const Quantity& quantity,
                                                           double log_ratio_per_bin,
                                                           double min_bin_width_cm,
                                                           Particle target);

}  // namespace corvex
