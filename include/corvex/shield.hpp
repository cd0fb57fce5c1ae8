// The shield and source model: a point source at the centre of concentric
// spherical shells, listed from the source outward; the point of interest is
// the outer surface of the last shell. Everything is per source particle.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "corvex/attenuation.hpp"
#include "corvex/core_error.hpp"
#include "corvex/material.hpp"
#include "corvex/particle.hpp"

namespace corvex {

// Source energy: one energy, or relative weights over several energies.
struct EnergySpec {
    using Pair = std::pair<double, double>;  // (energy eV, weight)

    bool is_mono = true;
    double mono = 0.0;
    std::vector<Pair> spectrum;

    static EnergySpec make_mono(double e) { return EnergySpec{true, e, {}}; }
    static EnergySpec make_spectrum(std::vector<Pair> pairs) {
        return EnergySpec{false, 0.0, std::move(pairs)};
    }
    // Largest energy of the source (NaN entries ignored; 0 for an empty spectrum).
    double max_energy() const noexcept;
};

// A spherical shell: thickness in cm and an optional material (void if
// absent). The material is immutable and prepared for attenuation lookups
// once, when the layer is made; layers copied into a computation share it.
struct Layer {
    double thickness = 0.0;
    std::shared_ptr<const PreparedMaterial> material;  // nullptr = void

    // Thickness must be > 0 (NaN fails); InvalidLayerThickness otherwise.
    static Result<Layer> make(double thickness, const Material* material);
    // Same material, another thickness (used for truncated shields).
    Layer with_thickness(double t) const { return Layer{t, material}; }
};

struct Source {
    Particle particle = Particle::Photon;
    EnergySpec energy;
};

using Layers = std::span<const Layer>;
using Spectrum = std::span<const EnergySpec::Pair>;

// Macroscopic cross section (1/cm) of one layer; 0 for a void layer.
Result<double> layer_cross_section(const Layer& layer, Particle particle, double energy_ev);

// A straight path from the source out to a radius: its optical thickness and
// its length (the radius), both summed from the source outward.
struct ShieldPath {
    double tau = 0.0;
    double radius = 0.0;
};

// The path through the first `count` layers: sigma(i) gives layer i's
// macroscopic cross section as a Result, whose first failure ends the walk;
// thickness(i) gives its thickness (a truncated shield cuts the last one).
template <class Sigma, class Thickness>
Result<ShieldPath> path_through(std::size_t count, Sigma&& sigma, Thickness&& thickness) {
    ShieldPath path;
    for (std::size_t i = 0; i < count; ++i) {
        CORVEX_TRY(const double s, sigma(i));
        const double t = thickness(i);
        path.tau = path.tau + s * t;
        path.radius = path.radius + t;
    }
    return path;
}

// The same through whole layers at one energy, cross sections looked up on the way.
Result<ShieldPath> path_through(Layers layers, Particle particle, double energy_ev);

// The normalisation of spectrum weights, shared by every kernel that averages
// over a spectrum: w_i = weight_i / sum of the weights. Weights are relative,
// so only their ratios may matter: when the plain sum overflows or falls
// below the normal range, the weights are first divided by the largest of
// them (ordinary weights are normalised exactly as by the plain sum).
class SpectrumWeights {
public:
    // InvalidEnergy(0) for an empty spectrum; InvalidSpectrumWeight for the
    // first weight (in list order) that is not finite; InvalidEnergy(0) when
    // the weights do not sum to a positive number, or to one so small beside
    // the largest weight (below 2^-53 of it, weights of both signs
    // cancelling) that it is lost in the rounding of the weights.
    static Result<SpectrumWeights> of(Spectrum pairs);
    double operator()(double weight) const noexcept { return (weight / scale_) / sum_; }

private:
    SpectrumWeights(double scale, double sum) : scale_(scale), sum_(sum) {}
    double scale_;
    double sum_;
};

}  // namespace corvex
