// The weight-window planner: Quantity, WeightWindowPlan, GridDiagnostics
// and the planning functions.

#include "corvex/numtext.hpp"
#include "corvex/weight_windows.hpp"
#include "py_registry.hpp"

namespace corvex::py {
namespace {

// ================================================================= Quantity

PyObject* quantity_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No parameters: the signature only supplies the name used in argument errors.
    static const Signature<0> sig{"flux", {}, 0};
    return call(sig, args, nargs, kwnames, [](const Args<0>&) { return cast(Quantity::flux()); });
}

// dose and secondary_photon_dose differ only in the core factory and the name in their signature,
// so one instantiation per factory shares the argument parsing.
template <Quantity (*Make)(std::string_view)>
PyObject* quantity_with_geometry(const char* name, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    // Not static, since the name is a runtime argument; the lambda below captures it by reference.
    const Signature<1> sig{name, {"geometry"}, 1};
    return call(sig, args, nargs, kwnames, [&](const Args<1>& a) -> PyObject* {
        // Kept as named; an unknown name fails when a dose is looked up.
        std::string geometry;
        // load_args converts the single required argument to std::string, returning false with an
        // exception set on failure.
        if (!load_args(sig, a, geometry)) return nullptr;
        return cast(Make(geometry));
    });
}

PyObject* quantity_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return quantity_with_geometry<&Quantity::dose>("dose", args, nargs, kwnames);
}

PyObject* quantity_secondary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return quantity_with_geometry<&Quantity::secondary_photon_dose>("secondary_photon_dose",
                                                                    args, nargs, kwnames);
}

// Builds the repr as the static constructor call that would make the value, with the geometry name
// passed through quoted_string.
std::string quantity_text(const Quantity& q) {
    switch (q.kind) {
        case Quantity::Kind::Dose:
            return "Quantity.dose(" + quoted_string(q.geometry.name) + ")";
        case Quantity::Kind::SecondaryPhotonDose:
            return "Quantity.secondary_photon_dose(" + quoted_string(q.geometry.name) + ")";
        case Quantity::Kind::Flux:
            // Flux falls through to the final return, which also covers a kind value outside the
            // listed cases.
            break;
    }
    return "Quantity.flux()";
}

// Only static constructors: Quantity values are made through these, never through attribute
// assignment.
PyMethodDef quantity_methods[] = {
    CORVEX_METHOD("flux", quantity_flux, METH_STATIC, doc::Quantity_flux),
    CORVEX_METHOD("dose", quantity_dose, METH_STATIC, doc::Quantity_dose),
    CORVEX_METHOD("secondary_photon_dose", quantity_secondary, METH_STATIC,
                  doc::Quantity_secondary_photon_dose),
    {},
};

// ========================================================= WeightWindowPlan

std::size_t bins_of(const std::vector<double>& edges) {
    // n edges bound n-1 bins, so five radii give four radial bins; an empty vector gives 0 instead
    // of wrapping size() - 1 around to the maximum size_t.
    return edges.empty() ? 0 : edges.size() - 1;
}

// Reports bin counts rather than the arrays themselves. For example, 11 radii and 4 energy bounds
// give n_r_bins=10, n_e_bins=3; tau_total is formatted by fixed3_number.
std::string plan_text(const WeightWindowPlan& p) {
    return "WeightWindowPlan(n_r_bins=" + std::to_string(bins_of(p.r_grid)) +
           ", n_e_bins=" + std::to_string(bins_of(p.energy_bounds)) +
           ", tau_total=" + fixed3_number(p.tau_total) + ")";
}

// CX_FIELD is redefined for each class and undefined after its table, so each expansion names the
// right struct.
#define CX_FIELD(name) CORVEX_FIELD(WeightWindowPlan, WeightWindowPlan, name)
PyGetSetDef plan_getset[] = {
    CX_FIELD(r_grid), CX_FIELD(energy_bounds), CX_FIELD(lower_bounds), CX_FIELD(tau_total), {},
};
#undef CX_FIELD

// ========================================================== GridDiagnostics

std::string diagnostics_text(const GridDiagnostics& d) {
    return "GridDiagnostics(n_bins=" + std::to_string(d.n_bins) +
           ", min_bin_width_cm=" + plain_number(d.min_bin_width_cm) +
           ", max_bin_width_cm=" + plain_number(d.max_bin_width_cm) +
           ", bins_in_voids=" + std::to_string(d.bins_in_voids) +
           ", total_thickness_cm=" + plain_number(d.total_thickness_cm) + ")";
}

#define CX_FIELD(name) CORVEX_FIELD(GridDiagnostics, GridDiagnostics, name)
PyGetSetDef diagnostics_getset[] = {
    CX_FIELD(n_bins), CX_FIELD(min_bin_width_cm), CX_FIELD(max_bin_width_cm),
    CX_FIELD(bins_in_voids), CX_FIELD(total_thickness_cm), {},
};
#undef CX_FIELD

// ================================================== weight-window functions

PyObject* build_radial_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    // Three required parameters; log_ratio_per_bin and min_bin_width_cm are optional.
    static const Signature<5> sig{
        "build_radial_grid",
        {"layers", "source", "quantity", "log_ratio_per_bin", "min_bin_width_cm"},
        3};
    return call(sig, args, nargs, kwnames, [](const Args<5>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        Quantity q;
        // These initial values are the defaults for the two optional parameters.
        double log_ratio_per_bin = 1.0, min_bin_width_cm = 0.5;
        if (!load_args(sig, a, layers, src, q, log_ratio_per_bin, min_bin_width_cm)) return nullptr;
        return wrap(radial_grid(layers, src, q, log_ratio_per_bin, min_bin_width_cm));
    });
}

PyObject* importance_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // All four parameters are required, so r_cm needs no initial value.
    static const Signature<4> sig{"importance_at", {"layers", "source", "quantity", "r_cm"}, 4};
    return call(sig, args, nargs, kwnames, [](const Args<4>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        Quantity q;
        double r_cm;
        if (!load_args(sig, a, layers, src, q, r_cm)) return nullptr;
        return wrap(importance(layers, src, q, r_cm));
    });
}

PyObject* auto_energy_bounds(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static const Signature<2> sig{"auto_energy_bounds", {"source", "target_particle"}, 2};
    return call(sig, args, nargs, kwnames, [](const Args<2>& a) -> PyObject* {
        Source src;
        // The particle arrives as text and is parsed separately by parse_particle, so a bad name
        // is reported against "target_particle".
        std::string target_text;
        Particle target;
        if (!load_args(sig, a, src, target_text) ||
            !parse_particle(target_text, "target_particle", target)) {
            return nullptr;
        }
        const auto eb = energy_bounds_for(src, target);
        // The bounds are copied into a std::vector<double> so that cast produces a list from them.
        return cast(std::vector<double>(eb.begin(), eb.end()));
    });
}

PyObject* build_weight_windows_maybe(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    // The first four parameters, including target_particle, are required; the two numeric ones are
    // optional with the defaults below.
    static const Signature<6> sig{"build_weight_windows_maybe",
                                  {"layers", "source", "quantity", "target_particle",
                                   "log_ratio_per_bin", "min_bin_width_cm"},
                                  4};
    return call(sig, args, nargs, kwnames, [](const Args<6>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        Quantity q;
        std::string target_text;
        double log_ratio_per_bin = 1.0, min_bin_width_cm = 0.5;
        Particle target;
        if (!load_args(sig, a, layers, src, q, target_text, log_ratio_per_bin, min_bin_width_cm) ||
            !parse_particle(target_text, "target_particle", target)) {
            return nullptr;
        }
        // The core takes the target particle last, unlike the signature, which has it fourth.
        return wrap(weight_window_plan(layers, src, q, log_ratio_per_bin, min_bin_width_cm, target));
    });
}

PyObject* grid_diagnostics(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    static const Signature<2> sig{"grid_diagnostics", {"r_grid", "layers"}, 2};
    return call(sig, args, nargs, kwnames, [](const Args<2>& a) -> PyObject* {
        std::vector<double> r_grid;
        std::vector<Layer> layers;
        if (!load_args(sig, a, r_grid, layers)) return nullptr;
        // Qualified so that the core function is called: the unqualified name would find this
        // wrapper first.
        return cast(corvex::grid_diagnostics(r_grid, layers));
    });
}

}  // namespace

// Stringizes the identifier as the function name and picks the docstring of the same name from
// doc.
#define CX_FUNCTION(name) CORVEX_METHOD(#name, name, 0, doc::name)
// Outside the unnamed namespace because py_module.cpp lists it in its function tables.
PyMethodDef planning_functions[] = {
    CX_FUNCTION(build_radial_grid), CX_FUNCTION(importance_at), CX_FUNCTION(auto_energy_bounds),
    CX_FUNCTION(build_weight_windows_maybe), CX_FUNCTION(grid_diagnostics), {},
};
#undef CX_FUNCTION

// Quantity exposes only its methods table; the other two classes below expose getset fields and no
// methods.
PyTypeObject* make_quantity_class(PyObject* module) {
    return make_boxed_class<Quantity>(
        module, {"corvex_core.Quantity", doc::Quantity, nullptr, repr<Quantity, quantity_text>,
                 nullptr, quantity_methods});
}

PyTypeObject* make_weight_window_plan_class(PyObject* module) {
    return make_boxed_class<WeightWindowPlan>(
        module, {"corvex_core.WeightWindowPlan", doc::WeightWindowPlan, nullptr,
                 repr<WeightWindowPlan, plan_text>, plan_getset});
}

PyTypeObject* make_grid_diagnostics_class(PyObject* module) {
    return make_boxed_class<GridDiagnostics>(
        module, {"corvex_core.GridDiagnostics", doc::GridDiagnostics, nullptr,
                 repr<GridDiagnostics, diagnostics_text>, diagnostics_getset});
}

}  // namespace corvex::py
