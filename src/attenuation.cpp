/*
 * Resolves a material once into per-nuclide components and evaluates its macroscopic cross section
 * for neutrons or photons. Each component carries its mass fraction, atomic mass, a neutron table
 * index and, for photons, an index into a deduplicated list of element tables, so nuclides of one
 * element share one photon lookup. A resolution failure is stored rather than returned, and each
 * later evaluation reports it. The single-energy path sums component shares in order and stops at
 * the first failing lookup. The batch path sweeps each table over chunks of energies, then sums
 * per energy, recording each failure as an index into a shared error list. The free function
 * prepares the material anew on each call.
 */
#include "corvex/attenuation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "corvex/nuclide_data.hpp"

namespace corvex {

namespace {
// Photon cross sections of one element are shared by all its nuclides; up to
// this many distinct elements they are evaluated once per energy.
constexpr std::size_t kMaxCachedElements = 128;
// Energies are swept in chunks of this many, every slot's table at a time.
constexpr std::size_t kChunk = 64;

// Log of the energy handed to table lookups beside the energy itself; non-positive energies get 0
// rather than a NaN or infinity.
double ln_or_zero(double x) { return x > 0.0 ? std::log(x) : 0.0; }
}  // namespace

// Always returns a prepared object, even when resolution fails, so that every later evaluation
// returns the same stored error.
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
        // A missing neutron table is marked -1 rather than failing here, so a material can still
        // be used for photons; the error appears only when neutron data is asked for.
        c.neutron = n ? static_cast<std::int32_t>(*n) : -1;
        c.photon = -1;
        // c.photon is a position in photon_tables_, not a table id: two isotopes of one element
        // find the same table and get the same slot.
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
    // With more distinct elements than the cache holds, caching is switched off and every
    // component looks up its element table again.
    const bool cache = photon_tables_.size() <= kMaxCachedElements;
    const double ln_e = ln_or_zero(energy_ev);

    double sum = 0.0;
    for (const Component& c : components_) {
        double sigma;
        if (particle == Particle::Neutron) {
            // Components are visited in order, so the error reported is the first component
            // without a table.
            if (c.neutron < 0) return CoreError::unknown_nuclide(c.nuclide);
            CORVEX_TRY(sigma, neutron_cross_section_at(static_cast<std::size_t>(c.neutron),
                                                       energy_ev, ln_e));
        } else {
            if (c.photon < 0) return CoreError::unknown_element(element_of(c.nuclide));
            const auto k = static_cast<std::size_t>(c.photon);
            if (cache && photon_done[k]) {
                sigma = photon_sigma[k];
            } else {
                CORVEX_TRY(sigma, photon_cross_section_at(photon_tables_[k], energy_ev, ln_e));
                if (cache) {
                    photon_sigma[k] = sigma;
                    photon_done[k] = true;
                }
            }
        }
        sum += c.share(sigma);
    }
    return material_.density * sum;
}

// Neutron entries line up one-to-one with components, with an empty entry where there is no table.
// Photon entries line up with photon_tables_. This is the layout slot_of indexes.
std::vector<std::optional<TableSweep>> PreparedMaterial::sweeps(Particle particle) const {
    std::vector<std::optional<TableSweep>> out;
    if (particle == Particle::Neutron) {
        for (const Component& c : components_) {
            if (c.neutron < 0) {
                out.emplace_back();
                continue;
            }
            const auto t = static_cast<std::size_t>(c.neutron);
            out.emplace_back(TableSweep(neutron_tables()[t], neutron_table_logs(t)));
        }
    } else {
        for (const std::uint32_t t : photon_tables_) {
            out.emplace_back(TableSweep(photon_tables()[t], photon_table_logs(t)));
        }
    }
    return out;
}

namespace {

// The slot of a component: its own for neutrons, its element's for photons;
// -1 without a table.
std::int32_t slot_of(const PreparedMaterial::Component& c, std::size_t index, bool neutron) {
    // Photon slots are element positions already; neutron slots are the component's own position,
    // matching the layout of sweeps.
    if (!neutron) return c.photon;
    return c.neutron < 0 ? -1 : static_cast<std::int32_t>(index);
}

}  // namespace

// Logs are computed once for all energies, then the log-taking overload does the work.
void PreparedMaterial::macroscopic_cross_sections(Particle particle,
                                                  std::span<const double> energies,
                                                  std::span<double> values,
                                                  std::span<std::int32_t> error,
                                                  std::vector<CoreError>& errors) const {
    std::vector<double> ln_e(energies.size());
    std::transform(energies.begin(), energies.end(), ln_e.begin(), ln_or_zero);
    macroscopic_cross_sections(particle, energies, ln_e, values, error, errors);
}

void PreparedMaterial::macroscopic_cross_sections(Particle particle,
                                                  std::span<const double> energies,
                                                  std::span<const double> ln_e,
                                                  std::span<double> values,
                                                  std::span<std::int32_t> error,
                                                  std::vector<CoreError>& errors) const {
    const std::size_t m = energies.size();
    // Records a failure. The error is appended, error[k] gets its index and the value is 0. A
    // successful energy gets -1 instead.
    auto fail = [&](std::size_t k, CoreError e) {
        errors.push_back(std::move(e));
        error[k] = static_cast<std::int32_t>(errors.size() - 1);
        values[k] = 0.0;
    };
    // Each energy gets its own copy of the stored resolution error, so the error list grows by one
    // entry per energy.
    if (error_) {
        for (std::size_t k = 0; k < m; ++k) fail(k, *error_);
        return;
    }
    const bool neutron = particle == Particle::Neutron;
    std::vector<std::optional<TableSweep>> slot = sweeps(particle);
    // Per chunk of energies: every slot's table at each of them, then the sum
    // over the components.
    std::vector<double> sigma(slot.size() * kChunk);
    // A bool array rather than std::vector<bool>, whose packed storage cannot be viewed as a span
    // of bool.
    const std::unique_ptr<bool[]> inside(new bool[slot.size() * kChunk]);
    // Chunks of kChunk energies. For example, 150 energies run as 64, 64 and 22; the sigma and
    // inside buffers are indexed slot * kChunk + j.
    for (std::size_t k0 = 0; k0 < m; k0 += kChunk) {
        const std::size_t len = std::min(kChunk, m - k0);
        for (std::size_t s = 0; s < slot.size(); ++s) {
            if (slot[s]) {
                slot[s]->run(energies.subspan(k0, len), ln_e.subspan(k0, len),
                             std::span(sigma).subspan(s * kChunk, len),
                             std::span(inside.get() + s * kChunk, len));
            }
        }
        // Sum in component order, stopping at an energy's first failure.
        for (std::size_t j = 0; j < len; ++j) {
            const std::size_t k = k0 + j;
            double sum = 0.0;
            std::size_t c = 0;
            for (; c < components_.size(); ++c) {
                const std::int32_t s = slot_of(components_[c], c, neutron);
                // The sum stops at the first component with no table or whose table reports the
                // energy outside its range. The failure is then classified below.
                if (s < 0 || !inside[static_cast<std::size_t>(s) * kChunk + j]) break;
                sum += components_[c].share(sigma[static_cast<std::size_t>(s) * kChunk + j]);
            }
            if (c == components_.size()) {
                error[k] = -1;
                values[k] = material_.density * sum;
                continue;
            }
            const Component& comp = components_[c];
            const std::int32_t s = slot_of(comp, c, neutron);
            // A negative slot means no table: an unknown nuclide for neutrons, an unknown element
            // for photons.
            if (s < 0) {
                fail(k, neutron ? CoreError::unknown_nuclide(comp.nuclide)
                                : CoreError::unknown_element(element_of(comp.nuclide)));
            } else {
                // The error names the table and its first and last tabulated energies.
                const DataTable& t = slot[static_cast<std::size_t>(s)]->table();
                fail(k, CoreError::energy_out_of_range(t.name, energies[k], t.energy.front(),
                                                       t.energy.back()));
            }
        }
    }
}

Result<double> macroscopic_cross_section(const Material* material, Particle particle,
                                         double energy_ev) {
    // A null material gives 0 with no error.
    if (!material) return 0.0;
    return PreparedMaterial::prepare(*material)->macroscopic_cross_section(particle, energy_ev);
}

}  // namespace corvex
