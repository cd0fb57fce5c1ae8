// The shield and source model and the point-kernel computation.
//
// Geometry: a point source at the centre of concentric spherical shells,
// listed from the source outward; the point of interest is the outer surface
// of the last shell. Everything is per source particle.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "attenuation.hpp"
#include "core_error.hpp"
#include "material.hpp"
#include "particle.hpp"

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

// Analytic build-up factor B(mu_t), mu_t the optical thickness of the whole
// shield at the energy in question. Parameters are used unchecked.
struct BuildupModel {
    enum class Kind { None, Linear, Polynomial, Taylor, Constant };
    Kind kind = Kind::None;
    double a = 0.0;       // Linear a; Taylor A; Constant value
    double alpha1 = 0.0;  // Taylor
    double alpha2 = 0.0;  // Taylor
    std::vector<double> coeffs;  // Polynomial c1..cn

    static BuildupModel none() { return {}; }
    static BuildupModel linear(double a) { return {Kind::Linear, a, 0, 0, {}}; }
    static BuildupModel polynomial(std::vector<double> c) {
        return {Kind::Polynomial, 0, 0, 0, std::move(c)};
    }
    static BuildupModel taylor(double a, double alpha1, double alpha2) {
        return {Kind::Taylor, a, alpha1, alpha2, {}};
    }
    static BuildupModel constant(double value) { return {Kind::Constant, value, 0, 0, {}}; }
};

double evaluate_buildup(const BuildupModel& model, double mu_t) noexcept;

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

using Layers = std::span<const Layer>;
using Spectrum = std::span<const EnergySpec::Pair>;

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

// Macroscopic cross section (1/cm) of one layer; 0 for a void layer.
Result<double> layer_cross_section(const Layer& layer, Particle particle, double energy_ev);

// Optical thickness sum over the layers at one energy, inside out, stopping
// at the first failing lookup.
Result<double> optical_thickness(Layers layers, Particle particle, double energy_ev);

Result<CalcResult> mono_flux(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model);
Result<CalcResult> mono_dose(Layers layers, double energy_ev, Particle particle,
                             const BuildupModel& model, std::string_view geometry);
Result<CalcResult> spectrum_flux(Layers layers, Spectrum pairs, Particle particle,
                                 const BuildupModel& model);
Result<CalcResult> spectrum_dose(Layers layers, Spectrum pairs, Particle particle,
                                 const BuildupModel& model, std::string_view geometry);
Result<CalcResult> source_flux(Layers layers, const Source& source, const BuildupModel& model);
Result<CalcResult> source_dose(Layers layers, const Source& source, std::string_view geometry,
                               const BuildupModel& model);
Result<double> mono_transmission(Layers layers, double energy_ev, Particle particle);
Result<double> spectrum_transmission(Layers layers, Spectrum pairs, Particle particle);
Result<double> source_transmission(Layers layers, const Source& source);

}  // namespace corvex
