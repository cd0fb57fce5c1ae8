#include "corvex/interpolation.hpp"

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

namespace {
template <class V>
std::optional<double> interpolate_values(std::span<const double> grid, std::span<const V> values,
                                         double x) noexcept {
    const auto i = find_interval(grid, x);
    if (!i) return std::nullopt;
    return interpolate_on(grid, values, *i, x, DirectLogs{});
}
}  // namespace

std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const double> values, double x) noexcept {
    return interpolate_values(grid, values, x);
}

std::optional<double> interpolate_log_log(std::span<const double> grid,
                                          std::span<const float> values, double x) noexcept {
    return interpolate_values(grid, values, x);
}

}  // namespace corvex
