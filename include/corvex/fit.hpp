// Build-up factor fits over a set of Monte Carlo points.
//
// One axis (typically one layer thickness): each quantity's build-up factor is
// a three-parameter curve fitted by weighted least squares with a multi-start
// Nelder-Mead simplex,
//   - Shin-Ishii double exponential  B(x) = a e^(-alpha1 x) + (1 - a) e^(-alpha2 x),
//     whose value at x = 0 is 1 (no material, no build-up), for every quantity
//     except secondary photons;
//   - a saturating power law         B(x) = b max(x, 1e-12)^p (1 - e^(-c x)),
//     zero at x = 0, for the coupled secondary-photon dose of a neutron
//     source, which only exists once there is material to produce it.
// Several axes: a thin-plate-spline surface over the scaled axes, fitted to
// ln B with each point's relative Monte Carlo uncertainty as a smoothing term.
//
// Everything here is deterministic numerics on plain arrays: the constants,
// evaluation orders and tie rules are part of the contract, so that two
// faithful implementations agree to rounding. Nothing fails; degenerate input
// (NaN, duplicated points, singular systems) yields a model whose values may
// be meaningless but never a crash or a hang.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvex {

// ------------------------------------------------------------- constants

namespace fitc {
// Objective value of an invalid parameter vector or a non-finite objective.
inline constexpr double kSentinel = 1e30;
// Non-negativity penalty of the Shin-Ishii curve on [0, 3 x_max].
inline constexpr int kPenaltyGridSize = 100;
inline constexpr double kPenaltyExtent = 3.0;
inline constexpr double kPenaltyWeight = 1000.0;
// Floor of the power-law base and of the two maxima in its amplitude guess.
inline constexpr double kPowerFloor = 1e-12;
// Nelder-Mead: reflection, expansion, contraction, shrink; limits.
inline constexpr double kReflect = 1.0;
inline constexpr double kExpand = 2.0;
inline constexpr double kContract = 0.5;
inline constexpr double kShrink = 0.5;
inline constexpr int kMaxIterations = 1000;
inline constexpr double kRelTolerance = 1e-10;
// Thin-plate spline.
inline constexpr double kMinAxisScale = 1.0;
inline constexpr double kLogFloor = 1e-30;
inline constexpr double kDefaultRelSigma = 0.05;
inline constexpr double kKernelCutoff = 1e-12;
inline constexpr double kPivotThreshold = 1e-15;
}  // namespace fitc

// ---------------------------------------------------------------- models

struct ShinIshii {
    double a = 0.0, alpha1 = 0.0, alpha2 = 0.0;
    double evaluate(double x) const;
};

struct SaturatingPower {
    double amplitude = 0.0, exponent = 0.0, rate = 0.0;
    double evaluate(double x) const;
};

// Thin-plate spline over scaled coordinates; models ln B.
struct TpsModel {
    std::vector<double> centres;      // n x d, row-major: training points / axis scales
    std::vector<double> weights;      // n kernel weights
    std::vector<double> poly;         // d + 1: constant, then one per axis
    std::vector<double> axis_scales;  // d divisors
    std::size_t n_points = 0;
    std::size_t n_dims = 0;

    // exp(S(x / s)) at a query of n_dims coordinates in axis order.
    double evaluate(std::span<const double> x) const;
    // The surface S before the exponential (used by tests of the side conditions).
    double surface(std::span<const double> x) const;
};

using FitModel = std::variant<ShinIshii, SaturatingPower, TpsModel>;

// A model's value at x (a one-dimensional model reads x[0]).
double evaluate_model(const FitModel& model, std::span<const double> x);

// ------------------------------------------------------ one-axis fitting

// Weighted least-squares input of one quantity along one axis.
struct CurveData {
    std::span<const double> x;      // axis values, as given
    std::span<const double> b;      // build-up factors
    std::span<const double> sigma;  // absolute standard deviations (>= 1e-10)
};

// Shin-Ishii objective: chi-square plus 1000 x the sum of squares of the
// curve's negative values on a 100-point grid over [0, 3 x_max].
class ShinIshiiObjective {
public:
    explicit ShinIshiiObjective(CurveData data);
    double operator()(const double* theta) const;
    const std::array<double, fitc::kPenaltyGridSize>& grid() const { return grid_; }

private:
    CurveData data_;
    std::array<double, fitc::kPenaltyGridSize> grid_{};
};

// Saturating power objective: chi-square over b > 0, p >= 0, c > 0.
class SaturatingPowerObjective {
public:
    explicit SaturatingPowerObjective(CurveData data) : data_(data) {}
    double operator()(const double* theta) const;

private:
    CurveData data_;
};

struct NelderMeadResult {
    std::vector<double> vertex;
    double value = 0.0;
};

// A non-owning reference to an objective: parameter vector -> value (never NaN).
struct ObjectiveRef {
    double (*call)(const void* context, const double* theta);
    const void* context;

    template <class F>
    static ObjectiveRef to(const F& f) {
        return {[](const void* c, const double* t) { return (*static_cast<const F*>(c))(t); },
                &f};
    }
    double operator()(const double* theta) const { return call(context, theta); }
};

// Derivative-free simplex minimiser (any number of parameters m >= 1).
NelderMeadResult nelder_mead(ObjectiveRef objective, std::span<const double> start,
                             std::span<const double> steps);

template <class F>
NelderMeadResult nelder_mead(const F& objective, std::span<const double> start,
                             std::span<const double> steps) {
    return nelder_mead(ObjectiveRef::to(objective), start, steps);
}

ShinIshii fit_shin_ishii(std::span<const double> x, std::span<const double> b,
                         std::span<const double> sigma);
SaturatingPower fit_saturating_power(std::span<const double> x, std::span<const double> b,
                                     std::span<const double> sigma);

// ---------------------------------------------------- multi-axis fitting

// phi(r) = r^2 ln r, cut to 0 below 1e-12.
double tps_kernel(double r);

// Gaussian elimination with partial pivoting, in place: on return b holds the
// solution and A is destroyed. When the largest pivot left in a column is
// below 1e-15 the elimination stops at once, without back substitution, and b
// holds the right-hand side as transformed so far.
void solve_linear(std::span<double> a, std::span<double> b, std::size_t n);

// x: n x d row-major.
TpsModel fit_thin_plate_spline(std::span<const double> x, std::size_t n, std::size_t d,
                               std::span<const double> b, std::span<const double> sigma);

// --------------------------------------------------------------- fit sets

struct QuantityData {
    std::vector<double> b;      // build-up factor per point, point order
    std::vector<double> sigma;  // its absolute standard deviation
};

struct ExtrapolationRecord {
    std::size_t axis = 0;
    double value = 0.0, min = 0.0, max = 0.0;
};

struct FitSet {
    std::vector<std::string> axis_names;             // sorted ascending
    std::vector<std::pair<double, double>> ranges;   // (min, max) per axis
    std::map<std::string, FitModel, std::less<>> fits;
    std::map<std::string, std::vector<std::string>, std::less<>> composites;
    std::size_t n_dims = 0;
};

// Fit every quantity: one axis -> Shin-Ishii (saturating power for keys ending
// in "-coupled-photon"); any other number of axes -> thin-plate spline. A
// "dose-{g}-total" whose neutron and coupled-photon parts are both fitted
// becomes the sum of the two.
FitSet build_fit_set(std::vector<std::string> axis_names, std::span<const double> x,
                     std::size_t n, std::size_t d,
                     const std::map<std::string, QuantityData, std::less<>>& data);

std::optional<double> evaluate_quantity(const FitSet& set, std::string_view key,
                                        std::span<const double> x);

// The axes on which x leaves the training range, in axis order.
std::vector<ExtrapolationRecord> find_extrapolation(const FitSet& set,
                                                    std::span<const double> x);

}  // namespace corvex
