// Coupled neutron -> secondary photon dose behind the shield.
//
// Neutrons streaming out of a monoenergetic point source produce photons in
// every material layer (capture and inelastic lines, continuum spectra),
// driven by the uncollided neutron flux; the photons travel uncollided to
// the outer surface and are converted to dose there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "corvex/buildup.hpp"
#include "corvex/core_error.hpp"
#include "corvex/data.hpp"
#include "corvex/dose_geometry.hpp"
#include "corvex/shell_kernel.hpp"
#include "corvex/shield.hpp"

namespace corvex {

struct SecondaryPhotonResult {
    double neutron_dose = 0.0;           // direct (uncollided, with build-up) neutron dose, Sv
    double secondary_photon_dose = 0.0;  // Sv
    double total_dose = 0.0;             // neutron + secondary photon
    double total_distance_cm = 0.0;
    double source_strength = 1.0;

    // New result for an absolute source strength (replaces, not compounds).
    Result<SecondaryPhotonResult> scale(double strength) const;
};

// Dose per source neutron at the outer surface of `layers` for a point
// neutron source of energy `energy_ev`; the build-up model applies to the
// neutrons only (direct dose and the flux that drives photon production).
Result<SecondaryPhotonResult> secondary_photon_dose(Layers layers, double energy_ev,
                                                    const DoseGeometry& geometry,
                                                    const BuildupModel& neutron_buildup);

// Where the photon production data comes from. The compiled-in tables by
// default (secondary_photon_lines and secondary_photon_continuum of
// data.hpp); unit tests substitute small hand-made records.
class PhotonProductionData {
public:
    virtual ~PhotonProductionData() = default;
    virtual std::vector<PhotonLine> lines(std::string_view nuclide, double neutron_energy_ev) const;
    virtual std::vector<ContinuumComponent> continuum(std::string_view nuclide,
                                                      double neutron_energy_ev) const;
};
const PhotonProductionData& compiled_photon_production() noexcept;

// The photons of a continuum bin [e0, e1] of a spectrum with densities d0, d1
// (1/eV) at its ends, by the trapezoid rule; they are placed at the bin's
// midpoint energy.
inline double trapezoid_bin(double e0, double e1, double d0, double d1) noexcept {
    return (e1 - e0) * (d0 + d1) / 2;
}

// The coupled calculation for one shield, neutron energy and geometry, split
// into the part that does not depend on the layer thicknesses (cross
// sections, atom densities, photon production, photon attenuation and dose
// coefficients, all looked up once) and the arithmetic that does. It can be
// evaluated on the whole shield or on any truncation of it (its first layers,
// the last of them possibly thinner), with the numbers and the first error
// that secondary_photon_dose gives on that truncated shield.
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
class SecondaryPhotonModel {
public:
    SecondaryPhotonModel(Layers layers, double energy_ev, DoseGeometry geometry,
                         const PhotonProductionData& data = compiled_photon_production());

    // The whole shield.
    Result<SecondaryPhotonResult> evaluate(const BuildupModel& neutron_buildup);
    // The first `count` layers, the last of them with thickness `last_thickness`.
    Result<SecondaryPhotonResult> evaluate(std::size_t count, double last_thickness,
                                           const BuildupModel& neutron_buildup);

private:
    // The layers made of one material (the same resolved composition and
    // density). Classes are numbered in order of first appearance, so the
    // classes of a truncation are the first few. Void layers have no class.
    struct MaterialClass {
        std::size_t first_layer = 0;
        Deferred sigma;                // neutron removal coefficient, 1/cm
        std::int32_t atom_error = -1;  // first failing atomic mass of its nuclides
        std::uint32_t emitter_begin = 0, emitter_end = 0;  // into emitter_, ascending energy
        std::uint32_t edge_begin = 0, edge_end = 0;        // into edge_
    };
    // Photons of one energy made by a class per unit neutron fluence, weighted
    // by their dose coefficient: the dose is coefficient x photon flux per
    // unit production.
    struct Emitter {
        std::uint32_t energy;  // index into photon_energy_
        double coefficient;    // Sv cm2 per cm (photons per cm of neutron track x Sv cm2)
    };
    // Every line and continuum bin of the shield's classes, before merging.
    struct Items {
        std::vector<double> energy, coefficient;  // eV; photons per cm of neutron track
        std::vector<std::uint32_t> cls;
        std::vector<std::uint8_t> line;
    };
    // Lagrange stencil in ln E over the reference energies (up to cubic).
    struct Stencil {
        std::uint32_t first = 0, count = 0;
        double w[4] = {0, 0, 0, 0};
    };
    // An absorption edge: candidate indices of its two sides, and the table
    // energy of its upper side (energies from there on belong above it).
    struct Edge {
        std::uint32_t below, above;
        double energy_above;
    };
    // A run of layers of one class in an evaluated truncation.
    struct Zone {
        std::int32_t cls;  // -1: void
        double thickness;  // cm
        double outer;      // outer radius, cm
        double beyond;     // R - outer, summed from the layers outside, cm
        double depth_in;   // neutron optical depth at the inner boundary
    };

    // Construction: material classes, production per class, photon energies
    // and the lookups at them, candidate reference energies.
    void sort_into_classes();
    Items read_production(const PhotonProductionData& data);
    std::vector<std::uint32_t> index_photon_energies(const std::vector<double>& energy);
    std::vector<std::int32_t> photon_attenuation();
    std::vector<double> photon_dose_coefficients(std::vector<std::uint8_t>& known) const;
    void merge_emitters(const Items& items, const std::vector<std::uint32_t>& index_of);
    void prepare_candidates();
    std::vector<std::vector<std::pair<double, double>>> absorption_edges(double lo,
                                                                         double hi) const;
    // Evaluation: the zones of a truncation and the first error it meets, the
    // reference energies, stencils and attenuation corrections of the classes
    // present, the flux of one zone at the reference energies, and that
    // zone's dose.
    std::size_t make_zones(std::size_t count);
    Status zone_errors(std::size_t classes) const;
    void choose_references(std::size_t classes);
    void present_edges(std::size_t classes, double e_lo, double e_hi);
    void make_stencils(std::size_t classes);
    double photon_dose(const BuildupModel& model, std::size_t classes);
    void zone_flux(std::size_t z, const BuildupModel& model);
    // (The sizes come from the caller, which has them in registers.)
    void add_chord(std::size_t nz, std::size_t nr, std::size_t nc, double weight);
    double zone_dose(std::size_t z) const;

    Layers layers_;
    double energy_ev_;
    DoseGeometry geometry_;
    Deferred neutron_dose_;  // neutron dose coefficient at the source energy
    DeferredErrors errors_;

    std::vector<std::int32_t> layer_class_;  // per layer, -1 for a void
    std::vector<MaterialClass> class_;
    std::vector<Emitter> emitter_;
    std::vector<std::int32_t> line_error_;  // [producing class * classes + attenuating class]

    // Photon energies of the items (ascending, distinct), the attenuation of
    // every class there (0 where the lookup failed) and its logarithm.
    std::vector<double> photon_energy_, ln_photon_energy_, mu_photon_;
    // Candidate reference energies, ascending: a fixed log lattice and the
    // two sides of every absorption edge of the shield's elements; the
    // attenuation of every class there. edge_ holds each class's edges.
    std::vector<double> candidate_energy_, ln_candidate_, mu_candidate_;
    std::vector<std::uint8_t> candidate_on_lattice_;
    std::vector<Edge> edge_;

    // Per evaluation: reference energies (candidate indices), the attenuation
    // per class there, the stencil and attenuation correction of every emitter.
    double radius_ = 0.0;
    std::vector<std::uint32_t> reference_;
    std::vector<double> mu_reference_, mu_max_;
    std::vector<Stencil> stencil_;
    std::vector<double> delta_mu_;  // [emitter * classes + class], 1/cm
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
