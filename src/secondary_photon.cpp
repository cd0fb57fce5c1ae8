#include "corvex/secondary_photon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "corvex/constants.hpp"
#include "corvex/nuclide_data.hpp"
#include "corvex/point_kernel.hpp"

namespace corvex {

namespace {

// Indices of `x` in ascending order of value (NaN last), stable. A radix
// sort on the order-preserving integer image of each double: the coupled
// calculation sorts some ten thousand photon energies per call.
std::vector<std::uint32_t> ascending_order(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<std::uint64_t> key(n), key_tmp(n);
    std::vector<std::uint32_t> idx(n), idx_tmp(n);
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    for (std::size_t q = 0; q < n; ++q) {
        std::uint64_t u;
        std::memcpy(&u, &x[q], sizeof u);
        if (std::isnan(x[q])) {
            u = ~std::uint64_t{0};
        } else if (u >> 63) {
            u = ~u;  // negative: larger magnitude sorts first
        } else {
            u |= std::uint64_t{1} << 63;
        }
        key[q] = u;
        idx[q] = static_cast<std::uint32_t>(q);
        all_or |= u;
        all_and &= u;
    }
    for (int shift = 0; shift < 64; shift += 8) {
        // A byte that every key shares does not reorder anything.
        if (((all_or ^ all_and) >> shift & 0xFF) == 0) continue;
        std::size_t count[257] = {};
        for (std::size_t q = 0; q < n; ++q) ++count[(key[q] >> shift & 0xFF) + 1];
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t to = count[key[q] >> shift & 0xFF]++;
            key_tmp[to] = key[q];
            idx_tmp[to] = idx[q];
        }
        key.swap(key_tmp);
        idx.swap(idx_tmp);
    }
    return idx;
}

// Two prepared materials are the same for transport when they resolve to the
// same nuclides with the same mass fractions at the same density.
bool same_material(const PreparedMaterial& a, const PreparedMaterial& b) {
    if (a.resolution_error() || b.resolution_error()) return false;
    if (a.material().density != b.material().density) return false;
    const auto& ca = a.components();
    const auto& cb = b.components();
    if (ca.size() != cb.size()) return false;
    for (std::size_t i = 0; i < ca.size(); ++i) {
        if (ca[i].nuclide != cb[i].nuclide || ca[i].mass_fraction != cb[i].mass_fraction) {
            return false;
        }
    }
    return true;
}

// Reference photon energies: a lattice of kLattice points per decade,
// 10^(j / kLattice) eV. Cubic interpolation of the attenuated flux in ln E
// at this spacing, with the first-order correction for the attenuation at
// the item's own energy, is good to about 1e-5 of the dose.
constexpr double kLattice = 12.0;
double lattice_energy(long j) { return std::pow(10.0, static_cast<double>(j) / kLattice); }
long lattice_below(double e) { return static_cast<long>(std::floor(kLattice * std::log10(e))); }
// Two table points closer than this (relative) are an absorption edge; the
// reference energies of its two sides sit this far off them.
constexpr double kEdgeGap = 1e-9;
// A lattice point this close (in lattice steps) to an edge is dropped: the
// stencil would be ill-conditioned.
constexpr double kEdgeClearance = 0.25;

// A production item of one nuclide: a line, or a continuum bin at its
// midpoint energy, with its production cross section in barns.
struct Item {
    double energy, cross_section_b;
    bool line;
};

// The items of one nuclide at the neutron energy e, lines first.
void production_at(const PhotonProductionData& data, std::string_view nuclide, double e,
                   std::vector<Item>& out) {
    for (const PhotonLine& g : data.lines(nuclide, e)) {
        out.push_back({g.energy_ev, g.cross_section_b, true});
    }
    for (const ContinuumComponent& cc : data.continuum(nuclide, e)) {
        const std::size_t n = std::min(cc.energy.size(), cc.density.size());
        for (std::size_t j = 1; j < n; ++j) {
            const double e0 = cc.energy[j - 1], e1 = cc.energy[j];
            const double mid = (e0 + e1) / 2;
            if (!(e1 - e0 > 0.0) || !(mid > 0.0)) continue;
            const double photons = trapezoid_bin(e0, e1, cc.density[j - 1], cc.density[j]);
            out.push_back({mid, photons * cc.cross_section_b, false});
        }
    }
}

}  // namespace

Result<SecondaryPhotonResult> SecondaryPhotonResult::scale(double strength) const {
    CORVEX_TRY(const double f, strength_factor(strength, source_strength));
    SecondaryPhotonResult r = *this;
    r.neutron_dose = neutron_dose * f;
    r.secondary_photon_dose = secondary_photon_dose * f;
    // The stored total is scaled, not re-summed, so a scaled result keeps the
    // exact ratio to its unscaled total.
    r.total_dose = total_dose * f;
    r.source_strength = strength;
    return r;
}

std::vector<PhotonLine> PhotonProductionData::lines(std::string_view nuclide,
                                                   double neutron_energy_ev) const {
    return secondary_photon_lines(nuclide, neutron_energy_ev);
}

std::vector<ContinuumComponent> PhotonProductionData::continuum(std::string_view nuclide,
                                                                double neutron_energy_ev) const {
    return secondary_photon_continuum(nuclide, neutron_energy_ev);
}

const PhotonProductionData& compiled_photon_production() noexcept {
    static const PhotonProductionData data;
    return data;
}

// ----------------------------------------------------------- construction

SecondaryPhotonModel::SecondaryPhotonModel(Layers layers, double energy_ev, DoseGeometry geometry,
                                           const PhotonProductionData& data)
    : layers_(layers), energy_ev_(energy_ev), geometry_(std::move(geometry)) {
    // A non-positive energy fails every evaluation before anything is looked up.
    if (!(energy_ev > 0.0)) return;
    neutron_dose_ = errors_.keep(dose_coefficient(Particle::Neutron, geometry_, energy_ev));
    sort_into_classes();
    const Items items = read_production(data);
    const std::vector<std::uint32_t> index_of = index_photon_energies(items.energy);
    merge_emitters(items, index_of);
    prepare_candidates();
}

void SecondaryPhotonModel::sort_into_classes() {
    layer_class_.assign(layers_.size(), -1);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const PreparedMaterial* m = layers_[i].material.get();
        if (m == nullptr) continue;
        std::size_t c = 0;
        while (c < class_.size() && !same_material(*layers_[class_[c].first_layer].material, *m)) {
            ++c;
        }
        if (c == class_.size()) {
            class_.emplace_back();
            class_.back().first_layer = i;
        }
        layer_class_[i] = static_cast<std::int32_t>(c);
    }
}

// Items (lines, and continuum bins at their midpoint energies) per class,
// each as photon energy and production per unit neutron fluence (1/cm). A
// nuclide found in several materials is read once.
SecondaryPhotonModel::Items SecondaryPhotonModel::read_production(
    const PhotonProductionData& data) {
    struct Production {
        std::string_view nuclide;
        std::size_t begin, end;
    };
    std::vector<Item> items;
    std::vector<Production> seen;
    auto production = [&](std::string_view nuclide) -> Production {
        for (const Production& p : seen) {
            if (p.nuclide == nuclide) return p;
        }
        Production p{nuclide, items.size(), 0};
        production_at(data, nuclide, energy_ev_, items);
        p.end = items.size();
        seen.push_back(p);
        return p;
    };

    Items out;
    for (std::size_t c = 0; c < class_.size(); ++c) {
        const PreparedMaterial& m = *layers_[class_[c].first_layer].material;
        MaterialClass& mc = class_[c];
        mc.sigma = errors_.keep(m.macroscopic_cross_section(Particle::Neutron, energy_ev_));
        const double density = m.material().density;
        for (const PreparedMaterial::Component& comp : m.components()) {
            auto mass = atomic_mass(comp.nuclide);
            if (!mass) {
                if (mc.atom_error < 0) mc.atom_error = errors_.add(std::move(mass).error());
                continue;
            }
            // Atoms per cm3 times 1e-24 cm2 per barn.
            const double atoms = density * comp.mass_fraction * kAvogadro / *mass * kBarn;
            const Production p = production(comp.nuclide);
            for (std::size_t q = p.begin; q < p.end; ++q) {
                out.energy.push_back(items[q].energy);
                out.coefficient.push_back(items[q].cross_section_b * atoms);
                out.cls.push_back(static_cast<std::uint32_t>(c));
                out.line.push_back(items[q].line);
            }
        }
    }
    return out;
}

// The same photon energy turns up in several items (continuum grids shared
// between reactions, lines of one element's isotopes): each distinct energy
// is looked up once. Returns each item's index among the distinct energies.
std::vector<std::uint32_t> SecondaryPhotonModel::index_photon_energies(
    const std::vector<double>& energy) {
    std::vector<std::uint32_t> index_of(energy.size());
    for (const std::uint32_t q : ascending_order(energy)) {
        const double e = energy[q];
        if (photon_energy_.empty() || photon_energy_.back() != e) photon_energy_.push_back(e);
        index_of[q] = static_cast<std::uint32_t>(photon_energy_.size() - 1);
    }
    ln_photon_energy_.resize(photon_energy_.size());
    for (std::size_t k = 0; k < photon_energy_.size(); ++k) {
        ln_photon_energy_[k] = std::log(photon_energy_[k]);
    }
    return index_of;
}

// Photon attenuation of every class at every photon energy, one sweep over
// the ascending energies per class; returns the error index of each lookup.
std::vector<std::int32_t> SecondaryPhotonModel::photon_attenuation() {
    const std::size_t nc = class_.size(), m = photon_energy_.size();
    mu_photon_.assign(nc * m, 0.0);
    std::vector<std::int32_t> mu_error(nc * m, -1);
    for (std::size_t c = 0; c < nc; ++c) {
        layers_[class_[c].first_layer].material->macroscopic_cross_sections(
            Particle::Photon, photon_energy_, ln_photon_energy_, std::span(mu_photon_).subspan(c * m, m),
            std::span(mu_error).subspan(c * m, m), errors_.list());
    }
    return mu_error;
}

// Photon dose coefficients at every photon energy (as dose_coefficient gives
// them, one sweep over the table); `known` marks those inside the table.
std::vector<double> SecondaryPhotonModel::photon_dose_coefficients(
    std::vector<std::uint8_t>& known) const {
    const std::size_t m = photon_energy_.size();
    std::vector<double> dose(m, 0.0);
    known.assign(m, 0);
    if (!geometry_.geometry) return dose;
    const Geometry g = *geometry_.geometry;
    TableSweep table(dose_table(Particle::Photon, g), dose_table_logs(Particle::Photon, g));
    const std::unique_ptr<bool[]> inside(new bool[m]);
    table.run(photon_energy_, ln_photon_energy_, dose, std::span(inside.get(), m));
    for (std::size_t k = 0; k < m; ++k) known[k] = inside[k];
    return dose;
}

// Emitters per class, merged by energy and weighted by the dose coefficient.
// A line whose attenuation cannot be looked up in a class fails every
// evaluation where both classes are present (and counts in the others); a
// continuum bin takes no attenuation from such a class (its attenuation there
// stays 0); an item without a dose coefficient contributes nothing.
void SecondaryPhotonModel::merge_emitters(const Items& items,
                                          const std::vector<std::uint32_t>& index_of) {
    const std::vector<std::int32_t> mu_error = photon_attenuation();
    std::vector<std::uint8_t> dose_known;
    const std::vector<double> dose = photon_dose_coefficients(dose_known);
    const std::size_t nc = class_.size(), m = photon_energy_.size();
    line_error_.assign(nc * nc, -1);
    std::vector<double> coefficient(nc * m, 0.0);
    for (std::size_t q = 0; q < items.energy.size(); ++q) {
        const std::uint32_t k = index_of[q];
        const std::uint32_t c = items.cls[q];
        if (items.line[q]) {
            for (std::size_t a = 0; a < nc; ++a) {
                const std::int32_t err = mu_error[a * m + k];
                if (err >= 0 && line_error_[c * nc + a] < 0) line_error_[c * nc + a] = err;
            }
        }
        if (dose_known[k]) coefficient[c * m + k] += items.coefficient[q] * dose[k] * kPicoSievert;
    }
    for (std::size_t c = 0; c < nc; ++c) {
        class_[c].emitter_begin = static_cast<std::uint32_t>(emitter_.size());
        for (std::size_t k = 0; k < m; ++k) {
            const double coef = coefficient[c * m + k];
            if (coef != 0.0) emitter_.push_back({static_cast<std::uint32_t>(k), coef});
        }
        class_[c].emitter_end = static_cast<std::uint32_t>(emitter_.size());
    }
}

// Absorption edges of each class's elements between lo and hi: pairs of
// table energies one representable step apart. The flux is smooth between
// edges, not across them.
std::vector<std::vector<std::pair<double, double>>> SecondaryPhotonModel::absorption_edges(
    double lo, double hi) const {
    std::vector<std::vector<std::pair<double, double>>> out(class_.size());
    for (std::size_t c = 0; c < class_.size(); ++c) {
        auto& edges = out[c];
        for (const std::uint32_t t : layers_[class_[c].first_layer].material->photon_table_indices()) {
            const auto e = photon_tables()[t].energy;
            for (std::size_t k = 1; k < e.size(); ++k) {
                if (e[k - 1] > lo && e[k] < hi && e[k] - e[k - 1] <= kEdgeGap * e[k]) {
                    edges.emplace_back(e[k - 1], e[k]);
                }
            }
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    }
    return out;
}

// Every reference energy an evaluation may use: the lattice points around the
// emitters' energies and the two sides of every absorption edge near them,
// with the attenuation of every class there (a failed lookup attenuates
// nothing, as for continuum bins).
void SecondaryPhotonModel::prepare_candidates() {
    if (emitter_.empty()) return;
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (const Emitter& em : emitter_) {
        lo = std::min(lo, photon_energy_[em.energy]);
        hi = std::max(hi, photon_energy_[em.energy]);
    }
    const long j_lo = lattice_below(lo) - 2, j_hi = lattice_below(hi) + 3;
    const auto class_edges = absorption_edges(lattice_energy(j_lo), lattice_energy(j_hi));
    struct Candidate {
        double energy;
        bool lattice;
        bool operator==(const Candidate&) const = default;
    };
    std::vector<Candidate> all;
    for (long j = j_lo; j <= j_hi; ++j) all.push_back({lattice_energy(j), true});
    for (const auto& edges : class_edges) {
        for (const auto& [below, above] : edges) {
            all.push_back({below * (1.0 - kEdgeGap), false});
            all.push_back({above * (1.0 + kEdgeGap), false});
        }
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        return a.energy < b.energy || (a.energy == b.energy && a.lattice < b.lattice);
    });
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const Candidate& cand : all) {
        candidate_energy_.push_back(cand.energy);
        ln_candidate_.push_back(std::log(cand.energy));
        candidate_on_lattice_.push_back(cand.lattice);
    }
    auto index_of = [&](double e) {
        auto i = static_cast<std::size_t>(
            std::lower_bound(candidate_energy_.begin(), candidate_energy_.end(), e) -
            candidate_energy_.begin());
        while (candidate_on_lattice_[i]) ++i;  // the edge point, not a lattice point at it
        return static_cast<std::uint32_t>(i);
    };
    for (std::size_t c = 0; c < class_.size(); ++c) {
        class_[c].edge_begin = static_cast<std::uint32_t>(edge_.size());
        for (const auto& [below, above] : class_edges[c]) {
            edge_.push_back({index_of(below * (1.0 - kEdgeGap)), index_of(above * (1.0 + kEdgeGap)),
                             above});
        }
        class_[c].edge_end = static_cast<std::uint32_t>(edge_.size());
    }

    const std::size_t n = candidate_energy_.size(), nc = class_.size();
    mu_candidate_.assign(nc * n, 0.0);
    std::vector<std::int32_t> error(n);
    std::vector<CoreError> ignored;
    for (std::size_t c = 0; c < nc; ++c) {
        const std::span<double> mu = std::span(mu_candidate_).subspan(c * n, n);
        layers_[class_[c].first_layer].material->macroscopic_cross_sections(
            Particle::Photon, candidate_energy_, ln_candidate_, mu, error, ignored);
        for (std::size_t i = 0; i < n; ++i) {
            if (error[i] >= 0 || !std::isfinite(mu[i])) mu[i] = 0.0;
        }
    }
}

// ------------------------------------------------------------- evaluation

// The edges of the first `classes` classes that lie between e_lo and e_hi,
// ascending and each once.
void SecondaryPhotonModel::present_edges(std::size_t classes, double e_lo, double e_hi) {
    present_edges_.clear();
    for (std::size_t c = 0; c < classes; ++c) {
        for (std::uint32_t q = class_[c].edge_begin; q < class_[c].edge_end; ++q) {
            const Edge& edge = edge_[q];
            if (candidate_energy_[edge.below] > e_lo && candidate_energy_[edge.above] < e_hi) {
                present_edges_.push_back(edge);
            }
        }
    }
    std::sort(present_edges_.begin(), present_edges_.end(),
              [](const Edge& a, const Edge& b) { return a.below < b.below; });
    present_edges_.erase(std::unique(present_edges_.begin(), present_edges_.end(),
                                     [](const Edge& a, const Edge& b) { return a.below == b.below; }),
                         present_edges_.end());
}

// The reference energies of a shield of the first `classes` classes: the
// lattice points bracketing their emitters with one to spare on each side, so
// every stencil can be centred, and the edges between them; the attenuation
// per class there and its largest value (the steepest photons the radial rule
// must resolve).
void SecondaryPhotonModel::choose_references(std::size_t classes) {
    reference_.clear();
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (std::size_t c = 0; c < classes; ++c) {
        const MaterialClass& mc = class_[c];
        if (mc.emitter_begin == mc.emitter_end) continue;
        lo = std::min(lo, photon_energy_[emitter_[mc.emitter_begin].energy]);
        hi = std::max(hi, photon_energy_[emitter_[mc.emitter_end - 1].energy]);
    }
    if (!(hi > 0.0)) return;
    const double e_lo = lattice_energy(lattice_below(lo) - 1);
    const double e_hi = lattice_energy(lattice_below(hi) + 2);
    present_edges(classes, e_lo, e_hi);

    // References in ascending energy; segment_start_[q + 1] is where the
    // segment above present edge q begins.
    const double clearance = kEdgeClearance * std::log(10.0) / kLattice;
    auto near_edge = [&](std::uint32_t i, std::size_t q) {
        return std::fabs(ln_candidate_[i] - ln_candidate_[present_edges_[q].below]) < clearance ||
               std::fabs(ln_candidate_[i] - ln_candidate_[present_edges_[q].above]) < clearance;
    };
    segment_start_.assign(1, 0);
    std::size_t next = 0;  // first present edge whose upper side is not yet passed
    for (std::uint32_t i = 0; i < candidate_energy_.size(); ++i) {
        const double e = candidate_energy_[i];
        if (e < e_lo || e > e_hi) continue;
        if (candidate_on_lattice_[i]) {
            // Kept clear of the nearest present edges on both sides.
            bool clear = true;
            for (std::size_t q = next > 0 ? next - 1 : 0;
                 q < std::min(present_edges_.size(), next + 1); ++q) {
                if (near_edge(i, q)) clear = false;
            }
            if (clear) reference_.push_back(i);
        } else if (next < present_edges_.size() && present_edges_[next].below == i) {
            reference_.push_back(i);
        } else if (next < present_edges_.size() && present_edges_[next].above == i) {
            segment_start_.push_back(reference_.size());
            reference_.push_back(i);
            ++next;
        }
    }
    segment_start_.push_back(reference_.size());

    const std::size_t nr = reference_.size(), nc = class_.size(), n = candidate_energy_.size();
    mu_reference_.assign(nc * nr, 0.0);
    mu_max_.assign(nc, 0.0);
    for (std::size_t c = 0; c < classes; ++c) {
        for (std::size_t e = 0; e < nr; ++e) {
            const double mu = mu_candidate_[c * n + reference_[e]];
            mu_reference_[c * nr + e] = mu;
            mu_max_[c] = std::max(mu_max_[c], mu);
        }
    }
    make_stencils(classes);
}

// Stencils: the segment an emitter's energy falls in (an energy at an edge's
// lower table point belongs below it, as its attenuation does), then up to
// four points of that segment around it; and the difference between the
// attenuation at the emitter's own energy and the stencil's interpolation of
// it. Each class's emitters ascend, so the search sweeps.
void SecondaryPhotonModel::make_stencils(std::size_t classes) {
    const std::size_t nr = reference_.size(), nc = class_.size(), m = photon_energy_.size();
    stencil_.resize(emitter_.size());
    delta_mu_.resize(emitter_.size() * nc);
    for (std::size_t c = 0; c < classes; ++c) {
        std::size_t seg = 0, j = 0;
        for (std::uint32_t s = class_[c].emitter_begin; s < class_[c].emitter_end; ++s) {
            const std::uint32_t k = emitter_[s].energy;
            const double e = photon_energy_[k];
            while (seg < present_edges_.size() && e >= present_edges_[seg].energy_above) ++seg;
            const std::size_t begin = segment_start_[seg], end = segment_start_[seg + 1];
            j = std::max(j, begin);
            while (j + 1 < end && candidate_energy_[reference_[j + 1]] <= e) ++j;
            Stencil st;
            st.count = static_cast<std::uint32_t>(std::min<std::size_t>(4, end - begin));
            if (st.count > 0) {
                const std::size_t first = std::min(std::max(j, begin + 1) - 1, end - st.count);
                st.first = static_cast<std::uint32_t>(first);
                const double x = ln_photon_energy_[k];
                for (std::uint32_t p = 0; p < st.count; ++p) {
                    const double xp = ln_candidate_[reference_[first + p]];
                    double w = 1.0;
                    for (std::uint32_t q = 0; q < st.count; ++q) {
                        if (q == p) continue;
                        const double xq = ln_candidate_[reference_[first + q]];
                        w *= (x - xq) / (xp - xq);
                    }
                    st.w[p] = w;
                }
            }
            stencil_[s] = st;
            for (std::size_t a = 0; a < classes; ++a) {
                double interpolated = 0.0;
                for (std::uint32_t p = 0; p < st.count; ++p) {
                    interpolated += st.w[p] * mu_reference_[a * nr + st.first + p];
                }
                delta_mu_[s * nc + a] = mu_photon_[a * m + k] - interpolated;
            }
        }
    }
}

// The photon flux and its path-length moments at the reference energies
// along one chord, weighted; class_length_ holds the chord's path per class.
inline void SecondaryPhotonModel::add_chord(std::size_t nz, std::size_t nr, std::size_t nc,
                                            double weight) {
    const double R = radius_;
    std::fill(class_length_.begin(), class_length_.end(), 0.0);
    for (std::size_t j = 0; j < nz; ++j) {
        if (zone_[j].cls >= 0) {
            class_length_[static_cast<std::size_t>(zone_[j].cls)] += zone_length_[j];
        }
    }
    // Optical thickness at every reference energy, then the flux and its
    // first moments in the path length per class.
    std::fill(tau_.begin(), tau_.end(), 0.0);
    for (std::size_t c = 0; c < nc; ++c) {
        const double len = class_length_[c];
        if (len == 0.0) continue;
        const double* mu = &mu_reference_[c * nr];
        for (std::size_t e = 0; e < nr; ++e) tau_[e] += mu[e] * len;
    }
    for (std::size_t e = 0; e < nr; ++e) {
        flux_[e] = weight * std::exp(-(tau_[e] * R));
        phi_[e] += flux_[e];
    }
    for (std::size_t c = 0; c < nc; ++c) {
        const double len = class_length_[c];
        if (len == 0.0) continue;
        double* mom = &moment_[c * nr];
        for (std::size_t e = 0; e < nr; ++e) mom[e] += flux_[e] * len;
    }
}

void SecondaryPhotonModel::zone_flux(std::size_t z, const BuildupModel& model) {
    const Zone& zone = zone_[z];
    const auto cls = static_cast<std::size_t>(zone.cls);
    const double sigma = class_[cls].sigma.value;
    const std::size_t nr = reference_.size(), nc = class_.size(), nz = zone_.size();
    const double R = radius_;
    std::fill(phi_.begin(), phi_.end(), 0.0);
    std::fill(moment_.begin(), moment_.end(), 0.0);

    // Source points: depths below the zone's outer boundary (units of R).
    const bool inner_surface = zone.outer - zone.thickness > 0.0;
    shell_kernel::radial_rule(
        {zone.thickness / R, sigma * R, mu_max_[cls] * R, zone.beyond / R, inner_surface}, radial_);
    const std::span<const double> boundaries(outer_normalised_.data(), nz - 1);
    for (const shell_kernel::Node& node : radial_) {
        // The source point's depth below the detector and its radius.
        const double depth = (zone.beyond + node.x * R) / R;
        const double r = 1.0 - depth;
        if (!(r > 0.0 && depth > 0.0)) continue;
        // Uncollided neutrons (with build-up) drive the production; their
        // point-source spreading 1/(4 pi r^2) cancels the shell's area.
        const double tau_n = zone.depth_in + sigma * (zone.thickness - node.x * R);
        const double transmitted = std::exp(-tau_n);
        if (transmitted == 0.0) continue;
        const double q =
            node.w * transmitted * evaluate_buildup(model, tau_n) / (2.0 * kFourPi * r * R);
        shell_kernel::chord_rule(r, depth, boundaries, chord_);
        for (const shell_kernel::Node& chord : chord_) {
            shell_kernel::chord_lengths(r, depth, depth * std::expm1(chord.x), outer_normalised_,
                                        zone_length_);
            add_chord(nz, nr, nc, q * chord.w);
        }
    }

    // Relative to the largest value: the interpolation then sees the same
    // numbers whatever scales the whole zone (a constant build-up factor
    // doubles the dose exactly), and the scale is applied once.
    phi_scale_ = 0.0;
    for (std::size_t e = 0; e < nr; ++e) phi_scale_ = std::max(phi_scale_, phi_[e]);
    for (std::size_t e = 0; e < nr; ++e) {
        ln_phi_[e] = phi_[e] > 0.0 ? std::log(phi_[e] / phi_scale_) : 0.0;
    }
    for (std::size_t c = 0; c < nc; ++c) {
        double* mom = &moment_[c * nr];
        for (std::size_t e = 0; e < nr; ++e) mom[e] = phi_[e] > 0.0 ? mom[e] / phi_[e] : 0.0;
    }
}

double SecondaryPhotonModel::zone_dose(std::size_t z) const {
    if (!(phi_scale_ > 0.0)) return 0.0;
    const MaterialClass& mc = class_[static_cast<std::size_t>(zone_[z].cls)];
    const std::size_t nr = reference_.size(), nc = class_.size();
    const double R = radius_;
    double dose = 0.0;
    for (std::uint32_t s = mc.emitter_begin; s < mc.emitter_end; ++s) {
        const Stencil& st = stencil_[s];
        if (st.count == 0) continue;
        // ln(flux) by the stencil; a reference energy whose flux underflowed
        // leaves the item at 0 (its flux is below any dose of interest).
        double ln_flux = 0.0;
        bool underflow = false;
        for (std::uint32_t p = 0; p < st.count; ++p) {
            if (!(phi_[st.first + p] > 0.0)) underflow = true;
            ln_flux += st.w[p] * ln_phi_[st.first + p];
        }
        if (underflow) continue;
        // First-order correction: d(ln flux) / d(mu_c) = -(mean path in class c),
        // the mean path held in moment_ (units of R).
        double correction = 0.0;
        for (std::size_t c = 0; c < nc; ++c) {
            const double dmu = delta_mu_[s * nc + c];
            if (dmu == 0.0) continue;
            double mean_path = 0.0;
            for (std::uint32_t p = 0; p < st.count; ++p) {
                mean_path += st.w[p] * moment_[c * nr + st.first + p];
            }
            correction += dmu * mean_path;
        }
        dose += emitter_[s].coefficient * std::exp(ln_flux - correction * R);
    }
    return phi_scale_ * dose;
}

// Zones: runs of layers of one class among the first `count` (thickness_
// holds their thicknesses), with the neutron optical depth at their inner
// boundaries. Returns how many classes the truncation holds.
std::size_t SecondaryPhotonModel::make_zones(std::size_t count) {
    zone_.clear();
    std::size_t classes = 0;
    double depth = 0.0, outer = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t c = layer_class_[i];
        const double sigma = c < 0 ? 0.0 : class_[static_cast<std::size_t>(c)].sigma.value;
        if (zone_.empty() || zone_.back().cls != c) zone_.push_back({c, 0.0, 0.0, 0.0, depth});
        zone_.back().thickness += thickness_[i];
        outer += thickness_[i];
        zone_.back().outer = outer;
        depth += sigma * thickness_[i];
        if (c >= 0) classes = std::max(classes, static_cast<std::size_t>(c) + 1);
    }
    return classes;
}

// Failures of the production lookups, zone by zone. A line fails first on
// its own material's attenuation, then on the others' in order.
Status SecondaryPhotonModel::zone_errors(std::size_t classes) const {
    const std::size_t nc = class_.size();
    for (const Zone& zone : zone_) {
        if (zone.cls < 0) continue;
        const auto c = static_cast<std::size_t>(zone.cls);
        if (class_[c].atom_error >= 0) return errors_[class_[c].atom_error];
        const std::int32_t own = line_error_[c * nc + c];
        if (own >= 0) return errors_[own];
        for (std::size_t a = 0; a < classes; ++a) {
            const std::int32_t e = line_error_[c * nc + a];
            if (e >= 0) return errors_[e];
        }
    }
    return Ok{};
}

// The secondary photon dose of the zones made by make_zones, radius_ set.
double SecondaryPhotonModel::photon_dose(const BuildupModel& model, std::size_t classes) {
    choose_references(classes);
    // Geometry in units of R; what lies beyond each zone is summed outward,
    // so a source's depth below the surface keeps its digits.
    const std::size_t nz = zone_.size();
    outer_normalised_.resize(nz);
    double beyond = 0.0;
    for (std::size_t z = nz; z-- > 0;) {
        zone_[z].beyond = beyond;
        outer_normalised_[z] = z + 1 == nz ? 1.0 : zone_[z].outer / radius_;
        beyond += zone_[z].thickness;
    }
    const std::size_t nr = reference_.size(), nc = class_.size();
    zone_length_.resize(nz);
    class_length_.resize(nc);
    tau_.resize(nr);
    flux_.resize(nr);
    phi_.resize(nr);
    ln_phi_.resize(nr);
    moment_.resize(nc * nr);
    double photon = 0.0;
    for (std::size_t z = 0; z < nz && nr > 0; ++z) {
        if (zone_[z].cls < 0) continue;
        const MaterialClass& mc = class_[static_cast<std::size_t>(zone_[z].cls)];
        if (mc.emitter_begin == mc.emitter_end) continue;
        zone_flux(z, model);
        photon += zone_dose(z);
    }
    return photon;
}

Result<SecondaryPhotonResult> SecondaryPhotonModel::evaluate(const BuildupModel& neutron_buildup) {
    const std::size_t n = layers_.size();
    return evaluate(n, n ? layers_[n - 1].thickness : 0.0, neutron_buildup);
}

Result<SecondaryPhotonResult> SecondaryPhotonModel::evaluate(std::size_t count,
                                                             double last_thickness,
                                                             const BuildupModel& model) {
    if (!(energy_ev_ > 0.0)) return CoreError::invalid_energy(energy_ev_);
    count = std::min(count, layers_.size());
    thickness_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        thickness_[i] = i + 1 == count ? last_thickness : layers_[i].thickness;
    }

    // Direct neutrons: the uncollided point kernel with build-up at the outer
    // surface, converted with the neutron dose coefficient. A void layer
    // attenuates nothing.
    CORVEX_TRY(const ShieldPath path,
               path_through(
                   count,
                   [&](std::size_t i) -> Result<double> {
                       const std::int32_t c = layer_class_[i];
                       if (c < 0) return 0.0;
                       return errors_.get(class_[static_cast<std::size_t>(c)].sigma);
                   },
                   [&](std::size_t i) { return thickness_[i]; }));
    const PointKernel neutrons = point_kernel(path, model);
    CORVEX_TRY(const double h, errors_.get(neutron_dose_));
    const double neutron_dose = fluence_dose(h, neutrons.flux);

    const std::size_t classes = make_zones(count);
    if (auto status = zone_errors(classes); !status) return std::move(status).error();

    SecondaryPhotonResult out;
    out.neutron_dose = neutron_dose;
    out.total_distance_cm = path.radius;
    out.source_strength = 1.0;
    radius_ = path.radius;
    const double photon = path.radius > 0.0 && std::isfinite(path.radius)
                              ? photon_dose(model, classes)
                              : 0.0;
    out.secondary_photon_dose = photon;
    out.total_dose = neutron_dose + photon;
    return out;
}

Result<SecondaryPhotonResult> secondary_photon_dose(Layers layers, double energy_ev,
                                                    const DoseGeometry& geometry,
                                                    const BuildupModel& neutron_buildup) {
    SecondaryPhotonModel model(layers, energy_ev, geometry);
    return model.evaluate(neutron_buildup);
}

}  // namespace corvex
