// What the registration files share: the class factories and function
// tables the module initialiser registers (py_module.cpp), and the argument
// conventions of the transport and planning functions.
#pragma once

#include <string>
#include <vector>

#include "corvex/buildup.hpp"
#include "corvex/buildup_record.hpp"
#include "corvex/shield.hpp"
#include "corvex_docstrings.hpp"
#include "py_kit.hpp"

namespace corvex::py {

// Class factories, one per class, in the files of their area.
PyTypeObject* make_material_class(PyObject* module);             // py_material
PyTypeObject* make_layer_class(PyObject* module);                // py_shield
PyTypeObject* make_buildup_model_class(PyObject* module);
PyTypeObject* make_source_class(PyObject* module);
PyTypeObject* make_calc_result_class(PyObject* module);          // py_transport
PyTypeObject* make_secondary_gamma_result_class(PyObject* module);
PyTypeObject* make_buildup_result_class(PyObject* module);       // py_records
PyTypeObject* make_interpolation_result_class(PyObject* module);
PyTypeObject* make_buildup_fit_class(PyObject* module);          // py_fits
PyTypeObject* make_quantity_class(PyObject* module);             // py_planning
PyTypeObject* make_weight_window_plan_class(PyObject* module);
PyTypeObject* make_grid_diagnostics_class(PyObject* module);

// Module-level functions, each table in registration order and ended by a
// null entry.
extern PyMethodDef transport_functions[];
extern PyMethodDef planning_functions[];

// ------------------------------------------------- argument conventions

// A float gives one energy; a non-str sequence of (energy, weight) tuples a
// spectrum; anything else raises TypeError with `message`.
bool parse_energy_spec(PyObject* o, const char* message, EnergySpec& out);
// None/absent, BuildupModel, InterpolationResult (its value) or BuildupResult
// (its `buildup` entry under `key`).
bool resolve_buildup(PyObject* o, const std::string& key, BuildupModel& out);
// A particle name ("neutron", "photon"); ValueError "<what> must be
// 'neutron' or 'photon', got '<text>'" otherwise.
bool parse_particle(const std::string& text, const char* what, Particle& out);

// ------------------------------------------------ the build-up records

bool is_buildup_result(PyObject* o) noexcept;
// The str objects of the keys the core asks for: it asks for one key in
// several dicts, or of many records in turn. A str made once keeps its hash,
// where a new one would be decoded and hashed at every lookup, and a key
// object taken from a record's own dict (listed by keys()) finds its entry
// in the other records by identity.
struct KeyCache {
    std::vector<std::pair<std::string, Ref>> known;
    std::size_t last = 0;  // index of the key asked for last
};

// The dicts of a BuildupResult, as the core reads and writes them; `keys`
// may be shared by the records read in one pass.
class RecordAccess final : public RecordDicts {
public:
    explicit RecordAccess(PyObject* record, KeyCache* keys = nullptr)
        : record_(Ref::borrow(record)), shared_keys_(keys) {}
    std::optional<bool> has(RecordField field, std::string_view key) override;
    Found get(RecordField field, std::string_view key, double& out) override;
    bool set(RecordField field, std::string_view key, double value) override;
    bool keys(RecordField field, std::vector<std::string>& out) override;

private:
    Ref dict(RecordField field) const;
    PyObject* key_object(std::string_view key);
    Ref record_;
    KeyCache* shared_keys_;
    KeyCache own_keys_;
};

bool is_interpolation_result(PyObject* o) noexcept;
double interpolation_result_value(PyObject* result) noexcept;
// New InterpolationResult; `extrapolated_axes` must be a dict and is adopted
// by reference (the caller keeps its own reference).
PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated,
                                   PyObject* extrapolated_axes);

}  // namespace corvex::py
