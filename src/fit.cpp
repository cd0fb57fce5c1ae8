#include "corvex/fit.hpp"

#include <cmath>
#include <limits>

namespace corvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Largest value of xs, NaN entries skipped; -inf when there is none.
double max_skip_nan(std::span<const double> xs) {
    double m = -kInf;
    for (double v : xs) {
        if (v > m) m = v;
    }
    return m;
}

double shin_ishii_curve(double a, double alpha1, double alpha2, double x) {
    return a * std::exp(-alpha1 * x) + (1.0 - a) * std::exp(-alpha2 * x);
}

double saturating_curve(double b, double p, double c, double x) {
    // fmax, not std::max: a NaN x takes the floor instead of propagating
    // through the power (the rate factor is NaN then anyway).
    return b * std::pow(std::fmax(x, fitc::kPowerFloor), p) * (1.0 - std::exp(-c * x));
}

// Sum of squared weighted residuals into `chi2`; false (not finite) as soon
// as the running sum stops being finite.
template <class Curve>
bool chi_square(const CurveData& d, Curve curve, double& chi2) {
    chi2 = 0.0;
    const std::size_t n = d.x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double r = (curve(d.x[i]) - d.b[i]) / d.sigma[i];
        chi2 += r * r;
        if (!std::isfinite(chi2)) return false;
    }
    return true;
}

// Multi-start driver: the best finite minimum over the start table, earlier
// runs winning ties.
template <class Objective, std::size_t M, std::size_t K>
std::array<double, M> multi_start(const Objective& objective,
                                  const std::array<std::array<double, M>, K>& starts,
                                  const std::array<double, M>& steps) {
    std::array<double, M> best = starts[0];
    double best_f = kInf;
    for (const auto& start : starts) {
        NelderMeadResult r = nelder_mead(objective, std::span<const double>(start),
                                         std::span<const double>(steps));
        if (std::isfinite(r.value) && r.value < best_f) {
            best_f = r.value;
            for (std::size_t k = 0; k < M; ++k) best[k] = r.vertex[k];
        }
    }
    return best;
}

// The kernel block and scaled coordinates of a thin-plate-spline system; they
// depend only on the training points, so a fit set computes them once for all
// its quantities.
struct TpsGeometry {
    std::size_t n = 0, d = 0;
    std::vector<double> scales;   // d
    std::vector<double> centres;  // n x d
    std::vector<double> kernel;   // n x n, phi(|u_i - u_j|)
};

TpsGeometry tps_geometry(std::span<const double> x, std::size_t n, std::size_t d) {
    TpsGeometry g;
    g.n = n;
    g.d = d;
    g.scales.assign(d, 0.0);
    for (std::size_t k = 0; k < d; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = std::fabs(x[i * d + k]);
            if (v > s) s = v;
        }
        // Divide only, never shift; axes already within [-1, 1] stay as they are.
        if (s <= fitc::kMinAxisScale) s = fitc::kMinAxisScale;
        g.scales[k] = s;
    }
    g.centres.resize(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < d; ++k) g.centres[i * d + k] = x[i * d + k] / g.scales[k];
    }
    g.kernel.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows through data(): without axes the centres are empty and a row
        // is zero doubles long, which operator[] could not point at.
        const double* ui = g.centres.data() + i * d;
        for (std::size_t j = i; j < n; ++j) {
            const double* uj = g.centres.data() + j * d;
            double s2 = 0.0;
            for (std::size_t k = 0; k < d; ++k) {
                const double diff = ui[k] - uj[k];
                s2 += diff * diff;
            }
            // (a - b)^2 == (b - a)^2 exactly, so the block is symmetric bit
            // for bit. The diagonal is phi(0) = 0 unless a coordinate is NaN.
            const double phi = tps_kernel(std::sqrt(s2));
            g.kernel[i * n + j] = phi;
            g.kernel[j * n + i] = phi;
        }
    }
    return g;
}

TpsModel tps_fit(const TpsGeometry& g, std::span<const double> b, std::span<const double> sigma) {
    const std::size_t n = g.n, d = g.d, N = n + d + 1;
    std::vector<double> A(N * N, 0.0);
    std::vector<double> rhs(N, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) A[i * N + j] = g.kernel[i * n + j];
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Relative uncertainty of B is the absolute uncertainty of ln B: it
        // lets a noisy point miss the surface by that much.
        const double r = b[i] > fitc::kLogFloor ? sigma[i] / b[i] : fitc::kDefaultRelSigma;
        A[i * N + i] += r * r;
        A[i * N + n] = 1.0;
        A[n * N + i] = 1.0;
        for (std::size_t k = 0; k < d; ++k) {
            A[i * N + n + 1 + k] = g.centres[i * d + k];
            A[(n + 1 + k) * N + i] = g.centres[i * d + k];
        }
        rhs[i] = std::log(std::fmax(b[i], fitc::kLogFloor));
    }
    solve_linear(A, rhs, N);

    TpsModel m;
    m.centres = g.centres;
    m.weights.assign(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n));
    m.poly.assign(rhs.begin() + static_cast<std::ptrdiff_t>(n), rhs.end());
    m.axis_scales = g.scales;
    m.n_points = n;
    m.n_dims = d;
    return m;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// ================================================================= curves

double ShinIshii::evaluate(double x) const { return shin_ishii_curve(a, alpha1, alpha2, x); }

double SaturatingPower::evaluate(double x) const {
    return saturating_curve(amplitude, exponent, rate, x);
}

ShinIshiiObjective::ShinIshiiObjective(CurveData data) : data_(data) {
    const double x_max = max_skip_nan(data.x);
    for (int k = 0; k < fitc::kPenaltyGridSize; ++k) {
        grid_[static_cast<std::size_t>(k)] =
            static_cast<double>(k) / static_cast<double>(fitc::kPenaltyGridSize - 1) *
            fitc::kPenaltyExtent * x_max;
    }
}

double ShinIshiiObjective::operator()(const double* theta) const {
    const double a = theta[0], alpha1 = theta[1], alpha2 = theta[2];
    double chi2;
    if (!chi_square(data_, [&](double x) { return shin_ishii_curve(a, alpha1, alpha2, x); },
                    chi2)) {
        return fitc::kSentinel;
    }
    // Keep the curve non-negative on three times the simulated range. With
    // 0 <= a <= 1 both terms are non-negative (or NaN, which never counts),
    // so the penalty is exactly 0 and the grid need not be evaluated.
    double penalty = 0.0;
    if (!(a >= 0.0 && 1.0 - a >= 0.0)) {
        for (double g : grid_) {
            const double v = shin_ishii_curve(a, alpha1, alpha2, g);
            if (v < 0.0) penalty += v * v;
        }
    }
    const double total = chi2 + fitc::kPenaltyWeight * penalty;
    return std::isfinite(total) ? total : fitc::kSentinel;
}

double SaturatingPowerObjective::operator()(const double* theta) const {
    const double b = theta[0], p = theta[1], c = theta[2];
    if (!(b > 0.0) || p < 0.0 || !(c > 0.0) || !std::isfinite(b) || !std::isfinite(p) ||
        !std::isfinite(c)) {
        return fitc::kSentinel;
    }
    double chi2;
    if (!chi_square(data_, [&](double x) { return saturating_curve(b, p, c, x); }, chi2)) {
        return fitc::kSentinel;
    }
    return chi2;
}

// ============================================================ Nelder-Mead

namespace {

// The simplex of one Nelder-Mead run: m + 1 vertices, their values and their
// order by value, with all storage (vertices, centroid, three trial points)
// allocated once. M is the number of parameters where it is known when
// compiling (the one-axis fits have two or three): the loops over the
// coordinates then unroll. M == 0 takes it from `start`.
template <std::size_t M>
class Simplex {
public:
    Simplex(ObjectiveRef objective, std::span<const double> start, std::span<const double> steps)
        : f_(objective), m_(M > 0 ? M : start.size()), store_((m_ + 1) * m_ + 4 * m_),
          value_(m_ + 1), order_(m_ + 1) {
        for (std::size_t j = 0; j <= dim(); ++j) {
            double* v = vertex(j);
            for (std::size_t k = 0; k < dim(); ++k) v[k] = start[k];
            if (j > 0) v[j - 1] += steps[j - 1];
            order_[j] = j;
        }
        for (std::size_t j = 0; j <= dim(); ++j) value_[j] = f_(vertex(j));
    }

    // Stable insertion sort of the vertex order by value; true once the
    // values of the best and worst vertex agree to the tolerance.
    bool sort_and_converged() {
        for (std::size_t i = 1; i <= dim(); ++i) {
            const std::size_t slot = order_[i];
            std::size_t j = i;
            while (j > 0 && value_[slot] < value_[order_[j - 1]]) {
                order_[j] = order_[j - 1];
                --j;
            }
            order_[j] = slot;
        }
        const double best = value_[order_[0]], worst = value_[order_[dim()]];
        return std::fabs(worst - best) < fitc::kRelTolerance * (std::fabs(best) + 1.0);
    }

    // One step: reflect the worst vertex through the centroid of the others,
    // then expand, accept, contract or shrink towards the best.
    void step() {
        double* c = centroid();
        for (std::size_t k = 0; k < dim(); ++k) c[k] = 0.0;
        for (std::size_t i = 0; i < dim(); ++i) {
            const double* v = vertex(order_[i]);
            for (std::size_t k = 0; k < dim(); ++k) c[k] += v[k];
        }
        for (std::size_t k = 0; k < dim(); ++k) c[k] /= static_cast<double>(dim());

        const double f_best = value_[order_[0]], f_worst = value_[order_[dim()]];
        const double fr = trial(trial_point(0), vertex(order_[dim()]), -fitc::kReflect);
        if (fr < f_best) {
            const double fe = trial(trial_point(1), trial_point(0), fitc::kExpand);
            replace_worst(fe < fr ? trial_point(1) : trial_point(0), fe < fr ? fe : fr);
        } else if (fr < value_[order_[dim() - 1]]) {
            replace_worst(trial_point(0), fr);
        } else {
            const double fc = trial(trial_point(2), vertex(order_[dim()]), fitc::kContract);
            if (fc < f_worst) {
                replace_worst(trial_point(2), fc);
            } else {
                shrink();
            }
        }
    }

    NelderMeadResult best() {
        // After the last permitted step the simplex may be unsorted: search it.
        std::size_t best = order_[0];
        for (std::size_t i = 1; i <= dim(); ++i) {
            if (value_[order_[i]] < value_[best]) best = order_[i];
        }
        NelderMeadResult result;
        result.vertex.assign(vertex(best), vertex(best) + dim());
        result.value = f_(result.vertex.data());
        return result;
    }

private:
    std::size_t dim() const noexcept {
        if constexpr (M > 0) {
            return M;
        } else {
            return m_;
        }
    }
    double* vertex(std::size_t slot) { return store_.data() + slot * dim(); }
    double* centroid() { return store_.data() + (dim() + 1) * dim(); }
    double* trial_point(std::size_t t) { return centroid() + (t + 1) * dim(); }

    // out = centroid + factor * (from - centroid), and the objective there.
    // The reflection centroid + kReflect * (centroid - worst) is the factor
    // -kReflect (IEEE negation is exact, so the numbers are the same).
    double trial(double* out, const double* from, double factor) {
        const double* c = centroid();
        for (std::size_t k = 0; k < dim(); ++k) out[k] = c[k] + factor * (from[k] - c[k]);
        return f_(out);
    }

    void replace_worst(const double* point, double value) {
        double* worst = vertex(order_[dim()]);
        for (std::size_t k = 0; k < dim(); ++k) worst[k] = point[k];
        value_[order_[dim()]] = value;
    }

    void shrink() {
        const double* best = vertex(order_[0]);
        for (std::size_t i = 1; i <= dim(); ++i) {
            double* v = vertex(order_[i]);
            for (std::size_t k = 0; k < dim(); ++k) {
                v[k] = best[k] + fitc::kShrink * (v[k] - best[k]);
            }
            value_[order_[i]] = f_(v);
        }
    }

    ObjectiveRef f_;
    std::size_t m_;
    std::vector<double> store_;
    std::vector<double> value_;
    std::vector<std::size_t> order_;
};

template <std::size_t M>
NelderMeadResult run_simplex(ObjectiveRef objective, std::span<const double> start,
                             std::span<const double> steps) {
    Simplex<M> simplex(objective, start, steps);
    for (int iter = 0; iter < fitc::kMaxIterations; ++iter) {
        if (simplex.sort_and_converged()) break;
        simplex.step();
    }
    return simplex.best();
}

}  // namespace

NelderMeadResult nelder_mead(ObjectiveRef objective, std::span<const double> start,
                             std::span<const double> steps) {
    switch (start.size()) {
        case 2: return run_simplex<2>(objective, start, steps);
        case 3: return run_simplex<3>(objective, start, steps);
        default: return run_simplex<0>(objective, start, steps);
    }
}

// ========================================================= one-axis fits

ShinIshii fit_shin_ishii(std::span<const double> x, std::span<const double> b,
                         std::span<const double> sigma) {
    static constexpr std::array<std::array<double, 3>, 8> kStarts{{
        {0.5, 0.1, 0.1},
        {0.5, -0.1, 0.1},
        {0.5, -0.3, 0.3},
        {0.7, -0.1, -0.05},
        {0.7, 0.3, 0.5},
        {0.8, -0.2, 0.4},
        {0.5, -0.05, 0.0},
        {0.3, 0.0, 0.2},
    }};
    static constexpr std::array<double, 3> kSteps{0.2, 0.3, 0.3};
    const ShinIshiiObjective objective(CurveData{x, b, sigma});
    const auto p = multi_start(objective, kStarts, kSteps);
    return ShinIshii{p[0], p[1], p[2]};
}

SaturatingPower fit_saturating_power(std::span<const double> x, std::span<const double> b,
                                     std::span<const double> sigma) {
    // Amplitude guess: the curve's slope from the origin to the largest point.
    const double b0 = std::fmax(max_skip_nan(b), fitc::kPowerFloor) /
                      std::fmax(max_skip_nan(x), fitc::kPowerFloor);
    const std::array<std::array<double, 3>, 6> starts{{
        {b0, 1.0, 1.0},
        {b0, 1.5, 0.5},
        {b0, 0.5, 2.0},
        {2.0 * b0, 1.2, 1.0},
        {0.5 * b0, 0.8, 3.0},
        {b0, 2.0, 0.3},
    }};
    const std::array<double, 3> steps{0.5 * b0, 0.3, 0.5};
    const SaturatingPowerObjective objective(CurveData{x, b, sigma});
    const auto p = multi_start(objective, starts, steps);
    return SaturatingPower{p[0], p[1], p[2]};
}

// ====================================================== thin-plate spline

double tps_kernel(double r) {
    if (r < fitc::kKernelCutoff) return 0.0;
    return r * r * std::log(r);
}

void solve_linear(std::span<double> a, std::span<double> b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(a[k * n + k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            const double v = std::fabs(a[r * n + k]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        // A column without a usable pivot: the system is singular to working
        // precision. Stop here and leave b as transformed so far.
        if (best < fitc::kPivotThreshold) return;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(b[k], b[p]);
        }
        const double* row_k = &a[k * n];
        const double pivot = row_k[k];
        for (std::size_t r = k + 1; r < n; ++r) {
            double* row_r = &a[r * n];
            const double factor = row_r[k] / pivot;
            for (std::size_t j = k; j < n; ++j) row_r[j] -= factor * row_k[j];
            b[r] -= factor * b[k];
        }
    }
    for (std::size_t i = n; i-- > 0;) {
        double t = b[i];
        for (std::size_t j = i + 1; j < n; ++j) t -= a[i * n + j] * b[j];
        b[i] = t / a[i * n + i];
    }
}

TpsModel fit_thin_plate_spline(std::span<const double> x, std::size_t n, std::size_t d,
                               std::span<const double> b, std::span<const double> sigma) {
    return tps_fit(tps_geometry(x, n, d), b, sigma);
}

double TpsModel::surface(std::span<const double> x) const {
    const std::size_t d = n_dims;
    // Scaled query on the stack for the usual handful of axes.
    std::array<double, 16> small;
    std::vector<double> large;
    double* q = small.data();
    if (d > small.size()) {
        large.resize(d);
        q = large.data();
    }
    double s = poly[0];
    for (std::size_t k = 0; k < d; ++k) {
        q[k] = x[k] / axis_scales[k];
        s += poly[k + 1] * q[k];
    }
    for (std::size_t j = 0; j < n_points; ++j) {
        const double* u = centres.data() + j * d;
        double s2 = 0.0;
        for (std::size_t k = 0; k < d; ++k) {
            const double diff = q[k] - u[k];
            s2 += diff * diff;
        }
        s += weights[j] * tps_kernel(std::sqrt(s2));
    }
    return s;
}

double TpsModel::evaluate(std::span<const double> x) const { return std::exp(surface(x)); }

// ================================================================ fit sets

double evaluate_model(const FitModel& model, std::span<const double> x) {
    if (const auto* m = std::get_if<ShinIshii>(&model)) return m->evaluate(x[0]);
    if (const auto* m = std::get_if<SaturatingPower>(&model)) return m->evaluate(x[0]);
    return std::get<TpsModel>(model).evaluate(x);
}

FitSet build_fit_set(std::vector<std::string> axis_names, std::span<const double> x,
                     std::size_t n, std::size_t d,
                     const std::map<std::string, QuantityData, std::less<>>& data) {
    FitSet set;
    set.axis_names = std::move(axis_names);
    set.n_dims = d;
    set.ranges.assign(d, {kInf, -kInf});
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < d; ++k) {
            const double v = x[i * d + k];
            if (v < set.ranges[k].first) set.ranges[k].first = v;
            if (v > set.ranges[k].second) set.ranges[k].second = v;
        }
    }

    std::optional<TpsGeometry> geometry;
    std::vector<double> column;
    if (d == 1) column.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& [key, q] : data) {
        if (d == 1 && ends_with(key, "-coupled-photon")) {
            set.fits.emplace(key, fit_saturating_power(column, q.b, q.sigma));
        } else if (d == 1) {
            set.fits.emplace(key, fit_shin_ishii(column, q.b, q.sigma));
        } else {
            if (!geometry) geometry = tps_geometry(x, n, d);
            set.fits.emplace(key, tps_fit(*geometry, q.b, q.sigma));
        }
    }

    // Totals whose parts are both fitted are the sum of the parts: both
    // build-up factors are referred to the neutron point-kernel dose.
    for (const auto& entry : data) {
        const std::string& t = entry.first;
        if (t.size() < 11 || t.compare(0, 5, "dose-") != 0 || !ends_with(t, "-total")) continue;
        const std::string g = t.substr(5, t.size() - 11);
        std::string neutron = "dose-" + g + "-neutron";
        std::string photon = "dose-" + g + "-coupled-photon";
        if (set.fits.count(neutron) && set.fits.count(photon)) {
            set.fits.erase(t);
            set.composites[t] = {std::move(neutron), std::move(photon)};
        }
    }
    return set;
}

std::optional<double> evaluate_quantity(const FitSet& set, std::string_view key,
                                        std::span<const double> x) {
    if (auto c = set.composites.find(key); c != set.composites.end()) {
        double sum = 0.0;
        for (const std::string& part : c->second) {
            auto f = set.fits.find(part);
            if (f == set.fits.end()) return std::nullopt;
            sum += evaluate_model(f->second, x);
        }
        return sum;
    }
    if (auto f = set.fits.find(key); f != set.fits.end()) return evaluate_model(f->second, x);
    return std::nullopt;
}

std::vector<ExtrapolationRecord> find_extrapolation(const FitSet& set,
                                                    std::span<const double> x) {
    std::vector<ExtrapolationRecord> records;
    for (std::size_t k = 0; k < set.n_dims; ++k) {
        const auto [lo, hi] = set.ranges[k];
        if (x[k] < lo || x[k] > hi) records.push_back({k, x[k], lo, hi});
    }
    return records;
}

}  // namespace corvex
