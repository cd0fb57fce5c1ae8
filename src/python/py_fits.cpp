// BuildupFit: analytic fits of Monte Carlo build-up factors over a parameter
// space (core: buildup_fit, fit), queried with keyword arguments named after
// the axes; a query outside the simulated range issues a UserWarning.

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "corvex/buildup_fit.hpp"
#include "corvex/numtext.hpp"
#include "py_registry.hpp"

namespace corvex::py {
namespace {

// The points argument as the core reads it: each point's entries sorted by
// key, its values converted in that order (held by reference meanwhile, as
// a conversion may run code that edits the dict).
class PointDicts final : public TrainingPoints {
public:
    explicit PointDicts(std::vector<Ref> points) : points_(std::move(points)) {}

    // (The names and the order are sorted by index into storage kept from
    // point to point: every point has the same few axes.)
    bool axes(std::size_t i, std::vector<std::string>& sorted) override {
        const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(points_[i].get()));
        names_.resize(n);
        values_.resize(n);
        order_.resize(n);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (std::size_t k = 0; k < n && PyDict_Next(points_[i].get(), &pos, &key, &value); ++k) {
            values_[k] = Ref::borrow(value);
            order_[k] = k;
            if (!as_string(key, names_[k])) return false;
        }
        std::sort(order_.begin(), order_.end(),
                  [&](std::size_t l, std::size_t r) { return names_[l] < names_[r]; });
        sorted.resize(n);
        for (std::size_t k = 0; k < n; ++k) sorted[k] = names_[order_[k]];
        return true;
    }
    bool value(std::size_t, std::size_t k, double& out) override {
        return as_double(values_[order_[k]].get(), out);
    }

private:
    std::vector<Ref> points_;
    // The point read last, in its dict's order.
    std::vector<std::string> names_;
    std::vector<Ref> values_;
    std::vector<std::size_t> order_;  // by name
};

PyObject* fit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"BuildupFit", {"points", "results"}, 2};
        Args<2> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        // Own references: later conversions may run code that edits the lists.
        std::vector<Ref> points;
        std::vector<RecordAccess> results;
        KeyCache keys;
        Ref holder;
        PyObject** items = nullptr;
        Py_ssize_t n = 0;
        if (!to_sequence(a[0], "points", holder, items, n)) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyDict_Check(items[i])) {
                PyErr_Format(PyExc_TypeError, "argument 'points': expected dict, got %s",
                             Py_TYPE(items[i])->tp_name);
                return nullptr;
            }
            points.push_back(Ref::borrow(items[i]));
        }
        if (!to_sequence(a[1], "results", holder, items, n)) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!is_buildup_result(items[i])) {
                PyErr_Format(PyExc_TypeError, "argument 'results': expected BuildupResult, got %s",
                             Py_TYPE(items[i])->tp_name);
                return nullptr;
            }
            results.emplace_back(items[i], &keys);
        }
        std::vector<RecordDicts*> records;
        for (RecordAccess& r : results) records.push_back(&r);
        const std::size_t n_points = points.size();
        PointDicts reader(std::move(points));
        auto fit = fit_records(reader, n_points, records);
        if (!fit) return raise_core(fit.error());
        return box(std::move(fit).value(), type);
    });
}

// The UserWarning of a query outside the simulated range. The warning
// machinery is imported only here, when a warning is due.
bool warn(const std::string& message) {
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    Ref text = Ref::steal(cast(message));
    Ref result = Ref::steal(warnings && text ? PyObject_CallMethod(warnings.get(), "warn", "OO", text.get(),
                                                                   PyExc_UserWarning)
                                             : nullptr);
    return static_cast<bool>(result);
}

// A handful of items on the stack (queries name a few axes), more on the heap.
template <class T>
class Few {
public:
    explicit Few(std::size_t n) : heap_(n > kInline ? n : 0), data_(n > kInline ? heap_.data() : inline_.data()), n_(n) {}
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + n_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    std::span<T> span() noexcept { return {data_, n_}; }

private:
    static constexpr std::size_t kInline = 8;
    std::array<T, kInline> inline_{};
    std::vector<T> heap_;
    T* data_;
    std::size_t n_;
};

// interpolate(quantity=None, warn=True, **axes): the two named parameters by
// position or keyword, every other keyword an axis.
struct Query {
    explicit Query(Py_ssize_t nkw) : axes(static_cast<std::size_t>(nkw)) {}
    PyObject* quantity = nullptr;
    PyObject* warn = nullptr;
    Few<std::pair<std::string_view, PyObject*>> axes;
    std::size_t n_axes = 0;
};

bool parse_query(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Query& q) {
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError,
                     "interpolate() takes at most 2 positional arguments (%zd given)", nargs);
        return false;
    }
    q.quantity = nargs > 0 ? args[0] : nullptr;
    q.warn = nargs > 1 ? args[1] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), &len);
        if (!s) return false;
        const std::string_view name(s, static_cast<std::size_t>(len));
        PyObject* value = args[nargs + i];
        if (name != "quantity" && name != "warn") {
            q.axes[q.n_axes++] = {name, value};
            continue;
        }
        PyObject*& slot = name == "quantity" ? q.quantity : q.warn;
        if (slot) {
            PyErr_Format(PyExc_TypeError, "interpolate() got multiple values for argument '%s'", s);
            return false;
        }
        slot = value;
    }
    return true;
}

PyObject* fit_interpolate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const BuildupFitSet& fit = unbox<BuildupFitSet>(self);
        Query q(kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        if (!parse_query(args, PyVectorcall_NARGS(nargs), kwnames, q)) return nullptr;
        const bool asked = q.quantity && q.quantity != Py_None;
        std::string quantity;
        bool warn_outside = true;
        if ((asked && !load(q.quantity, "quantity", quantity)) ||
            (q.warn && !load(q.warn, "warn", warn_outside))) {
            return nullptr;
        }
        auto key = query_quantity(fit, asked ? std::optional<std::string_view>(quantity) : std::nullopt);
        if (!key) return raise_core(key.error());

        // Axes, matched by name.
        const std::size_t n = q.n_axes;
        std::sort(q.axes.begin(), q.axes.begin() + n,
                  [](const auto& l, const auto& r) { return l.first < r.first; });
        Few<std::string_view> names(n);
        Few<double> x(n);
        for (std::size_t k = 0; k < n; ++k) names[k] = q.axes[k].first;
        if (auto ok = check_query_axes(fit, names.span()); !ok) return raise_core(ok.error());
        for (std::size_t k = 0; k < n; ++k) {
            if (!as_double(q.axes[k].second, x[k])) return nullptr;
        }

        const std::vector<ExtrapolationRecord> records = find_extrapolation(fit.set, x.span());
        // The warning comes before the evaluation and stays issued if the
        // evaluation then fails.
        if (!records.empty() && warn_outside && !warn(extrapolation_warning(fit, records))) {
            return nullptr;
        }
        auto value = predict(fit, *key, x.span());
        if (!value) return raise_core(value.error());
        Ref extrapolated = Ref::steal(dict_of(records.size(), [&](std::size_t i) {
            const ExtrapolationRecord& r = records[i];
            return std::pair(fit.set.axis_names[r.axis], std::tuple(r.value, r.min, r.max));
        }));
        if (!extrapolated) return nullptr;
        // The fits carry no uncertainty estimate.
        return new_interpolation_result(*value, std::numeric_limits<double>::quiet_NaN(),
                                        !records.empty(), extrapolated.get());
    });
}

PyObject* fit_get_axis_names(PyObject* self, void*) {
    return guarded([&] { return cast(unbox<BuildupFitSet>(self).set.axis_names); });
}

PyObject* fit_get_axis_ranges(PyObject* self, void*) {
    return guarded([&] {
        const FitSet& set = unbox<BuildupFitSet>(self).set;
        return dict_of(set.n_dims,
                       [&](std::size_t k) { return std::pair(set.axis_names[k], set.ranges[k]); });
    });
}

std::string fit_text(const BuildupFitSet& fit) {
    return "BuildupFit(axes=" + quoted_string_list(fit.set.axis_names) +
           ", n_points=" + std::to_string(fit.n_points) +
           ", quantities=" + quoted_string_list(fit.quantities) + ")";
}

PyGetSetDef fit_getset[] = {
    {"axis_names", fit_get_axis_names, nullptr, "", nullptr},
    {"available_quantities", CORVEX_GET(BuildupFitSet, quantities), nullptr, "", nullptr},
    {"axis_ranges", fit_get_axis_ranges, nullptr, "", nullptr},
    {},
};

PyMethodDef fit_methods[] = {
    CORVEX_METHOD("interpolate", fit_interpolate, 0, doc::BuildupFit_interpolate),
    {},
};

}  // namespace

PyTypeObject* make_buildup_fit_class(PyObject* module) {
    return make_boxed_class<BuildupFitSet>(
        module, {"corvex_core.BuildupFit", doc::BuildupFit,
                 fit_new, repr<BuildupFitSet, fit_text>, fit_getset, fit_methods});
}

}  // namespace corvex::py
