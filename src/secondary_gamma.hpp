// Coupled neutron -> secondary photon dose behind the shield.
//
// Neutrons streaming out of a monoenergetic point source produce photons in
// every material layer (capture and inelastic lines, continuum spectra). Each
// layer is one thin source shell at its mid-radius; its photons travel
// uncollided to the outer surface and are converted to dose there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.hpp"
#include "data.hpp"
#include "transport.hpp"

namespace corvex {

struct SecondaryGammaResult {
    double neutron_dose = 0.0;           // direct (uncollided, with build-up) neutron dose, Sv
    double secondary_photon_dose = 0.0;  // Sv
    double total_dose = 0.0;             // neutron + secondary photon
    double total_distance_cm = 0.0;
    double source_strength = 1.0;

    // New result for an absolute source strength (replaces, not compounds).
    Result<SecondaryGammaResult> scale(double strength) const;
};

// Dose per source neutron at the outer surface of `layers` for a point
// neutron source of energy `energy_ev`; the build-up model applies to the
// neutrons only (direct dose and the flux that drives photon production).
Result<SecondaryGammaResult> secondary_gamma_dose(Layers layers, double energy_ev,
                                                  std::string_view geometry,
                                                  const BuildupModel& neutron_buildup);

// Where the photon production data comes from. The compiled-in tables by
// default; unit tests substitute small hand-made records.
class GammaProductionData {
public:
    virtual ~GammaProductionData() = default;
    virtual std::vector<GammaLine> lines(std::string_view nuclide, double neutron_energy_ev) const;
    virtual std::vector<ContinuumComponent> continuum(std::string_view nuclide,
                                                      double neutron_energy_ev) const;
};
const GammaProductionData& compiled_gamma_production() noexcept;

// The coupled calculation for one shield, neutron energy and geometry, split
// into the part that does not depend on the layer thicknesses (cross sections,
// atom densities, photon production, photon attenuation coefficients and dose
// coefficients, all looked up once) and the arithmetic that does. It can be
// evaluated on the whole shield or on any truncation of it (its first layers,
// the last of them possibly thinner), with exactly the numbers and the first
// error that secondary_gamma_dose gives on that truncated shield.
//
// Lookups that a truncation does not need are still made, but their failures
// surface only when an evaluation reaches them. Evaluations reuse scratch
// space, so an object is not shareable between threads; it refers to the
// layers (which must outlive it) and to `data`.
class SecondaryGammaModel {
public:
    SecondaryGammaModel(Layers layers, double energy_ev, std::string_view geometry,
                        const GammaProductionData& data = compiled_gamma_production());

    // The whole shield.
    Result<SecondaryGammaResult> evaluate(const BuildupModel& neutron_buildup);
    // The first `count` layers, the last of them with thickness `last_thickness`.
    Result<SecondaryGammaResult> evaluate(std::size_t count, double last_thickness,
                                          const BuildupModel& neutron_buildup);

private:
    // A looked-up number, or the index of the error its lookup returned.
    struct Lookup {
        double value = 0.0;
        std::int32_t error = -1;  // index into errors_, -1 for a value
    };
    struct LineItem {
        std::uint32_t energy;  // index into photon_energy_
        double cross_section_b;
    };
    struct ContinuumBin {
        std::uint32_t energy;  // midpoint energy, index into photon_energy_
        double weight;         // trapezoid area of the bin
    };
    struct ContinuumBlock {
        double cross_section_b;
        std::uint32_t bin_begin, bin_end;
    };
    struct NuclideBlock {
        Lookup atom_density;  // atoms/cm3, or the atomic-mass error
        std::uint32_t line_begin, line_end;
        std::uint32_t block_begin, block_end;
    };
    struct LayerData {
        bool is_void = true;
        Lookup sigma;  // neutron macroscopic cross section, 1/cm
        std::uint32_t nuclide_begin = 0, nuclide_end = 0;
    };

    Lookup store(Result<double>&& r);
    // Photon attenuation of layer j at photon energy k.
    Lookup mu(std::uint32_t k, std::size_t j) const;
    // Photon dose coefficient at energy k; nullptr when the lookup fails.
    const double* photon_dose(std::uint32_t k) const;
    // Photon attenuation exp(-tau) from the mid-radius of layer i through the
    // first `count` layers at energy k (att_[k], att_error_[k]), computed
    // once per energy and source layer of an evaluation.
    std::size_t attenuation(std::uint32_t k, std::size_t i, std::size_t count);
    void next_stamp();

    Layers layers_;
    double energy_ev_;
    std::string geometry_;
    Lookup neutron_dose_;  // neutron dose coefficient at the source energy

    std::vector<CoreError> errors_;
    std::vector<LayerData> layer_;
    std::vector<NuclideBlock> nuclide_;
    std::vector<LineItem> line_;
    std::vector<ContinuumBlock> block_;
    std::vector<ContinuumBin> bin_;

    std::vector<double> photon_energy_;   // distinct photon energies, ascending
    // Photon attenuation [j * energies + k] of layer j at energy k, or the
    // index of its lookup error; looked up for the energies the layer sees.
    std::vector<double> mu_value_;
    std::vector<std::int32_t> mu_error_;
    std::vector<double> photon_dose_;         // [k]
    std::vector<std::uint8_t> photon_dose_ok_;  // 0: lookup failed

    // Per-evaluation scratch: thicknesses and prefix sums of the truncation,
    // and the attenuation of the current source layer by photon energy.
    std::vector<double> thickness_, depth_in_, radius_in_;
    std::vector<double> att_;
    std::vector<std::int32_t> att_error_;
    std::vector<std::uint32_t> att_stamp_;
    std::uint32_t stamp_ = 0;
};

}  // namespace corvex
