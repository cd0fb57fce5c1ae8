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

// 4 pi where it divides (point-source spreading 1/(4 pi r^2)) ...
constexpr double kFourPi = 12.566370614359172;
// ... and pi where 4 pi multiplies (thin-shell volume 4 pi r^2 t).
constexpr double kPi = 3.141592653589793;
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

SecondaryGammaModel::SecondaryGammaModel(Layers layers, double energy_ev,
                                         std::string_view geometry,
                                         const GammaProductionData& data)
    : layers_(layers), energy_ev_(energy_ev), geometry_(geometry) {
    // A non-positive energy fails every evaluation before anything is looked up.
    if (!(energy_ev > 0.0)) return;
    neutron_dose_ = store(dose_coefficient(Particle::Neutron, geometry, energy_ev));

    // Production of one nuclide at this neutron energy, read once even when
    // the nuclide is found in several layers (its items are then shared).
    struct Production {
        std::string_view nuclide;
        std::uint32_t line_begin, line_end, block_begin, block_end;
    };
    std::vector<Production> seen;
    std::vector<std::uint32_t> raw_layer;  // layer that first needs each raw energy
    std::size_t layer_index = 0;
    auto production = [&](std::string_view nuclide) -> Production {
        for (const Production& p : seen) {
            if (p.nuclide == nuclide) return p;
        }
        Production p{nuclide, 0, 0, 0, 0};
        p.line_begin = static_cast<std::uint32_t>(line_.size());
        for (const GammaLine& g : data.lines(nuclide, energy_ev)) {
            line_.push_back({static_cast<std::uint32_t>(photon_energy_.size()), g.cross_section_b});
            photon_energy_.push_back(g.energy_ev);
            raw_layer.push_back(static_cast<std::uint32_t>(layer_index));
        }
        p.line_end = static_cast<std::uint32_t>(line_.size());
        p.block_begin = static_cast<std::uint32_t>(block_.size());
        for (const ContinuumComponent& cc : data.continuum(nuclide, energy_ev)) {
            const std::size_t n = std::min(cc.energy.size(), cc.density.size());
            if (n < 2) continue;
            ContinuumBlock blk{cc.cross_section_b, static_cast<std::uint32_t>(bin_.size()), 0};
            for (std::size_t j = 1; j < n; ++j) {
                const double e0 = cc.energy[j - 1], e1 = cc.energy[j];
                const double width = e1 - e0;
                const double mid = (e0 + e1) / 2;
                if (!(width > 0.0) || !(mid > 0.0)) continue;
                bin_.push_back({static_cast<std::uint32_t>(photon_energy_.size()),
                                width * (cc.density[j - 1] + cc.density[j]) / 2});
                photon_energy_.push_back(mid);
                raw_layer.push_back(static_cast<std::uint32_t>(layer_index));
            }
            blk.bin_end = static_cast<std::uint32_t>(bin_.size());
            block_.push_back(blk);
        }
        p.block_end = static_cast<std::uint32_t>(block_.size());
        seen.push_back(p);
        return p;
    };

    layer_.resize(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        layer_index = i;
        LayerData& ld = layer_[i];
        ld.nuclide_begin = ld.nuclide_end = static_cast<std::uint32_t>(nuclide_.size());
        const PreparedMaterial* m = layers[i].material.get();
        if (m == nullptr) continue;  // void: sigma 0, no production
        ld.is_void = false;
        ld.sigma = store(m->macroscopic_cross_section(Particle::Neutron, energy_ev));
        const double density = m->material().density;
        for (const PreparedMaterial::Component& c : m->components()) {
            NuclideBlock nb{};
            auto mass = atomic_mass(c.nuclide);
            nb.atom_density =
                mass ? Lookup{density * c.mass_fraction * kAvogadro / *mass, -1}
                     : store(std::move(mass).error());
            const Production p = production(c.nuclide);
            nb.line_begin = p.line_begin;
            nb.line_end = p.line_end;
            nb.block_begin = p.block_begin;
            nb.block_end = p.block_end;
            nuclide_.push_back(nb);
        }
        ld.nuclide_end = static_cast<std::uint32_t>(nuclide_.size());
    }

    // The same photon energy turns up in several items (continuum grids
    // shared between reactions, lines of one element's isotopes): look each
    // distinct energy up once.
    const std::size_t raw_count = photon_energy_.size(), n = layers.size();
    const std::vector<std::uint32_t> order = ascending_order(photon_energy_);
    std::vector<double> distinct;
    std::vector<std::uint32_t> index_of(raw_count);
    // The innermost layer producing each energy: its photons cross that
    // layer and every one outside it, so no attenuation inside is needed.
    std::vector<std::uint32_t> first_layer;
    for (const std::uint32_t q : order) {
        const double e = photon_energy_[q];
        if (distinct.empty() || distinct.back() != e) {
            distinct.push_back(e);
            first_layer.push_back(static_cast<std::uint32_t>(n));
        }
        index_of[q] = static_cast<std::uint32_t>(distinct.size() - 1);
        first_layer.back() = std::min(first_layer.back(), raw_layer[q]);
    }
    const std::size_t m = distinct.size();
    auto note = [&](std::uint32_t raw) { return index_of[raw]; };
    for (LineItem& line : line_) line.energy = note(line.energy);
    for (ContinuumBin& bin : bin_) bin.energy = note(bin.energy);
    photon_energy_ = std::move(distinct);

    // Photon attenuation of every layer at the energies it sees, one sweep
    // over the ascending energies per layer.
    mu_value_.assign(m * n, 0.0);
    mu_error_.assign(m * n, -1);
    std::vector<double> sub_e, sub_v;
    std::vector<std::int32_t> sub_err;
    std::vector<std::uint32_t> sub_k;
    for (std::size_t j = 0; j < n; ++j) {
        const PreparedMaterial* mat = layers[j].material.get();
        if (mat == nullptr) continue;  // void: attenuation 0
        sub_e.clear();
        sub_k.clear();
        for (std::uint32_t k = 0; k < m; ++k) {
            if (first_layer[k] <= j) {
                sub_e.push_back(photon_energy_[k]);
                sub_k.push_back(k);
            }
        }
        sub_v.resize(sub_e.size());
        sub_err.resize(sub_e.size());
        mat->macroscopic_cross_sections(Particle::Photon, sub_e, sub_v, sub_err, errors_);
        for (std::size_t q = 0; q < sub_k.size(); ++q) {
            mu_value_[j * m + sub_k[q]] = sub_v[q];
            mu_error_[j * m + sub_k[q]] = sub_err[q];
        }
    }

    // Photon dose coefficients, the same interpolation as dose_coefficient
    // with the table's logarithms taken once. A failed lookup (an energy
    // outside the table) only drops the items at that energy.
    photon_dose_.assign(m, 0.0);
    photon_dose_ok_.assign(m, 0);
    if (const auto g = dose_geometry_index(geometry)) {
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
            photon_dose_[k] =
                (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0)
                    ? y0 + (y1 - y0) * (x - x0) / (x1 - x0)
                    : log_log_step(x0, y0, x1, y1, x, ln_x[i], ln_y[i], ln_x[i + 1],
                                   ln_y[i + 1], std::log(x));
            photon_dose_ok_[k] = 1;
        }
    }
}

SecondaryGammaModel::Lookup SecondaryGammaModel::mu(std::uint32_t k, std::size_t j) const {
    const std::size_t at = j * photon_energy_.size() + k;
    return Lookup{mu_value_[at], mu_error_[at]};
}

const double* SecondaryGammaModel::photon_dose(std::uint32_t k) const {
    return photon_dose_ok_[k] ? &photon_dose_[k] : nullptr;
}

void SecondaryGammaModel::next_stamp() {
    if (att_stamp_.size() != photon_energy_.size()) {
        att_.assign(photon_energy_.size(), 0.0);
        att_error_.assign(photon_energy_.size(), -1);
        att_stamp_.assign(photon_energy_.size(), 0);
        stamp_ = 0;
    }
    if (++stamp_ == 0) {  // wrapped: forget every stamp
        std::fill(att_stamp_.begin(), att_stamp_.end(), 0);
        stamp_ = 1;
    }
}

std::size_t SecondaryGammaModel::attenuation(std::uint32_t k, std::size_t i, std::size_t count) {
    if (att_stamp_[k] != stamp_) {
        // Photon optical thickness from the mid-radius of layer i to the
        // outer surface; a failed lookup adds 0 and is remembered (the
        // first in layer order), for the lines that must fail on it.
        const double t = thickness_[i];
        const Lookup own = mu(k, i);
        std::int32_t error = own.error;
        double tau = error >= 0 ? 0.0 : own.value * t / 2;
        for (std::size_t j = i + 1; j < count; ++j) {
            const Lookup m = mu(k, j);
            if (m.error >= 0 && error < 0) error = m.error;
            tau = tau + (m.error >= 0 ? 0.0 : m.value * thickness_[j]);
        }
        att_[k] = std::exp(-tau);
        att_error_[k] = error;
        att_stamp_[k] = stamp_;
    }
    return k;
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

    // Distance from the source to the outer surface.
    double R = 0.0;
    for (std::size_t i = 0; i < count; ++i) R = R + thickness_[i];

    // Direct neutrons: the uncollided point-kernel flux with build-up at the
    // outer surface (the same arithmetic as the transport kernel), converted
    // with the neutron dose coefficient.
    double tau = 0.0;
    double r = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const Lookup& s = layer_[i].sigma;
        if (s.error >= 0) return errors_[static_cast<std::size_t>(s.error)];
        tau = tau + s.value * thickness_[i];
        r = r + thickness_[i];
    }
    const double transmission = std::exp(-tau);
    const double geometric = 1.0 / ((kFourPi * r) * r);
    const double flux = (transmission * geometric) * evaluate_buildup(model, tau);
    if (neutron_dose_.error >= 0) return errors_[static_cast<std::size_t>(neutron_dose_.error)];
    const double neutron_dose = (neutron_dose_.value * flux) * kPicoSievert;

    // Neutron optical depth and radius at the inner surface of each layer.
    depth_in_.resize(count + 1);
    radius_in_.resize(count + 1);
    depth_in_[0] = 0.0;
    radius_in_[0] = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        depth_in_[i + 1] = depth_in_[i] + layer_[i].sigma.value * thickness_[i];
        radius_in_[i + 1] = radius_in_[i] + thickness_[i];
    }

    double photon = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const LayerData& ld = layer_[i];
        if (ld.is_void) continue;
        const double t = thickness_[i];
        // The layer's photon source is a thin shell at its mid-radius, driven
        // by the neutron flux (with build-up) there.
        const double tau_i = depth_in_[i] + ld.sigma.value * t / 2;
        const double r_i = radius_in_[i] + t / 2;
        const double phi_i = std::exp(-tau_i) * (1.0 / (kFourPi * (r_i * r_i))) *
                             evaluate_buildup(model, tau_i);
        const double d = R - r_i;
        const double to_surface = 1.0 / (kFourPi * (d * d));
        const double volume = 4.0 * kPi * (r_i * r_i) * t;
        next_stamp();

        for (std::uint32_t b = ld.nuclide_begin; b < ld.nuclide_end; ++b) {
            const NuclideBlock& nb = nuclide_[b];
            if (nb.atom_density.error >= 0) {
                return errors_[static_cast<std::size_t>(nb.atom_density.error)];
            }
            const double atoms = nb.atom_density.value;

            // Discrete lines: a failing attenuation lookup fails the call, a
            // line without a dose coefficient contributes nothing.
            for (std::uint32_t l = nb.line_begin; l < nb.line_end; ++l) {
                const LineItem& line = line_[l];
                const double emitted = line.cross_section_b * atoms * kBarn * phi_i * volume;
                const std::size_t k = attenuation(line.energy, i, count);
                if (att_error_[k] >= 0) return errors_[static_cast<std::size_t>(att_error_[k])];
                const double* h = photon_dose(line.energy);
                if (h == nullptr) continue;
                photon += emitted * to_surface * att_[k] * *h * kPicoSievert;
            }

            // Continuum: trapezoid bins at their midpoint energies; failing
            // lookups never fail the call (attenuation term 0, bin dropped).
            for (std::uint32_t c = nb.block_begin; c < nb.block_end; ++c) {
                const ContinuumBlock& blk = block_[c];
                const double produced = blk.cross_section_b * atoms * kBarn * phi_i * volume;
                for (std::uint32_t q = blk.bin_begin; q < blk.bin_end; ++q) {
                    const ContinuumBin& bin = bin_[q];
                    const double* h = photon_dose(bin.energy);
                    if (h == nullptr) continue;
                    const std::size_t k = attenuation(bin.energy, i, count);
                    photon += att_[k] * bin.weight * produced * to_surface * *h * kPicoSievert;
                }
            }
        }
    }

    SecondaryGammaResult out;
    out.neutron_dose = neutron_dose;
    out.secondary_photon_dose = photon;
    out.total_dose = neutron_dose + photon;
    out.total_distance_cm = R;
    out.source_strength = 1.0;
    return out;
}

Result<SecondaryGammaResult> secondary_gamma_dose(Layers layers, double energy_ev,
                                                  std::string_view geometry,
                                                  const BuildupModel& neutron_buildup) {
    SecondaryGammaModel model(layers, energy_ev, geometry);
    return model.evaluate(neutron_buildup);
}

}  // namespace corvex
