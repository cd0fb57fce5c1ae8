#include "transport.hpp"

#include <cmath>
#include <limits>

#include "data.hpp"

namespace corvex {

namespace {
// 4*pi as used in the geometric factor 1/(4 pi R^2).
constexpr double kFourPi = 12.566370614359172;
// pSv cm2 per (1/cm2) -> Sv.
constexpr double kPicoSievert = 1e-12;
}  // namespace

double EnergySpec::max_energy() const noexcept {
    if (is_mono) return mono;
    double m = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (const auto& [e, w] : spectrum) {
        (void)w;
        if (std::isnan(e)) continue;
        if (!any || e > m) m = e;
        any = true;
    }
    return any ? m : 0.0;
}

Result<Layer> Layer::make(double thickness, const Material* material) {
    if (!(thickness > 0.0)) return CoreError::invalid_layer_thickness(thickness);
    Layer layer;
    layer.thickness = thickness;
    if (material) layer.material = PreparedMaterial::prepare(*material);
    return layer;
}

double evaluate_buildup(const BuildupModel& m, double mu_t) noexcept {
    switch (m.kind) {
        case BuildupModel::Kind::None:
            return 1.0;
        case BuildupModel::Kind::Constant:
            return m.a;
        case BuildupModel::Kind::Linear:
            return m.a * mu_t + 1.0;
        case BuildupModel::Kind::Polynomial: {
            // Ascending powers, summed from the first coefficient.
            double b = 1.0;
            double p = mu_t;
            for (double c : m.coeffs) {
                b += p * c;
                p = p * mu_t;
            }
            return b;
        }
        case BuildupModel::Kind::Taylor:
            return m.a * std::exp(-m.alpha1 * mu_t) + (1.0 - m.a) * std::exp(-m.alpha2 * mu_t);
    }
    return 1.0;
}

Result<CalcResult> CalcResult::scale(double strength) const {
    if (!(strength > 0.0)) return CoreError::invalid_source_strength(strength);
    const double ratio = strength / source_strength;
    CalcResult r = *this;
    r.flux = flux * ratio;
    if (dose) r.dose = ratio * *dose;
    r.source_strength = strength;
    return r;
}

Result<double> layer_cross_section(const Layer& layer, Particle particle, double energy_ev) {
    if (!layer.material) return 0.0;
    return layer.material->macroscopic_cross_section(particle, energy_ev);
}

Result<double> optical_thickness(Layers layers, Particle particle, double energy_ev) {
    double tau = 0.0;
    for (const Layer& layer : layers) {
        CORVEX_TRY(double sigma, layer_cross_section(layer, particle, energy_ev));
        tau = tau + sigma * layer.thickness;
    }
    return tau;
}

Result<CalcResult> mono_flux(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model) {
    // The energy is checked before any layer, so an empty shield with a bad
    // energy still fails.
    if (!(energy_ev > 0.0)) return CoreError::invalid_energy(energy_ev);
    double tau = 0.0;
    double r = 0.0;
    for (const Layer& layer : layers) {
        CORVEX_TRY(double sigma, layer_cross_section(layer, particle, energy_ev));
        tau = tau + sigma * layer.thickness;
        r = r + layer.thickness;
    }
    CalcResult out;
    out.optical_thickness = tau;
    out.transmission_fraction = std::exp(-tau);
    // Build-up is evaluated once, at the optical thickness of the whole shield.
    out.buildup_factor = evaluate_buildup(model, tau);
    const double geometric = 1.0 / ((kFourPi * r) * r);
    out.flux = (out.transmission_fraction * geometric) * out.buildup_factor;
    out.total_distance_cm = r;
    out.source_strength = 1.0;
    return out;
}

Result<CalcResult> mono_dose(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model, std::string_view geometry) {
    CORVEX_TRY(CalcResult out, mono_flux(layers, energy_ev, particle, model));
    CORVEX_TRY(double h, dose_coefficient(particle, geometry, energy_ev));
    out.dose = (h * out.flux) * kPicoSievert;
    return out;
}

Result<SpectrumWeights> SpectrumWeights::of(Spectrum pairs) {
    if (pairs.empty()) return CoreError::invalid_energy(0.0);
    double sum = 0.0;
    double largest = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const double w = pairs[i].second;
        if (!std::isfinite(w)) return CoreError::invalid_spectrum_weight(i, w);
        sum += w;
        largest = std::fmax(largest, std::fabs(w));
    }
    // Weights of both signs can cancel until their sum is lost in the
    // rounding of the largest of them (a relative 2^-53): the sum is then no
    // more a positive number than one that is exactly 0, and the normalised
    // weights (beyond 2^53, or beyond the double range) would carry no digit.
    constexpr double kMaxNormalised = 0x1p53;
    if (std::isfinite(sum) && sum >= std::numeric_limits<double>::min()) {
        if (largest / sum > kMaxNormalised) return CoreError::invalid_energy(0.0);
        return SpectrumWeights(1.0, sum);
    }
    // The sum overflowed, or is tiny, zero or negative: redo it relative to
    // the largest weight, where it can neither overflow nor underflow.
    if (!(largest > 0.0)) return CoreError::invalid_energy(0.0);
    double relative = 0.0;
    for (const auto& pr : pairs) relative += pr.second / largest;
    if (!(relative > 0.0) || 1.0 / relative > kMaxNormalised) {
        return CoreError::invalid_energy(0.0);
    }
    return SpectrumWeights(largest, relative);
}

namespace {

// Weighted mean of the single-energy results: every reported quantity, the
// optical thickness and build-up factor included, is averaged over the
// spectrum with the normalised weights.
Result<CalcResult> spectrum_result(Layers layers, Spectrum pairs, Particle particle,
                                   const BuildupModel& model, const std::string_view* geometry) {
    CORVEX_TRY(const SpectrumWeights weights, SpectrumWeights::of(pairs));
    CalcResult acc;
    acc.flux = 0.0;
    acc.optical_thickness = 0.0;
    acc.transmission_fraction = 0.0;
    acc.buildup_factor = 0.0;
    double dose = 0.0;
    for (const auto& [e, weight] : pairs) {
        const double w = weights(weight);
        CORVEX_TRY(CalcResult one, mono_flux(layers, e, particle, model));
        if (geometry) {
            CORVEX_TRY(double h, dose_coefficient(particle, *geometry, e));
            // A line without weight is still checked, but adds nothing: its
            // flux may be infinite (empty shield), and 0 * inf is no number.
            if (w != 0.0) dose += w * ((h * one.flux) * kPicoSievert);
        }
        acc.total_distance_cm = one.total_distance_cm;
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
                                 const BuildupModel& model, std::string_view geometry) {
    return spectrum_result(layers, pairs, particle, model, &geometry);
}

Result<CalcResult> source_flux(Layers layers, const Source& source, const BuildupModel& model) {
    if (source.energy.is_mono) return mono_flux(layers, source.energy.mono, source.particle, model);
    return spectrum_flux(layers, source.energy.spectrum, source.particle, model);
}

Result<CalcResult> source_dose(Layers layers, const Source& source, std::string_view geometry,
                               const BuildupModel& model) {
    if (source.energy.is_mono) {
        return mono_dose(layers, source.energy.mono, source.particle, model, geometry);
    }
    return spectrum_dose(layers, source.energy.spectrum, source.particle, model, geometry);
}

Result<double> mono_transmission(Layers layers, double energy_ev, Particle particle) {
    if (!(energy_ev > 0.0)) return CoreError::invalid_energy(energy_ev);
    CORVEX_TRY(double tau, optical_thickness(layers, particle, energy_ev));
    return std::exp(-tau);
}

Result<double> spectrum_transmission(Layers layers, Spectrum pairs, Particle particle) {
    CORVEX_TRY(const SpectrumWeights weights, SpectrumWeights::of(pairs));
    double t = 0.0;
    for (const auto& [e, weight] : pairs) {
        CORVEX_TRY(double one, mono_transmission(layers, e, particle));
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
