// The module corvex_core: its classes and functions in their registration
// order (which __all__ follows), each registered by the file of its area.

#include "py_registry.hpp"

namespace corvex::py {
namespace {

// Pairs an attribute name with the factory that builds that class; the factory receives the module
// being built, and a null result counts as failure in add.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*make)(PyObject* module);
};

const ClassEntry kClasses[] = {
    {"Material", make_material_class},
    {"Layer", make_layer_class},
    {"CalcResult", make_calc_result_class},
    {"BuildupModel", make_buildup_model_class},
    {"SecondaryGammaResult", make_secondary_gamma_result_class},
    {"Source", make_source_class},
    {"BuildupResult", make_buildup_result_class},
    {"InterpolationResult", make_interpolation_result_class},
    {"BuildupFit", make_buildup_fit_class},
    {"Quantity", make_quantity_class},
    {"WeightWindowPlan", make_weight_window_plan_class},
    {"GridDiagnostics", make_grid_diagnostics_class},
};

// Functions after the classes: the transport entry points, then the planner's.
PyMethodDef* const kFunctionTables[] = {transport_functions, planning_functions};

// An m_size of -1 tells the interpreter the module keeps its state in globals (here the type
// pointers set by the factories), so it has no per-module state to allocate.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "corvex_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns false with an exception set if value is null, the name string cannot be made, or either
// insertion fails. PyModule_AddObjectRef adds its own reference, so the caller keeps ownership of
// value.
bool add(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    Ref s = Ref::steal(PyUnicode_FromString(name));
    return value && s && PyModule_AddObjectRef(module, name, value) == 0 &&
           PyList_Append(all, s.get()) == 0;
}

PyObject* init_module() {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    Ref all = Ref::steal(PyList_New(0));
    // On any early return the Refs drop the module and list, so a partly filled module is never
    // handed out.
    if (!module || !all) return nullptr;
    for (const ClassEntry& c : kClasses) {
        PyObject* type = reinterpret_cast<PyObject*>(c.make(module.get()));
        if (!add(module.get(), all.get(), c.name, type)) return nullptr;
    }
    // Passed to PyCFunction_NewEx so each function's __module__ is the module's name.
    Ref module_name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    for (PyMethodDef* table : kFunctionTables) {
        // Each table ends at the {} entry, whose ml_name is null.
        for (PyMethodDef* f = table; f->ml_name; ++f) {
            // A null self means the C function gets null as its first argument.
            Ref fn = Ref::steal(PyCFunction_NewEx(f, nullptr, module_name.get()));
            if (!add(module.get(), all.get(), f->ml_name, fn.get())) return nullptr;
        }
    }
    // Added last, so __all__ names every class first, then every function.
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace corvex::py

// A null return reports the failure, with its exception set, to the import machinery.
PyMODINIT_FUNC PyInit_corvex_core(void) {
    return corvex::py::guarded([] { return corvex::py::init_module(); });
}
