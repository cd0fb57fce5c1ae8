// BuildupResult and InterpolationResult: the two record classes of the build-up
// workflow. They are the only result classes that keep interpreter objects
// (their dicts, held by reference), so other binding sources read them through
// the accessors below rather than through a core value.
#pragma once

#include "pyutil.hpp"

namespace corvex::py {

// Class objects, created once during module initialisation.
extern PyTypeObject* buildup_result_type;
extern PyTypeObject* interpolation_result_type;

// Factories called by the module initialiser, in registration order.
PyTypeObject* make_buildup_result_type(PyObject* module);
PyTypeObject* make_interpolation_result_type(PyObject* module);

// The four dicts of a BuildupResult, in field order.
enum class BuildupField : int { mc = 0, mc_std_dev = 1, pk = 2, buildup = 3 };

bool is_buildup_result(PyObject* o) noexcept;
// Borrowed reference to one of the dicts of a BuildupResult (never null).
// Borrowed: a caller that may run interpreter code while using it must hold
// its own reference.
PyObject* buildup_result_dict(PyObject* result, BuildupField field) noexcept;

bool is_interpolation_result(PyObject* o) noexcept;
double interpolation_result_value(PyObject* result) noexcept;

// New InterpolationResult; `extrapolated_axes` must be a dict and is adopted
// by reference (the caller keeps its own reference).
PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated,
                                   PyObject* extrapolated_axes);

// Bool argument conversion shared with BuildupFit: a Python bool, or a NumPy
// boolean scalar; anything else (an int included) is a TypeError naming the
// argument.
bool to_bool(PyObject* o, const char* name, bool& out);

}  // namespace corvex::py
