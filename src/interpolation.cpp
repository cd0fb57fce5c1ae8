#include "interpolation.hpp"

#include <cmath>

namespace corvex {

std::optional<std::size_t> find_interval(std::span<const double> grid, double x) noexcept {
    const std::size_t n = grid.size();
    if (n < 2 || !(x >= grid[0]) || !(x <= grid[n - 1])) return std::nullopt;
    // Invariant: grid[lo] <= x, and every index >= hi has grid[index] > x
    // (or is past the end). Halving moves lo up whenever the middle is <= x,
    // so lo ends on the last grid point <= x, i.e. after any repetition.
    std::size_t lo = 0, hi = n;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (grid[mid] <= x) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo < n - 1 ? lo : n - 2;
}

std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const double> values, double x) noexcept {
    const auto found = find_interval(grid, x);
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    const double x0 = grid[i], x1 = grid[i + 1];
    const double y0 = values[i], y1 = values[i + 1];
    if (x0 <= 0.0 || x1 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
        return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
    return std::exp(std::log(y0) +
                    (std::log(y1) - std::log(y0)) * (std::log(x) - std::log(x0)) /
                        (std::log(x1) - std::log(x0)));
}

}  // namespace corvex
