// Shared declarations of the binding layer: the class objects created at
// module initialisation and the conversions other binding sources reuse.
#pragma once

#include "pyutil.hpp"

namespace corvex::py {

// Class objects, created once during module initialisation.
extern PyTypeObject* material_type;

// Factories called by the module initialiser, in registration order.
PyTypeObject* make_material_type(PyObject* module);

}  // namespace corvex::py
