// Coupled neutron -> secondary photon dose behind the shield.
//
// Neutrons streaming out of a monoenergetic point source produce photons in
// every material layer (capture and inelastic lines, continuum spectra),
// driven by the uncollided neutron flux; the photons travel uncollided to
// the outer surface and are converted to dose there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.hpp"
#include "data.hpp"
#include "shell_kernel.hpp"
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
// into the part that does not depend on the layer thicknesses (cross
// sections, atom densities, photon production, photon attenuation and dose
// coefficients, all looked up once) and the arithmetic that does. It can be
// evaluated on the whole shield or on any truncation of it (its first layers,
// the last of them possibly thinner), with the numbers and the first error
// that secondary_gamma_dose gives on that truncated shield.
//
// The photons of each layer are born throughout it, at the rate the
// uncollided (removal-attenuated) neutron flux drives there, and reach the
// outer surface uncollided along every chord from their birth point (see
// shell_kernel.hpp). The attenuation is integrated exactly at a set of
// reference photon energies (a log grid broken at the absorption edges of
// the shield's elements) and carried to every line and continuum bin by
// cubic interpolation in ln E, corrected to first order for the difference
// between the attenuation at the item's own energy and the interpolated one.
// Adjacent layers of the same material form one zone: splitting a layer
// changes nothing.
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
    // The layers made of one material (the same resolved composition and
    // density). Classes are numbered in order of first appearance, so the
    // classes of a truncation are the first few. Void layers have no class.
    struct MaterialClass {
        std::size_t first_layer = 0;
        Lookup sigma;                  // neutron removal coefficient, 1/cm
        std::int32_t atom_error = -1;  // first failing atomic mass of its nuclides
        std::uint32_t source_begin = 0, source_end = 0;  // into source_, ascending energy
        std::uint32_t edge_begin = 0, edge_end = 0;      // into edge_
    };
    // Photons of one energy made by a class per unit neutron fluence, weighted
    // by their dose coefficient: the dose is coefficient x photon flux per
    // unit production.
    struct Source {
        std::uint32_t energy;  // index into photon_energy_
        double coefficient;    // Sv cm2 per cm (photons per cm of neutron track x Sv cm2)
    };
    // Lagrange stencil in ln E over the reference energies (up to cubic).
    struct Stencil {
        std::uint32_t first = 0, count = 0;
        double w[4] = {0, 0, 0, 0};
    };
    // A run of layers of one class in an evaluated truncation.
    struct Zone {
        std::int32_t cls;  // -1: void
        double thickness;  // cm
        double outer;      // outer radius, cm
        double beyond;     // R - outer, summed from the layers outside, cm
        double depth_in;   // neutron optical depth at the inner boundary
    };

    Lookup store(Result<double>&& r);
    // Construction: production per class, photon energies and the lookups
    // at them, candidate reference energies.
    void read_production(const GammaProductionData& data);
    void prepare_candidates();
    // Evaluation: the reference energies, stencils and attenuation
    // corrections of the classes present, the flux of one zone at the
    // reference energies, and that zone's dose.
    void choose_references(std::size_t classes);
    void zone_flux(std::size_t z, const BuildupModel& model);
    double zone_dose(std::size_t z) const;

    Layers layers_;
    double energy_ev_;
    std::string geometry_;
    Lookup neutron_dose_;  // neutron dose coefficient at the source energy
    std::vector<CoreError> errors_;

    std::vector<std::int32_t> layer_class_;  // per layer, -1 for a void
    std::vector<MaterialClass> class_;
    std::vector<Source> source_;
    std::vector<std::int32_t> line_error_;  // [producing class * classes + attenuating class]

    // Photon energies of the items (ascending, distinct), the attenuation of
    // every class there (0 where the lookup failed) and its logarithm.
    std::vector<double> photon_energy_, ln_photon_energy_, mu_photon_;
    // Candidate reference energies, ascending: a fixed log lattice and the
    // two sides of every absorption edge of the shield's elements; the
    // attenuation of every class there. edge_ holds each class's edges as
    // candidate index pairs (lower side, upper side).
    std::vector<double> candidate_energy_, ln_candidate_, mu_candidate_;
    std::vector<std::uint8_t> candidate_on_lattice_;
    // An absorption edge: candidate indices of its two sides, and the table
    // energy of its upper side (energies from there on belong above it).
    struct Edge {
        std::uint32_t below, above;
        double energy_above;
    };
    std::vector<Edge> edge_;

    // Per evaluation: reference energies (candidate indices), the attenuation
    // per class there, the stencil and attenuation correction of every source.
    double radius_ = 0.0;
    std::vector<std::uint32_t> reference_;
    std::vector<double> mu_reference_, mu_max_;
    std::vector<Stencil> stencil_;
    std::vector<double> delta_mu_;  // [source * classes + class], 1/cm
    std::vector<Edge> present_edges_;
    std::vector<std::size_t> segment_start_;  // into reference_, one past each present edge
    std::vector<double> thickness_;
    std::vector<Zone> zone_;
    std::vector<double> outer_normalised_;  // zone outer radii / R, last exactly 1
    std::vector<shell_kernel::Node> radial_, chord_;
    std::vector<double> zone_length_, class_length_;
    std::vector<double> tau_, flux_, phi_, moment_, ln_phi_;
    double phi_scale_ = 0.0;
};

}  // namespace corvex
