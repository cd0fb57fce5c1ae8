#include "attenuation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "data.hpp"
#include "interpolation.hpp"
#include "nuclide_data.hpp"

namespace corvex {

namespace {
constexpr double kAvogadro = 6.02214076e23;  // 1/mol
constexpr double kBarn = 1e-24;              // cm2
// Photon cross sections of one element are shared by all its nuclides; up to
// this many distinct elements they are evaluated once per energy.
constexpr std::size_t kMaxCachedElements = 128;

// Natural logarithms of a table's energies and values, computed once per
// table on first use (with the same std::log the plain interpolation uses,
// so results are bit-identical) and read-only afterwards. Log-log
// interpolation then costs one exponential instead of five logarithms.
struct LogTable {
    std::unique_ptr<double[]> data;  // ln energy [n], then ln value [n]
};

class LogTables {
public:
    explicit LogTables(std::span<const DataTable> tables)
        : tables_(tables), slots_(new std::atomic<const double*>[tables.size()]) {
        for (std::size_t i = 0; i < tables.size(); ++i) slots_[i].store(nullptr);
    }

    // ln energy at [0, n), ln value at [n, 2n).
    const double* get(std::size_t i) {
        const double* p = slots_[i].load(std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::mutex> lock(mutex_);
        p = slots_[i].load(std::memory_order_relaxed);
        if (p) return p;
        const DataTable& t = tables_[i];
        const std::size_t n = t.energy.size();
        owned_.push_back(std::make_unique<double[]>(2 * n));
        double* logs = owned_.back().get();
        for (std::size_t k = 0; k < n; ++k) {
            // Non-positive entries take the linear path and never use their log.
            logs[k] = t.energy[k] > 0.0 ? std::log(t.energy[k]) : 0.0;
            logs[n + k] = t.values[k] > 0.0 ? std::log(t.values[k]) : 0.0;
        }
        slots_[i].store(logs, std::memory_order_release);
        return logs;
    }

private:
    std::span<const DataTable> tables_;
    std::unique_ptr<std::atomic<const double*>[]> slots_;
    std::vector<std::unique_ptr<double[]>> owned_;
    std::mutex mutex_;
};

LogTables& neutron_logs() {
    static LogTables t(neutron_tables());
    return t;
}

LogTables& photon_logs() {
    static LogTables t(photon_tables());
    return t;
}

// interpolate_log_log with the logarithms taken from the cache; ln_x is the
// logarithm of x. Same bracket, same fallback, same arithmetic.
Result<double> lookup(const DataTable& t, const double* logs, double x, double ln_x) {
    const auto found = find_interval(t.energy, x);
    if (!found) return CoreError::energy_out_of_range(t.name, x, t.energy.front(), t.energy.back());
    const std::size_t i = *found, n = t.energy.size();
    const double x0 = t.energy[i], x1 = t.energy[i + 1];
    const double y0 = t.values[i], y1 = t.values[i + 1];
    if (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
        return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
    const double lx0 = logs[i], lx1 = logs[i + 1];
    const double ly0 = logs[n + i], ly1 = logs[n + i + 1];
    return log_log_step(x0, y0, x1, y1, x, lx0, ly0, lx1, ly1, ln_x);
}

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

    const double ln_e = energy_ev > 0.0 ? std::log(energy_ev) : 0.0;
    const auto neutron = neutron_tables();
    const auto photon = photon_tables();

    double sum = 0.0;
    for (const Component& c : components_) {
        double sigma;
        if (particle == Particle::Neutron) {
            if (c.neutron < 0) return CoreError::unknown_nuclide(c.nuclide);
            const auto t = static_cast<std::size_t>(c.neutron);
            CORVEX_TRY(sigma, lookup(neutron[t], neutron_logs().get(t), energy_ev, ln_e));
        } else {
            if (c.photon < 0) return CoreError::unknown_element(element_of(c.nuclide));
            const auto k = static_cast<std::size_t>(c.photon);
            if (cache && photon_done[k]) {
                sigma = photon_sigma[k];
            } else {
                const std::size_t t = photon_tables_[k];
                CORVEX_TRY(sigma, lookup(photon[t], photon_logs().get(t), energy_ev, ln_e));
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

void PreparedMaterial::macroscopic_cross_sections(Particle particle,
                                                  std::span<const double> energies,
                                                  std::span<double> values,
                                                  std::span<std::int32_t> error,
                                                  std::vector<CoreError>& errors) const {
    const std::size_t m = energies.size();
    auto fail = [&](std::size_t k, CoreError e) {
        errors.push_back(std::move(e));
        error[k] = static_cast<std::int32_t>(errors.size() - 1);
    };
    if (error_) {
        for (std::size_t k = 0; k < m; ++k) fail(k, *error_);
        return;
    }
    // One table slot per distinct photon element, or per component for
    // neutrons; every slot sweeps its grid once over the ascending energies.
    const bool neutron = particle == Particle::Neutron;
    const std::size_t n_slots = neutron ? components_.size() : photon_tables_.size();
    std::vector<const DataTable*> table(n_slots, nullptr);
    std::vector<const double*> logs(n_slots, nullptr);
    for (std::size_t s = 0; s < n_slots; ++s) {
        if (neutron) {
            if (components_[s].neutron < 0) continue;
            const auto t = static_cast<std::size_t>(components_[s].neutron);
            table[s] = &neutron_tables()[t];
            logs[s] = neutron_logs().get(t);
        } else {
            table[s] = &photon_tables()[photon_tables_[s]];
            logs[s] = photon_logs().get(photon_tables_[s]);
        }
    }
    constexpr std::size_t kChunk = 64;
    std::vector<double> sigma(n_slots * kChunk);
    std::vector<std::uint8_t> inside(n_slots * kChunk);
    std::vector<std::size_t> bracket(n_slots, 0);
    std::array<double, kChunk> ln_e;

    for (std::size_t k0 = 0; k0 < m; k0 += kChunk) {
        const std::size_t len = std::min(kChunk, m - k0);
        for (std::size_t j = 0; j < len; ++j) {
            const double e = energies[k0 + j];
            ln_e[j] = e > 0.0 ? std::log(e) : 0.0;
        }
        for (std::size_t s = 0; s < n_slots; ++s) {
            if (!table[s]) continue;
            const DataTable& t = *table[s];
            const double* lg = logs[s];
            const std::size_t n = t.energy.size();
            std::size_t& pos = bracket[s];
            for (std::size_t j = 0; j < len; ++j) {
                const double x = energies[k0 + j];
                // The interval find_interval picks: the last grid point <= x,
                // capped at the last interval.
                const bool ok = n >= 2 && x >= t.energy[0] && x <= t.energy[n - 1];
                inside[s * kChunk + j] = ok;
                if (!ok) continue;
                while (pos + 1 < n && t.energy[pos + 1] <= x) ++pos;
                const std::size_t i = pos < n - 1 ? pos : n - 2;
                const double x0 = t.energy[i], x1 = t.energy[i + 1];
                const double y0 = t.values[i], y1 = t.values[i + 1];
                double v;
                if (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
                    v = y0 + (y1 - y0) * (x - x0) / (x1 - x0);
                } else {
                    const double lx0 = lg[i], lx1 = lg[i + 1];
                    const double ly0 = lg[n + i], ly1 = lg[n + i + 1];
                    v = log_log_step(x0, y0, x1, y1, x, lx0, ly0, lx1, ly1, ln_e[j]);
                }
                sigma[s * kChunk + j] = v;
            }
        }
        // Sum in component order, stopping at an energy's first failure.
        for (std::size_t j = 0; j < len; ++j) {
            const std::size_t k = k0 + j;
            const double x = energies[k];
            error[k] = -1;
            double sum = 0.0;
            bool failed = false;
            for (std::size_t c = 0; c < components_.size() && !failed; ++c) {
                const Component& comp = components_[c];
                const std::int32_t slot = neutron ? (comp.neutron < 0 ? -1 : static_cast<std::int32_t>(c))
                                                  : comp.photon;
                if (slot < 0) {
                    fail(k, neutron ? CoreError::unknown_nuclide(comp.nuclide)
                                    : CoreError::unknown_element(element_of(comp.nuclide)));
                    failed = true;
                    break;
                }
                const auto s = static_cast<std::size_t>(slot);
                if (!inside[s * kChunk + j]) {
                    const DataTable& t = *table[s];
                    fail(k, CoreError::energy_out_of_range(t.name, x, t.energy.front(),
                                                           t.energy.back()));
                    failed = true;
                    break;
                }
                sum += sigma[s * kChunk + j] * kBarn * comp.mass_fraction * kAvogadro /
                       comp.atomic_mass;
            }
            values[k] = failed ? 0.0 : material_.density * sum;
        }
    }
}

Result<double> macroscopic_cross_section(const Material* material, Particle particle,
                                         double energy_ev) {
    if (!material) return 0.0;
    return PreparedMaterial::prepare(*material)->macroscopic_cross_section(particle, energy_ev);
}

}  // namespace corvex
