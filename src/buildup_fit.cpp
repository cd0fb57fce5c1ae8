/*
 * Builds a set of build-up fits from training points and the result record of each point.
 * fit_records checks the counts and reads every point's coordinates on the first point's axes. It
 * then keeps each quantity of the first record whose build-up is present and non-zero in every
 * record, weights each value by fit_sigma, and hands all of it to build_fit_set. Any accessor
 * failure becomes an interrupted error. The remaining functions compose the messages used when a
 * fit is queried with a wrong quantity or wrong axes, or outside its range.
 */
#include "corvex/buildup_fit.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "corvex/numtext.hpp"

namespace corvex {

// Relative uncertainty, floored at 1e-10. For example, pk = 2 and std_dev = 0.1 give 0.05. A
// non-positive point-kernel value falls back to 0.01.
double fit_sigma(double point_kernel, double std_dev) noexcept {
    return point_kernel > 0.0 ? std::fmax(std_dev / point_kernel, 1e-10) : 0.01;
}

namespace {

// The axes of the first point, and every point's values on them (point order).
Result<std::vector<std::string>> read_points(TrainingPoints& points, std::size_t n,
                                             std::vector<double>& x) {
    // The first point's axes fix names and order. Every point must match exactly, because vector
    // comparison is order-sensitive.
    std::vector<std::string> axes, keys;
    if (!points.axes(0, axes)) return CoreError::interrupted();
    for (const std::string& a : axes) {
        if (a == "quantity" || a == "warn") {
            return CoreError::invalid_argument(
                "Axis names \"quantity\" and \"warn\" are reserved for the arguments of "
                "interpolate(); got " +
                quoted_string_list(axes));
        }
    }
    // Coordinates are flattened point by point: axis k of point i is at x[i * axes.size() + k].
    x.reserve(n * axes.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!points.axes(i, keys)) return CoreError::interrupted();
        if (keys != axes) {
            return CoreError::invalid_argument("All points must have the same axes. Expected " +
                                               quoted_string_list(axes) + ", got " +
                                               quoted_string_list(keys));
        }
        for (std::size_t k = 0; k < axes.size(); ++k) {
            double v;
            if (!points.value(i, k, v)) return CoreError::interrupted();
            x.push_back(v);
        }
    }
    return axes;
}

// One quantity's build-up factors and their uncertainties over the records,
// or nothing when a record has no non-zero build-up factor for it.
Result<std::optional<QuantityData>> read_quantity(std::span<RecordDicts* const> records,
                                                  const std::string& q) {
    using Found = RecordDicts::Found;
    QuantityData data;
    for (RecordDicts* r : records) {
        double b = 0.0, pk = 0.0, std_dev = 0.01;
        const Found fb = r->get(RecordField::buildup, q, b);
        if (fb == Found::failed) return CoreError::interrupted();
        // A quantity missing or zero in any record is dropped as a whole, without an error.
        if (fb == Found::absent || b == 0.0) return std::optional<QuantityData>{};
        const Found fp = r->get(RecordField::pk, q, pk);
        if (fp == Found::failed) return CoreError::interrupted();
        // A missing point-kernel value counts as 0, which makes fit_sigma fall back to 0.01.
        if (fp == Found::absent) pk = 0.0;
        const Found fs = r->get(RecordField::mc_std_dev, q, std_dev);
        if (fs == Found::failed) return CoreError::interrupted();
        if (fs == Found::absent) std_dev = 0.01;
        data.b.push_back(b);
        data.sigma.push_back(fit_sigma(pk, std_dev));
    }
    return std::optional<QuantityData>(std::move(data));
}

}  // namespace

Result<BuildupFitSet> fit_records(TrainingPoints& points, std::size_t n_points,
                                  std::span<RecordDicts* const> records) {
    // Points and records must pair one to one.
    if (n_points != records.size()) {
        return CoreError::invalid_argument("points (" + std::to_string(n_points) +
                                           ") and results (" + std::to_string(records.size()) +
                                           ") must have same length");
    }
    const std::size_t n = n_points;
    if (n < 2) return CoreError::invalid_argument("Need at least 2 data points for interpolation");
    std::vector<double> x;
    CORVEX_TRY(std::vector<std::string> axes, read_points(points, n, x));

    std::vector<std::string> candidates;
    // Candidates come only from the first record's build-up keys; a quantity present only in later
    // records is never considered.
    if (!records[0]->keys(RecordField::buildup, candidates)) return CoreError::interrupted();
    std::map<std::string, QuantityData, std::less<>> data;
    std::vector<std::string> kept;
    for (const std::string& q : candidates) {
        CORVEX_TRY(std::optional<QuantityData> qd, read_quantity(records, q));
        if (!qd) continue;
        kept.push_back(q);
        data.emplace(q, std::move(*qd));
    }
    if (kept.empty()) {
        return CoreError::invalid_argument(
            "BuildupFit has no quantity with all-points non-zero build-up values. Either MC "
            "tallies returned 0 (re-run with more particles or use variance reduction), or the "
            "points dropped per quantity differ (this implementation requires the same kept-set "
            "across quantities).");
    }
    BuildupFitSet fit;
    fit.n_points = n;
    // A default quantity exists only when exactly one is kept. Otherwise queries must name one.
    if (kept.size() == 1) fit.default_quantity = kept[0];
    fit.quantities = std::move(kept);
    const std::size_t d = axes.size();
    fit.set = build_fit_set(std::move(axes), x, n, d, data);
    return fit;
}

// Without a requested quantity or a default, the message is about ambiguity. Otherwise it names
// the requested or default key as unavailable.
CoreError quantity_error(const BuildupFitSet& fit, std::optional<std::string_view> asked) {
    if (!asked && !fit.default_quantity) {
        return CoreError::invalid_argument("Fit has multiple quantities " +
                                           quoted_string_list(fit.quantities) +
                                           "; pass quantity= to disambiguate.");
    }
    const std::string_view key = asked ? *asked : std::string_view(*fit.default_quantity);
    return CoreError::invalid_argument("Quantity '" + std::string(key) +
                                       "' not available. Available: " +
                                       quoted_string_list(fit.quantities));
}

// An empty axis list is reported as "got none" rather than an empty list.
CoreError axes_error(const BuildupFitSet& fit, std::span<const std::string_view> sorted) {
    const std::vector<std::string>& axes = fit.set.axis_names;
    if (sorted.empty()) {
        return CoreError::invalid_argument("Expected axes " + quoted_string_list(axes) +
                                           ", got none");
    }
    return CoreError::invalid_argument("Expected axes " + quoted_string_list(axes) + ", got " +
                                       quoted_string_list(sorted));
}

CoreError missing_fit_error(std::string_view key) {
    return CoreError::invalid_argument("Quantity '" + std::string(key) + "' not in fits");
}

// One clause per out-of-range axis, joined by "; ", naming the value and the simulated range.
std::string extrapolation_warning(const BuildupFitSet& fit,
                                  std::span<const ExtrapolationRecord> records) {
    std::string joined;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ExtrapolationRecord& r = records[i];
        if (i) joined += "; ";
        joined += fit.set.axis_names[r.axis] + "=" + plain_number(r.value) +
                  " is outside simulated range [" + plain_number(r.min) + ", " +
                  plain_number(r.max) + "]";
    }
    return "Extrapolating: " + joined + ". Build-up factor may be inaccurate.";
}

}  // namespace corvex
