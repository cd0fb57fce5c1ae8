#include "secondary_gamma.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "interpolation.hpp"
#include "nuclide_data.hpp"

namespace corvex {

namespace {

// 4 pi of the point-source spreading 1/(4 pi r^2).
constexpr double kFourPi = 12.566370614359172;
constexpr double kAvogadro = 6.02214076e23;  // 1/mol
constexpr double kBarn = 1e-24;              // cm2
constexpr double kPicoSievert = 1e-12;       // pSv cm2 x 1/cm2 -> Sv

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

}  // namespace

Result<SecondaryGammaResult> SecondaryGammaResult::scale(double strength) const {
    if (!(strength > 0.0)) return CoreError::invalid_source_strength(strength);
    const double f = strength / source_strength;
    SecondaryGammaResult r = *this;
    r.neutron_dose = neutron_dose * f;
    r.secondary_photon_dose = secondary_photon_dose * f;
    // The stored total is scaled, not re-summed, so a scaled result keeps the
    // exact ratio to its unscaled total.
    r.total_dose = total_dose * f;
    r.source_strength = strength;
    return r;
}

std::vector<GammaLine> GammaProductionData::lines(std::string_view nuclide,
                                                  double neutron_energy_ev) const {
    return secondary_gamma_lines(nuclide, neutron_energy_ev);
}

namespace {

// ln x of one photon energy, taken at most once and only when needed; a
// spectrum whose bracket starts at x hands over the logarithm it already has
// (the same number: the logarithm of the same double).
class LazyLog {
public:
    explicit LazyLog(double x) : x_(x) {}
    double get() {
        if (!known_) {
            value_ = std::log(x_);
            known_ = true;
        }
        return value_;
    }
    void offer(double ln_x) {
        if (!known_) {
            value_ = ln_x;
            known_ = true;
        }
    }

private:
    double x_;
    double value_ = 0.0;
    bool known_ = false;
};

// One tabulated spectrum evaluated at ascending photon energies: the same
// bracket (find_interval), fallback and arithmetic as interpolate_log_log,
// with the bracket found by a forward sweep and the logarithms of its ends
// kept (and passed on to the next bracket). Outside the grid the density is 0.
class SpectrumSweep {
public:
    explicit SpectrumSweep(const PhotonSpectrum& s) : e_(s.energy), v_(s.density) {}

    double at(double x, LazyLog& ln_x) {
        const std::size_t n = e_.size();
        if (x < last_) pos_ = 0;  // not ascending after all: search afresh
        last_ = x;
        if (n < 2 || !(x >= e_[0]) || !(x <= e_[n - 1])) return 0.0;
        while (pos_ + 1 < n && e_[pos_ + 1] <= x) ++pos_;
        const std::size_t i = pos_ < n - 1 ? pos_ : n - 2;
        const double x0 = e_[i], x1 = e_[i + 1];
        const double y0 = static_cast<double>(v_[i]), y1 = static_cast<double>(v_[i + 1]);
        if (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
        }
        if (i != logs_at_) {
            if (logs_at_ != kNone && i == logs_at_ + 1) {
                lx0_ = lx1_;
                ly0_ = ly1_;
            } else {
                lx0_ = std::log(x0);
                ly0_ = std::log(y0);
            }
            lx1_ = std::log(x1);
            ly1_ = std::log(y1);
            logs_at_ = i;
        }
        if (x == x0) ln_x.offer(lx0_);
        return log_log_step(x0, y0, x1, y1, x, lx0_, ly0_, lx1_, ly1_, ln_x.get());
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::span<const double> e_;
    std::span<const float> v_;
    std::size_t pos_ = 0;
    double last_ = -std::numeric_limits<double>::infinity();
    std::size_t logs_at_ = kNone;
    double lx0_ = 0, lx1_ = 0, ly0_ = 0, ly1_ = 0;
};

}  // namespace

// The compiled-in continuum, component by component exactly as
// secondary_gamma_continuum gives it, with the blending of two tabulated
// spectra done by sweeping both along the chosen grid (a spectrum has up to
// a few hundred points, and a shield's nuclides some hundred reactions).
std::vector<ContinuumComponent> GammaProductionData::continuum(std::string_view nuclide,
                                                               double neutron_energy_ev) const {
    std::vector<ContinuumComponent> out;
    const auto record = find_gamma_record(nuclide);
    if (!record) return out;
    const double e = neutron_energy_ev;
    for (const ContinuumReaction& r : gamma_production_records()[*record].continuum) {
        const double y = interpolate_log_log(r.energy, r.cross_section, e).value_or(0.0);
        if (!(y > 0.0) || r.spectra.empty()) continue;
        const SpectrumChoice ch = choose_spectra(r, e);
        ContinuumComponent c;
        c.cross_section_b = y;
        c.energy.assign(ch.grid->energy.begin(), ch.grid->energy.end());
        if (ch.b == nullptr) {
            c.density.assign(ch.a->density.begin(), ch.a->density.end());
        } else {
            c.density.resize(c.energy.size());
            SpectrumSweep sa(*ch.a), sb(*ch.b);
            // The spectrum whose grid is walked goes first: x is its own grid
            // point, so it hands ln x to the other.
            const bool a_first = ch.grid == ch.a;
            for (std::size_t j = 0; j < c.energy.size(); ++j) {
                const double x = c.energy[j];
                LazyLog ln_x(x);
                double pa, pb;
                if (a_first) {
                    pa = sa.at(x, ln_x);
                    pb = sb.at(x, ln_x);
                } else {
                    pb = sb.at(x, ln_x);
                    pa = sa.at(x, ln_x);
                }
                c.density[j] = pa + ch.f * (pb - pa);
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

const GammaProductionData& compiled_gamma_production() noexcept {
    static const GammaProductionData data;
    return data;
}

SecondaryGammaModel::Lookup SecondaryGammaModel::store(Result<double>&& r) {
    if (r) return Lookup{*r, -1};
    errors_.push_back(std::move(r).error());
    return Lookup{0.0, static_cast<std::int32_t>(errors_.size() - 1)};
}

namespace {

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

}  // namespace

void SecondaryGammaModel::read_production(const GammaProductionData& data) {
    // Items (lines, and continuum bins at their midpoint energies) per class,
    // each as photon energy and production per unit neutron fluence (1/cm).
    // A nuclide found in several materials is read once.
    struct Item {
        double energy, cross_section_b;
        bool line;
    };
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
        for (const GammaLine& g : data.lines(nuclide, energy_ev_)) {
            items.push_back({g.energy_ev, g.cross_section_b, true});
        }
        for (const ContinuumComponent& cc : data.continuum(nuclide, energy_ev_)) {
            const std::size_t n = std::min(cc.energy.size(), cc.density.size());
            for (std::size_t j = 1; j < n; ++j) {
                const double e0 = cc.energy[j - 1], e1 = cc.energy[j];
                const double width = e1 - e0;
                const double mid = (e0 + e1) / 2;
                if (!(width > 0.0) || !(mid > 0.0)) continue;
                const double weight = width * (cc.density[j - 1] + cc.density[j]) / 2;
                items.push_back({mid, weight * cc.cross_section_b, false});
            }
        }
        p.end = items.size();
        seen.push_back(p);
        return p;
    };

    std::vector<double> raw_energy, raw_coef;
    std::vector<std::uint32_t> raw_class;
    std::vector<std::uint8_t> raw_line;
    const std::size_t nc = class_.size();
    for (std::size_t c = 0; c < nc; ++c) {
        const PreparedMaterial& m = *layers_[class_[c].first_layer].material;
        MaterialClass& mc = class_[c];
        mc.sigma = store(m.macroscopic_cross_section(Particle::Neutron, energy_ev_));
        const double density = m.material().density;
        for (const PreparedMaterial::Component& comp : m.components()) {
            auto mass = atomic_mass(comp.nuclide);
            if (!mass) {
                if (mc.atom_error < 0) mc.atom_error = store(std::move(mass).error()).error;
                continue;
            }
            // Atoms per cm3 times 1e-24 cm2 per barn.
            const double atoms = density * comp.mass_fraction * kAvogadro / *mass * kBarn;
            const Production p = production(comp.nuclide);
            for (std::size_t q = p.begin; q < p.end; ++q) {
                raw_energy.push_back(items[q].energy);
                raw_coef.push_back(items[q].cross_section_b * atoms);
                raw_class.push_back(static_cast<std::uint32_t>(c));
                raw_line.push_back(items[q].line);
            }
        }
    }

    // The same photon energy turns up in several items (continuum grids
    // shared between reactions, lines of one element's isotopes): each
    // distinct energy is looked up once.
    const std::size_t raw_count = raw_energy.size();
    std::vector<std::uint32_t> index_of(raw_count);
    for (const std::uint32_t q : ascending_order(raw_energy)) {
        const double e = raw_energy[q];
        if (photon_energy_.empty() || photon_energy_.back() != e) photon_energy_.push_back(e);
        index_of[q] = static_cast<std::uint32_t>(photon_energy_.size() - 1);
    }
    const std::size_t m = photon_energy_.size();
    ln_photon_energy_.resize(m);
    for (std::size_t k = 0; k < m; ++k) ln_photon_energy_[k] = std::log(photon_energy_[k]);

    // Photon attenuation of every class at every photon energy, one sweep
    // over the ascending energies per class.
    mu_photon_.assign(nc * m, 0.0);
    std::vector<std::int32_t> mu_error(nc * m, -1);
    for (std::size_t c = 0; c < nc; ++c) {
        layers_[class_[c].first_layer].material->macroscopic_cross_sections(
            Particle::Photon, photon_energy_, std::span(mu_photon_).subspan(c * m, m),
            std::span(mu_error).subspan(c * m, m), errors_);
    }

    // Photon dose coefficients, the same interpolation as dose_coefficient
    // with the table's logarithms taken once.
    std::vector<double> dose(m, 0.0);
    std::vector<std::uint8_t> dose_ok(m, 0);
    if (const auto g = dose_geometry_index(geometry_)) {
        const DataTable& t = dose_tables(Particle::Photon)[*g];
        const std::size_t nt = t.energy.size();
        std::vector<double> ln_x(nt), ln_y(nt);
        for (std::size_t i = 0; i < nt; ++i) {
            ln_x[i] = t.energy[i] > 0.0 ? std::log(t.energy[i]) : 0.0;
            ln_y[i] = t.values[i] > 0.0 ? std::log(t.values[i]) : 0.0;
        }
        std::size_t pos = 0;
        for (std::size_t k = 0; k < m; ++k) {
            const double x = photon_energy_[k];
            if (!(nt >= 2 && x >= t.energy[0] && x <= t.energy[nt - 1])) continue;
            while (pos + 1 < nt && t.energy[pos + 1] <= x) ++pos;
            const std::size_t i = pos < nt - 1 ? pos : nt - 2;
            const double x0 = t.energy[i], x1 = t.energy[i + 1];
            const double y0 = t.values[i], y1 = t.values[i + 1];
            dose[k] = (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0)
                          ? y0 + (y1 - y0) * (x - x0) / (x1 - x0)
                          : log_log_step(x0, y0, x1, y1, x, ln_x[i], ln_y[i], ln_x[i + 1],
                                         ln_y[i + 1], ln_photon_energy_[k]);
            dose_ok[k] = 1;
        }
    }

    // Sources per class, merged by energy and weighted by the dose
    // coefficient. A line whose attenuation cannot be looked up in a class
    // fails every evaluation where both classes are present (and counts in
    // the others); a continuum bin takes no attenuation from such a class
    // (its attenuation there stays 0); an item without a dose coefficient
    // contributes nothing.
    line_error_.assign(nc * nc, -1);
    std::vector<double> coefficient(nc * m, 0.0);
    for (std::size_t q = 0; q < raw_count; ++q) {
        const std::uint32_t k = index_of[q];
        const std::uint32_t c = raw_class[q];
        if (raw_line[q]) {
            for (std::size_t a = 0; a < nc; ++a) {
                const std::int32_t err = mu_error[a * m + k];
                if (err >= 0 && line_error_[c * nc + a] < 0) line_error_[c * nc + a] = err;
            }
        }
        if (dose_ok[k]) coefficient[c * m + k] += raw_coef[q] * dose[k] * kPicoSievert;
    }
    for (std::size_t c = 0; c < nc; ++c) {
        class_[c].source_begin = static_cast<std::uint32_t>(source_.size());
        for (std::size_t k = 0; k < m; ++k) {
            const double coef = coefficient[c * m + k];
            if (coef != 0.0) source_.push_back({static_cast<std::uint32_t>(k), coef});
        }
        class_[c].source_end = static_cast<std::uint32_t>(source_.size());
    }
}

void SecondaryGammaModel::prepare_candidates() {
    if (source_.empty()) return;
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (const Source& src : source_) {
        lo = std::min(lo, photon_energy_[src.energy]);
        hi = std::max(hi, photon_energy_[src.energy]);
    }
    // Every lattice point an evaluation may use, and every edge near them.
    const long j_lo = lattice_below(lo) - 2, j_hi = lattice_below(hi) + 3;
    const double e_lo = lattice_energy(j_lo), e_hi = lattice_energy(j_hi);
    struct Candidate {
        double energy;
        bool lattice;
    };
    std::vector<Candidate> all;
    for (long j = j_lo; j <= j_hi; ++j) all.push_back({lattice_energy(j), true});
    // Absorption edges of each class's elements: pairs of table energies
    // one representable step apart. The flux is smooth between edges, not
    // across them.
    std::vector<std::vector<std::pair<double, double>>> class_edges(class_.size());
    for (std::size_t c = 0; c < class_.size(); ++c) {
        auto& edges = class_edges[c];
        for (const std::uint32_t t : layers_[class_[c].first_layer].material->photon_table_indices()) {
            const auto e = photon_tables()[t].energy;
            for (std::size_t k = 1; k < e.size(); ++k) {
                if (e[k - 1] > e_lo && e[k] < e_hi && e[k] - e[k - 1] <= kEdgeGap * e[k]) {
                    edges.emplace_back(e[k - 1], e[k]);
                }
            }
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        for (const auto& [below, above] : edges) {
            all.push_back({below * (1.0 - kEdgeGap), false});
            all.push_back({above * (1.0 + kEdgeGap), false});
        }
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        return a.energy < b.energy || (a.energy == b.energy && a.lattice < b.lattice);
    });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const Candidate& a, const Candidate& b) {
                              return a.energy == b.energy && a.lattice == b.lattice;
                          }),
              all.end());
    for (const Candidate& cand : all) {
        candidate_energy_.push_back(cand.energy);
        ln_candidate_.push_back(std::log(cand.energy));
        candidate_on_lattice_.push_back(cand.lattice);
    }
    auto index_of = [&](double e) {
        std::size_t i = static_cast<std::size_t>(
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

    // Attenuation of every class at every candidate; a failed lookup
    // attenuates nothing, as for continuum bins.
    const std::size_t n = candidate_energy_.size(), nc = class_.size();
    mu_candidate_.assign(nc * n, 0.0);
    std::vector<std::int32_t> error(n);
    std::vector<CoreError> ignored;
    for (std::size_t c = 0; c < nc; ++c) {
        const std::span<double> mu = std::span(mu_candidate_).subspan(c * n, n);
        layers_[class_[c].first_layer].material->macroscopic_cross_sections(
            Particle::Photon, candidate_energy_, mu, error, ignored);
        for (std::size_t i = 0; i < n; ++i) {
            if (error[i] >= 0 || !std::isfinite(mu[i])) mu[i] = 0.0;
        }
    }
}

SecondaryGammaModel::SecondaryGammaModel(Layers layers, double energy_ev,
                                         std::string_view geometry,
                                         const GammaProductionData& data)
    : layers_(layers), energy_ev_(energy_ev), geometry_(geometry) {
    // A non-positive energy fails every evaluation before anything is looked up.
    if (!(energy_ev > 0.0)) return;
    neutron_dose_ = store(dose_coefficient(Particle::Neutron, geometry, energy_ev));

    // Material classes, in order of first appearance.
    layer_class_.assign(layers.size(), -1);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const PreparedMaterial* m = layers[i].material.get();
        if (m == nullptr) continue;
        std::size_t c = 0;
        while (c < class_.size() && !same_material(*layers[class_[c].first_layer].material, *m)) {
            ++c;
        }
        if (c == class_.size()) {
            class_.emplace_back();
            class_.back().first_layer = i;
        }
        layer_class_[i] = static_cast<std::int32_t>(c);
    }
    read_production(data);
    prepare_candidates();
}

void SecondaryGammaModel::choose_references(std::size_t classes) {
    reference_.clear();
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (std::size_t c = 0; c < classes; ++c) {
        const MaterialClass& mc = class_[c];
        if (mc.source_begin == mc.source_end) continue;
        lo = std::min(lo, photon_energy_[source_[mc.source_begin].energy]);
        hi = std::max(hi, photon_energy_[source_[mc.source_end - 1].energy]);
    }
    if (!(hi > 0.0)) return;

    // The lattice points bracketing [lo, hi] with one to spare on each side,
    // so every stencil can be centred, and the edges of the classes present
    // between them: the choice a shield of just these classes makes.
    const double e_lo = lattice_energy(lattice_below(lo) - 1);
    const double e_hi = lattice_energy(lattice_below(hi) + 2);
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

    // References in ascending energy; segment_start_[q + 1] is where the
    // segment above present edge q begins.
    const double clearance = kEdgeClearance * std::log(10.0) / kLattice;
    segment_start_.assign(1, 0);
    std::size_t next = 0;  // first present edge whose upper side is not yet passed
    for (std::uint32_t i = 0; i < candidate_energy_.size(); ++i) {
        const double e = candidate_energy_[i];
        if (e < e_lo || e > e_hi) continue;
        if (candidate_on_lattice_[i]) {
            // Kept clear of the nearest present edges on both sides.
            bool clear = true;
            for (std::size_t q = next > 0 ? next - 1 : 0; q < std::min(present_edges_.size(), next + 1);
                 ++q) {
                if (std::fabs(ln_candidate_[i] - ln_candidate_[present_edges_[q].below]) < clearance ||
                    std::fabs(ln_candidate_[i] - ln_candidate_[present_edges_[q].above]) < clearance) {
                    clear = false;
                }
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

    // Attenuation per class at the references, and its largest value (the
    // steepest photons the radial rule must resolve).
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

    // Stencils: the segment a source's energy falls in (an energy at an
    // edge's lower table point belongs below it, as its attenuation does),
    // then up to four points of that segment around it; and the difference
    // between the attenuation at the source's own energy and the stencil's
    // interpolation of it. Each class's sources ascend, so the search sweeps.
    stencil_.resize(source_.size());
    delta_mu_.resize(source_.size() * nc);
    const std::size_t m = photon_energy_.size();
    for (std::size_t c = 0; c < classes; ++c) {
        std::size_t seg = 0, j = 0;
        for (std::uint32_t s = class_[c].source_begin; s < class_[c].source_end; ++s) {
            const std::uint32_t k = source_[s].energy;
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

void SecondaryGammaModel::zone_flux(std::size_t z, const BuildupModel& model) {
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
            std::fill(class_length_.begin(), class_length_.end(), 0.0);
            for (std::size_t j = 0; j < nz; ++j) {
                if (zone_[j].cls >= 0) {
                    class_length_[static_cast<std::size_t>(zone_[j].cls)] += zone_length_[j];
                }
            }
            // Optical thickness at every reference energy, then the flux and
            // its first moments in the path length per class.
            std::fill(tau_.begin(), tau_.end(), 0.0);
            for (std::size_t c = 0; c < nc; ++c) {
                const double len = class_length_[c];
                if (len == 0.0) continue;
                const double* mu = &mu_reference_[c * nr];
                for (std::size_t e = 0; e < nr; ++e) tau_[e] += mu[e] * len;
            }
            const double weight = q * chord.w;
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

double SecondaryGammaModel::zone_dose(std::size_t z) const {
    if (!(phi_scale_ > 0.0)) return 0.0;
    const MaterialClass& mc = class_[static_cast<std::size_t>(zone_[z].cls)];
    const std::size_t nr = reference_.size(), nc = class_.size();
    const double R = radius_;
    double dose = 0.0;
    for (std::uint32_t s = mc.source_begin; s < mc.source_end; ++s) {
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
        dose += source_[s].coefficient * std::exp(ln_flux - correction * R);
    }
    return phi_scale_ * dose;
}

Result<SecondaryGammaResult> SecondaryGammaModel::evaluate(const BuildupModel& neutron_buildup) {
    const std::size_t n = layers_.size();
    return evaluate(n, n ? layers_[n - 1].thickness : 0.0, neutron_buildup);
}

Result<SecondaryGammaResult> SecondaryGammaModel::evaluate(std::size_t count,
                                                           double last_thickness,
                                                           const BuildupModel& model) {
    if (!(energy_ev_ > 0.0)) return CoreError::invalid_energy(energy_ev_);
    count = std::min(count, layers_.size());
    thickness_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        thickness_[i] = i + 1 == count ? last_thickness : layers_[i].thickness;
    }

    // Direct neutrons: the uncollided point-kernel flux with build-up at the
    // outer surface (the same arithmetic as the transport kernel), converted
    // with the neutron dose coefficient.
    double tau = 0.0;
    double r = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        // A void layer attenuates nothing.
        const std::int32_t c = layer_class_[i];
        const Lookup s = c < 0 ? Lookup{} : class_[static_cast<std::size_t>(c)].sigma;
        if (s.error >= 0) return errors_[static_cast<std::size_t>(s.error)];
        tau = tau + s.value * thickness_[i];
        r = r + thickness_[i];
    }
    const double transmission = std::exp(-tau);
    const double geometric = 1.0 / ((kFourPi * r) * r);
    const double flux = (transmission * geometric) * evaluate_buildup(model, tau);
    if (neutron_dose_.error >= 0) return errors_[static_cast<std::size_t>(neutron_dose_.error)];
    const double neutron_dose = (neutron_dose_.value * flux) * kPicoSievert;

    // Zones: runs of layers of one class, with the neutron optical depth at
    // their inner boundaries.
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
    // Failures of the production lookups, zone by zone.
    // A line fails first on its own material's attenuation, then on the
    // others' in order.
    for (const Zone& zone : zone_) {
        if (zone.cls < 0) continue;
        const auto c = static_cast<std::size_t>(zone.cls);
        if (class_[c].atom_error >= 0) return errors_[static_cast<std::size_t>(class_[c].atom_error)];
        const std::int32_t own = line_error_[c * class_.size() + c];
        if (own >= 0) return errors_[static_cast<std::size_t>(own)];
        for (std::size_t a = 0; a < classes; ++a) {
            const std::int32_t e = line_error_[c * class_.size() + a];
            if (e >= 0) return errors_[static_cast<std::size_t>(e)];
        }
    }

    SecondaryGammaResult out;
    out.neutron_dose = neutron_dose;
    out.total_distance_cm = r;
    out.source_strength = 1.0;
    double photon = 0.0;
    radius_ = r;
    if (r > 0.0 && std::isfinite(r)) {
        choose_references(classes);
        // Geometry in units of R; what lies beyond each zone is summed
        // outward, so a source's depth below the surface keeps its digits.
        const std::size_t nz = zone_.size();
        outer_normalised_.resize(nz);
        double beyond = 0.0;
        for (std::size_t z = nz; z-- > 0;) {
            zone_[z].beyond = beyond;
            outer_normalised_[z] = z + 1 == nz ? 1.0 : zone_[z].outer / r;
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
        for (std::size_t z = 0; z < nz && nr > 0; ++z) {
            if (zone_[z].cls < 0) continue;
            const MaterialClass& mc = class_[static_cast<std::size_t>(zone_[z].cls)];
            if (mc.source_begin == mc.source_end) continue;
            zone_flux(z, model);
            photon += zone_dose(z);
        }
    }
    out.secondary_photon_dose = photon;
    out.total_dose = neutron_dose + photon;
    return out;
}

Result<SecondaryGammaResult> secondary_gamma_dose(Layers layers, double energy_ev,
                                                  std::string_view geometry,
                                                  const BuildupModel& neutron_buildup) {
    SecondaryGammaModel model(layers, energy_ev, geometry);
    return model.evaluate(neutron_buildup);
}

}  // namespace corvex
