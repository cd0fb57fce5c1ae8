// The point-kernel computation: uncollided flux with an optional build-up
// factor, transmission and dose at the outer surface of the shield, for one
// energy or averaged over a spectrum.
#pragma once

#include <cmath>
#include <optional>

#include "corvex/buildup.hpp"
#include "corvex/constants.hpp"
#include "corvex/core_error.hpp"
#include "corvex/dose_geometry.hpp"
#include "corvex/particle.hpp"
#include "corvex/shield.hpp"

namespace corvex {

// The uncollided point kernel at the end of a path: transmission e^-tau, the
// build-up factor at the optical thickness of the whole path, and the flux
// e^-tau B / (4 pi R^2) per source particle.
struct PointKernel {
    double transmission;
    double buildup;
    double flux;
};

inline PointKernel point_kernel(const ShieldPath& path, const BuildupModel& model) noexcept {
    PointKernel k;
    k.transmission = std::exp(-path.tau);
    k.buildup = evaluate_buildup(model, path.tau);
    const double geometric = 1.0 / ((kFourPi * path.radius) * path.radius);
    k.flux = (k.transmission * geometric) * k.buildup;
    return k;
}

// Dose in Sv of a fluence (1/cm2) with a fluence-to-dose coefficient (pSv cm2).
inline double fluence_dose(double coefficient, double fluence) noexcept {
    return (coefficient * fluence) * kPicoSievert;
}

// The factor that takes values per `current` source particles to values per
// `strength` (an absolute strength replaces the one in place, it does not
// compound); InvalidSourceStrength unless strength > 0.
inline Result<double> strength_factor(double strength, double current) {
    if (!(strength > 0.0)) return CoreError::invalid_source_strength(strength);
    return strength / current;
}

struct CalcResult {
    std::optional<double> dose;  // Sv per source particle; absent for flux only
    double flux = 0.0;           // 1/cm2 per source particle
    double optical_thickness = 0.0;
    double transmission_fraction = 0.0;
    double buildup_factor = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;

    // New result for an absolute source strength (replaces, not compounds).
    Result<CalcResult> scale(double strength) const;
};

Result<CalcResult> mono_flux(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model);
Result<CalcResult> mono_dose(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model, const DoseGeometry& geometry);
Result<CalcResult> spectrum_flux(Layers layers, Spectrum pairs, Particle particle,
                                 const BuildupModel& model);
Result<CalcResult> spectrum_dose(Layers layers, Spectrum pairs, Particle particle,
                                 const BuildupModel& model, const DoseGeometry& geometry);
Result<CalcResult> source_flux(Layers layers, const Source& source, const BuildupModel& model);
Result<CalcResult> source_dose(Layers layers, const Source& source, const DoseGeometry& geometry,
                               const BuildupModel& model);
Result<double> mono_transmission(Layers layers, double energy_ev, Particle particle);
Result<double> spectrum_transmission(Layers layers, Spectrum pairs, Particle particle);
Result<double> source_transmission(Layers layers, const Source& source);

}  // namespace corvex
