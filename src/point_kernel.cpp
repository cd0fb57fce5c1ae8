/*
 * Computes point-kernel results for a layered shield. For one energy, it traces the path through
 * the layers and reports the optical thickness, transmission, build-up and flux per unit source
 * strength. A dose result multiplies that flux by a dose coefficient for the geometry. Spectra
 * repeat the single-energy calculation for each line and average the results with normalised
 * weights. The source_* entry points choose the mono or spectrum form from the source's energy
 * specification, and any failure in the energy check, path, coefficient or weights is returned at
 * once through CORVEX_TRY.
 */
#include "corvex/point_kernel.hpp"

#include "corvex/data.hpp"

namespace corvex {

Result<CalcResult> CalcResult::scale(double strength) const {
    // The ratio of the new strength to the stored one comes from strength_factor, whose error is
    // returned as is. Only flux, dose and the stored strength change; optical thickness,
    // transmission and build-up stay as they were.
    CORVEX_TRY(const double ratio, strength_factor(strength, source_strength));
    CalcResult r = *this;
    r.flux = flux * ratio;
    if (dose) r.dose = ratio * *dose;
    r.source_strength = strength;
    return r;
}

Result<CalcResult> mono_flux(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model) {
    // The energy is checked before any layer, so an empty shield with a bad
    // energy still fails.
    if (!(energy_ev > 0.0)) return CoreError::invalid_energy(energy_ev);
    CORVEX_TRY(const ShieldPath path, path_through(layers, particle, energy_ev));
    const PointKernel k = point_kernel(path, model);
    CalcResult out;
    out.optical_thickness = path.tau;
    out.transmission_fraction = k.transmission;
    out.buildup_factor = k.buildup;
    out.flux = k.flux;
    out.total_distance_cm = path.radius;
    // Results are per unit source strength; use scale to get absolute values.
    out.source_strength = 1.0;
    return out;
}

Result<CalcResult> mono_dose(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model, const DoseGeometry& geometry) {
    CORVEX_TRY(CalcResult out, mono_flux(layers, energy_ev, particle, model));
    CORVEX_TRY(const double h, dose_coefficient(particle, geometry, energy_ev));
    // The dose uses the flux after build-up, since mono_flux already applied the model.
    out.dose = fluence_dose(h, out.flux);
    return out;
}

namespace {

// Weighted mean of the single-energy results: every reported quantity, the
// optical thickness and build-up factor included, is averaged over the
// spectrum with the normalised weights.
Result<CalcResult> spectrum_result(Layers layers, Spectrum pairs, Particle particle,
                                   const BuildupModel& model, const DoseGeometry* geometry) {
    CORVEX_TRY(const SpectrumWeights weights, SpectrumWeights::of(pairs));
    CalcResult acc;
    // Every averaged field starts at zero before the weighted sums are added to it.
    acc.flux = 0.0;
    acc.optical_thickness = 0.0;
    acc.transmission_fraction = 0.0;
    acc.buildup_factor = 0.0;
    double dose = 0.0;
    for (const auto& [e, weight] : pairs) {
        const double w = weights(weight);
        CORVEX_TRY(CalcResult one, mono_flux(layers, e, particle, model));
        if (geometry) {
            CORVEX_TRY(const double h, dose_coefficient(particle, *geometry, e));
            // A line without weight is still checked, but adds nothing: its
            // flux may be infinite (empty shield), and 0 * inf is no number.
            if (w != 0.0) dose += w * fluence_dose(h, one.flux);
        }
        // The distance is not averaged: it is copied from each line in turn, so the last line's
        // value is the one kept.
        acc.total_distance_cm = one.total_distance_cm;
        // A zero-weight line has already been run through mono_flux, so a bad energy there still
        // fails the whole spectrum.
        if (w == 0.0) continue;
        acc.flux += w * one.flux;
        acc.optical_thickness += w * one.optical_thickness;
        acc.transmission_fraction += w * one.transmission_fraction;
        acc.buildup_factor += w * one.buildup_factor;
    }
    if (geometry) acc.dose = dose;
    acc.source_strength = 1.0;
    return acc;
}

}  // namespace

Result<CalcResult> spectrum_flux(Layers layers, Spectrum pairs, Particle particle,
                                 const BuildupModel& model) {
    return spectrum_result(layers, pairs, particle, model, nullptr);
}

Result<CalcResult> spectrum_dose(Layers layers, Spectrum pairs, Particle particle,
                                 const BuildupModel& model, const DoseGeometry& geometry) {
    return spectrum_result(layers, pairs, particle, model, &geometry);
}

Result<CalcResult> source_flux(Layers layers, const Source& source, const BuildupModel& model) {
    if (source.energy.is_mono) return mono_flux(layers, source.energy.mono, source.particle, model);
    return spectrum_flux(layers, source.energy.spectrum, source.particle, model);
}

Result<CalcResult> source_dose(Layers layers, const Source& source, const DoseGeometry& geometry,
                               const BuildupModel& model) {
    if (source.energy.is_mono) {
        return mono_dose(layers, source.energy.mono, source.particle, model, geometry);
    }
    return spectrum_dose(layers, source.energy.spectrum, source.particle, model, geometry);
}

Result<double> mono_transmission(Layers layers, double energy_ev, Particle particle) {
    if (!(energy_ev > 0.0)) return CoreError::invalid_energy(energy_ev);
    CORVEX_TRY(const ShieldPath path, path_through(layers, particle, energy_ev));
    // This is the uncollided fraction with no build-up; for example, tau 2 gives about 0.135.
    return std::exp(-path.tau);
}

Result<double> spectrum_transmission(Layers layers, Spectrum pairs, Particle particle) {
    CORVEX_TRY(const SpectrumWeights weights, SpectrumWeights::of(pairs));
    double t = 0.0;
    for (const auto& [e, weight] : pairs) {
        CORVEX_TRY(const double one, mono_transmission(layers, e, particle));
        // Each line is weighted by its normalised weight and summed. Any line whose transmission
        // fails ends the sum with that error.
        t += weights(weight) * one;
    }
    return t;
}

Result<double> source_transmission(Layers layers, const Source& source) {
    if (source.energy.is_mono) {
        return mono_transmission(layers, source.energy.mono, source.particle);
    }
    return spectrum_transmission(layers, source.energy.spectrum, source.particle);
}

}  // namespace corvex
