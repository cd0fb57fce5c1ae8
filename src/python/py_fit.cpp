// BuildupFit: assembles per-quantity fit data from BuildupResult records, hands
// it to the core fit set, and answers queries as InterpolationResult values
// with a UserWarning when a query leaves the simulated range.

#include "py_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvex/fit.hpp"
#include "corvex/numtext.hpp"
#include "py_buildup.hpp"

namespace corvex::py {

// Null until make_buildup_fit_type runs during module initialisation, which stores the created
// class here as well as returning it.
PyTypeObject* buildup_fit_type = nullptr;

namespace {

// Native state boxed inside each BuildupFit instance. It is built in full by fit_new and only read
// afterwards, by interpolate, the three properties and repr.
struct BuildupFitValue {
    FitSet set;
    std::vector<std::string> quantities;  // sorted; composite totals included
    // Engaged only when exactly one quantity survived construction, so that interpolate can be
    // called without quantity=.
    std::optional<std::string> default_quantity;
    // Number of points given at construction, used only by repr.
    std::size_t n_points = 0;
};

using PyBuildupFit = Box<BuildupFitValue>;

// Keys of a dict as strings (a non-str key is the conversion's TypeError),
// sorted in code-point order, which is byte order of their UTF-8.
bool sorted_keys(PyObject* dict, std::vector<std::string>& out) {
    // Cleared first because callers reuse the vector. On a failed key conversion the vector is
    // left holding the keys converted so far.
    out.clear();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next yields borrowed key and value pointers. Only the key is converted here; the
    // value is ignored.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string s;
        if (!as_string(key, s)) return false;
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end());
    return true;
}

// dict[key] as a float; `found` false when absent. The interpreter's
// conversion error propagates unchanged.
bool lookup_double(PyObject* dict, PyObject* key, bool& found, double& out) {
    // PyDict_GetItemWithError returns null both when the key is absent and when the lookup raised.
    // PyErr_Occurred tells the two apart, so absence returns true with found false and out
    // untouched.
    Ref v = Ref::borrow(PyDict_GetItemWithError(dict, key));
    found = static_cast<bool>(v);
    if (!v) return !PyErr_Occurred();
    return as_double(v.get(), out);
}

// Validates both sequences, reads each point's axis values in sorted-name order, keeps the
// quantities usable at every point, builds the fit set and boxes it into a new instance of type.
PyObject* fit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Both parameters are required, by position or keyword.
        static const Signature<2> sig{"BuildupFit", {"points", "results"}, 2};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;

        // Own references: later conversions may run code that edits the lists.
        std::vector<Ref> points, results;
        {
            Ref holder;
            PyObject** items = nullptr;
            Py_ssize_t n = 0;
            // holder keeps the sequence object alive while items points into its storage; n is its
            // length.
            if (!to_sequence(a[0], "points", holder, items, n)) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i) {
                // PyDict_Check accepts dict subclasses too. Anything else fails with its type
                // name, before any result is looked at.
                if (!PyDict_Check(items[i])) {
                    PyErr_Format(PyExc_TypeError, "argument 'points': expected dict, got %s",
                                 Py_TYPE(items[i])->tp_name);
                    return nullptr;
                }
                points.push_back(Ref::borrow(items[i]));
            }
        }
        {
            Ref holder;
            PyObject** items = nullptr;
            Py_ssize_t n = 0;
            if (!to_sequence(a[1], "results", holder, items, n)) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Each result must be a BuildupResult instance; otherwise check_instance raises,
                // naming the argument "results".
                if (!check_instance(items[i], buildup_result_type, "results")) return nullptr;
                results.push_back(Ref::borrow(items[i]));
            }
        }
        // Example: 3 points and 2 results raise "points (3) and results (2) must have same
        // length".
        if (points.size() != results.size()) {
            return raise(PyExc_ValueError, "points (" + std::to_string(points.size()) +
                                               ") and results (" +
                                               std::to_string(results.size()) +
                                               ") must have same length");
        }
        const std::size_t n = points.size();
        // Covers empty input as well as a single point.
        if (n < 2) return raise(PyExc_ValueError, "Need at least 2 data points for interpolation");

        // Axes: the first point's keys, sorted; every point must have the same.
        std::vector<std::string> axes;
        // The first point fixes the axis set and its order; every later point is compared against
        // it.
        if (!sorted_keys(points[0].get(), axes)) return nullptr;
        // interpolate() binds these two keywords to its own parameters, so an
        // axis of either name could never be given a value.
        for (const std::string& a : axes) {
            if (a == "quantity" || a == "warn") {
                return raise(PyExc_ValueError,
                             "Axis names \"quantity\" and \"warn\" are reserved for the "
                             "arguments of interpolate(); got " +
                                 quoted_string_list(axes));
            }
        }
        // x is filled row by row: point i's value for axis k, in sorted-axis order, lands at x[i*d
        // + k].
        const std::size_t d = axes.size();
        std::vector<double> x;
        x.reserve(n * d);
        std::vector<std::pair<std::string, Ref>> entries;
        for (const Ref& point : points) {
            // Reused for each point. The Refs keep the values alive through the float conversions
            // below.
            entries.clear();
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(point.get(), &pos, &key, &value)) {
                std::string s;
                if (!as_string(key, s)) return nullptr;
                entries.emplace_back(std::move(s), Ref::borrow(value));
            }
            // Dict keys are unique, so sorting by name alone gives one order, and that order lines
            // up with axes.
            std::sort(entries.begin(), entries.end(),
                      [](const auto& l, const auto& r) { return l.first < r.first; });
            // Example: with axes ["a", "b"], a point {"b": 2, "a": 1} matches and contributes 1
            // then 2; a point {"a": 1, "c": 3} fails and its keys are listed in the error.
            bool same = entries.size() == d;
            for (std::size_t k = 0; same && k < d; ++k) same = entries[k].first == axes[k];
            if (!same) {
                std::vector<std::string> keys;
                for (auto& e : entries) keys.push_back(e.first);
                return raise(PyExc_ValueError, "All points must have the same axes. Expected " +
                                                   quoted_string_list(axes) + ", got " +
                                                   quoted_string_list(keys));
            }
            for (auto& e : entries) {
                double v;
                // Values are converted only after the names have matched, so a non-numeric value
                // raises the conversion's own error.
                if (!as_double(e.second.get(), v)) return nullptr;
                x.push_back(v);
            }
        }

        // Quantities: the first result's build-up keys, kept only when every
        // point has a non-zero build-up value for them.
        std::vector<std::string> candidates;
        {
            // Only the first result's build-up keys are candidates. A quantity that appears only
            // in later results is never fitted.
            Ref first = Ref::borrow(buildup_result_dict(results[0].get(), BuildupField::buildup));
            if (!sorted_keys(first.get(), candidates)) return nullptr;
        }
        // Keyed by quantity name. std::less<> permits lookups by string_view without building a
        // string.
        std::map<std::string, QuantityData, std::less<>> data;
        std::vector<std::string> kept;
        for (const std::string& q : candidates) {
            // A Python str key, made once per quantity and reused for the three dict lookups at
            // every point.
            Ref key = Ref::steal(to_python(q));
            if (!key) return nullptr;
            QuantityData qd;
            qd.b.reserve(n);
            qd.sigma.reserve(n);
            bool keep = true;
            for (const Ref& r : results) {
                Ref bu = Ref::borrow(buildup_result_dict(r.get(), BuildupField::buildup));
                Ref pk = Ref::borrow(buildup_result_dict(r.get(), BuildupField::pk));
                Ref sd = Ref::borrow(buildup_result_dict(r.get(), BuildupField::mc_std_dev));
                bool found = false;
                // Starting values, reset explicitly below whenever a key is absent.
                double B = 0.0, P = 0.0, S = 0.01;
                if (!lookup_double(bu.get(), key.get(), found, B)) return nullptr;
                // A missing or exactly zero build-up at any single point drops the whole quantity.
                // The break leaves no partial column in data.
                if (!found || B == 0.0) {
                    keep = false;
                    break;
                }
                if (!lookup_double(pk.get(), key.get(), found, P)) return nullptr;
                if (!found) P = 0.0;
                if (!lookup_double(sd.get(), key.get(), found, S)) return nullptr;
                if (!found) S = 0.01;
                // Relative MC uncertainty of the tally is the absolute
                // uncertainty of B = mc / pk in units of B's reference.
                const double sigma = P > 0.0 ? std::fmax(S / P, 1e-10) : 0.01;
                qd.b.push_back(B);
                qd.sigma.push_back(sigma);
            }
            if (!keep) continue;
            kept.push_back(q);
            data.emplace(q, std::move(qd));
        }
        // Raised when every candidate was dropped, including when the first result has no build-up
        // entries at all.
        if (kept.empty()) {
            return raise(PyExc_ValueError,
                         "BuildupFit has no quantity with all-points non-zero build-up values. "
                         "Either MC tallies returned 0 (re-run with more particles or use variance "
                         "reduction), or the points dropped per quantity differ (this "
                         "implementation requires the same kept-set across quantities).");
        }

        BuildupFitValue value;
        value.n_points = n;
        // Reads kept[0] before the next line moves kept away.
        if (kept.size() == 1) value.default_quantity = kept[0];
        value.quantities = std::move(kept);
        // axes is moved here and not used again; x, n, d and data fully describe the training set.
        value.set = build_fit_set(std::move(axes), x, n, d, data);
        return box(type, std::move(value));
    });
}

// ------------------------------------------------------------ interpolate

// UTF-8 view of a str (cached in the object, so no copy); false on failure.
bool utf8_view(PyObject* s, std::string_view& out) {
    // The returned buffer belongs to the str object, so the view is valid only while that object
    // lives.
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    if (!p) return false;
    out = std::string_view(p, static_cast<std::size_t>(len));
    return true;
}

// The UserWarning of a query outside the simulated range. The warning
// machinery is imported only here, when a warning is due.
bool warn_extrapolation(const FitSet& set, const std::vector<ExtrapolationRecord>& records) {
    // One clause per out-of-range axis, joined with "; ", all inside a single warning message.
    std::string joined;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ExtrapolationRecord& r = records[i];
        if (i) joined += "; ";
        joined += set.axis_names[r.axis] + "=" + plain_number(r.value) +
                  " is outside simulated range [" + plain_number(r.min) + ", " +
                  plain_number(r.max) + "]";
    }
    const std::string message =
        "Extrapolating: " + joined + ". Build-up factor may be inaccurate.";
    // Each failed step returns false with the interpreter's exception still set.
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return false;
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    Ref category = Ref::steal(PyObject_GetAttrString(builtins.get(), "UserWarning"));
    if (!category) return false;
    Ref text = Ref::steal(to_python(message));
    if (!text) return false;
    // If a warnings filter turns this warning into an error, warn raises, result is null and the
    // query fails.
    Ref result = Ref::steal(PyObject_CallMethod(warnings.get(), "warn", "OO", text.get(),
                                                category.get()));
    return static_cast<bool>(result);
}

// Vectorcall entry point. Positionals fill quantity then warn, and every keyword other than those
// two names an axis.
PyObject* fit_interpolate(PyObject* self, PyObject* const* args, Py_ssize_t nargs_raw,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const BuildupFitValue& fit = unbox<BuildupFitValue>(self);
        // Strips the offset flag that vectorcall may set in the raw count.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargs_raw);
        if (nargs > 2) {
            PyErr_Format(PyExc_TypeError,
                         "interpolate() takes at most 2 positional arguments (%zd given)", nargs);
            return nullptr;
        }
        PyObject* quantity_obj = nargs > 0 ? args[0] : nullptr;
        PyObject* warn_obj = nargs > 1 ? args[1] : nullptr;

        // Axis keywords: everything except the two named parameters. A
        // handful at most, so they live on the stack.
        struct AxisArg {
            std::string_view name;
            PyObject* value;
        };
        // Sizing by nkw also counts any quantity or warn keywords, so the buffer always has room
        // for every axis keyword. More than 8 keywords moves storage to the heap.
        constexpr std::size_t kInline = 8;
        std::array<AxisArg, kInline> inline_axes;
        std::vector<AxisArg> heap_axes;
        std::size_t n_axes = 0;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (static_cast<std::size_t>(nkw) > kInline) heap_axes.resize(static_cast<std::size_t>(nkw));
        AxisArg* given = heap_axes.empty() ? inline_axes.data() : heap_axes.data();
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            // Keyword values follow the positional ones in args, in kwnames order.
            PyObject* value = args[nargs + i];
            std::string_view s;
            if (!utf8_view(name, s)) return nullptr;
            // These two names never become axes. Giving one both by position and by keyword is the
            // usual duplicate-argument TypeError.
            if (s == "quantity" || s == "warn") {
                const bool is_quantity = s == "quantity";
                PyObject*& slot = is_quantity ? quantity_obj : warn_obj;
                if (slot) {
                    PyErr_Format(PyExc_TypeError,
                                 "interpolate() got multiple values for argument '%s'",
                                 is_quantity ? "quantity" : "warn");
                    return nullptr;
                }
                slot = value;
                continue;
            }
            // The name view points into a str held by kwnames, which lives for the whole call.
            given[n_axes++] = {s, value};
        }

        std::string quantity_arg;
        // An explicit None counts the same as leaving quantity out.
        const bool have_quantity = quantity_obj && quantity_obj != Py_None;
        if (have_quantity && !to_string(quantity_obj, "quantity", quantity_arg)) return nullptr;
        bool warn = true;
        if (warn_obj && !to_bool(warn_obj, "warn", warn)) return nullptr;

        // Quantity.
        std::string_view key;
        // An explicit quantity wins; otherwise the single-quantity default; otherwise the caller
        // must choose.
        if (have_quantity) {
            key = quantity_arg;
        } else if (fit.default_quantity) {
            key = *fit.default_quantity;
        } else {
            return raise(PyExc_ValueError, "Fit has multiple quantities " +
                                               quoted_string_list(fit.quantities) +
                                               "; pass quantity= to disambiguate.");
        }
        // Valid because quantities keeps the sorted order that sorted_keys produced at
        // construction.
        if (!std::binary_search(fit.quantities.begin(), fit.quantities.end(), key,
                                std::less<>())) {
            return raise(PyExc_ValueError, "Quantity '" + std::string(key) +
                                               "' not available. Available: " +
                                               quoted_string_list(fit.quantities));
        }

        // Axes, matched by name.
        const std::vector<std::string>& axes = fit.set.axis_names;
        // Raised before sorting, so a call with no axis keywords never reaches the comparison.
        if (n_axes == 0) {
            return raise(PyExc_ValueError,
                         "Expected axes " + quoted_string_list(axes) + ", got none");
        }
        // Sorted by name so the comparison below can run position by position against axis_names,
        // which came from the sorted keys of the first point.
        std::sort(given, given + n_axes,
                  [](const AxisArg& l, const AxisArg& r) { return l.name < r.name; });
        // Example: axes ["r", "t"] with keywords t=2, r=1 match, and the query becomes (1, 2);
        // keywords r=1 alone fail because the counts differ.
        bool same = n_axes == axes.size();
        for (std::size_t k = 0; same && k < n_axes; ++k) same = given[k].name == axes[k];
        if (!same) {
            std::vector<std::string_view> names;
            for (std::size_t k = 0; k < n_axes; ++k) names.push_back(given[k].name);
            return raise(PyExc_ValueError, "Expected axes " + quoted_string_list(axes) +
                                               ", got " + quoted_string_list(names));
        }
        // Same inline-or-heap storage scheme as the axis arguments, keyed on the axis count.
        std::array<double, kInline> inline_query;
        std::vector<double> heap_query;
        double* query = inline_query.data();
        if (n_axes > kInline) {
            heap_query.resize(n_axes);
            query = heap_query.data();
        }
        for (std::size_t k = 0; k < n_axes; ++k) {
            if (!as_double(given[k].value, query[k])) return nullptr;
        }
        const std::span<const double> q(query, n_axes);

        // An empty result means every coordinate lies inside its simulated range.
        const std::vector<ExtrapolationRecord> records = find_extrapolation(fit.set, q);
        // The warning comes before the evaluation and stays issued if the
        // evaluation then fails.
        if (!records.empty() && warn && !warn_extrapolation(fit.set, records)) return nullptr;

        // An empty result means the set has no fit for this key, even though the key passed the
        // quantity check above.
        const std::optional<double> value = evaluate_quantity(fit.set, key, q);
        if (!value) {
            return raise(PyExc_ValueError, "Quantity '" + std::string(key) + "' not in fits");
        }

        // Maps each out-of-range axis name to its (value, min, max) triple; empty when no axis is
        // out of range.
        Ref extrapolated = Ref::steal(PyDict_New());
        if (!extrapolated) return nullptr;
        for (const ExtrapolationRecord& r : records) {
            Ref name = Ref::steal(to_python(axes[r.axis]));
            Ref range = Ref::steal(Py_BuildValue("(ddd)", r.value, r.min, r.max));
            if (!name || !range || PyDict_SetItem(extrapolated.get(), name.get(), range.get()) < 0)
                return nullptr;
        }
        // The fits carry no uncertainty estimate.
        return new_interpolation_result(*value, std::numeric_limits<double>::quiet_NaN(),
                                        !records.empty(), extrapolated.get());
    });
}

// ------------------------------------------------------------- properties

PyObject* string_list(const std::vector<std::string>& items) {
    // PyList_New fills the list with null slots, and PyList_SET_ITEM takes over each new str. If a
    // conversion fails, releasing the Ref frees the partly filled list.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* s = to_python(items[i]);
        if (!s) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
}

// Builds a new list on every access, so changes to it do not reach the fit.
PyObject* fit_get_axis_names(PyObject* self, void*) {
    return guarded([&] { return string_list(unbox<BuildupFitValue>(self).set.axis_names); });
}

PyObject* fit_get_available_quantities(PyObject* self, void*) {
    return guarded([&] { return string_list(unbox<BuildupFitValue>(self).quantities); });
}

// One (min, max) tuple per dimension, keyed by axis name, rebuilt on every access.
PyObject* fit_get_axis_ranges(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const FitSet& set = unbox<BuildupFitValue>(self).set;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (std::size_t k = 0; k < set.n_dims; ++k) {
            Ref name = Ref::steal(to_python(set.axis_names[k]));
            Ref range = Ref::steal(Py_BuildValue("(dd)", set.ranges[k].first, set.ranges[k].second));
            if (!name || !range || PyDict_SetItem(dict.get(), name.get(), range.get()) < 0)
                return nullptr;
        }
        return dict.release();
    });
}

// Example output: BuildupFit(axes=[...], n_points=5, quantities=[...]), with the lists formatted
// by quoted_string_list.
PyObject* fit_repr(PyObject* self) {
    return guarded([&] {
        const BuildupFitValue& fit = unbox<BuildupFitValue>(self);
        return to_python("BuildupFit(axes=" + quoted_string_list(fit.set.axis_names) +
                         ", n_points=" + std::to_string(fit.n_points) +
                         ", quantities=" + quoted_string_list(fit.quantities) + ")");
    });
}

// All three properties are read-only, since each has a null setter.
PyGetSetDef fit_getset[] = {
    {"axis_names", fit_get_axis_names, nullptr, "", nullptr},
    {"available_quantities", fit_get_available_quantities, nullptr, "", nullptr},
    {"axis_ranges", fit_get_axis_ranges, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The double cast passes the fastcall signature through the PyCFunction slot. The text before "--"
// gives the signature that introspection reports.
PyMethodDef fit_methods[] = {
    {"interpolate",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_interpolate)),
     METH_FASTCALL | METH_KEYWORDS,
     "interpolate($self, quantity=None, warn=True, **kwargs)\n--\n\n"
     "Predict the build-up factor at the query point.\n"
     "\n"
     "`quantity` selects which fit to use; required if multiple quantities\n"
     "are available. Axis names must match those given at construction\n"
     "(passed as keyword arguments)."},
    {nullptr, nullptr, 0, nullptr},
};

const char fit_doc[] =
    "BuildupFit(points, results)\n--\n\n"
    "Analytical-form fit of build-up factor across a set of MC points.\n"
    "\n"
    "Supports 1D (single layer thickness) and multi-D (multi-layer\n"
    "thicknesses) inputs. Form is selected automatically based on\n"
    "dimensionality: Shin-Ishii double-exponential in 1D, thin-plate-spline\n"
    "RBF in multi-D.\n"
    "\n"
    "Per-point Monte Carlo statistical uncertainties are pulled from each\n"
    "`BuildupResult.mc_std_dev[quantity] / pk[quantity]` and used as\n"
    "weights in the Shin-Ishii weighted-least-squares fit (low-sigma\n"
    "points pull harder).";

// No init slot is registered, so every step of construction happens in fit_new.
PyType_Slot fit_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(fit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuildupFitValue>)},
    {Py_tp_repr, reinterpret_cast<void*>(fit_repr)},
    {Py_tp_getset, fit_getset},
    {Py_tp_methods, fit_methods},
    {Py_tp_doc, const_cast<char*>(fit_doc)},
    {0, nullptr},
};

// The basic size is that of the boxed value. IMMUTABLETYPE blocks setting attributes on the class
// itself.
PyType_Spec fit_spec = {"corvex_core.BuildupFit", sizeof(PyBuildupFit), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, fit_slots};

}  // namespace

// Returns the same pointer it stores, so the initialiser and later type checks see the same class
// object.
PyTypeObject* make_buildup_fit_type(PyObject* module) {
    return buildup_fit_type = make_type(module, &fit_spec);
}

}  // namespace corvex::py
