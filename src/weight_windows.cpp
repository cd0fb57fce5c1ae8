#include "corvex/weight_windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "corvex/constants.hpp"
#include "corvex/data.hpp"

namespace corvex {

namespace {

// Tolerance on radii: a radius this close above a layer boundary is the
// boundary (no sliver of the next layer is added).
constexpr double kRadiusTolerance = 1e-12;
// Floor of importances before logarithms and ratios.
constexpr double kTiny = 1e-300;

// The cut of a shield at radius r: the first `count` layers, the last of
// them `last` thick (count 0: nothing of the shield lies inside r).
struct Truncation {
    std::size_t count = 0;
    double last = 0.0;
};

Truncation truncation(Layers layers, double r) {
    Truncation cut;
    double inner = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const double outer = inner + layers[i].thickness;
        if (outer <= r + kRadiusTolerance) {
            cut = {i + 1, layers[i].thickness};
            inner = outer;
            continue;
        }
        if (inner < r - kRadiusTolerance) cut = {i + 1, r - inner};
        break;
    }
    return cut;
}

// The layers from the centre out to radius r; the layer straddling r is cut.
std::vector<Layer> truncated(Layers layers, double r) {
    const Truncation cut = truncation(layers, r);
    std::vector<Layer> out(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(cut.count));
    if (!out.empty()) out.back() = out.back().with_thickness(cut.last);
    return out;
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
            CORVEX_TRY(SecondaryPhotonResult r,
                       secondary_photon_dose(shield, source.energy.max_energy(), q.geometry, none));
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

// The spreading taken out of the quantity at radius r is that of the surface
// where it was evaluated. Inside the shield that is r; beyond it, the outer
// surface (the shield does not continue, so neither does the attenuation: the
// importance stays at its surface value instead of growing as r^2).
double without_spreading(double q, double r, double outer) {
    const double radius = std::fmin(r, outer);
    return q * 4.0 * kPi * radius * radius;
}

}  // namespace

Result<double> importance(Layers layers, const Source& source, const Quantity& quantity,
                          double r) {
    if (r <= 0.0) return 1.0;
    const std::vector<Layer> shield = truncated(layers, r);
    if (shield.empty()) return 1.0;
    CORVEX_TRY(const double q, quantity_value(shield, source, quantity));
    return without_spreading(q, r, outer_radius(layers));
}

// ------------------------------------------------------ ImportanceFunction

ImportanceFunction::ImportanceFunction(ImportanceFunction&&) noexcept = default;
ImportanceFunction::~ImportanceFunction() = default;

ImportanceFunction::ImportanceFunction(Layers layers, const Source& source,
                                       const Quantity& quantity)
    : layers_(layers),
      outer_(outer_radius(layers)),
      quantity_(quantity),
      particle_(source.particle),
      mono_(source.energy.is_mono) {
    if (quantity.kind == Quantity::Kind::SecondaryPhotonDose) {
        coupled_ = std::make_unique<SecondaryPhotonModel>(layers, source.energy.max_energy(),
                                                          quantity.geometry);
        return;
    }
    if (mono_) {
        points_.push_back({source.energy.mono, 1.0, {}});
    } else {
        // Weight normalisation exactly as the spectrum kernels do it.
        const auto& pairs = source.energy.spectrum;
        auto weights = SpectrumWeights::of(pairs);
        if (!weights) weight_error_ = errors_.add(std::move(weights).error());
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
            sigma_[p * n + i] = errors_.keep(layer_cross_section(layers[i], particle_, pt.energy));
        }
        if (quantity.kind == Quantity::Kind::Dose) {
            pt.dose = errors_.keep(dose_coefficient(particle_, quantity.geometry, pt.energy));
        }
    }
}

Result<double> ImportanceFunction::flux(std::size_t p, std::size_t count, double last) const {
    const double e = points_[p].energy;
    if (!(e > 0.0)) return CoreError::invalid_energy(e);
    const std::size_t n = layers_.size();
    CORVEX_TRY(const ShieldPath path,
               path_through(
                   count, [&](std::size_t i) { return errors_.get(sigma_[p * n + i]); },
                   [&](std::size_t i) { return i + 1 == count ? last : layers_[i].thickness; }));
    return point_kernel(path, BuildupModel::none()).flux;
}

Result<double> ImportanceFunction::value(std::size_t count, double last) {
    if (coupled_) {
        CORVEX_TRY(SecondaryPhotonResult r, coupled_->evaluate(count, last, BuildupModel::none()));
        return r.secondary_photon_dose;
    }
    const bool dose = quantity_.kind == Quantity::Kind::Dose;
    if (mono_) {
        CORVEX_TRY(const double phi, flux(0, count, last));
        if (!dose) return phi;
        CORVEX_TRY(const double h, errors_.get(points_[0].dose));
        return fluence_dose(h, phi);
    }
    if (weight_error_ >= 0) return errors_[weight_error_];
    // The weighted mean of the spectrum kernels: a line without weight is
    // checked but adds nothing.
    double flux_sum = 0.0;
    double dose_sum = 0.0;
    for (std::size_t p = 0; p < points_.size(); ++p) {
        const double w = points_[p].weight;
        CORVEX_TRY(const double phi, flux(p, count, last));
        if (dose) {
            CORVEX_TRY(const double h, errors_.get(points_[p].dose));
            if (w != 0.0) dose_sum += w * fluence_dose(h, phi);
        }
        if (w != 0.0) flux_sum += w * phi;
    }
    return dose ? dose_sum : flux_sum;
}

Result<double> ImportanceFunction::operator()(double r) {
    if (r <= 0.0) return 1.0;
    const Truncation cut = truncation(layers_, r);
    if (cut.count == 0) return 1.0;
    CORVEX_TRY(const double q, value(cut.count, cut.last));
    return without_spreading(q, r, outer_);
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

// The effective depth ln(I_ref / I(r)) over [0, outer], made non-decreasing,
// measured from just off the source (so the geometric singularity at r = 0
// does not enter) or, for secondary photons, from the peak importance;
// `reference` receives the importance it is measured from. The table is
// filled in place: at 16 KB it is not worth a copy per plan.
Status depth_table(Layers layers, const Quantity& quantity, ImportanceFunction& importance_at,
                   DepthTable& table, double& reference) {
    const double outer = outer_radius(layers);
    const double first = layers.empty() ? 0.0 : layers[0].thickness;
    const double r_ref = std::max(first, 1e-6) * 0.001 + 1e-6;
    CORVEX_TRY(double i_ref, importance_at(r_ref));
    std::array<double, DepthTable::kPoints> value;
    for (std::size_t k = 0; k < DepthTable::kPoints; ++k) {
        table.r[k] = (static_cast<double>(k) * outer) / 1024.0;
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
    reference = i_ref;
    for (std::size_t k = 0; k < DepthTable::kPoints; ++k) {
        table.tau[k] =
            k < rising
                ? 0.0
                : std::fmax(0.0, std::log(std::fmax(i_ref, kTiny) / std::fmax(value[k], kTiny)));
    }
    for (std::size_t k = 1; k < DepthTable::kPoints; ++k) {
        table.tau[k] = std::fmax(table.tau[k - 1], table.tau[k]);
    }
    return Ok{};
}

// The depth step of the refinement: log_ratio_per_bin, widened where the
// shield would need more than kMaxRefinementLevels edges (each interval whose
// depth rises by more than a step gets floor(rise / step) of them, at most
// the refined depth / step in all).
double refinement_step(const DepthTable& table, const std::vector<double>& edges,
                       double log_ratio_per_bin) {
    double levels = 0.0, depth = 0.0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const double rise = effective_depth(table, edges[i + 1]) - effective_depth(table, edges[i]);
        if (rise > log_ratio_per_bin) {
            levels += std::floor(rise / log_ratio_per_bin);
            depth += rise;
        }
    }
    return levels > kMaxRefinementLevels ? depth / kMaxRefinementLevels : log_ratio_per_bin;
}

// The radius in [lo, hi] where the effective depth reaches `level`, by bisection.
double radius_at_depth(const DepthTable& table, double lo, double hi, double level) {
    double a = lo, b = hi;
    for (int it = 0; it < 64; ++it) {
        const double mid = (a + b) * 0.5;
        if (level > effective_depth(table, mid)) {
            a = mid;
        } else {
            b = mid;
        }
        if (b - a < 1e-12) break;
    }
    return (a + b) * 0.5;
}

// Each interval whose depth rises by more than one step gets an edge at every
// whole step above its inner end.
std::vector<double> refine(const DepthTable& table, const std::vector<double>& edges,
                           double log_ratio_per_bin) {
    const double step = refinement_step(table, edges, log_ratio_per_bin);
    std::vector<double> refined;
    refined.push_back(edges.front());
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const double lo = edges[i], hi = edges[i + 1];
        const double depth_lo = effective_depth(table, lo);
        const double depth_hi = effective_depth(table, hi);
        if (depth_hi - depth_lo > step) {
            // Bounded by the cap above (step is finite and positive here, or
            // infinite, which no finite rise exceeds).
            const auto levels = static_cast<std::uint64_t>(std::floor((depth_hi - depth_lo) / step));
            for (std::uint64_t k = 1; k <= levels; ++k) {
                const double level = static_cast<double>(k) * step + depth_lo;
                if (std::fabs(depth_hi - level) < 1e-9) continue;  // would coincide with hi
                refined.push_back(radius_at_depth(table, lo, hi, level));
            }
        }
        refined.push_back(hi);
    }
    return refined;
}

// Bins narrower than min_bin_width_cm merged away; the outer edge stays.
std::vector<double> merge_narrow_bins(const std::vector<double>& edges, double min_bin_width_cm) {
    // Kept edges are compacted to the front of a copy, which never grows.
    std::vector<double> merged = edges;
    std::size_t kept = 1;
    for (std::size_t i = 1; i + 1 < edges.size(); ++i) {
        if (edges[i] - merged[kept - 1] >= min_bin_width_cm) merged[kept++] = edges[i];
    }
    const double outer = edges.back();
    if (outer - merged[kept - 1] >= min_bin_width_cm || kept == 1) {
        merged[kept++] = outer;
    } else {
        merged[kept - 1] = outer;
    }
    merged.resize(kept);
    return merged;
}

// `peak`, when given, receives the reference importance the depths were
// measured from.
Result<std::vector<double>> radial_grid_with(Layers layers, const Quantity& quantity,
                                             ImportanceFunction& importance_at,
                                             double log_ratio_per_bin, double min_bin_width_cm,
                                             double* peak = nullptr) {
    double reference = 0.0;
    DepthTable table;
    if (auto made = depth_table(layers, quantity, importance_at, table, reference); !made) {
        return std::move(made).error();
    }
    if (peak) *peak = reference;
    if (layers.empty()) return std::vector<double>{0.0};

    std::vector<double> edges{0.0};
    double running = 0.0;
    for (const Layer& layer : layers) edges.push_back(running += layer.thickness);
    if (log_ratio_per_bin > 0.0 && std::isfinite(log_ratio_per_bin)) {
        edges = refine(table, edges, log_ratio_per_bin);
    }
    // Edges a double cannot tell apart: layer boundaries whose running sum
    // does not grow (a 1 cm layer after one of 2^53 cm), or refinement levels
    // inside a sliver narrower than the bisection resolution, all landing on
    // the same radius. The edges are non-decreasing here; one of each value
    // is kept, so every bin has a width.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    if (min_bin_width_cm > 0.0 && edges.size() > 1) edges = merge_narrow_bins(edges, min_bin_width_cm);
    return edges;
}

}  // namespace

Result<std::vector<double>> radial_grid(Layers layers, const Source& source,
                                        const Quantity& quantity, double log_ratio_per_bin,
                                        double min_bin_width_cm) {
    ImportanceFunction importance_at(layers, source, quantity);
    return radial_grid_with(layers, quantity, importance_at, log_ratio_per_bin, min_bin_width_cm);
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

bool has_energy_in(const Source& source, double lo, double hi) {
    if (source.energy.is_mono) return lo <= source.energy.mono && source.energy.mono <= hi;
    for (const auto& pr : source.energy.spectrum) {
        if (lo <= pr.first && pr.first <= hi) return true;
    }
    return false;
}

// The importance at the midpoints of the radial bins for energy bin [lo, hi]:
// the source's own importance when it emits in the bin, else that of a
// monoenergetic source at the bin's logarithmic centre. Floored at kTiny; a
// failed evaluation takes the floor.
std::vector<double> bin_importances(Layers layers, const Source& source, const Quantity& quantity,
                                    std::span<const double> r_grid, double lo, double hi,
                                    ImportanceFunction* for_source) {
    const bool own = has_energy_in(source, lo, hi);
    std::unique_ptr<ImportanceFunction> made;
    ImportanceFunction* importance_at = own ? for_source : nullptr;
    if (importance_at == nullptr) {
        made = std::make_unique<ImportanceFunction>(
            layers, own ? source : Source{source.particle, EnergySpec::make_mono(std::sqrt(lo * hi))},
            quantity);
        importance_at = made.get();
    }
    std::vector<double> row(r_grid.size() - 1);
    for (std::size_t j = 0; j < row.size(); ++j) {
        const double mid = (r_grid[j] + r_grid[j + 1]) * 0.5;
        auto v = (*importance_at)(mid);
        // Floored, but a NaN is kept here: it takes the floor bound below.
        row[j] = v ? std::max(*v, kTiny) : kTiny;
    }
    return row;
}

std::vector<std::vector<double>> lower_bounds_with(Layers layers, const Source& source,
                                                   const Quantity& quantity,
                                                   std::span<const double> r_grid,
                                                   std::span<const double> energy_bounds,
                                                   ImportanceFunction* for_source) {
    std::vector<std::vector<double>> rows;
    if (r_grid.size() < 2 || energy_bounds.size() < 2) return rows;
    rows.reserve(energy_bounds.size() - 1);
    for (std::size_t g = 0; g + 1 < energy_bounds.size(); ++g) {
        rows.push_back(bin_importances(layers, source, quantity, r_grid, energy_bounds[g],
                                       energy_bounds[g + 1], for_source));
    }
    // Normalised to the largest; none below 1e-6 of it.
    double largest = kTiny;
    for (const auto& row : rows) {
        for (double v : row) largest = std::fmax(largest, v);  // NaN ignored
    }
    for (auto& row : rows) {
        for (double& v : row) v = std::fmax(v, 1e-6 * largest) / largest;  // NaN -> 1e-6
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
                                                           const Quantity& quantity,
                                                           double log_ratio_per_bin,
                                                           double min_bin_width_cm,
                                                           Particle target) {
    using Plan = std::optional<WeightWindowPlan>;
    const double outer = outer_radius(layers);
    if (layers.empty() || !(outer > 0.0)) return Plan{};

    ImportanceFunction importance_at(layers, source, quantity);
    CORVEX_TRY(double i_in, importance_at(1e-6 * outer));
    CORVEX_TRY(const double i_out, importance_at(outer));
    double peak = 0.0;
    CORVEX_TRY(std::vector<double> r_grid,
               radial_grid_with(layers, quantity, importance_at, log_ratio_per_bin,
                                min_bin_width_cm, &peak));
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
