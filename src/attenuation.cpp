#include "attenuation.hpp"

#include <algorithm>
#include <array>

#include "data.hpp"
#include "nuclide_data.hpp"

namespace corvex {

namespace {
constexpr double kAvogadro = 6.02214076e23;  // 1/mol
constexpr double kBarn = 1e-24;              // cm2
// Photon cross sections of one element are shared by all its nuclides; up to
// this many distinct elements they are evaluated once per energy.
constexpr std::size_t kMaxCachedElements = 128;
}  // namespace

std::shared_ptr<const PreparedMaterial> PreparedMaterial::prepare(const Material& material) {
    auto p = std::make_shared<PreparedMaterial>();
    p->material_ = material;
    auto resolved = material.resolve();
    if (!resolved) {
        p->error_ = resolved.error();
        return p;
    }
    p->components_.reserve(resolved->size());
    for (const auto& nw : *resolved) {
        Component c;
        c.nuclide = nw.nuclide;
        c.mass_fraction = nw.weight;
        // Resolution only yields nuclides with a mass record.
        auto mass = atomic_mass(nw.nuclide);
        c.atomic_mass = mass ? *mass : 0.0;
        const auto n = find_neutron_table(nw.nuclide);
        c.neutron = n ? static_cast<std::int32_t>(*n) : -1;
        c.photon = -1;
        if (const auto ph = find_photon_table(element_of(nw.nuclide))) {
            auto& tables = p->photon_tables_;
            auto it = std::find(tables.begin(), tables.end(), static_cast<std::uint32_t>(*ph));
            if (it == tables.end()) it = tables.insert(tables.end(), static_cast<std::uint32_t>(*ph));
            c.photon = static_cast<std::int32_t>(it - tables.begin());
        }
        p->components_.push_back(std::move(c));
    }
    return p;
}

Result<double> PreparedMaterial::macroscopic_cross_section(Particle particle,
                                                           double energy_ev) const {
    if (error_) return *error_;
    // Per-energy cache of element cross sections, filled in component order so
    // the first failing lookup is the same as in the plain evaluation.
    std::array<double, kMaxCachedElements> photon_sigma;
    std::array<bool, kMaxCachedElements> photon_done{};
    const bool cache = photon_tables_.size() <= kMaxCachedElements;

    double sum = 0.0;
    for (const Component& c : components_) {
        double sigma;
        if (particle == Particle::Neutron) {
            if (c.neutron < 0) return CoreError::unknown_nuclide(c.nuclide);
            CORVEX_TRY(sigma, neutron_cross_section_at(static_cast<std::size_t>(c.neutron),
                                                       energy_ev));
        } else {
            if (c.photon < 0) return CoreError::unknown_element(element_of(c.nuclide));
            const auto k = static_cast<std::size_t>(c.photon);
            if (cache && photon_done[k]) {
                sigma = photon_sigma[k];
            } else {
                CORVEX_TRY(sigma, photon_cross_section_at(photon_tables_[k], energy_ev));
                if (cache) {
                    photon_sigma[k] = sigma;
                    photon_done[k] = true;
                }
            }
        }
        sum += sigma * kBarn * c.mass_fraction * kAvogadro / c.atomic_mass;
    }
    return material_.density * sum;
}

Result<double> macroscopic_cross_section(const Material* material, Particle particle,
                                         double energy_ev) {
    if (!material) return 0.0;
    return PreparedMaterial::prepare(*material)->macroscopic_cross_section(particle, energy_ev);
}

}  // namespace corvex
