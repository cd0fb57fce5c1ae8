// BuildupFit: the build-up factors of a set of records fitted over named
// axes (fit.hpp holds the numerics), and the rules of querying the fits:
// which quantity a query means and whether its axes match.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/buildup_record.hpp"
#include "corvex/core_error.hpp"
#include "corvex/fit.hpp"

namespace corvex {

// The training points as the caller holds them: per point, its axis values
// by axis name. A failed read ends the fit (CoreError::interrupted()).
class TrainingPoints {
public:
    virtual ~TrainingPoints() = default;
    // Point i's axis names, sorted byte-wise; false on failure.
    virtual bool axes(std::size_t i, std::vector<std::string>& sorted) = 0;
    // Point i's value on its k-th axis, in the order of the last axes(i).
    virtual bool value(std::size_t i, std::size_t k, double& out) = 0;
};

struct BuildupFitSet {
    FitSet set;
    std::vector<std::string> quantities;  // sorted; composite totals included
    std::optional<std::string> default_quantity;  // when there is only one
    std::size_t n_points = 0;
};

// The absolute uncertainty of a point's build-up factor B = mc / pk, the fit's
// weight: the Monte Carlo standard deviation relative to the point-kernel
// value (at least 1e-10), or 0.01 without a positive point-kernel value. A
// missing deviation counts as 0.01, a missing point-kernel value as 0.
double fit_sigma(double point_kernel, double std_dev) noexcept;

// Fits every quantity of the first record's build-up dict that every record
// has with a non-zero build-up factor. The points must be as many as the
// records, at least two, all with the axes of the first point, none named
// "quantity" or "warn" (interpolate() takes those as its own arguments).
Result<BuildupFitSet> fit_records(TrainingPoints& points, std::size_t n_points,
                                  std::span<RecordDicts* const> records);

// The errors of the three query rules below. The rules run on every
// interpolate() call and are inline; their errors are made out of line.
CoreError quantity_error(const BuildupFitSet& fit, std::optional<std::string_view> asked);
CoreError axes_error(const BuildupFitSet& fit, std::span<const std::string_view> sorted);
CoreError missing_fit_error(std::string_view key);

// The quantity a query asks for (nothing: the only one there is), checked;
// a view of the fit's own name for it.
inline Result<std::string_view> query_quantity(const BuildupFitSet& fit,
                                               std::optional<std::string_view> asked) {
    if (asked || fit.default_quantity) {
        const std::string_view key = asked ? *asked : std::string_view(*fit.default_quantity);
        const auto it = std::lower_bound(fit.quantities.begin(), fit.quantities.end(), key);
        if (it != fit.quantities.end() && *it == key) return std::string_view(*it);
    }
    return quantity_error(fit, asked);
}
// A query's axis names, sorted byte-wise, against the fit's.
inline Status check_query_axes(const BuildupFitSet& fit,
                               std::span<const std::string_view> sorted) {
    const std::vector<std::string>& axes = fit.set.axis_names;
    if (!sorted.empty() && std::equal(sorted.begin(), sorted.end(), axes.begin(), axes.end())) {
        return Ok{};
    }
    return axes_error(fit, sorted);
}
// The fitted build-up factor of `key` at x (axis order).
inline Result<double> predict(const BuildupFitSet& fit, std::string_view key,
                              std::span<const double> x) {
    if (const auto v = evaluate_quantity(fit.set, key, x)) return *v;
    return missing_fit_error(key);
}
// The warning of a query outside the simulated range.
std::string extrapolation_warning(const BuildupFitSet& fit,
                                  std::span<const ExtrapolationRecord> records);

}  // namespace corvex
