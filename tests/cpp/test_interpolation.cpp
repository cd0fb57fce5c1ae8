#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvex/interpolation.hpp"

using corvex::find_interval;
using corvex::interpolate_log_log;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
}

TEST(FindInterval, BracketsEndsRepeatsAndRejectsOutside) {
    const std::vector<double> g = {1.0, 2.0, 2.0, 5.0, 10.0};
    struct Case { double x; std::optional<std::size_t> want; };
    const Case cases[] = {
        {1.0, 0},                                  // first point starts interval 0
        {1.5, 0},
        {2.0, 2},                                  // repeated energy: interval right of the jump
        {3.0, 2},
        {5.0, 3},                                  // a grid point starts its interval
        {10.0, 3},                                 // last point uses the final interval
        {std::nextafter(1.0, 0.0), std::nullopt},  // one ulp below
        {std::nextafter(10.0, kInf), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_interval(g, c.x), c.want) << "x=" << c.x;
    EXPECT_FALSE(find_interval(std::vector<double>{3.0}, 3.0));
    EXPECT_FALSE(find_interval(std::vector<double>{}, 3.0));
}

TEST(IntervalCursor, AnyOrderGivesTheSearchsAnswers) {
    // Ascending runs, steps back (to inside an earlier interval, to the first
    // point, onto a jump), repeats and points outside, each against the
    // binary search.
    const std::vector<double> g = {1.0, 2.0, 2.0, 5.0, 10.0, 10.5};
    const std::vector<double> xs = {1.0,  1.5, 2.0, 7.0,  10.5, 3.0,  3.0, 1.0,  0.5,  6.0,
                                    11.0, 2.0, 1.9, 10.0, 2.0,  10.5, 9.0, 1.25, 10.25};
    corvex::IntervalCursor cursor(g);
    for (double x : xs) EXPECT_EQ(cursor(x), find_interval(g, x)) << "x=" << x;
    corvex::IntervalCursor short_grid(std::vector<double>{3.0});
    EXPECT_FALSE(short_grid(3.0));
}

TEST(InterpolateLogLog, EndsGiveTabulatedValues) {
    const std::vector<double> g = {1e-5, 1.0, 2e7};
    const std::vector<double> v = {1000.0, 20.0, 0.5};
    EXPECT_DOUBLE_EQ(*interpolate_log_log(g, v, 1e-5), 1000.0);
    EXPECT_DOUBLE_EQ(*interpolate_log_log(g, v, 2e7), 0.5);
    EXPECT_FALSE(interpolate_log_log(g, v, std::nextafter(1e-5, 0.0)));
    EXPECT_FALSE(interpolate_log_log(g, v, std::nextafter(2e7, kInf)));
    EXPECT_FALSE(interpolate_log_log(std::vector<double>{1.0}, std::vector<double>{2.0}, 1.0));
}

TEST(InterpolateLogLog, LogLogAndLinearFallback) {
    const std::vector<double> g = {1.0, 10.0};
    const double x = 3.1622776601683795;  // sqrt(10)
    EXPECT_NEAR(*interpolate_log_log(g, std::vector<double>{1.0, 100.0}, x), 10.0, 1e-12);
    // A zero value switches to linear in both: 100 (sqrt(10) - 1) / 9.
    EXPECT_NEAR(*interpolate_log_log(g, std::vector<double>{0.0, 100.0}, x),
                100.0 * (x - 1.0) / 9.0, 1e-12);
    EXPECT_NEAR(*interpolate_log_log(g, std::vector<double>{0.0, 100.0}, x), 24.0253, 1e-4);
    // Zero energy (photon spectra start at 0 eV) is linear too.
    EXPECT_DOUBLE_EQ(*interpolate_log_log(std::vector<double>{0.0, 4.0},
                                          std::vector<double>{2.0, 6.0}, 1.0),
                     3.0);
    // Negative values stay linear.
    EXPECT_DOUBLE_EQ(*interpolate_log_log(g, std::vector<double>{-1.0, 8.0}, 5.5), 3.5);
}

TEST(InterpolateLogLog, RepeatedEnergyReturnsUpperSideOfJump) {
    const std::vector<double> g = {28e6, 3e7, 3e7, 34e6};
    const std::vector<double> v = {1.0149, 0.97908, 0.97906, 0.92809};
    EXPECT_DOUBLE_EQ(*interpolate_log_log(g, v, 3e7), 0.97906);
    // Just below the jump the lower branch applies.
    EXPECT_NEAR(*interpolate_log_log(g, v, std::nextafter(3e7, 0.0)), 0.97908, 1e-9);
}
