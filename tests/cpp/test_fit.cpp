// Numerics of the build-up fits pinned directly: the pivoting solver and its
// early stop, the spline kernel cut-off, the objective sentinels and penalty,
// the simplex minimiser, and the fit-set bookkeeping.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvex/fit.hpp"

namespace corvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------ solve_linear

TEST(SolveLinear, SolvesARegularSystem) {
    // 2x + y - z = 8, -3x - y + 2z = -11, -2x + y + 2z = -3  ->  (2, 3, -1)
    std::vector<double> a{2, 1, -1, -3, -1, 2, -2, 1, 2};
    std::vector<double> b{8, -11, -3};
    solve_linear(a, b, 3);
    EXPECT_NEAR(b[0], 2.0, 1e-14);
    EXPECT_NEAR(b[1], 3.0, 1e-14);
    EXPECT_NEAR(b[2], -1.0, 1e-14);
}

TEST(SolveLinear, StopsOnATinyPivotWithoutBackSubstitution) {
    // Column 0 pivots on row 1 (|4| > |2|); row 1 then becomes zero, so
    // column 1 has no pivot and b is left as transformed: (3, 1 - 0.5*3).
    std::vector<double> a{2, 1, 4, 2};
    std::vector<double> b{1, 3};
    solve_linear(a, b, 2);
    EXPECT_EQ(b[0], 3.0);
    EXPECT_EQ(b[1], -0.5);
}

TEST(SolveLinear, FirstMaximalRowWinsThePivot) {
    // |1| == |-1|: row 0 stays the pivot, so the stopped state is (5, 7 + 5).
    // Had row 1 been taken, it would read (7, 12).
    std::vector<double> a{1, 2, -1, -2};
    std::vector<double> b{5, 7};
    solve_linear(a, b, 2);
    EXPECT_EQ(b[0], 5.0);
    EXPECT_EQ(b[1], 12.0);
}

TEST(SolveLinear, PivotThreshold) {
    std::vector<double> a{1e-16}, b{1.0};
    solve_linear(a, b, 1);
    EXPECT_EQ(b[0], 1.0);  // below 1e-15: untouched
    a = {2e-15};
    b = {1.0};
    solve_linear(a, b, 1);
    EXPECT_EQ(b[0], 1.0 / 2e-15);
    a = {0.0};
    b = {1.0};
    solve_linear(a, b, 1);
    EXPECT_EQ(b[0], 1.0);
}

TEST(SolveLinear, NaNMatrixCompletes) {
    std::vector<double> a{kNaN, 1, 1, 1}, b{1, 2};
    solve_linear(a, b, 2);
    EXPECT_TRUE(std::isnan(b[0]) || std::isnan(b[1]));
}

// ----------------------------------------------------------------- kernel

TEST(TpsKernel, CutOffAndValues) {
    EXPECT_EQ(tps_kernel(0.0), 0.0);
    EXPECT_EQ(tps_kernel(9.99e-13), 0.0);
    EXPECT_EQ(tps_kernel(1e-12), 1e-12 * 1e-12 * std::log(1e-12));
    EXPECT_LT(tps_kernel(1e-12), 0.0);
    EXPECT_EQ(tps_kernel(1.0), 0.0);
    EXPECT_DOUBLE_EQ(tps_kernel(std::exp(1.0)), std::exp(2.0));
    EXPECT_DOUBLE_EQ(tps_kernel(2.0), 4.0 * std::log(2.0));
}

// ------------------------------------------------------------- objectives

TEST(SaturatingPowerObjective, SentinelForInvalidParameters) {
    const std::vector<double> x{1, 2, 3}, b{0.1, 0.3, 0.6}, s{0.01, 0.01, 0.01};
    const SaturatingPowerObjective f(CurveData{x, b, s});
    const double bad[][3] = {{0.0, 1.0, 1.0}, {1.0, -0.1, 1.0}, {1.0, 1.0, 0.0},
                             {-1.0, 1.0, 1.0}, {kNaN, 1.0, 1.0}, {1.0, kNaN, 1.0},
                             {1.0, 1.0, kNaN}, {kInf, 1.0, 1.0}, {1.0, kInf, 1.0},
                             {1.0, 1.0, kInf}};
    for (const auto& theta : bad) EXPECT_EQ(f(theta), 1e30);
    const double ok[3] = {0.1, 0.0, 1.0};  // exponent 0 is allowed
    EXPECT_LT(f(ok), 1e30);
}

TEST(SaturatingPowerCurve, ZeroAtOriginAndFlooredBase) {
    const SaturatingPower c{2.0, 1.5, 0.7};
    EXPECT_EQ(c.evaluate(0.0), 0.0);
    const double expected = 2.0 * std::pow(1e-12, 1.5) * (1.0 - std::exp(0.7));
    EXPECT_EQ(c.evaluate(-1.0), expected);
    EXPECT_LT(c.evaluate(-1.0), 0.0);
}

TEST(ShinIshiiObjective, PenaltyOnNegativeGridValues) {
    // Data placed exactly on the curve, so chi-square is 0 and the objective
    // is the penalty alone: 1000 * sum of squares of the negative values on
    // g_k = k/99 * 3 * x_max.
    const ShinIshii curve{2.0, 0.5, 0.1};  // 2 e^-0.5x - e^-0.1x, negative beyond x ~ 1.7
    const std::vector<double> x{0.5, 1.0, 2.0};
    std::vector<double> b, s{0.1, 0.1, 0.1};
    for (double xi : x) b.push_back(curve.evaluate(xi));
    const ShinIshiiObjective f(CurveData{x, b, s});
    double penalty = 0.0;
    int negative = 0;
    for (int k = 0; k < 100; ++k) {
        const double g = static_cast<double>(k) / 99.0 * 3.0 * 2.0;
        EXPECT_EQ(f.grid()[static_cast<std::size_t>(k)], g);
        const double v = curve.evaluate(g);
        if (v < 0) {
            penalty += v * v;
            ++negative;
        }
    }
    EXPECT_GT(negative, 10);
    const double theta[3] = {2.0, 0.5, 0.1};
    EXPECT_EQ(f(theta), 1000.0 * penalty);
    // A curve that stays positive pays nothing beyond its chi-square.
    const double inside[3] = {0.5, 0.1, 0.2};
    double chi2 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double r = (ShinIshii{0.5, 0.1, 0.2}.evaluate(x[i]) - b[i]) / s[i];
        chi2 += r * r;
    }
    EXPECT_EQ(f(inside), chi2);
}

TEST(ShinIshiiObjective, NonFiniteChiSquareIsTheSentinel) {
    const std::vector<double> x{1, 2}, b{1.5, kNaN}, s{0.1, 0.1};
    const ShinIshiiObjective f(CurveData{x, b, s});
    const double theta[3] = {0.5, 0.1, 0.1};
    EXPECT_EQ(f(theta), 1e30);
    const std::vector<double> b2{1.5, 2.0};
    const ShinIshiiObjective g(CurveData{x, b2, s});
    const double huge[3] = {0.5, -1000.0, 0.1};  // exp overflows to inf
    EXPECT_EQ(g(huge), 1e30);
}

// ------------------------------------------------------------ Nelder-Mead

TEST(NelderMead, ConstantObjectiveReturnsStartAfterOneTest) {
    int calls = 0;
    auto f = [&](const double*) {
        ++calls;
        return 4.0;
    };
    const std::vector<double> start{1.0, -2.0, 3.0}, steps{0.1, 0.1, 0.1};
    const NelderMeadResult r = nelder_mead(f, start, steps);
    EXPECT_EQ(r.vertex, start);
    EXPECT_EQ(r.value, 4.0);
    EXPECT_EQ(calls, 4 + 1);  // the simplex, then the result once more
}

TEST(NelderMead, MinimisesAQuadratic) {
    auto f = [](const double* p) {
        return (p[0] - 1.0) * (p[0] - 1.0) + 10.0 * (p[1] + 2.0) * (p[1] + 2.0) + 0.5;
    };
    const std::vector<double> start{0.0, 0.0}, steps{0.5, 0.5};
    const NelderMeadResult r = nelder_mead(f, start, steps);
    EXPECT_NEAR(r.vertex[0], 1.0, 1e-4);
    EXPECT_NEAR(r.vertex[1], -2.0, 1e-4);
    EXPECT_NEAR(r.value, 0.5, 1e-9);
}

TEST(NelderMead, OneParameterAndIterationLimit) {
    auto f = [](const double* p) { return std::fabs(p[0] - 3.0); };
    const std::vector<double> start{0.0}, steps{1.0};
    EXPECT_NEAR(nelder_mead(f, start, steps).vertex[0], 3.0, 1e-8);

    // An objective that improves on every call never converges: the run
    // ends after exactly 1000 steps (reflect + expand each), and the result is
    // searched in the unsorted final simplex, where the newest vertex (the
    // worst slot of the last sort) is the best.
    int calls = 0;
    auto improving = [&](const double*) { return -static_cast<double>(++calls); };
    const NelderMeadResult r = nelder_mead(improving, start, steps);
    EXPECT_EQ(calls, 2 + 2 * 1000 + 1);
    // Vertices run 0, 1, 3, 7, ... 2^(k+1) - 1: the last one is 2^1001 - 1.
    EXPECT_EQ(r.vertex[0], std::ldexp(1.0, 1001));
    EXPECT_EQ(r.value, -static_cast<double>(calls));
}

// ------------------------------------------------------- one-axis fits

TEST(Fits, ShinIshiiIsOneAtTheOriginAndFollowsData) {
    const std::vector<double> x{0.5, 1, 2, 4, 6, 8};
    std::vector<double> b, s;
    for (double t : x) {
        b.push_back(1.0 + 1.2 * t + 0.1 * t * t);
        s.push_back(0.02 * b.back());
    }
    const ShinIshii c = fit_shin_ishii(x, b, s);
    EXPECT_NEAR(c.evaluate(0.0), 1.0, 1e-15);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(c.evaluate(x[i]), b[i], 0.05 * b[i]);
}

TEST(Fits, SentinelEverywhereKeepsTheFirstStart) {
    const std::vector<double> x{1, 2, 4}, b{1.5, kNaN, 3.0}, s{0.1, 0.1, 0.1};
    const ShinIshii c = fit_shin_ishii(x, b, s);
    EXPECT_EQ(c.a, 0.5);
    EXPECT_EQ(c.alpha1, 0.1);
    EXPECT_EQ(c.alpha2, 0.1);
    const SaturatingPower p = fit_saturating_power(x, b, s);
    EXPECT_EQ(p.amplitude, 3.0 / 4.0);
    EXPECT_EQ(p.exponent, 1.0);
    EXPECT_EQ(p.rate, 1.0);

    // All B NaN: the largest B is -inf, lifted to the floor 1e-12.
    const std::vector<double> nan_b{kNaN, kNaN, kNaN};
    EXPECT_EQ(fit_saturating_power(x, nan_b, s).amplitude, 1e-12 / 4.0);
    const std::vector<double> nan_x{kNaN, kNaN};
    const std::vector<double> b2{2.0, 3.0}, s2{0.1, 0.1};
    EXPECT_EQ(fit_saturating_power(nan_x, b2, s2).amplitude, 3.0 / 1e-12);
}

TEST(Fits, SaturatingPowerRecoversItsCurve) {
    const std::vector<double> x{0.5, 1, 2, 3, 5, 8};
    std::vector<double> b, s;
    for (double t : x) {
        b.push_back(0.02 * std::pow(t, 1.3) * (1.0 - std::exp(-0.4 * t)));
        s.push_back(0.01 * b.back());
    }
    const SaturatingPower c = fit_saturating_power(x, b, s);
    EXPECT_NEAR(c.amplitude, 0.02, 1e-5);
    EXPECT_NEAR(c.exponent, 1.3, 1e-4);
    EXPECT_NEAR(c.rate, 0.4, 1e-4);
}

// ----------------------------------------------------- thin-plate spline

TEST(ThinPlateSpline, AxisScales) {
    const std::vector<double> x{2, -0.5, 5, 0.7, 10, 0.1};  // 3 points, 2 axes
    const std::vector<double> b{1, 2, 3}, s{0.1, 0.1, 0.1};
    const TpsModel m = fit_thin_plate_spline(x, 3, 2, b, s);
    EXPECT_EQ(m.axis_scales, (std::vector<double>{10.0, 1.0}));
    EXPECT_EQ(m.centres, (std::vector<double>{0.2, -0.5, 0.5, 0.7, 1.0, 0.1}));
    EXPECT_EQ(m.n_points, 3u);
    EXPECT_EQ(m.n_dims, 2u);
    EXPECT_EQ(m.poly.size(), 3u);
}

TEST(ThinPlateSpline, SmoothingIdentityAndSideConditions) {
    const std::vector<double> x{1, 2, 4, 1, 2, 6};
    const std::vector<double> b{1.5, 2.5, 2.0}, s{0.03, 0.2, 0.1};
    const TpsModel m = fit_thin_plate_spline(x, 3, 2, b, s);
    double sum_w = 0.0;
    for (double w : m.weights) sum_w += w;
    EXPECT_NEAR(sum_w, 0.0, 1e-12);
    for (std::size_t i = 0; i < 3; ++i) {
        const double r = s[i] / b[i];
        const double q[2] = {x[2 * i], x[2 * i + 1]};
        EXPECT_NEAR(std::log(b[i]) - m.surface(q), r * r * m.weights[i], 1e-12);
        EXPECT_GT(m.evaluate(q), 0.0);
    }
}

TEST(ThinPlateSpline, CoincidentQueryGetsNoKernelTermFromThatPoint) {
    TpsModel m;
    m.n_points = 2;
    m.n_dims = 2;
    m.centres = {0.0, 0.0, 1.0, 0.0};
    m.weights = {5.0, 2.0};
    m.poly = {0.25, 0.0, 0.0};
    m.axis_scales = {1.0, 1.0};
    const double at_first[2] = {1e-13, 0.0};  // within the cut-off of point 0
    // Point 1 is at distance 1 - 1e-13, phi of which is tiny but not zero.
    const double r = 1.0 - 1e-13;
    EXPECT_EQ(m.surface(at_first), 0.25 + 2.0 * (r * r * std::log(r)));
}

TEST(ThinPlateSpline, NonPositiveBuildupFittedAsTheFloor) {
    const std::vector<double> x{1, 2, 4, 1, 2, 6};
    const std::vector<double> b1{-2.0, 2.5, 2.0}, b2{1e-30, 2.5, 2.0};
    const std::vector<double> s1{123.0, 0.1, 0.1}, s2{0.05e-30, 0.1, 0.1};
    const TpsModel m1 = fit_thin_plate_spline(x, 3, 2, b1, s1);
    const TpsModel m2 = fit_thin_plate_spline(x, 3, 2, b2, s2);
    EXPECT_EQ(m1.weights, m2.weights);
    EXPECT_EQ(m1.poly, m2.poly);
}

TEST(ThinPlateSpline, SingularSystemsComplete) {
    // Two points in two dimensions, collinear points, a constant axis.
    const std::vector<std::vector<double>> sets{
        {1, 2, 3, 5}, {1, 2, 2, 4, 3, 6, 4, 8}, {1, 5, 2, 5, 3, 5, 4, 5}};
    for (const auto& x : sets) {
        const std::size_t n = x.size() / 2;
        std::vector<double> b(n, 1.5), s(n, 0.01);
        const TpsModel m = fit_thin_plate_spline(x, n, 2, b, s);
        const double q[2] = {2.0, 3.0};
        (void)m.evaluate(q);  // meaningless but defined
        EXPECT_EQ(m.weights.size(), n);
    }
}

// --------------------------------------------------------------- fit sets

std::map<std::string, QuantityData, std::less<>> quantities(
    std::initializer_list<std::string> keys, std::size_t n) {
    std::map<std::string, QuantityData, std::less<>> out;
    for (const auto& k : keys) {
        QuantityData q;
        for (std::size_t i = 0; i < n; ++i) {
            q.b.push_back(1.0 + 0.3 * static_cast<double>(i + 1));
            q.sigma.push_back(0.01);
        }
        out[k] = q;
    }
    return out;
}

TEST(FitSet, FamiliesCompositesAndRanges) {
    const std::vector<double> x{1, kNaN, 4, 2};
    const FitSet set = build_fit_set(
        {"t"}, x, 4, 1,
        quantities({"dose--neutron", "dose--coupled-photon", "dose--total", "dose-total",
                    "dose-AP-total", "dose-AP-neutron"},
                   4));
    EXPECT_EQ(set.ranges[0].first, 1.0);  // NaN ignored
    EXPECT_EQ(set.ranges[0].second, 4.0);
    EXPECT_TRUE(std::holds_alternative<SaturatingPower>(set.fits.at("dose--coupled-photon")));
    EXPECT_TRUE(std::holds_alternative<ShinIshii>(set.fits.at("dose--neutron")));
    // "dose--total" has an empty geometry and both parts: composite.
    EXPECT_EQ(set.fits.count("dose--total"), 0u);
    EXPECT_EQ(set.composites.at("dose--total"),
              (std::vector<std::string>{"dose--neutron", "dose--coupled-photon"}));
    // Too short to be a total; a total without its photon part keeps its own fit.
    EXPECT_EQ(set.fits.count("dose-total"), 1u);
    EXPECT_EQ(set.fits.count("dose-AP-total"), 1u);
    EXPECT_EQ(set.composites.size(), 1u);
}

TEST(FitSet, SeveralAxesUseSplinesEverywhere) {
    const std::vector<double> x{1, 2, 3, 1, 2, 5, 4, 4};
    const FitSet set =
        build_fit_set({"a", "b"}, x, 4, 2, quantities({"dose-AP-coupled-photon", "q"}, 4));
    for (const auto& [key, model] : set.fits) {
        EXPECT_TRUE(std::holds_alternative<TpsModel>(model)) << key;
    }
}

TEST(FitSet, EvaluateAndExtrapolation) {
    FitSet set;
    set.n_dims = 2;
    set.axis_names = {"a", "b"};
    set.ranges = {{1.0, 10.0}, {2.0, 20.0}};
    set.fits.emplace("n", ShinIshii{0.5, 0.1, 0.1});
    set.composites["t"] = {"n", "missing"};
    set.composites["u"] = {"n", "n"};
    const double x[2] = {2.0, 0.0};
    const double n_at_2 = ShinIshii{0.5, 0.1, 0.1}.evaluate(2.0);
    EXPECT_FALSE(evaluate_quantity(set, "t", x).has_value());
    EXPECT_FALSE(evaluate_quantity(set, "none", x).has_value());
    EXPECT_EQ(*evaluate_quantity(set, "n", x), n_at_2);
    EXPECT_EQ(*evaluate_quantity(set, "u", x), 0.0 + n_at_2 + n_at_2);

    const double on_bounds[2] = {1.0, 20.0};
    EXPECT_TRUE(find_extrapolation(set, on_bounds).empty());
    const double nan_q[2] = {kNaN, kNaN};
    EXPECT_TRUE(find_extrapolation(set, nan_q).empty());
    const double out[2] = {0.5, 30.0};
    const auto records = find_extrapolation(set, out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].axis, 0u);
    EXPECT_EQ(records[0].value, 0.5);
    EXPECT_EQ(records[1].axis, 1u);
    EXPECT_EQ(records[1].min, 2.0);
    EXPECT_EQ(records[1].max, 20.0);
}

TEST(FitSet, NoAxes) {
    const std::vector<double> x;
    const FitSet set = build_fit_set({}, x, 2, 0, quantities({"q"}, 2));
    EXPECT_EQ(set.n_dims, 0u);
    EXPECT_TRUE(set.ranges.empty());
    EXPECT_TRUE(std::holds_alternative<TpsModel>(set.fits.at("q")));
}

}  // namespace
}  // namespace corvex
