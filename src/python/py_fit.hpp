// BuildupFit: analytic fits of Monte Carlo build-up factors over a parameter
// space, queried with keyword arguments named after the axes.
#pragma once

#include "pyutil.hpp"

namespace corvex::py {

extern PyTypeObject* buildup_fit_type;

// Factory called by the module initialiser, in registration order.
PyTypeObject* make_buildup_fit_type(PyObject* module);

}  // namespace corvex::py
