#include "mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "data.hpp"

namespace corvex {

namespace {

constexpr double kPi = 3.141592653589793;
// 4 pi of the point-kernel spreading 1/(4 pi R^2), as in the transport kernel.
constexpr double kFourPi = 12.566370614359172;
constexpr double kPicoSievert = 1e-12;
// Tolerance on radii: a radius this close above a layer boundary is the
// boundary (no sliver of the next layer is added).
constexpr double kRadiusTolerance = 1e-12;
// Floor of importances before logarithms and ratios.
constexpr double kTiny = 1e-300;

// The layers from the centre out to radius r; the layer straddling r is cut.
void truncate(Layers layers, double r, std::vector<Layer>& out) {
    out.clear();
    double inner = 0.0;
    for (const Layer& layer : layers) {
        const double outer = inner + layer.thickness;
        if (outer <= r + kRadiusTolerance) {
            out.push_back(layer);
            inner = outer;
            continue;
        }
        if (inner < r - kRadiusTolerance) out.push_back(layer.with_thickness(r - inner));
        break;
    }
}

// The same cut as a count of layers and the thickness of the last one
// (count 0: nothing of the shield lies inside r).
void truncation(Layers layers, double r, std::size_t& count, double& last) {
    count = 0;
    last = 0.0;
    double inner = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const double outer = inner + layers[i].thickness;
        if (outer <= r + kRadiusTolerance) {
            count = i + 1;
            last = layers[i].thickness;
            inner = outer;
            continue;
        }
        if (inner < r - kRadiusTolerance) {
            count = i + 1;
            last = r - inner;
        }
        break;
    }
}

// The quantity at the outer surface of `shield`, per source particle, with
// no build-up.
Result<double> quantity_value(Layers shield, const Source& source, const Quantity& q) {
    const BuildupModel none = BuildupModel::none();
    switch (q.kind) {
        case Quantity::Kind::Flux: {
            CORVEX_TRY(CalcResult r, source_flux(shield, source, none));
            return r.flux;
        }
        case Quantity::Kind::Dose: {
            CORVEX_TRY(CalcResult r, source_dose(shield, source, q.geometry, none));
            if (!r.dose) return CoreError::data_loading("dose missing");
            return *r.dose;
        }
        case Quantity::Kind::SecondaryPhotonDose: {
            // The photons follow the neutrons of the highest source energy;
            // the source particle is not consulted.
            CORVEX_TRY(SecondaryGammaResult r,
                       secondary_gamma_dose(shield, source.energy.max_energy(), q.geometry, none));
            return r.secondary_photon_dose;
        }
    }
    return CoreError::data_loading("unknown quantity");
}

double outer_radius(Layers layers) {
    double r = 0.0;
    for (const Layer& layer : layers) r += layer.thickness;
    return r;
}

}  // namespace

Result<double> importance(Layers layers, const Source& source, const Quantity& quantity,
                          double r) {
    if (r <= 0.0) return 1.0;
    std::vector<Layer> shield;
    shield.reserve(layers.size());
    truncate(layers, r, shield);
    if (shield.empty()) return 1.0;
    CORVEX_TRY(double q, quantity_value(shield, source, quantity));
    // The spreading taken out is that of the surface where Q was evaluated.
    // Inside the shield that is r; beyond it, the outer surface (the shield
    // does not continue, so neither does the attenuation: the importance
    // stays at its surface value instead of growing as r^2).
    const double radius = std::fmin(r, outer_radius(layers));
    return q * 4.0 * kPi * radius * radius;
}

// ------------------------------------------------------ ImportanceFunction

ImportanceFunction::ImportanceFunction(ImportanceFunction&&) noexcept = default;
ImportanceFunction::~ImportanceFunction() = default;

ImportanceFunction::Lookup ImportanceFunction::store(Result<double>&& r) {
    if (r) return Lookup{*r, -1};
    errors_.push_back(std::move(r).error());
    return Lookup{0.0, static_cast<std::int32_t>(errors_.size() - 1)};
}

ImportanceFunction::ImportanceFunction(Layers layers, const Source& source,
                                       const Quantity& quantity)
    : layers_(layers),
      outer_(outer_radius(layers)),
      quantity_(quantity),
      particle_(source.particle),
      mono_(source.energy.is_mono) {
    if (quantity.kind == Quantity::Kind::SecondaryPhotonDose) {
        coupled_ = std::make_unique<SecondaryGammaModel>(layers, source.energy.max_energy(),
                                                         quantity.geometry);
        return;
    }
    if (mono_) {
        points_.push_back({source.energy.mono, 1.0, {}});
    } else {
        // Weight normalisation exactly as the spectrum kernels do it.
        const auto& pairs = source.energy.spectrum;
        auto weights = SpectrumWeights::of(pairs);
        if (!weights) weight_error_ = store(std::move(weights).error()).error;
        for (const auto& pr : pairs) {
            points_.push_back({pr.first, weights ? (*weights)(pr.second) : 0.0, {}});
        }
    }
    const std::size_t n = layers.size();
    sigma_.resize(points_.size() * n);
    for (std::size_t p = 0; p < points_.size(); ++p) {
        Point& pt = points_[p];
        // A non-positive energy fails before any lookup; nothing to prepare.
        if (!(pt.energy > 0.0)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            sigma_[p * n + i] = store(layer_cross_section(layers[i], particle_, pt.energy));
        }
        if (quantity.kind == Quantity::Kind::Dose) {
            pt.dose = store(dose_coefficient(particle_, quantity.geometry, pt.energy));
        }
    }
}

Result<double> ImportanceFunction::flux(std::size_t p, std::size_t count, double last) const {
    const double e = points_[p].energy;
    if (!(e > 0.0)) return CoreError::invalid_energy(e);
    const std::size_t n = layers_.size();
    double tau = 0.0;
    double r = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const Lookup& s = sigma_[p * n + i];
        if (s.error >= 0) return errors_[static_cast<std::size_t>(s.error)];
        const double t = i + 1 == count ? last : layers_[i].thickness;
        tau = tau + s.value * t;
        r = r + t;
    }
    const double transmission = std::exp(-tau);
    const double geometric = 1.0 / ((kFourPi * r) * r);
    return (transmission * geometric) * evaluate_buildup(BuildupModel::none(), tau);
}

Result<double> ImportanceFunction::value(std::size_t count, double last) {
    if (coupled_) {
        CORVEX_TRY(SecondaryGammaResult r, coupled_->evaluate(count, last, BuildupModel::none()));
        return r.secondary_photon_dose;
    }
    const bool dose = quantity_.kind == Quantity::Kind::Dose;
    if (mono_) {
        CORVEX_TRY(double phi, flux(0, count, last));
        if (!dose) return phi;
        const Lookup& h = points_[0].dose;
        if (h.error >= 0) return errors_[static_cast<std::size_t>(h.error)];
        return (h.value * phi) * kPicoSievert;
    }
    if (weight_error_ >= 0) return errors_[static_cast<std::size_t>(weight_error_)];
    double flux_sum = 0.0;
    double dose_sum = 0.0;
    for (std::size_t p = 0; p < points_.size(); ++p) {
        const double w = points_[p].weight;
        CORVEX_TRY(double phi, flux(p, count, last));
        if (dose) {
            const Lookup& h = points_[p].dose;
            if (h.error >= 0) return errors_[static_cast<std::size_t>(h.error)];
            if (w != 0.0) dose_sum += w * ((h.value * phi) * kPicoSievert);
        }
        if (w != 0.0) flux_sum += w * phi;
    }
    return dose ? dose_sum : flux_sum;
}

Result<double> ImportanceFunction::operator()(double r) {
    if (r <= 0.0) return 1.0;
    std::size_t count;
    double last;
    truncation(layers_, r, count, last);
    if (count == 0) return 1.0;
    CORVEX_TRY(double q, value(count, last));
    const double radius = std::fmin(r, outer_);
    return q * 4.0 * kPi * radius * radius;
}

// ------------------------------------------------------------- radial grid

double effective_depth(const DepthTable& t, double x) noexcept {
    constexpr std::size_t last = DepthTable::kPoints - 1;
    if (x <= t.r[0]) return t.tau[0];
    if (x >= t.r[last]) return t.tau[last];
    // Largest k with r_k <= x (r_0 <= x < r_last here).
    std::size_t lo = 0, hi = last;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (t.r[mid] <= x) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const std::size_t k = lo;
    return t.tau[k] + (x - t.r[k]) / std::max(t.r[k + 1] - t.r[k], 1e-30) *
                          (t.tau[k + 1] - t.tau[k]);
}

namespace {

// `peak`, when given, receives the reference importance the depths were
// measured from.
Result<std::vector<double>> radial_grid_with(Layers layers, const Quantity& quantity,
                                             ImportanceFunction& importance_at, double L, double W,
                                             double* peak = nullptr) {
    std::vector<double> bounds;
    bounds.reserve(layers.size());
    double running = 0.0;
    for (const Layer& layer : layers) {
        running += layer.thickness;
        bounds.push_back(running);
    }
    const double R = bounds.empty() ? 0.0 : bounds.back();
    const double first = bounds.empty() ? 0.0 : bounds.front();

    // Effective depth relative to a point just off the source, so the
    // geometric singularity at r = 0 does not enter.
    const double r_ref = std::max(first, 1e-6) * 0.001 + 1e-6;
    CORVEX_TRY(double i_ref, importance_at(r_ref));
    DepthTable table;
    std::array<double, DepthTable::kPoints> value;
    for (std::size_t k = 0; k < DepthTable::kPoints; ++k) {
        table.r[k] = (static_cast<double>(k) * R) / 1024.0;
        CORVEX_TRY(value[k], importance_at(table.r[k]));
    }
    // Radii before this table point have depth 0.
    std::size_t rising = 0;
    if (quantity.kind == Quantity::Kind::SecondaryPhotonDose) {
        // Secondary photons are made in the shield: just off the source
        // there is hardly any material behind them yet, so their importance
        // starts near 0, rises while production accumulates and only then
        // falls. Depths are measured from its peak (r = 0 excepted, where the
        // importance is 1 by convention) and are 0 on the way up, not taken
        // from a point where nothing has been produced yet. Flux and dose fall
        // from the source outwards and keep the reference just off the source.
        for (std::size_t k = 1; k < DepthTable::kPoints; ++k) {
            if (value[k] > i_ref) {
                i_ref = value[k];
                rising = k;
            }
        }
    }
    if (peak) *peak = i_ref;
    for (std::size_t k = 0; k < DepthTable::kPoints; ++k) {
        table.tau[k] =
            k < rising
                ? 0.0
                : std::fmax(0.0, std::log(std::fmax(i_ref, kTiny) / std::fmax(value[k], kTiny)));
    }
    for (std::size_t k = 1; k < DepthTable::kPoints; ++k) {
        table.tau[k] = std::fmax(table.tau[k - 1], table.tau[k]);
    }

    if (layers.empty()) return std::vector<double>{0.0};

    std::vector<double> edges;
    edges.reserve(bounds.size() + 1);
    edges.push_back(0.0);
    edges.insert(edges.end(), bounds.begin(), bounds.end());

    if (L > 0.0 && std::isfinite(L)) {
        // Each interval whose depth rises by more than one step gets an edge
        // at every whole step above its inner end. The number of such edges
        // grows without bound as the step shrinks; beyond the cap the step is
        // widened so that the total stays under it (floor((H-F)/step) summed
        // over the intervals is at most the refined depth / step).
        double step = L;
        {
            double levels = 0.0, depth = 0.0;
            for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
                const double rise =
                    effective_depth(table, edges[i + 1]) - effective_depth(table, edges[i]);
                if (rise > L) {
                    levels += std::floor(rise / L);
                    depth += rise;
                }
            }
            if (levels > kMaxRefinementLevels) step = depth / kMaxRefinementLevels;
        }
        std::vector<double> refined;
        refined.push_back(edges.front());
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            const double lo = edges[i], hi = edges[i + 1];
            const double F = effective_depth(table, lo);
            const double H = effective_depth(table, hi);
            if (H - F > step) {
                // Bounded by the cap above (step is finite and positive here,
                // or infinite, which no finite rise exceeds).
                const auto J = static_cast<std::uint64_t>(std::floor((H - F) / step));
                for (std::uint64_t K = 1; K <= J; ++K) {
                    const double level = static_cast<double>(K) * step + F;
                    if (std::fabs(H - level) < 1e-9) continue;  // would coincide with hi
                    double a = lo, b = hi;
                    for (int it = 0; it < 64; ++it) {
                        const double m = (a + b) * 0.5;
                        if (level > effective_depth(table, m)) {
                            a = m;
                        } else {
                            b = m;
                        }
                        if (b - a < 1e-12) break;
                    }
                    refined.push_back((a + b) * 0.5);
                }
            }
            refined.push_back(hi);
        }
        edges = std::move(refined);
    }

    // Edges a double cannot tell apart: layer boundaries whose running sum
    // does not grow (a 1 cm layer after one of 2^53 cm), or refinement levels
    // inside a sliver narrower than the bisection resolution, all landing on
    // the same radius. The edges are non-decreasing here; one of each value
    // is kept, so every bin has a width.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    if (W > 0.0 && edges.size() > 1) {
        std::vector<double> merged;
        merged.reserve(edges.size());
        merged.push_back(edges.front());
        for (std::size_t i = 1; i + 1 < edges.size(); ++i) {
            if (edges[i] - merged.back() >= W) merged.push_back(edges[i]);
        }
        const double outer = edges.back();
        if (outer - merged.back() >= W || merged.size() == 1) {
            merged.push_back(outer);
        } else {
            merged.back() = outer;
        }
        edges = std::move(merged);
    }
    return edges;
}

}  // namespace

Result<std::vector<double>> radial_grid(Layers layers, const Source& source,
                                        const Quantity& quantity, double L, double W) {
    ImportanceFunction importance_at(layers, source, quantity);
    return radial_grid_with(layers, quantity, importance_at, L, W);
}

GridDiagnostics grid_diagnostics(std::span<const double> r_grid, Layers layers) {
    GridDiagnostics d;
    const std::size_t m = r_grid.size();
    d.n_bins = m == 0 ? 0 : m - 1;
    if (m >= 2) {
        double min_w = std::numeric_limits<double>::infinity();
        double max_w = 0.0;
        for (std::size_t i = 0; i + 1 < m; ++i) {
            const double w = r_grid[i + 1] - r_grid[i];
            if (!std::isnan(w)) {
                min_w = std::min(min_w, w);
                max_w = std::max(max_w, w);
            }
            // The bin counts as void when its midpoint lies in a layer
            // [C, C + t) without material; outside every layer it does not.
            const double mid = (r_grid[i] + r_grid[i + 1]) / 2;
            double inner = 0.0;
            for (const Layer& layer : layers) {
                const double outer = inner + layer.thickness;
                if (mid >= inner && mid < outer) {
                    if (!layer.material) ++d.bins_in_voids;
                    break;
                }
                inner = outer;
            }
        }
        d.min_bin_width_cm = std::isfinite(min_w) ? min_w : 0.0;
        d.max_bin_width_cm = max_w;
    }
    d.total_thickness_cm = outer_radius(layers);
    return d;
}

// -------------------------------------------------- energy bounds and plan

std::array<double, 2> energy_bounds_for(const Source& source, Particle target) {
    const double e_max = source.energy.max_energy();
    // Neutrons are followed down to thermal energies.
    if (target == Particle::Neutron) return {1e-5, std::fmax(1.1 * e_max, 1e7)};
    if (source.particle == Particle::Photon) return {1000.0, 1.1 * e_max};
    // Photons made by neutrons: capture and inelastic lines reach several MeV
    // whatever the neutron energy, so the bin reaches at least 10 MeV.
    return {1000.0, std::fmax(1.1 * e_max, 1e7)};
}

namespace {

std::vector<std::vector<double>> lower_bounds_with(Layers layers, const Source& source,
                                                   const Quantity& quantity,
                                                   std::span<const double> r_grid,
                                                   std::span<const double> energy_bounds,
                                                   ImportanceFunction* for_source) {
    std::vector<std::vector<double>> rows;
    if (r_grid.size() < 2 || energy_bounds.size() < 2) return rows;
    const std::size_t nr = r_grid.size() - 1, ne = energy_bounds.size() - 1;

    auto has_energy_in = [&](double lo, double hi) {
        if (source.energy.is_mono) return lo <= source.energy.mono && source.energy.mono <= hi;
        for (const auto& pr : source.energy.spectrum) {
            if (lo <= pr.first && pr.first <= hi) return true;
        }
        return false;
    };

    rows.reserve(ne);
    for (std::size_t g = 0; g < ne; ++g) {
        const double lo = energy_bounds[g], hi = energy_bounds[g + 1];
        // A bin without a source energy is represented by a monoenergetic
        // source at its logarithmic centre.
        const bool own = has_energy_in(lo, hi);
        const Source bin_source =
            own ? source : Source{source.particle, EnergySpec::make_mono(std::sqrt(lo * hi))};
        std::unique_ptr<ImportanceFunction> made;
        ImportanceFunction* importance_at = own ? for_source : nullptr;
        if (importance_at == nullptr) {
            made = std::make_unique<ImportanceFunction>(layers, bin_source, quantity);
            importance_at = made.get();
        }
        std::vector<double> row(nr);
        for (std::size_t j = 0; j < nr; ++j) {
            const double mid = (r_grid[j] + r_grid[j + 1]) * 0.5;
            auto v = (*importance_at)(mid);
            // Floored, but a NaN is kept here: it takes the floor bound below.
            row[j] = v ? std::max(*v, kTiny) : kTiny;
        }
        rows.push_back(std::move(row));
    }

    double M = kTiny;
    for (const auto& row : rows) {
        for (double v : row) M = std::fmax(M, v);  // NaN ignored
    }
    for (auto& row : rows) {
        for (double& v : row) v = std::fmax(v, 1e-6 * M) / M;  // NaN -> 1e-6 M / M
    }
    return rows;
}

}  // namespace

std::vector<std::vector<double>> lower_bounds_for(Layers layers, const Source& source,
                                                  const Quantity& quantity,
                                                  std::span<const double> r_grid,
                                                  std::span<const double> energy_bounds) {
    return lower_bounds_with(layers, source, quantity, r_grid, energy_bounds, nullptr);
}

Result<std::optional<WeightWindowPlan>> weight_window_plan(Layers layers, const Source& source,
                                                           const Quantity& quantity, double L,
                                                           double W, Particle target) {
    using Plan = std::optional<WeightWindowPlan>;
    const double T = outer_radius(layers);
    if (layers.empty() || !(T > 0.0)) return Plan{};

    ImportanceFunction importance_at(layers, source, quantity);
    CORVEX_TRY(double i_in, importance_at(1e-6 * T));
    CORVEX_TRY(double i_out, importance_at(T));
    double peak = 0.0;
    CORVEX_TRY(std::vector<double> r_grid,
               radial_grid_with(layers, quantity, importance_at, L, W, &peak));
    // The depth the windows must bridge: from just off the source for flux
    // and dose, from the peak of production for secondary photons (whose
    // importance just off the source is close to 0).
    if (quantity.kind == Quantity::Kind::SecondaryPhotonDose) i_in = std::fmax(i_in, peak);
    double tau_total = std::log(std::fmax(i_in, kTiny) / std::fmax(i_out, kTiny));
    tau_total = std::fmax(tau_total, 0.0);
    // Skip gate: weight windows do not pay off below three e-folds of
    // attenuation or with fewer than three radial bins.
    if (tau_total < 3.0 || r_grid.size() < 4) return Plan{};

    WeightWindowPlan plan;
    const auto eb = energy_bounds_for(source, target);
    plan.energy_bounds.assign(eb.begin(), eb.end());
    plan.lower_bounds =
        lower_bounds_with(layers, source, quantity, r_grid, plan.energy_bounds, &importance_at);
    plan.r_grid = std::move(r_grid);
    plan.tau_total = tau_total;
    return Plan{std::move(plan)};
}

}  // namespace corvex
