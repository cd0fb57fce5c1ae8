// The coupled secondary-photon dose and the weight-window planner on the
// module surface: SecondaryGammaResult, Quantity, WeightWindowPlan,
// GridDiagnostics and their functions. Registered by py_types.
#pragma once

#include "pyutil.hpp"

namespace corvex::py {

// Type objects and factories shared between the binding files; each factory builds its class
// against the module being created.
extern PyTypeObject* secondary_gamma_result_type;
extern PyTypeObject* quantity_type;
extern PyTypeObject* weight_window_plan_type;
extern PyTypeObject* grid_diagnostics_type;

PyTypeObject* make_secondary_gamma_result_type(PyObject* module);
PyTypeObject* make_quantity_type(PyObject* module);
PyTypeObject* make_weight_window_plan_type(PyObject* module);
PyTypeObject* make_grid_diagnostics_type(PyObject* module);

// Module-level functions (METH_FASTCALL | METH_KEYWORDS) and their docstrings.
PyObject* calculate_secondary_photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
// Each function has the fastcall-with-keywords shape: an argument array, the count of positional
// arguments, and a tuple of keyword names (possibly null).
PyObject* build_radial_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* importance_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* auto_energy_bounds(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* build_weight_windows_maybe(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
PyObject* grid_diagnostics(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// Docstring arrays of unspecified size, declared for use by the method tables.
extern const char doc_calculate_secondary_photon_dose[];
extern const char doc_build_radial_grid[];
extern const char doc_importance_at[];
extern const char doc_auto_energy_bounds[];
extern const char doc_build_weight_windows_maybe[];
extern const char doc_grid_diagnostics[];

}  // namespace corvex::py
