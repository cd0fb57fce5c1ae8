// Macroscopic cross sections: the single bridge from a material to transport.
//
// For neutrons the removal cross section Sigma_r built from per-nuclide
// microscopic removal cross sections; for photons the linear attenuation
// coefficient built from per-element total cross sections per atom, each
// element weighted with the nuclide's own mass:
//
//   Sigma(E) = rho * sum_i sigma_i(E) * 1e-24 * w_i * N_A / A_i   [1/cm]
//
// A PreparedMaterial resolves the composition and every table once, so the
// transport loops evaluate it at any energy without allocation or string
// lookup, with the same results and the same first error as the plain form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvex/constants.hpp"
#include "corvex/core_error.hpp"
#include "corvex/data.hpp"
#include "corvex/material.hpp"
#include "corvex/particle.hpp"

namespace corvex {

class PreparedMaterial {
public:
    // Never fails: a composition that does not resolve is kept as its error
    // and reported by every evaluation.
    static std::shared_ptr<const PreparedMaterial> prepare(const Material& material);

    const Material& material() const noexcept { return material_; }
    // The resolution error, if the composition does not resolve.
    const std::optional<CoreError>& resolution_error() const noexcept { return error_; }

    // Macroscopic cross section in 1/cm at one energy.
    Result<double> macroscopic_cross_section(Particle particle, double energy_ev) const;

    // The same at many energies given in ascending order, each exactly as the
    // single-energy form gives it (the same number, or the same first error):
    // values[k], or errors[error[k]] when error[k] >= 0 (the errors are
    // appended to `errors`). The table brackets are found by one forward
    // sweep instead of a search per energy.
    void macroscopic_cross_sections(Particle particle, std::span<const double> ascending_ev,
                                    std::span<double> values, std::span<std::int32_t> error,
                                    std::vector<CoreError>& errors) const;
    // The same with the natural logarithm of every positive energy given by a
    // caller that has them already.
    void macroscopic_cross_sections(Particle particle, std::span<const double> ascending_ev,
                                    std::span<const double> ln_ev, std::span<double> values,
                                    std::span<std::int32_t> error,
                                    std::vector<CoreError>& errors) const;

    struct Component {
        std::string nuclide;
        double mass_fraction;
        double atomic_mass;      // g/mol
        std::int32_t neutron;    // neutron table index, -1 without a record
        std::int32_t photon;     // index into photon_tables_, -1 without a record

        // This nuclide's share of the macroscopic cross section per unit
        // density, 1/cm per g/cm3, from its microscopic cross section in barns.
        double share(double sigma_b) const noexcept {
            return sigma_b * kBarn * mass_fraction * kAvogadro / atomic_mass;
        }
    };
    const std::vector<Component>& components() const noexcept { return components_; }
    // Indices into photon_tables() of the material's distinct elements.
    std::span<const std::uint32_t> photon_table_indices() const noexcept { return photon_tables_; }

private:
    // The tables of the material's slots at a run of ascending energies: one
    // slot per component for neutrons, per distinct element for photons;
    // nothing for a component without a table.
    std::vector<std::optional<TableSweep>> sweeps(Particle particle) const;

    Material material_;
    std::optional<CoreError> error_;
    std::vector<Component> components_;      // resolved order (by nuclide name)
    std::vector<std::uint32_t> photon_tables_;  // distinct element tables in first-use order
};

// Plain form: resolves the material at each call. nullptr is a void layer (0).
Result<double> macroscopic_cross_section(const Material* material, Particle particle,
                                         double energy_ev);

}  // namespace corvex
