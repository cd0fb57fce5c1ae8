// The module surface: registration of every class and function in its fixed
// order, and the Python classes of materials, the shield model and transport.

#include "py_types.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvex/material.hpp"
#include "corvex/point_kernel.hpp"
#include "corvex/numtext.hpp"
#include "py_buildup.hpp"
#include "py_fit.hpp"
#include "py_planning.hpp"

namespace corvex::py {

// Each make_*_type function fills one of these type pointers while the module initialises. Until
// then they are null, and the instance checks and box calls below rely on registration having
// already run.
PyTypeObject* material_type = nullptr;
PyTypeObject* layer_type = nullptr;
PyTypeObject* calc_result_type = nullptr;
PyTypeObject* buildup_model_type = nullptr;
PyTypeObject* source_type = nullptr;

namespace {
// Shared TypeError text for the particle-named transport functions, whose energy parameter is
// called energy_ev.
const char kEnergyEvMessage[] = "energy_ev must be a float or list of (energy_eV, weight) tuples";
}  // namespace

// ================================================================= Material

namespace {

using PyMaterial = Box<Material>;

// tp_new for Material. composition and density are required and fraction defaults to "mass". The
// composition is read into CompositionEntry values in dict order, and Material::make does the
// validation.
PyObject* material_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The trailing 2 leaves fraction optional, which is why a[2] can be null below.
        static const Signature<3> sig{"Material", {"composition", "density", "fraction"}, 2};
        std::array<PyObject*, 3> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        // PyDict_Check also accepts dict subclasses. Any other object gets a TypeError that names
        // its actual type, for example "expected dict, got list".
        if (!PyDict_Check(a[0])) {
            return raise(PyExc_TypeError, std::string("argument 'composition': expected dict, got ") +
                                              Py_TYPE(a[0])->tp_name);
        }
        double density;
        if (!to_double(a[1], "density", density)) return nullptr;
        // Stays "mass" unless a fraction argument is given; Material::make decides whether the
        // text is acceptable.
        std::string fraction = "mass";
        if (a[2] && !to_string(a[2], "fraction", fraction)) return nullptr;

        // A snapshot of the items: a value's __float__ may run code that
        // changes the dict, and the material must be made of the items as
        // they were when the call began, not of a mix of old and new keys.
        Ref items = Ref::steal(PyDict_Items(a[0]));
        // PyDict_Items returns a new list of two-item tuples. That guarantee is why the unchecked
        // GET_SIZE and GET_ITEM macros are used on it below.
        if (!items) return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        std::vector<CompositionEntry> entries;
        entries.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);  // a (key, value) tuple
            CompositionEntry e;
            // Key conversion comes before value conversion. The first failing entry stops the
            // build, with the conversion's exception left set.
            if (!as_string(PyTuple_GET_ITEM(item, 0), e.key)) return nullptr;
            if (!as_double(PyTuple_GET_ITEM(item, 1), e.fraction)) return nullptr;
            entries.push_back(std::move(e));
        }
        // Validation of keys, fractions, density and fraction type happens in Material::make; its
        // error becomes a Python exception through raise_core.
        auto made = Material::make(std::move(entries), density, std::move(fraction));
        if (!made) return raise_core(made.error());
        // The object is boxed into the type that was actually called; because Material sets no
        // BASETYPE flag, that type is always Material itself.
        return box(type, std::move(made).value());
    });
}

// Composition dict {key: fraction} of a list of entries.
PyObject* entries_to_dict(const std::vector<CompositionEntry>& entries) {
    // Returns a new reference, or nullptr with an exception set. If two entries share a key, the
    // later one overwrites the earlier in the dict.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& e : entries) {
        Ref k = Ref::steal(to_python(e.key));
        Ref v = Ref::steal(to_python(e.fraction));
        // Each Ref drops its own reference at the end of the iteration; PyDict_SetItem takes its
        // own references, so the dict keeps k and v alive.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    // release hands the dict's reference to the caller; on the early returns above, the Ref frees
    // it instead.
    return dict.release();
}

PyObject* material_get_density(PyObject* self, void*) {
    return to_python(unbox<Material>(self).density);
}

PyObject* material_get_composition(PyObject* self, void*) {
    // Builds a new dict on every access, so changing the returned dict never changes the material.
    return guarded([&] { return entries_to_dict(unbox<Material>(self).composition); });
}

PyObject* material_get_fraction(PyObject* self, void*) {
    return to_python(unbox<Material>(self).fraction);
}

PyObject* material_nuclide_mass_fractions(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // resolve expands every composition key to nuclide weights. Its failure is raised as a
        // Python exception before any dict is built.
        auto resolved = unbox<Material>(self).resolve();
        if (!resolved) return raise_core(resolved.error());
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // Uses nuclide names as keys; if two resolved entries share a name, the later weight
        // replaces the earlier.
        for (const auto& nw : *resolved) {
            Ref k = Ref::steal(to_python(nw.nuclide));
            Ref v = Ref::steal(to_python(nw.weight));
            if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

// The template parameter is a pointer to one of Material's static mix functions, so volume_mix and
// mass_mix share one argument parser and differ only in the function called.
template <Result<Material> (*Mix)(const Material&, double, const Material&, double)>
PyObject* material_mix(const char* name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // All four arguments are required, positionally or by keyword.
        const Signature<4> sig{name, {"mat_a", "frac_a", "mat_b", "frac_b"}, 4};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        double fa, fb;
        // Checks run in parameter order, so the first bad argument in that order is the one
        // reported.
        if (!check_instance(a[0], material_type, "mat_a")) return nullptr;
        if (!to_double(a[1], "frac_a", fa)) return nullptr;
        if (!check_instance(a[2], material_type, "mat_b")) return nullptr;
        if (!to_double(a[3], "frac_b", fb)) return nullptr;
        // Both inputs are read through references into their boxes. The result is a new Material,
        // and neither input changes.
        auto mixed = Mix(unbox<Material>(a[0]), fa, unbox<Material>(a[2]), fb);
        if (!mixed) return raise_core(mixed.error());
        // Boxed as material_type itself, the class the inputs were checked against.
        return box(material_type, std::move(mixed).value());
    });
}

PyObject* material_volume_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return material_mix<&Material::volume_mix>("volume_mix", args, nargs, kwnames);
}

PyObject* material_mass_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return material_mix<&Material::mass_mix>("mass_mix", args, nargs, kwnames);
}

PyObject* material_repr(PyObject* self) {
    // Prints the composition as a list of (key, fraction) pairs in stored order, with keys quoted
    // and fractions through debug_number. The density uses plain_number, and the fraction text
    // goes between single quotes as stored.
    return guarded([&] {
        const Material& m = unbox<Material>(self);
        std::string s = "Material(composition=[";
        for (std::size_t i = 0; i < m.composition.size(); ++i) {
            if (i) s += ", ";
            s += '(';
            s += quoted_string(m.composition[i].key);
            s += ", ";
            s += debug_number(m.composition[i].fraction);
            s += ')';
        }
        s += "], density=" + plain_number(m.density) + ", fraction='" + m.fraction + "')";
        return to_python(s);
    });
}

// Each setter is nullptr, so all three attributes are read-only from Python.
PyGetSetDef material_getset[] = {
    {"density", material_get_density, nullptr, "Get the density in g/cm\u00b3.", nullptr},
    {"composition", material_get_composition, nullptr, "Get the composition as a dict.", nullptr},
    {"fraction", material_get_fraction, nullptr, "Get the fraction type (\"mass\" or \"atom\").",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// volume_mix and mass_mix carry METH_STATIC, so they are called on the class
// (Material.mass_mix(...)) and get no self.
PyMethodDef material_methods[] = {
    {"nuclide_mass_fractions", material_nuclide_mass_fractions, METH_NOARGS,
     "nuclide_mass_fractions($self)\n--\n\n"
     "Get the resolved nuclide-level mass fractions as a dict.\n"
     "\n"
     "All composition entries (elements, nuclides, formulas) are expanded\n"
     "to individual nuclides with normalized mass fractions summing to 1.0."},
    {"volume_mix", CORVEX_FASTCALL(material_volume_mix),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "volume_mix(mat_a, frac_a, mat_b, frac_b)\n--\n\n"
     "Mix two materials by volume fraction.\n"
     "\n"
     "Returns a new Material with density and composition computed from the\n"
     "volume-weighted combination. Fractions are normalised if they don't sum to 1.\n"
     "\n"
     "Args:\n"
     "    mat_a: First material.\n"
     "    frac_a: Volume fraction of first material.\n"
     "    mat_b: Second material.\n"
     "    frac_b: Volume fraction of second material.\n"
     "\n"
     "Returns:\n"
     "    New Material with combined composition and volume-averaged density."},
    {"mass_mix", CORVEX_FASTCALL(material_mass_mix),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "mass_mix(mat_a, frac_a, mat_b, frac_b)\n--\n\n"
     "Mix two materials by mass fraction.\n"
     "\n"
     "Density is computed with the volume-additive rule\n"
     "(1 / rho_mix = w_a / rho_a + w_b / rho_b), matching how dense additives\n"
     "combine with a lower-density matrix when each component retains its\n"
     "bulk density. Fractions are normalised if they don't sum to 1.\n"
     "\n"
     "Args:\n"
     "    mat_a: First material.\n"
     "    frac_a: Mass fraction of first material.\n"
     "    mat_b: Second material.\n"
     "    frac_b: Mass fraction of second material.\n"
     "\n"
     "Returns:\n"
     "    New Material with combined composition and volume-additive density."},
    {nullptr, nullptr, 0, nullptr},
};

// The leading signature line followed by "--" is CPython's convention for deriving
// __text_signature__; the rest becomes the visible docstring.
const char material_doc[] =
    "Material(composition, density, fraction=\"mass\")\n--\n\n"
    "A material defined by composition and density (g/cm\u00b3).\n"
    "\n"
    "Composition keys can be element symbols (\"Fe\"), nuclide names (\"Fe56\"),\n"
    "or chemical formulas (\"H2O\"). Fractions can be \"mass\" (default) or \"atom\".\n"
    "\n"
    "Args:\n"
    "    composition: Dict mapping element/nuclide/formula to fraction.\n"
    "    density: Material density in g/cm\u00b3.\n"
    "    fraction: \"mass\" (default) or \"atom\".";

// Instances are made by material_new, and box_dealloc<Material> destroys the boxed Material when
// the Python object dies.
PyType_Slot material_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(material_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Material>)},
    {Py_tp_repr, reinterpret_cast<void*>(material_repr)},
    {Py_tp_getset, material_getset},
    {Py_tp_methods, material_methods},
    {Py_tp_doc, const_cast<char*>(material_doc)},
    {0, nullptr},
};

// IMMUTABLETYPE stops Python code from setting class attributes. With no BASETYPE flag the class
// cannot be subclassed, so the type checks against material_type cover every instance.
PyType_Spec material_spec = {"corvex_core.Material", sizeof(PyMaterial), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, material_slots};

}  // namespace

PyTypeObject* make_material_type(PyObject* module) {
    // Publishes the new type in material_type, where the Layer constructor and the mix methods
    // check their arguments against it.
    return material_type = make_type(module, &material_spec);
}

// ====================================================== shared conventions

namespace {

// The accepted dose geometry names. The comparison is exact and case-sensitive, so "ap" is
// rejected.
const char* const kGeometries[] = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};

}  // namespace

// Returns true for a listed name. Otherwise it sets a ValueError that lists every accepted name
// and returns false, so callers only have to return nullptr.
bool validate_geometry(const std::string& geometry) {
    for (const char* g : kGeometries) {
        if (geometry == g) return true;
    }
    // The same six names again, as string_views for quoted_string_list. This list has to match
    // kGeometries for the message to be right.
    const std::string_view names[] = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};
    raise(PyExc_ValueError, "invalid geometry " + quoted_string(geometry) +
                                ": must be one of " + quoted_string_list(names));
    return false;
}

namespace {

// ok means parsed; wrong means the input has the wrong shape and the caller should raise its own
// TypeError; error means some other exception is pending and must reach Python unchanged.
enum class Shape { ok, wrong, error };

// A failed conversion means a wrong shape; anything else raised on the way
// (a KeyboardInterrupt in a __float__) stays pending and ends the parse.
Shape shape_of_failure() {
    if (!conversion_error_pending()) return Shape::error;
    // The conversion error is cleared so that parse_energy_spec can set its own TypeError without
    // replacing a pending exception.
    PyErr_Clear();
    return Shape::wrong;
}

// A (energy, weight) pair: a tuple of exactly two numbers.
Shape energy_pair(PyObject* item, EnergySpec::Pair& out) {
    // Only a real tuple of length two is accepted, so a list [1e6, 1.0] or a three-item tuple is a
    // wrong shape.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return Shape::wrong;
    // Both numbers must convert; if either fails, shape_of_failure decides whether the failure is
    // a wrong shape or a propagating error.
    if (!as_double(PyTuple_GET_ITEM(item, 0), out.first) ||
        !as_double(PyTuple_GET_ITEM(item, 1), out.second)) {
        return shape_of_failure();
    }
    return Shape::ok;
}

// A number becomes a mono spec, so 1e6 is one energy. A sequence such as [(1e6, 0.5), (2e6, 0.5)]
// becomes a spectrum of two pairs. Anything else is classified by Shape.
Shape energy_spec(PyObject* o, EnergySpec& out) {
    double e;
    // A number is tried first; only when as_double fails is the object treated as a possible
    // sequence.
    if (as_double(o, e)) {
        out = EnergySpec::make_mono(e);
        return Shape::ok;
    }
    // An exception other than a plain conversion failure ends the parse here, before any sequence
    // handling.
    if (const Shape s = shape_of_failure(); s == Shape::error) return s;
    // Strings are sequences too, but they are turned away as a wrong shape, so "1e6" gives the
    // TypeError rather than being read character by character.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return Shape::wrong;
    // A tuple snapshot: converting a number may run Python code that
    // changes a list, which must not move the items being read.
    Ref seq = Ref::steal(PySequence_Tuple(o));
    // Failure of PySequence_Tuple itself is sorted the same way as a failed number conversion.
    if (!seq) return shape_of_failure();
    // seq is a tuple, so the Fast size and item macros can read it directly.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    std::vector<EnergySpec::Pair> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    // An empty sequence reaches make_spectrum with no pairs; this loop does not reject it.
    for (Py_ssize_t i = 0; i < n; ++i) {
        EnergySpec::Pair p;
        // The first item that is not a valid pair ends the parse with that item's Shape.
        if (const Shape s = energy_pair(items[i], p); s != Shape::ok) return s;
        pairs.push_back(p);
    }
    out = EnergySpec::make_spectrum(std::move(pairs));
    return Shape::ok;
}

}  // namespace

// Turns Shape into the caller's protocol: true on success, and false with an exception set
// otherwise. A wrong shape raises TypeError with the caller's message; any other error keeps the
// exception that is already pending.
bool parse_energy_spec(PyObject* o, const char* message, EnergySpec& out) {
    switch (energy_spec(o, out)) {
        case Shape::ok:
            return true;
        case Shape::wrong:
            PyErr_SetString(PyExc_TypeError, message);
            return false;
        case Shape::error:
            break;
    }
    return false;
}

// to_sequence provides an item array kept alive by holder. Each item must pass PyObject_TypeCheck
// against layer_type and is copied into out. out is cleared first, so on failure it may hold only
// the layers before the bad item.
bool extract_layers(PyObject* o, std::vector<Layer>& out) {
    Ref holder;
    PyObject** items = nullptr;
    Py_ssize_t n = 0;
    if (!to_sequence(o, "layers", holder, items, n)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyObject_TypeCheck(items[i], layer_type)) {
            // The message gives the item's index and type, for example "item 2 is not a Layer (got
            // int)".
            PyErr_Format(PyExc_TypeError, "argument 'layers': item %zd is not a Layer (got %s)",
                         i, Py_TYPE(items[i])->tp_name);
            return false;
        }
        out.push_back(unbox<Layer>(items[i]));
    }
    return true;
}

// The Source is copied out of its box, so later calls cannot reach the Python object through out.
bool extract_source(PyObject* o, const char* name, Source& out) {
    if (!check_instance(o, source_type, name)) return false;
    out = unbox<Source>(o);
    return true;
}

// A missing argument and None both mean BuildupModel::none(). Any other value must be a
// BuildupModel instance; result types are not accepted here, unlike in resolve_buildup.
bool extract_optional_model(PyObject* o, const char* name, BuildupModel& out) {
    if (!o || o == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (!check_instance(o, buildup_model_type, name)) return false;
    out = unbox<BuildupModel>(o);
    return true;
}

// Accepts four forms, checked in order: absent or None gives no buildup; a BuildupModel is copied;
// an InterpolationResult becomes a constant from its value; a BuildupResult supplies the constant
// stored under key. Anything else raises a TypeError.
bool resolve_buildup(PyObject* o, const std::string& key, BuildupModel& out) {
    if (!o || o == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (PyObject_TypeCheck(o, buildup_model_type)) {
        out = unbox<BuildupModel>(o);
        return true;
    }
    if (is_interpolation_result(o)) {
        out = BuildupModel::constant(interpolation_result_value(o));
        return true;
    }
    if (!is_buildup_result(o)) {
        PyErr_SetString(PyExc_TypeError,
                        "buildup must be BuildupModel, BuildupResult, or InterpolationResult");
        return false;
    }
    // The record's build-up entry for this quantity is used as a constant B.
    Ref dict = Ref::borrow(buildup_result_dict(o, BuildupField::buildup));
    Ref k = Ref::steal(to_python(key));
    if (!k) return false;
    // PyDict_GetItemWithError gives a borrowed item, or null. Null with no exception set means the
    // key is absent, which is handled after the error check below.
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict.get(), k.get()));
    if (value) {
        double b;
        // A stored entry that is not a number stops the call with the conversion's exception.
        if (!as_double(value.get(), b)) return false;
        out = BuildupModel::constant(b);
        return true;
    }
    // A null result with an exception set means the lookup itself failed, and that exception is
    // passed on rather than reported as a missing key.
    if (PyErr_Occurred()) return false;
    // Collects every key of the record for the error message, so a failed lookup of key shows what
    // the record holds.
    std::vector<std::string> keys;
    Py_ssize_t pos = 0;
    PyObject *dk, *dv;
    while (PyDict_Next(dict.get(), &pos, &dk, &dv)) {
        std::string s;
        // A non-string key stops the message build and leaves the conversion's exception in its
        // place.
        if (!as_string(dk, s)) return false;
        keys.push_back(std::move(s));
    }
    // The keys are sorted so the listed "Available" names do not depend on dict order.
    std::sort(keys.begin(), keys.end());
    raise(PyExc_ValueError, "BuildupResult doesn't contain '" + key + "'. Available: " +
                                quoted_string_list(keys));
    return false;
}

// Either raises the core error or boxes the value as a CalcResult; used by every entry point below
// that returns a CalcResult.
PyObject* wrap_calc_result(Result<CalcResult>&& r) {
    if (!r) return raise_core(r.error());
    return box(calc_result_type, std::move(r).value());
}

// ==================================================================== Layer

namespace {

// tp_new for Layer. thickness is required and material is optional; None and a missing argument
// both make a void layer. Layer::make validates the thickness.
PyObject* layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"Layer", {"thickness", "material"}, 1};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        double thickness;
        if (!to_double(a[0], "thickness", thickness)) return nullptr;
        const Material* material = nullptr;
        if (a[1] && a[1] != Py_None) {
            if (!check_instance(a[1], material_type, "material")) return nullptr;
            // Layer::make receives a pointer into the argument's box, or null for a void layer.
            material = &unbox<Material>(a[1]);
        }
        auto layer = Layer::make(thickness, material);
        if (!layer) return raise_core(layer.error());
        return box(type, std::move(layer).value());
    });
}

PyObject* layer_get_thickness(PyObject* self, void*) {
    return to_python(unbox<Layer>(self).thickness);
}

PyObject* layer_get_has_material(PyObject* self, void*) {
    // True exactly when the layer has a material.
    return PyBool_FromLong(unbox<Layer>(self).material != nullptr);
}

PyObject* layer_get_material(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const Layer& layer = unbox<Layer>(self);
        if (!layer.material) Py_RETURN_NONE;
        // Boxes the Material returned by material() as a new Python object on each access, so two
        // reads give different objects.
        return box(material_type, layer.material->material());
    });
}

// The repr shows only the thickness. A material is written as "..." and a void layer ends in ",
// void)".
PyObject* layer_repr(PyObject* self) {
    return guarded([&] {
        const Layer& layer = unbox<Layer>(self);
        std::string s = "Layer(thickness=";
        s += plain_number(layer.thickness);
        s += layer.material ? ", material=...)" : ", void)";
        return to_python(s);
    });
}

// All three attributes are read-only; has_material and material both follow whether a material is
// set.
PyGetSetDef layer_getset[] = {
    {"thickness", layer_get_thickness, nullptr, "Get the layer thickness in cm.", nullptr},
    {"has_material", layer_get_has_material, nullptr,
     "Check if this layer has a material (False = void).", nullptr},
    {"material", layer_get_material, nullptr, "Get the material (None for void layers).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char layer_doc[] =
    "Layer(thickness, material=None)\n--\n\n"
    "A spherical shell layer with thickness (cm) and optional material.\n"
    "\n"
    "Layers stack outward from the source. A layer with no material is void.\n"
    "\n"
    "Args:\n"
    "    thickness: Layer thickness in cm.\n"
    "    material: Material filling the layer, or None for a void layer.";

// Layer has no method table, only getters and a repr.
PyType_Slot layer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(layer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Layer>)},
    {Py_tp_repr, reinterpret_cast<void*>(layer_repr)},
    {Py_tp_getset, layer_getset},
    {Py_tp_doc, const_cast<char*>(layer_doc)},
    {0, nullptr},
};

PyType_Spec layer_spec = {"corvex_core.Layer", sizeof(Box<Layer>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, layer_slots};

}  // namespace

PyTypeObject* make_layer_type(PyObject* module) {
    // Publishes layer_type, which extract_layers uses to check every element of a layers argument.
    return layer_type = make_type(module, &layer_spec);
}

// =================================================================== Source

namespace {

// Only the exact lowercase words are accepted; "Neutron" or "gamma" returns false without setting
// an exception, and the caller raises.
bool parse_particle(const std::string& text, Particle& out) {
    if (text == "neutron") {
        out = Particle::Neutron;
    } else if (text == "photon") {
        out = Particle::Photon;
    } else {
        return false;
    }
    return true;
}

// tp_new for Source. particle and energy are both required. Energy parsing is shared with the
// transport functions, but the error message names "energy" instead of "energy_ev".
PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"Source", {"particle", "energy"}, 2};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        std::string particle;
        if (!to_string(a[0], "particle", particle)) return nullptr;
        Source src;
        // The particle is checked before the energy is looked at.
        if (!parse_particle(particle, src.particle)) {
            // The message echoes the rejected text, for example "got 'gamma'".
            return raise(PyExc_ValueError,
                         "particle must be 'neutron' or 'photon', got '" + particle + "'");
        }
        // With this order, Source("gamma", "bad") reports the particle error, and the energy is
        // only parsed for a valid particle.
        if (!parse_energy_spec(a[1], "energy must be a float or list of (energy_eV, weight) tuples",
                               src.energy)) {
            return nullptr;
        }
        return box(type, std::move(src));
    });
}

PyObject* source_get_particle(PyObject* self, void*) {
    return to_python(particle_text(unbox<Source>(self).particle));
}

PyObject* source_get_energy(PyObject* self, void*) {
    // A mono energy comes back as a float. A spectrum comes back as a new list of (energy, weight)
    // tuples in stored order.
    return guarded([&]() -> PyObject* {
        const EnergySpec& e = unbox<Source>(self).energy;
        if (e.is_mono) return to_python(e.mono);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(e.spectrum.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < e.spectrum.size(); ++i) {
            // Py_BuildValue makes a new tuple and PyList_SET_ITEM takes over its reference. If a
            // later tuple fails, dropping the list releases the tuples already stored.
            PyObject* t = Py_BuildValue("(dd)", e.spectrum[i].first, e.spectrum[i].second);
            if (!t) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
        }
        return list.release();
    });
}

PyObject* source_repr(PyObject* self) {
    // A mono energy is printed with integer_rounded and " eV". A spectrum shows only its line
    // count, so three pairs print as "energy=3 lines)".
    return guarded([&] {
        const Source& src = unbox<Source>(self);
        std::string s = "Source(particle='";
        s += particle_text(src.particle);
        s += "', energy=";
        if (src.energy.is_mono) {
            s += integer_rounded(src.energy.mono);
            s += " eV)";
        } else {
            s += std::to_string(src.energy.spectrum.size());
            s += " lines)";
        }
        return to_python(s);
    });
}

// Both attributes are read-only; energy changes its Python type between mono and spectrum sources.
PyGetSetDef source_getset[] = {
    {"particle", source_get_particle, nullptr,
     "Get the particle type (\"neutron\" or \"photon\").", nullptr},
    {"energy", source_get_energy, nullptr,
     "Get the energy specification (eV).\n"
     "\n"
     "Returns a float (eV) for monoenergetic, or list of (energy_eV, weight) for a spectrum.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char source_doc[] =
    "Source(particle, energy)\n--\n\n"
    "A radiation source with particle type and energy (eV).\n"
    "\n"
    "Args:\n"
    "    particle: \"neutron\" or \"photon\".\n"
    "    energy: Energy in eV (float), or list of (energy_eV, weight) tuples for a spectrum.";

// Like Layer, Source has no method table.
PyType_Slot source_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(source_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Source>)},
    {Py_tp_repr, reinterpret_cast<void*>(source_repr)},
    {Py_tp_getset, source_getset},
    {Py_tp_doc, const_cast<char*>(source_doc)},
    {0, nullptr},
};

PyType_Spec source_spec = {"corvex_core.Source", sizeof(Box<Source>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, source_slots};

}  // namespace

PyTypeObject* make_source_type(PyObject* module) {
    // Publishes source_type, which extract_source checks against.
    return source_type = make_type(module, &source_spec);
}

// ============================================================= BuildupModel

namespace {

// Binds exactly N arguments and converts each to a double, using its parameter name in error
// messages. It then boxes make(v) as a BuildupModel. Shared by the fixed-arity factories below.
template <std::size_t N, class Make>
PyObject* model_factory(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Make make) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, N> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        // Value-initialised; for N = 0 the loop does not run, so none takes no arguments at all.
        std::array<double, N> v{};
        for (std::size_t i = 0; i < N; ++i) {
            if (!to_double(a[i], sig.params[i], v[i])) return nullptr;
        }
        // Boxed as buildup_model_type directly, because these are static factories with no class
        // argument.
        return box(buildup_model_type, make(v));
    });
}

// Zero parameters, so any argument passed to none() is a binding error.
PyObject* model_none(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<0> sig{"none", {}, 0};
    return model_factory(sig, args, nargs, kwnames,
                         [](const std::array<double, 0>&) { return BuildupModel::none(); });
}

PyObject* model_linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"linear", {"a"}, 1};
    return model_factory(sig, args, nargs, kwnames,
                         [](const std::array<double, 1>& v) { return BuildupModel::linear(v[0]); });
}

PyObject* model_taylor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // All three Taylor parameters are required.
    static const Signature<3> sig{"taylor", {"a", "alpha1", "alpha2"}, 3};
    return model_factory(sig, args, nargs, kwnames, [](const std::array<double, 3>& v) {
        return BuildupModel::taylor(v[0], v[1], v[2]);
    });
}

PyObject* model_constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"constant", {"value"}, 1};
    return model_factory(sig, args, nargs, kwnames, [](const std::array<double, 1>& v) {
        return BuildupModel::constant(v[0]);
    });
}

// Has its own body because the coefficient count varies. to_double_list converts the whole
// sequence and reports failures under the name "coeffs".
PyObject* model_polynomial(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"polynomial", {"coeffs"}, 1};
        std::array<PyObject*, 1> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> coeffs;
        if (!to_double_list(a[0], "coeffs", coeffs)) return nullptr;
        return box(buildup_model_type, BuildupModel::polynomial(std::move(coeffs)));
    });
}

// Prints the factory call that matches the kind. Constant reads its value from field a, the same
// field linear uses.
PyObject* model_repr(PyObject* self) {
    return guarded([&] {
        const BuildupModel& m = unbox<BuildupModel>(self);
        std::string s = "BuildupModel.";
        switch (m.kind) {
            case BuildupModel::Kind::None:
                s += "none()";
                break;
            case BuildupModel::Kind::Linear:
                s += "linear(a=" + plain_number(m.a) + ")";
                break;
            case BuildupModel::Kind::Polynomial:
                s += "polynomial(coeffs=" + debug_number_list(m.coeffs) + ")";
                break;
            case BuildupModel::Kind::Taylor:
                s += "taylor(a=" + plain_number(m.a) + ", alpha1=" + plain_number(m.alpha1) +
                     ", alpha2=" + plain_number(m.alpha2) + ")";
                break;
            case BuildupModel::Kind::Constant:
                s += "constant(value=" + plain_number(m.a) + ")";
                break;
        }
        return to_python(s);
    });
}

// Every entry is static and BuildupModel has no usable constructor, so instances come only from
// these factories, or from resolve_buildup inside the library.
PyMethodDef model_methods[] = {
    {"none", CORVEX_FASTCALL(model_none), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "none()\n--\n\nNo build-up correction (B = 1)."},
    {"linear", CORVEX_FASTCALL(model_linear), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "linear(a)\n--\n\nLinear build-up: B = 1 + a * mu_t."},
    {"polynomial", CORVEX_FASTCALL(model_polynomial), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "polynomial(coeffs)\n--\n\nPolynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."},
    {"taylor", CORVEX_FASTCALL(model_taylor), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "taylor(a, alpha1, alpha2)\n--\n\n"
     "Taylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."},
    {"constant", CORVEX_FASTCALL(model_constant), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "constant(value)\n--\n\n"
     "Constant build-up: B = value (fixed scalar, e.g. from MC-computed buildup)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuildupModel>)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, model_methods},
    {Py_tp_doc, const_cast<char*>("Build-up factor model.")},
    {0, nullptr},
};

PyType_Spec model_spec = {"corvex_core.BuildupModel", sizeof(Box<BuildupModel>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, model_slots};

}  // namespace

PyTypeObject* make_buildup_model_type(PyObject* module) {
    // Publishes buildup_model_type, which extract_optional_model, resolve_buildup and the
    // factories rely on.
    return buildup_model_type = make_type(module, &model_spec);
}

// =============================================================== CalcResult

namespace {

// One getter instantiation per double member, selected by the member pointer in the table below.
template <double CalcResult::*Field>
PyObject* calc_get(PyObject* self, void*) {
    return to_python(unbox<CalcResult>(self).*Field);
}

// dose is optional; an unset dose reads as None in Python.
PyObject* calc_get_dose(PyObject* self, void*) {
    const CalcResult& r = unbox<CalcResult>(self);
    if (!r.dose) Py_RETURN_NONE;
    return to_python(*r.dose);
}

// bind_scale_strength parses the single strength argument. CalcResult::scale returns a new result
// or an error, which wrap_calc_result boxes or raises; self is never changed.
PyObject* calc_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        double strength;
        if (!bind_scale_strength(args, nargs, kwnames, strength)) return nullptr;
        return wrap_calc_result(unbox<CalcResult>(self).scale(strength));
    });
}

// Same layout as the other CalcResult repr text: flux, an optional dose, transmission and
// source_strength, each with sci3_number.
PyObject* calc_repr(PyObject* self) {
    return guarded([&] {
        const CalcResult& r = unbox<CalcResult>(self);
        std::string s = "CalcResult(flux=" + sci3_number(r.flux);
        if (r.dose) s += ", dose=" + sci3_number(*r.dose);
        s += ", transmission=" + sci3_number(r.transmission_fraction);
        s += ", source_strength=" + sci3_number(r.source_strength) + ")";
        return to_python(s);
    });
}

// All getters are read-only, so a CalcResult changes only through scale, which returns a new
// object.
PyGetSetDef calc_getset[] = {
    {"flux", calc_get<&CalcResult::flux>, nullptr,
     "Flux at the outer surface (geometry \u00d7 transmission \u00d7 B). Per source\n"
     "particle when `source_strength == 1.0`; otherwise scaled by that\n"
     "strength.",
     nullptr},
    {"dose", calc_get_dose, nullptr,
     "Dose at the outer surface (None if dose conversion was not applied).\n"
     "Per source particle when `source_strength == 1.0`; otherwise scaled\n"
     "by that strength. The unit follows the unit of the strength supplied:\n"
     "particles/sec gives Sv/s, particles/hr gives Sv/hr, particles/shot\n"
     "gives Sv/shot.",
     nullptr},
    {"optical_thickness", calc_get<&CalcResult::optical_thickness>, nullptr,
     "Total optical thickness (sum of \u03a3_r,i \u00d7 t_i).", nullptr},
    {"transmission_fraction", calc_get<&CalcResult::transmission_fraction>, nullptr,
     "Transmission fraction exp(-optical_thickness).", nullptr},
    {"buildup_factor", calc_get<&CalcResult::buildup_factor>, nullptr, "Build-up factor applied.",
     nullptr},
    {"total_distance_cm", calc_get<&CalcResult::total_distance_cm>, nullptr,
     "Total distance from source to outer surface (cm).", nullptr},
    {"source_strength", calc_get<&CalcResult::source_strength>, nullptr,
     "Source strength baked into `flux` and `dose`. 1.0 means per source\n"
     "particle (unscaled).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef calc_methods[] = {
    {"scale", CORVEX_FASTCALL(calc_scale), METH_FASTCALL | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle flux and dose by an absolute source\n"
     "strength. Returns a new CalcResult; the original is unchanged. Calling\n"
     "`.scale()` again replaces the previous strength rather than compounding."},
    {nullptr, nullptr, 0, nullptr},
};

// no_constructor means CalcResult objects come only from the calculation functions and scale.
PyType_Slot calc_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CalcResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(calc_repr)},
    {Py_tp_getset, calc_getset},
    {Py_tp_methods, calc_methods},
    {Py_tp_doc, const_cast<char*>("Result of a flux or dose calculation.")},
    {0, nullptr},
};

PyType_Spec calc_spec = {"corvex_core.CalcResult", sizeof(Box<CalcResult>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, calc_slots};

}  // namespace

PyTypeObject* make_calc_result_type(PyObject* module) {
    // Publishes calc_result_type, which wrap_calc_result boxes into.
    return calc_result_type = make_type(module, &calc_spec);
}

// ======================================================= transport functions

namespace {

// Common shapes of the six particle-named entry points.
template <Particle P>
PyObject* transmission_fraction(const char* name, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    // Returns a plain float, not a CalcResult. Layers are checked before the energy, so a bad
    // layers argument is reported first.
    return guarded([&]() -> PyObject* {
        const Signature<2> sig{name, {"layers", "energy_ev"}, 2};
        std::array<PyObject*, 2> a;
        // The name passed in labels binding errors with the public function name.
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        EnergySpec energy;
        if (!extract_layers(a[0], layers)) return nullptr;
        if (!parse_energy_spec(a[1], kEnergyEvMessage, energy)) return nullptr;
        // The template fixes the particle, and the energy parsed above goes into the Source.
        Source src{P, std::move(energy)};
        auto t = source_transmission(layers, src);
        if (!t) return raise_core(t.error());
        return to_python(*t);
    });
}

template <Particle P>
PyObject* uncollided_flux(const char* name, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    // buildup is checked before energy_ev, so a wrong buildup type is reported ahead of a bad
    // energy. Only None or a BuildupModel is accepted here, not a BuildupResult.
    return guarded([&]() -> PyObject* {
        const Signature<3> sig{name, {"layers", "energy_ev", "buildup"}, 2};
        std::array<PyObject*, 3> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        EnergySpec energy;
        BuildupModel model;
        if (!extract_layers(a[0], layers)) return nullptr;
        if (!extract_optional_model(a[2], "buildup", model)) return nullptr;
        if (!parse_energy_spec(a[1], kEnergyEvMessage, energy)) return nullptr;
        Source src{P, std::move(energy)};
        return wrap_calc_result(source_flux(layers, src, model));
    });
}

template <Particle P>
PyObject* dose_rate(const char* name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Checks run as layers, geometry text, buildup, geometry name, then energy. So geometry
        // "XY" with a bad buildup reports the buildup error first.
        const Signature<4> sig{name, {"layers", "energy_ev", "geometry", "buildup"}, 3};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        std::string geometry;
        BuildupModel model;
        EnergySpec energy;
        if (!extract_layers(a[0], layers)) return nullptr;
        if (!to_string(a[2], "geometry", geometry)) return nullptr;
        if (!extract_optional_model(a[3], "buildup", model)) return nullptr;
        if (!validate_geometry(geometry)) return nullptr;
        if (!parse_energy_spec(a[1], kEnergyEvMessage, energy)) return nullptr;
        Source src{P, std::move(energy)};
        // The validated geometry string is passed to source_dose as it is.
        return wrap_calc_result(source_dose(layers, src, geometry, model));
    });
}

PyObject* calculate_neutron_transmission_fraction(PyObject*, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
    return transmission_fraction<Particle::Neutron>("calculate_neutron_transmission_fraction",
                                                    args, nargs, kwnames);
}
PyObject* calculate_photon_transmission_fraction(PyObject*, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames) {
    return transmission_fraction<Particle::Photon>("calculate_photon_transmission_fraction", args,
                                                   nargs, kwnames);
}
PyObject* calculate_neutron_uncollided_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    return uncollided_flux<Particle::Neutron>("calculate_neutron_uncollided_flux", args, nargs,
                                              kwnames);
}
PyObject* calculate_photon_uncollided_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return uncollided_flux<Particle::Photon>("calculate_photon_uncollided_flux", args, nargs,
                                             kwnames);
}
PyObject* calculate_neutron_dose_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return dose_rate<Particle::Neutron>("calculate_neutron_dose_rate", args, nargs, kwnames);
}
PyObject* calculate_photon_dose_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return dose_rate<Particle::Photon>("calculate_photon_dose_rate", args, nargs, kwnames);
}

PyObject* calculate_transmission(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    // Like transmission_fraction but the particle and energy come from a Source object; the result
    // is a float.
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"calculate_transmission", {"layers", "source"}, 2};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src)) return nullptr;
        auto t = source_transmission(layers, src);
        if (!t) return raise_core(t.error());
        return to_python(*t);
    });
}

PyObject* calculate_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<3> sig{"calculate_flux", {"layers", "source", "buildup"}, 2};
        std::array<PyObject*, 3> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src)) return nullptr;
        // The BuildupResult key is "flux-" followed by the particle text, so it depends on the
        // source's particle.
        const std::string key = "flux-" + std::string(particle_text(src.particle));
        BuildupModel model;
        // A BuildupResult record is consulted only under this key; an InterpolationResult or
        // BuildupModel ignores it.
        if (!resolve_buildup(a[2], key, model)) return nullptr;
        return wrap_calc_result(source_flux(layers, src, model));
    });
}

PyObject* calculate_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<4> sig{
            "calculate_dose", {"layers", "source", "geometry", "buildup"}, 3};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        Source src;
        std::string geometry;
        if (!extract_layers(a[0], layers) || !extract_source(a[1], "source", src) ||
            !to_string(a[2], "geometry", geometry)) {
            return nullptr;
        }
        // The geometry is validated before the key is built, so the key only ever holds one of the
        // six listed names.
        if (!validate_geometry(geometry)) return nullptr;
        // The key is "dose-", the geometry and the particle text joined by dashes; for geometry
        // "AP" it starts with "dose-AP-".
        const std::string key =
            "dose-" + geometry + "-" + std::string(particle_text(src.particle));
        BuildupModel model;
        if (!resolve_buildup(a[3], key, model)) return nullptr;
        return wrap_calc_result(source_dose(layers, src, geometry, model));
    });
}

}  // namespace

// ============================================================ registration

namespace {

// ============================================================== docstrings

#define CX_DOC_LAYERS "    layers: List of Layer objects defining the shield geometry.\n"
// These docstring pieces are string-literal macros, joined to their neighbours at compile time
// into single arrays.
#define CX_DOC_GEOMETRY \
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
#define CX_DOC_SOURCE "    source: Source object with particle type and energy.\n"
#define CX_DOC_POSTHOC \
    "Apply an absolute source strength via `CalcResult.scale(strength)` post-hoc.\n"
#define CX_DOC_ENERGY(p) "    energy_ev: " p " energy in eV, or list of (energy_eV, weight) tuples.\n"
// Shared flux description: geometric spreading times transmission times buildup, for a unit
// source.
#define CX_DOC_FLUX_TEXT                                                                  \
    "Returns 1 / (4\u03c0R\u00b2) \u00d7 exp(-\u03a3(\u03a3_r,i \u00d7 t_i)) \u00d7 B, " \
    "normalised to a unit source.\n"                                                      \
    "Apply an absolute strength via `CalcResult.scale(strength)` post-hoc.\n"
#define CX_DOC_FLUX_RETURNS                                                         \
    "Returns:\n"                                                                    \
    "    CalcResult with uncollided_flux, transmission_fraction, optical_thickness,\n" \
    "    buildup_factor, and total_distance_cm."
#define CX_DOC_DOSE_RETURNS                                                          \
    "Returns:\n"                                                                     \
    "    CalcResult with dose_rate (per source particle), flux, transmission,\n"     \
    "    and other details."

// Each docstring starts with its signature and a "--" line so that Python can derive
// __text_signature__.
const char doc_neutron_transmission[] =
    "calculate_neutron_transmission_fraction(layers, energy_ev)\n--\n\n"
    "Calculate neutron transmission fraction through layers.\n\n"
    "Returns a float in [0, 1] representing exp(-\u03a3(\u03a3_r,i \u00d7 t_i)),\n"
    "the pure material attenuation without geometric spreading.\n\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_ENERGY("Neutron") "\n"
    "Returns:\n    Transmission fraction (float).";
const char doc_photon_transmission[] =
    "calculate_photon_transmission_fraction(layers, energy_ev)\n--\n\n"
    "Calculate photon transmission fraction through layers.\n\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_ENERGY("Photon") "\n"
    "Returns:\n    Transmission fraction (float).";
const char doc_neutron_flux[] =
    "calculate_neutron_uncollided_flux(layers, energy_ev, buildup=None)\n--\n\n"
    "Calculate neutron uncollided flux per source particle at the outer surface.\n\n"
    CX_DOC_FLUX_TEXT "\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_ENERGY("Neutron")
    "    buildup: Optional BuildupModel (default: no buildup, B=1).\n\n" CX_DOC_FLUX_RETURNS;
const char doc_photon_flux[] =
    "calculate_photon_uncollided_flux(layers, energy_ev, buildup=None)\n--\n\n"
    "Calculate photon uncollided flux per source particle at the outer surface.\n\n"
    CX_DOC_FLUX_TEXT "\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_ENERGY("Photon")
    "    buildup: Optional BuildupModel (default: no buildup, B=1).\n\n" CX_DOC_FLUX_RETURNS;
const char doc_neutron_dose[] =
    "calculate_neutron_dose_rate(layers, energy_ev, geometry, buildup=None)\n--\n\n"
    "Calculate neutron dose per source particle at the outer surface.\n\n"
    CX_DOC_POSTHOC "\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_ENERGY("Neutron") CX_DOC_GEOMETRY
    "    buildup: Optional BuildupModel (default: no buildup).\n\n" CX_DOC_DOSE_RETURNS;
const char doc_photon_dose[] =
    "calculate_photon_dose_rate(layers, energy_ev, geometry, buildup=None)\n--\n\n"
    "Calculate photon dose per source particle at the outer surface.\n\n"
    CX_DOC_POSTHOC "\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_ENERGY("Photon") CX_DOC_GEOMETRY
    "    buildup: Optional BuildupModel (default: no buildup).\n\n" CX_DOC_DOSE_RETURNS;
const char doc_transmission[] =
    "calculate_transmission(layers, source)\n--\n\n"
    "Calculate transmission fraction for a Source.\n\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_SOURCE "\n"
    "Returns:\n    Transmission fraction (float in [0, 1]).";
const char doc_flux[] =
    "calculate_flux(layers, source, buildup=None)\n--\n\n"
    "Calculate uncollided flux per source particle for a Source.\n\n"
    CX_DOC_POSTHOC "\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_SOURCE
    "    buildup: Optional BuildupModel, BuildupResult, or InterpolationResult.\n\n"
    "Returns:\n"
    "    CalcResult with uncollided_flux (per source particle), transmission_fraction, etc.";
const char doc_dose[] =
    "calculate_dose(layers, source, geometry, buildup=None)\n--\n\n"
    "Calculate dose per source particle for a Source.\n\n"
    CX_DOC_POSTHOC "\n"
    "Args:\n" CX_DOC_LAYERS CX_DOC_SOURCE CX_DOC_GEOMETRY
    "    buildup: Optional BuildupModel, BuildupResult, or InterpolationResult.\n\n"
    "Returns:\n"
    "    CalcResult with dose_rate (per source particle), flux, transmission, etc.";

// Pairs the module attribute name with the factory that creates the type and stores it in its
// global pointer.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*make)(PyObject* module);
};

// Classes in registration order; __all__ follows this order.
const ClassEntry kClasses[] = {
    {"Material", make_material_type},
    {"Layer", make_layer_type},
    {"CalcResult", make_calc_result_type},
    {"BuildupModel", make_buildup_model_type},
    {"SecondaryGammaResult", make_secondary_gamma_result_type},
    {"Source", make_source_type},
    {"BuildupResult", make_buildup_result_type},
    {"InterpolationResult", make_interpolation_result_type},
    {"BuildupFit", make_buildup_fit_type},
    {"Quantity", make_quantity_type},
    {"WeightWindowPlan", make_weight_window_plan_type},
    {"GridDiagnostics", make_grid_diagnostics_type},
};

// Module-level functions in registration order, after the classes.
#define CX_FUNCTION(name, doc) \
    {#name, CORVEX_FASTCALL(name), METH_FASTCALL | METH_KEYWORDS, doc}

// Functions are added after the classes, in this order, and their names follow the class names in
// __all__. The null-name entry ends the loop in init_module.
PyMethodDef kFunctions[] = {
    CX_FUNCTION(calculate_neutron_transmission_fraction, doc_neutron_transmission),
    CX_FUNCTION(calculate_photon_transmission_fraction, doc_photon_transmission),
    CX_FUNCTION(calculate_neutron_uncollided_flux, doc_neutron_flux),
    CX_FUNCTION(calculate_photon_uncollided_flux, doc_photon_flux),
    CX_FUNCTION(calculate_neutron_dose_rate, doc_neutron_dose),
    CX_FUNCTION(calculate_photon_dose_rate, doc_photon_dose),
    CX_FUNCTION(calculate_secondary_photon_dose, doc_calculate_secondary_photon_dose),
    CX_FUNCTION(calculate_transmission, doc_transmission),
    CX_FUNCTION(calculate_flux, doc_flux),
    CX_FUNCTION(calculate_dose, doc_dose),
    CX_FUNCTION(build_radial_grid, doc_build_radial_grid),
    CX_FUNCTION(importance_at, doc_importance_at),
    CX_FUNCTION(auto_energy_bounds, doc_auto_energy_bounds),
    CX_FUNCTION(build_weight_windows_maybe, doc_build_weight_windows_maybe),
    CX_FUNCTION(grid_diagnostics, doc_grid_diagnostics),
    {nullptr, nullptr, 0, nullptr},
};

// m_size of -1 marks a module that keeps its state in globals, such as the type pointers, and so
// does not support per-interpreter state. m_methods is null because the functions are added by
// hand in init_module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "corvex_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns false with an exception set if the string cannot be made or appended; Ref drops the
// local reference in both cases.
bool append_name(PyObject* all, const char* name) {
    Ref s = Ref::steal(PyUnicode_FromString(name));
    return s && PyList_Append(all, s.get()) == 0;
}

// Creates the module, then each class in kClasses order, then each function, and records every
// name in __all__. Any failure returns null, and the Refs release the module and the list.
PyObject* init_module() {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref all = Ref::steal(PyList_New(0));
    if (!all) return nullptr;
    for (const ClassEntry& c : kClasses) {
        PyTypeObject* type = c.make(module.get());
        if (!type) return nullptr;
        // PyModule_AddObjectRef does not take over the type reference, so the new attribute holds
        // its own reference.
        if (PyModule_AddObjectRef(module.get(), c.name, reinterpret_cast<PyObject*>(type)) < 0)
            return nullptr;
        if (!append_name(all.get(), c.name)) return nullptr;
    }
    // The module's name becomes each function's __module__. The self pointer is null because these
    // functions ignore their first argument.
    Ref module_name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    // Stops at the entry whose ml_name is null.
    for (PyMethodDef* f = kFunctions; f->ml_name; ++f) {
        Ref fn = Ref::steal(PyCFunction_NewEx(f, nullptr, module_name.get()));
        if (!fn) return nullptr;
        if (PyModule_AddObjectRef(module.get(), f->ml_name, fn.get()) < 0) return nullptr;
        if (!append_name(all.get(), f->ml_name)) return nullptr;
    }
    // __all__ is added last, once it lists every class and function; the Ref then drops the local
    // list reference.
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace corvex::py

PyMODINIT_FUNC PyInit_corvex_core(void) {
    // The entry point name must be PyInit_ followed by the module name, corvex_core.
    // Initialisation runs inside guarded, like every other entry point here.
    return corvex::py::guarded([] { return corvex::py::init_module(); });
}
