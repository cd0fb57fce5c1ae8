// Shared declarations of the binding layer: the class objects created at
// module initialisation and the argument conventions other binding sources
// reuse.
#pragma once

#include <string>
#include <vector>

#include "pyutil.hpp"
#include "corvex/point_kernel.hpp"

namespace corvex::py {

// Class objects, created once during module initialisation.
extern PyTypeObject* material_type;
extern PyTypeObject* layer_type;
extern PyTypeObject* calc_result_type;
extern PyTypeObject* buildup_model_type;
extern PyTypeObject* source_type;

// Factories called by the module initialiser, in registration order.
PyTypeObject* make_material_type(PyObject* module);
PyTypeObject* make_layer_type(PyObject* module);
PyTypeObject* make_calc_result_type(PyObject* module);
PyTypeObject* make_buildup_model_type(PyObject* module);
PyTypeObject* make_source_type(PyObject* module);

// Argument conventions shared by the transport and planning functions.

// One of "AP", "PA", "RLAT", "LLAT", "ROT", "ISO" exactly; ValueError otherwise.
bool validate_geometry(const std::string& geometry);
// A float gives one energy; a non-str sequence of (energy, weight) tuples a
// spectrum; anything else raises TypeError with `message`.
bool parse_energy_spec(PyObject* o, const char* message, EnergySpec& out);
// A non-str sequence of Layer objects, copied into core values.
bool extract_layers(PyObject* o, std::vector<Layer>& out);
bool extract_source(PyObject* o, const char* name, Source& out);
// None/absent or a BuildupModel.
bool extract_optional_model(PyObject* o, const char* name, BuildupModel& out);
// None/absent, BuildupModel, InterpolationResult (its value) or BuildupResult
// (its `buildup` entry under `key`).
bool resolve_buildup(PyObject* o, const std::string& key, BuildupModel& out);

PyObject* wrap_calc_result(Result<CalcResult>&& r);

}  // namespace corvex::py
