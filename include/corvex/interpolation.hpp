// The one rule by which every tabulated quantity (cross sections, dose
// coefficients, photon production cross sections and photon spectra) is
// evaluated between its grid points: the interval is the last grid point at
// or below x, and the value is interpolated log-log, or linearly where a
// threshold or a spectrum starting at 0 eV makes a logarithm impossible.
// Nothing is extrapolated; callers decide what an empty result means.
//
// The rule comes in two parts that every caller shares: where the interval
// is (find_interval, or IntervalCursor for ascending x) and what the value is
// on it (interpolate_on). Callers differ only in where the logarithms of the
// table come from: taken on the spot, read from a table's cache, or carried
// over from the previous interval of a sweep.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace corvex {

// Index i of the interval [grid[i], grid[i+1]] used for x, or nothing when the
// grid has fewer than two points or x lies outside [grid[0], grid[last]].
// x equal to a grid point uses the interval starting there; x == grid[last]
// uses the final interval; at a repeated energy (a jump) the interval to the
// right of the repetition is used, so the upper side of the jump is returned.
// x must not be NaN (callers reject it as out of range first).
std::optional<std::size_t> find_interval(std::span<const double> grid, double x) noexcept;

// The intervals find_interval gives, for a run of x on one grid, found by
// sweeping forward from the previous one: for ascending x the whole run costs
// one pass over the grid. A step back starts the sweep afresh, so any order
// of x gets the same answers.
class IntervalCursor {
public:
    explicit IntervalCursor(std::span<const double> grid) noexcept : grid_(grid) {}

    std::optional<std::size_t> operator()(double x) noexcept {
        const std::size_t i = index(x);
        if (i == kOutside) return std::nullopt;
        return i;
    }

    // The same with kOutside for nothing (no optional to unpack in a hot loop).
    static constexpr std::size_t kOutside = static_cast<std::size_t>(-1);
    std::size_t index(double x) noexcept {
        const std::size_t n = grid_.size();
        if (n < 2 || !(x >= grid_[0]) || !(x <= grid_[n - 1])) return kOutside;
        // The sweep forward finds the last grid point <= x from any start at
        // or below x; after a step back the start is the first point.
        if (grid_[pos_] > x) pos_ = 0;
        while (pos_ + 1 < n && grid_[pos_ + 1] <= x) ++pos_;
        return pos_ < n - 1 ? pos_ : n - 2;
    }
    std::span<const double> grid() const noexcept { return grid_; }

private:
    std::span<const double> grid_;
    std::size_t pos_ = 0;
};

// The logarithms the log-log step needs on one interval: of its two grid
// points, its two values and x.
struct IntervalLogs {
    double x0, y0, x1, y1, x;
};

// The rule's result on one interval before its last operation: the value
// itself (the linear rule), or its natural logarithm (the log-log rule). A
// sweep over many x can then take all the exponentials in one tight loop
// instead of one call in the middle of each interval search.
struct Step {
    double v;
    bool is_log;
    double value() const noexcept { return is_log ? std::exp(v) : v; }
};

// The log-log step between (x0, y0) and (x1, y1) at x, given the natural
// logarithms of all five numbers. When the two energies are so close that
// their logarithms coincide - an absorption edge stored as two points one
// representable step apart - the log-log formula would divide 0 by 0; the
// linear rule gives the same value there without a NaN.
inline Step log_log_step(double x0, double y0, double x1, double y1, double x,
                         const IntervalLogs& ln) noexcept {
    const double d = ln.x1 - ln.x0;
    if (d == 0.0) return {y0 + (y1 - y0) * (x - x0) / (x1 - x0), false};
    return {ln.y0 + (ln.y1 - ln.y0) * (ln.x - ln.x0) / d, true};
}

// The rule on interval i of a table at x: log-log, or linear in both when any
// of the two energies or values is <= 0. values[i] may be a float32 (widened
// to double first). logs(i, x0, y0, x1, y1, x) supplies the IntervalLogs and
// is called on the log-log path only.
template <class Values, class Logs>
Step step_on(std::span<const double> grid, const Values& values, std::size_t i, double x,
             Logs&& logs) {
    const double x0 = grid[i], x1 = grid[i + 1];
    const double y0 = static_cast<double>(values[i]), y1 = static_cast<double>(values[i + 1]);
    if (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
        return {y0 + (y1 - y0) * (x - x0) / (x1 - x0), false};
    }
    return log_log_step(x0, y0, x1, y1, x, logs(i, x0, y0, x1, y1, x));
}

// The value of the rule on interval i at x (step_on, completed).
template <class Values, class Logs>
double interpolate_on(std::span<const double> grid, const Values& values, std::size_t i, double x,
                      Logs&& logs) {
    return step_on(grid, values, i, x, std::forward<Logs>(logs)).value();
}

// Logarithms taken on the spot.
struct DirectLogs {
    IntervalLogs operator()(std::size_t, double x0, double y0, double x1, double y1,
                            double x) const noexcept {
        return {std::log(x0), std::log(y0), std::log(x1), std::log(y1), std::log(x)};
    }
};

// Logarithms read from a table's cache (ln energy at [0, n), ln value at
// [n, 2n), see data.hpp), with ln x given by the caller.
struct CachedLogs {
    const double* logs;
    std::size_t n;
    double ln_x;
    IntervalLogs operator()(std::size_t i, double, double, double, double, double) const noexcept {
        return {logs[i], logs[n + i], logs[i + 1], logs[n + i + 1], ln_x};
    }
};

// Log-log interpolation of values over grid at x (find_interval, then
// interpolate_on). values must be at least as long as grid. Allocates nothing.
std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const double> values, double x) noexcept;
// The same on float32 values (compiled-in photon production and spectra).
std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const float> values, double x) noexcept;

}  // namespace corvex
