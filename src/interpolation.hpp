// The one rule by which every tabulated quantity (cross sections, dose
// coefficients, photon production cross sections and photon spectra) is
// evaluated between its grid points: a bracket search on a non-decreasing
// grid and log-log interpolation with a linear fallback. Nothing is
// extrapolated; callers decide what an empty result means.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

namespace corvex {

// Index i of the interval [grid[i], grid[i+1]] used for x, or nothing when the
// grid has fewer than two points or x lies outside [grid[0], grid[last]].
// x equal to a grid point uses the interval starting there; x == grid[last]
// uses the final interval; at a repeated energy (a jump) the interval to the
// right of the repetition is used, so the upper side of the jump is returned.
// x must not be NaN (callers reject it as out of range first).
std::optional<std::size_t> find_interval(std::span<const double> grid, double x) noexcept;

// The log-log step between (x0, y0) and (x1, y1) at x, given the natural
// logarithms of all five numbers (callers cache them). When the two energies
// are so close that their logarithms coincide - an absorption edge stored as
// two points one representable step apart - the log-log formula would divide
// 0 by 0; the linear rule gives the same value there without a NaN.
inline double log_log_step(double x0, double y0, double x1, double y1, double x, double lx0,
                           double ly0, double lx1, double ly1, double lx) noexcept {
    const double d = lx1 - lx0;
    if (d == 0.0) return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    return std::exp(ly0 + (ly1 - ly0) * (lx - lx0) / d);
}

// The interpolation rule between two points (x0, y0) and (x1, y1): log-log,
// or linear in both when any of the four numbers is <= 0.
inline double interpolate_pair(double x0, double y0, double x1, double y1, double x) noexcept {
    if (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
        return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
    return log_log_step(x0, y0, x1, y1, x, std::log(x0), std::log(y0), std::log(x1),
                        std::log(y1), std::log(x));
}

// Log-log interpolation of values over grid at x; linear in both when any of
// the bracketing energies or values is <= 0 (thresholds, spectra starting at
// 0 eV). values must be at least as long as grid. Allocates nothing.
std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const double> values, double x) noexcept;
// The same on float32 values (compiled-in photon spectra), each value widened
// to double before the rule is applied.
std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const float> values, double x) noexcept;

}  // namespace corvex
