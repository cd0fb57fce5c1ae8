// The coupled neutron -> secondary photon dose and the weight-window planner
// on the module surface.

#include "py_planning.hpp"

#include <string>
#include <vector>

#include "corvex/weight_windows.hpp"
#include "corvex/numtext.hpp"
#include "py_types.hpp"
#include "corvex/secondary_photon.hpp"

namespace corvex::py {

PyTypeObject* secondary_gamma_result_type = nullptr;
PyTypeObject* quantity_type = nullptr;
PyTypeObject* weight_window_plan_type = nullptr;
PyTypeObject* grid_diagnostics_type = nullptr;

namespace {

PyObject* wrap_secondary(Result<SecondaryGammaResult>&& r) {
    if (!r) return raise_core(r.error());
    return box(secondary_gamma_result_type, std::move(r).value());
}

// "neutron" or "photon" exactly, for the target of a weight-window plan.
bool parse_target(const std::string& text, Particle& out) {
    if (text == "neutron") {
        out = Particle::Neutron;
        return true;
    }
    if (text == "photon") {
        out = Particle::Photon;
        return true;
    }
    raise(PyExc_ValueError, "target_particle must be 'neutron' or 'photon', got '" + text + "'");
    return false;
}

bool extract_quantity(PyObject* o, const char* name, Quantity& out) {
    if (!check_instance(o, quantity_type, name)) return false;
    out = unbox<Quantity>(o);
    return true;
}

}  // namespace

// ===================================================== SecondaryGammaResult

namespace {

template <double SecondaryGammaResult::*Field>
PyObject* sg_get(PyObject* self, void*) {
    return to_python(unbox<SecondaryGammaResult>(self).*Field);
}

PyObject* sg_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        double strength;
        if (!bind_scale_strength(args, nargs, kwnames, strength)) return nullptr;
        return wrap_secondary(unbox<SecondaryGammaResult>(self).scale(strength));
    });
}

PyObject* sg_repr(PyObject* self) {
    return guarded([&] {
        const SecondaryGammaResult& r = unbox<SecondaryGammaResult>(self);
        const std::string s = "SecondaryGammaResult(neutron=" + sci3_number(r.neutron_dose) +
                              ", gamma=" + sci3_number(r.secondary_photon_dose) +
                              ", total=" + sci3_number(r.total_dose) +
                              ", source_strength=" + sci3_number(r.source_strength) + ")";
        return to_python(s);
    });
}

PyGetSetDef sg_getset[] = {
    {"neutron_dose", sg_get<&SecondaryGammaResult::neutron_dose>, nullptr,
     "Direct (uncollided) neutron dose at the detector. Per source particle\n"
     "when `source_strength == 1.0`.",
     nullptr},
    {"secondary_photon_dose", sg_get<&SecondaryGammaResult::secondary_photon_dose>, nullptr,
     "Secondary gamma dose at the detector. Per source particle when\n"
     "`source_strength == 1.0`.",
     nullptr},
    {"total_dose", sg_get<&SecondaryGammaResult::total_dose>, nullptr,
     "Total dose: neutron + secondary gamma. Per source particle when\n"
     "`source_strength == 1.0`.",
     nullptr},
    {"total_distance_cm", sg_get<&SecondaryGammaResult::total_distance_cm>, nullptr,
     "Total distance from source to detector (cm).", nullptr},
    {"source_strength", sg_get<&SecondaryGammaResult::source_strength>, nullptr,
     "Source strength baked into the dose fields. 1.0 means per source\n"
     "particle (unscaled).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef sg_methods[] = {
    {"scale", CORVEX_FASTCALL(sg_scale), METH_FASTCALL | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle doses by an absolute source strength.\n"
     "Returns a new SecondaryGammaResult; calling `.scale()` again replaces\n"
     "the previous strength rather than compounding."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sg_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SecondaryGammaResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(sg_repr)},
    {Py_tp_getset, sg_getset},
    {Py_tp_methods, sg_methods},
    {Py_tp_doc, const_cast<char*>("Result of a coupled neutron \u2192 gamma dose calculation.")},
    {0, nullptr},
};

PyType_Spec sg_spec = {"corvex_core.SecondaryGammaResult", sizeof(Box<SecondaryGammaResult>), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, sg_slots};

}  // namespace

PyTypeObject* make_secondary_gamma_result_type(PyObject* module) {
    return secondary_gamma_result_type = make_type(module, &sg_spec);
}

const char doc_calculate_secondary_photon_dose[] =
    "calculate_secondary_photon_dose(layers, source, geometry, neutron_buildup=None)\n--\n\n"
    "Calculate coupled neutron \u2192 secondary photon dose per source particle.\n"
    "\n"
    "Apply an absolute source strength via `SecondaryGammaResult.scale(strength)` post-hoc.\n"
    "\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    source: Monoenergetic neutron Source object.\n"
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
    "    neutron_buildup: Optional BuildupModel, BuildupResult, or InterpolationResult\n"
    "        applied to the neutron component.\n"
    "\n"
    "Returns:\n"
    "    SecondaryGammaResult with neutron_dose, secondary_photon_dose, total_dose,\n"
    "    total_distance_cm and source_strength (per source particle).";

PyObject* calculate_secondary_photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<4> sig{"calculate_secondary_photon_dose",
                                      {"layers", "source", "geometry", "neutron_buildup"},
                                      3};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        std::string geometry;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src) ||
            !to_string(a[2], "geometry", geometry)) {
            return nullptr;
        }
        if (!validate_geometry(geometry)) return nullptr;
        // The particle is checked before the energy shape.
        if (src.particle != Particle::Neutron) {
            return raise(PyExc_ValueError,
                         "calculate_secondary_photon_dose requires a neutron source");
        }
        if (!src.energy.is_mono) {
            return raise(PyExc_ValueError,
                         "calculate_secondary_photon_dose requires a monoenergetic source");
        }
        BuildupModel model;
        if (!resolve_buildup(a[3], "dose-" + geometry + "-neutron", model)) return nullptr;
        return wrap_secondary(secondary_gamma_dose(layers, src.energy.mono, geometry, model));
    });
}

// ================================================================= Quantity

namespace {

PyObject* quantity_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<0> sig{"flux", {}, 0};
        std::array<PyObject*, 0> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        return box(quantity_type, Quantity::flux());
    });
}

template <Quantity (*Make)(std::string)>
PyObject* quantity_with_geometry(const char* name, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const Signature<1> sig{name, {"geometry"}, 1};
        std::array<PyObject*, 1> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        // Stored as given; an unknown name fails when a dose is looked up.
        std::string geometry;
        if (!to_string(a[0], "geometry", geometry)) return nullptr;
        return box(quantity_type, Make(std::move(geometry)));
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

PyObject* quantity_repr(PyObject* self) {
    return guarded([&] {
        const Quantity& q = unbox<Quantity>(self);
        switch (q.kind) {
            case Quantity::Kind::Dose:
                return to_python("Quantity.dose(" + quoted_string(q.geometry) + ")");
            case Quantity::Kind::SecondaryPhotonDose:
                return to_python("Quantity.secondary_photon_dose(" + quoted_string(q.geometry) +
                                 ")");
            case Quantity::Kind::Flux:
                break;
        }
        return to_python("Quantity.flux()");
    });
}

PyMethodDef quantity_methods[] = {
    {"flux", CORVEX_FASTCALL(quantity_flux), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "flux()\n--\n\n"},
    {"dose", CORVEX_FASTCALL(quantity_dose), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "dose(geometry)\n--\n\n"},
    {"secondary_photon_dose", CORVEX_FASTCALL(quantity_secondary),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "secondary_photon_dose(geometry)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot quantity_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Quantity>)},
    {Py_tp_repr, reinterpret_cast<void*>(quantity_repr)},
    {Py_tp_methods, quantity_methods},
    {Py_tp_doc, const_cast<char*>("The tally quantity driving the WW map.\n"
                                  "\n"
                                  "Construct via classmethods: Quantity.flux(), Quantity.dose(\"AP\"),\n"
                                  "Quantity.secondary_photon_dose(\"AP\").")},
    {0, nullptr},
};

PyType_Spec quantity_spec = {"corvex_core.Quantity", sizeof(Box<Quantity>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, quantity_slots};

}  // namespace

PyTypeObject* make_quantity_type(PyObject* module) {
    return quantity_type = make_type(module, &quantity_spec);
}

// ========================================================= WeightWindowPlan

namespace {

std::size_t bins_of(const std::vector<double>& edges) {
    return edges.empty() ? 0 : edges.size() - 1;
}

PyObject* plan_get_r_grid(PyObject* self, void*) {
    return guarded([&] { return to_python_list(unbox<WeightWindowPlan>(self).r_grid); });
}

PyObject* plan_get_energy_bounds(PyObject* self, void*) {
    return guarded([&] { return to_python_list(unbox<WeightWindowPlan>(self).energy_bounds); });
}

PyObject* plan_get_lower_bounds(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& rows = unbox<WeightWindowPlan>(self).lower_bounds;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        if (!list) return nullptr;
        for (std::size_t g = 0; g < rows.size(); ++g) {
            PyObject* row = to_python_list(rows[g]);
            if (!row) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(g), row);
        }
        return list.release();
    });
}

PyObject* plan_get_tau_total(PyObject* self, void*) {
    return to_python(unbox<WeightWindowPlan>(self).tau_total);
}

PyObject* plan_repr(PyObject* self) {
    return guarded([&] {
        const WeightWindowPlan& p = unbox<WeightWindowPlan>(self);
        const std::string s = "WeightWindowPlan(n_r_bins=" + std::to_string(bins_of(p.r_grid)) +
                              ", n_e_bins=" + std::to_string(bins_of(p.energy_bounds)) +
                              ", tau_total=" + fixed3_number(p.tau_total) + ")";
        return to_python(s);
    });
}

PyGetSetDef plan_getset[] = {
    {"r_grid", plan_get_r_grid, nullptr,
     "Radial bin edges (cm), strictly increasing, starting at 0.", nullptr},
    {"energy_bounds", plan_get_energy_bounds, nullptr,
     "Energy bin edges (eV), strictly increasing.", nullptr},
    {"lower_bounds", plan_get_lower_bounds, nullptr,
     "Lower WW bounds, shape `(nE, nr)`. Python transposes to\n"
     "`(nr, 1, 1, nE)` for OpenMC.",
     nullptr},
    {"tau_total", plan_get_tau_total, nullptr,
     "Effective \u03c4 across the shield (for diagnostics).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot plan_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<WeightWindowPlan>)},
    {Py_tp_repr, reinterpret_cast<void*>(plan_repr)},
    {Py_tp_getset, plan_getset},
    {Py_tp_doc,
     const_cast<char*>(
         "Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`.")},
    {0, nullptr},
};

PyType_Spec plan_spec = {"corvex_core.WeightWindowPlan", sizeof(Box<WeightWindowPlan>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, plan_slots};

}  // namespace

PyTypeObject* make_weight_window_plan_type(PyObject* module) {
    return weight_window_plan_type = make_type(module, &plan_spec);
}

// ========================================================== GridDiagnostics

namespace {

template <double GridDiagnostics::*Field>
PyObject* diag_get(PyObject* self, void*) {
    return to_python(unbox<GridDiagnostics>(self).*Field);
}

template <std::size_t GridDiagnostics::*Field>
PyObject* diag_get_count(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<GridDiagnostics>(self).*Field);
}

PyObject* diag_repr(PyObject* self) {
    return guarded([&] {
        const GridDiagnostics& d = unbox<GridDiagnostics>(self);
        const std::string s = "GridDiagnostics(n_bins=" + std::to_string(d.n_bins) +
                              ", min_bin_width_cm=" + plain_number(d.min_bin_width_cm) +
                              ", max_bin_width_cm=" + plain_number(d.max_bin_width_cm) +
                              ", bins_in_voids=" + std::to_string(d.bins_in_voids) +
                              ", total_thickness_cm=" + plain_number(d.total_thickness_cm) + ")";
        return to_python(s);
    });
}

PyGetSetDef diag_getset[] = {
    {"n_bins", diag_get_count<&GridDiagnostics::n_bins>, nullptr,
     "Number of bins, len(r_grid) - 1 (0 for an empty grid).", nullptr},
    {"min_bin_width_cm", diag_get<&GridDiagnostics::min_bin_width_cm>, nullptr,
     "Smallest bin width (cm); 0.0 when there is no bin.", nullptr},
    {"max_bin_width_cm", diag_get<&GridDiagnostics::max_bin_width_cm>, nullptr,
     "Largest bin width (cm); 0.0 when there is no bin.", nullptr},
    {"bins_in_voids", diag_get_count<&GridDiagnostics::bins_in_voids>, nullptr,
     "Number of bins whose midpoint lies inside a void layer.", nullptr},
    {"total_thickness_cm", diag_get<&GridDiagnostics::total_thickness_cm>, nullptr,
     "Total thickness of the given layers (cm).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot diag_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<GridDiagnostics>)},
    {Py_tp_repr, reinterpret_cast<void*>(diag_repr)},
    {Py_tp_getset, diag_getset},
    {Py_tp_doc, const_cast<char*>("Statistics of a radial grid against a layer list, "
                                  "returned by `grid_diagnostics`.")},
    {0, nullptr},
};

PyType_Spec diag_spec = {"corvex_core.GridDiagnostics", sizeof(Box<GridDiagnostics>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, diag_slots};

}  // namespace

PyTypeObject* make_grid_diagnostics_type(PyObject* module) {
    return grid_diagnostics_type = make_type(module, &diag_spec);
}

// ================================================== weight-window functions

const char doc_build_radial_grid[] =
    "build_radial_grid(layers, source, quantity, log_ratio_per_bin=1.0, "
    "min_bin_width_cm=0.5)\n--\n\n"
    "Build the radial mesh only.";

const char doc_importance_at[] =
    "importance_at(layers, source, quantity, r_cm)\n--\n\n"
    "Evaluate the importance function at a single radius (for debugging /\n"
    "diagnostics).";

const char doc_auto_energy_bounds[] =
    "auto_energy_bounds(source, target_particle)\n--\n\n"
    "Auto energy bounds \u2014 see `corvex/ww-plan.md \u00a73`.";

const char doc_build_weight_windows_maybe[] =
    "build_weight_windows_maybe(layers, source, quantity, target_particle, "
    "log_ratio_per_bin=1.0, min_bin_width_cm=0.5)\n--\n\n"
    "Top-level plan builder \u2014 returns None if the geometry is too thin to\n"
    "benefit from WW (skip-gate, \u00a75).";

const char doc_grid_diagnostics[] =
    "grid_diagnostics(r_grid, layers)\n--\n\n"
    "Diagnostics on a grid. `r_grid` is a list of bin edges; `layers` is the\n"
    "original layer list (used to count void bins).";

namespace {

// Optional float argument: absent keeps the default.
bool optional_double(PyObject* o, const char* name, double& out) {
    return !o || to_double(o, name, out);
}

}  // namespace

PyObject* build_radial_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<5> sig{
            "build_radial_grid",
            {"layers", "source", "quantity", "log_ratio_per_bin", "min_bin_width_cm"},
            3};
        std::array<PyObject*, 5> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        Quantity q;
        double L = 1.0, W = 0.5;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src) ||
            !extract_quantity(a[2], "quantity", q) ||
            !optional_double(a[3], "log_ratio_per_bin", L) ||
            !optional_double(a[4], "min_bin_width_cm", W)) {
            return nullptr;
        }
        auto grid = radial_grid(layers, src, q, L, W);
        if (!grid) return raise_core(grid.error());
        return to_python_list(*grid);
    });
}

PyObject* importance_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<4> sig{"importance_at", {"layers", "source", "quantity", "r_cm"},
                                      4};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        Quantity q;
        double r;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src) ||
            !extract_quantity(a[2], "quantity", q) || !to_double(a[3], "r_cm", r)) {
            return nullptr;
        }
        auto v = importance(layers, src, q, r);
        if (!v) return raise_core(v.error());
        return to_python(*v);
    });
}

PyObject* auto_energy_bounds(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"auto_energy_bounds", {"source", "target_particle"}, 2};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        Source src;
        std::string target_text;
        Particle target;
        if (!extract_source(a[0], "source", src) ||
            !to_string(a[1], "target_particle", target_text) ||
            !parse_target(target_text, target)) {
            return nullptr;
        }
        const auto eb = energy_bounds_for(src, target);
        return to_python_list(std::vector<double>(eb.begin(), eb.end()));
    });
}

PyObject* build_weight_windows_maybe(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<6> sig{"build_weight_windows_maybe",
                                      {"layers", "source", "quantity", "target_particle",
                                       "log_ratio_per_bin", "min_bin_width_cm"},
                                      4};
        std::array<PyObject*, 6> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        Quantity q;
        std::string target_text;
        double L = 1.0, W = 0.5;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src) ||
            !extract_quantity(a[2], "quantity", q) ||
            !to_string(a[3], "target_particle", target_text) ||
            !optional_double(a[4], "log_ratio_per_bin", L) ||
            !optional_double(a[5], "min_bin_width_cm", W)) {
            return nullptr;
        }
        Particle target;
        if (!parse_target(target_text, target)) return nullptr;
        auto plan = weight_window_plan(layers, src, q, L, W, target);
        if (!plan) return raise_core(plan.error());
        if (!*plan) Py_RETURN_NONE;
        return box(weight_window_plan_type, std::move(**plan));
    });
}

PyObject* grid_diagnostics(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"grid_diagnostics", {"r_grid", "layers"}, 2};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> r_grid;
        std::vector<Layer> layers;
        if (!to_double_list(a[0], "r_grid", r_grid) || !extract_layers(a[1], layers)) {
            return nullptr;
        }
        return box(grid_diagnostics_type, corvex::grid_diagnostics(r_grid, layers));
    });
}

}  // namespace corvex::py
