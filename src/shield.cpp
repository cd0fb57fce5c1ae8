#include "corvex/shield.hpp"

#include <cmath>
#include <limits>

namespace corvex {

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

Result<double> layer_cross_section(const Layer& layer, Particle particle, double energy_ev) {
    if (!layer.material) return 0.0;
    return layer.material->macroscopic_cross_section(particle, energy_ev);
}

Result<ShieldPath> path_through(Layers layers, Particle particle, double energy_ev) {
    return path_through(
        layers.size(),
        [&](std::size_t i) { return layer_cross_section(layers[i], particle, energy_ev); },
        [&](std::size_t i) { return layers[i].thickness; });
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

}  // namespace corvex
