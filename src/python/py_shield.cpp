// The shield and its source: Layer, Source and BuildupModel, and the
// argument conventions the transport and planning functions share (layers,
// energies, build-up arguments, particle names).

#include <algorithm>

#include "corvex/material.hpp"
#include "corvex/numtext.hpp"
#include "py_registry.hpp"

namespace corvex::py {

// ====================================================== shared conventions

bool load(PyObject* o, const char* name, std::vector<Layer>& out) {
    // to_sequence fills holder, items and n together; items are read only while holder lives in
    // this scope, and a failure there returns with its error already raised.
    Ref holder;
    PyObject** items = nullptr;
    Py_ssize_t n = 0;
    if (!to_sequence(o, name, holder, items, n)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each item must be a Layer (or subclass); the first that is not raises TypeError naming
        // the argument, the item's index and its type, e.g. "item 2 is not a Layer (got float)".
        if (!PyObject_TypeCheck(items[i], type_of<Layer>)) {
            PyErr_Format(PyExc_TypeError, "argument '%s': item %zd is not a Layer (got %s)", name,
                         i, Py_TYPE(items[i])->tp_name);
            return false;
        }
        out.push_back(unbox<Layer>(items[i]));
    }
    return true;
}

bool load(PyObject* o, const char* name, BuildupModel& out) {
    // None stands for "no build-up" here; any other object goes through the generic BuildupModel
    // load. Unlike resolve_buildup, a null pointer is not accepted.
    if (o == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    return load<BuildupModel>(o, name, out);
}

namespace {

// ok means parsed; wrong means the input has no accepted shape, so the caller raises its own
// TypeError; error means a Python exception is already pending and must propagate unchanged.
enum class Shape { ok, wrong, error };

// A failed conversion means a wrong shape; anything else raised on the way
// (a KeyboardInterrupt in a __float__) stays pending and ends the parse.
Shape shape_of_failure() {
    // Only a pending conversion error is cleared and turned into a wrong shape; any other
    // exception is kept.
    if (!conversion_error_pending()) return Shape::error;
    PyErr_Clear();
    return Shape::wrong;
}

// A (energy, weight) pair: a tuple of exactly two numbers.
Shape energy_pair(PyObject* item, EnergySpec::Pair& out) {
    // Only a real tuple of length two counts, so a list [e, w] or a 3-tuple is a wrong shape
    // rather than an error.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return Shape::wrong;
    if (!as_double(PyTuple_GET_ITEM(item, 0), out.first) ||
        !as_double(PyTuple_GET_ITEM(item, 1), out.second)) {
        return shape_of_failure();
    }
    return Shape::ok;
}

Shape energy_spec(PyObject* o, EnergySpec& out) {
    double e;
    // A number is tried first and gives a single-energy spec.
    if (as_double(o, e)) {
        out = EnergySpec::make_mono(e);
        return Shape::ok;
    }
    // A failed number conversion is cleared here so the sequence branch can be tried next.
    if (const Shape s = shape_of_failure(); s == Shape::error) return s;
    // A str is a sequence, so it is excluded explicitly: "1e6" gives a wrong shape instead of
    // being read character by character.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return Shape::wrong;
    // A tuple snapshot: converting a number may run Python code that
    // changes a list, which must not move the items being read.
    Ref seq = Ref::steal(PySequence_Tuple(o));
    // A failure to build the tuple is classified the same way as a failed number conversion.
    if (!seq) return shape_of_failure();
    // On a tuple the Fast macros read its item array directly.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    // The pairs are sized up front and filled in place; an empty sequence reaches make_spectrum
    // with no pairs, since nothing here rejects it.
    std::vector<EnergySpec::Pair> pairs(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The first bad item ends the parse. `out` is assigned only after every item has been
        // read, so a failed parse leaves it untouched.
        if (const Shape s = energy_pair(items[i], pairs[static_cast<std::size_t>(i)]); s != Shape::ok) {
            return s;
        }
    }
    out = EnergySpec::make_spectrum(std::move(pairs));
    return Shape::ok;
}

}  // namespace

bool parse_energy_spec(PyObject* o, const char* message, EnergySpec& out) {
    // A wrong shape sets TypeError with the caller's message; an error keeps the pending
    // exception. Both return false.
    switch (energy_spec(o, out)) {
        case Shape::ok: return true;
        case Shape::wrong: PyErr_SetString(PyExc_TypeError, message); return false;
        case Shape::error: break;
    }
    return false;
}

bool resolve_buildup(PyObject* o, const std::string& key, BuildupModel& out) {
    // A null `o` is an absent argument and means no build-up, the same as None.
    if (!o || o == Py_None) {
        out = BuildupModel::none();
    } else if (PyObject_TypeCheck(o, type_of<BuildupModel>)) {
        out = unbox<BuildupModel>(o);
    } else if (is_interpolation_result(o)) {
        // An InterpolationResult contributes only its value, as a constant build-up factor; its
        // sigma and extrapolation flags are not used.
        out = BuildupModel::constant(interpolation_result_value(o));
    } else if (is_buildup_result(o)) {
        // The record's build-up entry for this quantity is used as a constant B.
        RecordAccess record(o);
        auto b = buildup_entry(record, key);
        if (!b) return raise_core(b.error());
        out = BuildupModel::constant(*b);
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "buildup must be BuildupModel, BuildupResult, or InterpolationResult");
        return false;
    }
    return true;
}

bool parse_particle(const std::string& text, const char* what, Particle& out) {
    // The text must equal particle_text of one of the two particles exactly, so "Neutron" fails
    // with "particle must be 'neutron' or 'photon', got 'Neutron'".
    for (const Particle p : {Particle::Neutron, Particle::Photon}) {
        if (text == particle_text(p)) {
            out = p;
            return true;
        }
    }
    raise(PyExc_ValueError, std::string(what) + " must be 'neutron' or 'photon', got '" + text + "'");
    return false;
}

// ==================================================================== Layer

namespace {

// Layer(thickness, material=None): the signature requires only the first parameter, and an omitted
// or None material gives a void layer with a null material pointer.
PyObject* layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<2> sig{"Layer", {"thickness", "material"}, 1};
        Args<2> a;
        double thickness;
        if (!bind(sig, args, kwargs, a) || !load_args(sig, a, thickness)) return nullptr;
        const Material* material = nullptr;
        if (a[1] && a[1] != Py_None) {
            if (!check_instance(a[1], type_of<Material>, "material")) return nullptr;
            // The layer keeps a pointer to the Material held inside the Python object passed in,
            // not a Material of its own.
            material = &unbox<Material>(a[1]);
        }
        // Layer::make does the checking of thickness and material; its failure becomes the
        // matching Python exception through raise_core.
        auto layer = Layer::make(thickness, material);
        if (!layer) return raise_core(layer.error());
        return box(std::move(layer).value(), type);
    });
}

PyObject* layer_get_has_material(PyObject* self, void*) {
    return cast(unbox<Layer>(self).material != nullptr);
}

PyObject* layer_get_material(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const Layer& layer = unbox<Layer>(self);
        // A void layer reports None as its material.
        if (!layer.material) Py_RETURN_NONE;
        return cast(layer.material->material());
    });
}

std::string layer_text(const Layer& layer) {
    // The repr does not print the material, only whether there is one: "Layer(thickness=<n>,
    // material=...)" or "Layer(thickness=<n>, void)".
    return "Layer(thickness=" + plain_number(layer.thickness) +
           (layer.material ? ", material=...)" : ", void)");
}

// All three attributes are read-only: has_material and material have no setter.
PyGetSetDef layer_getset[] = {
    CORVEX_FIELD(Layer, Layer, thickness),
    {"has_material", layer_get_has_material, nullptr, doc::Layer_has_material, nullptr},
    {"material", layer_get_material, nullptr, doc::Layer_material, nullptr},
    {},
};

// =================================================================== Source

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Both parameters are required; energy is taken as a raw object because it may be a number
        // or a list of pairs.
        static const Signature<2> sig{"Source", {"particle", "energy"}, 2};
        Args<2> a;
        std::string particle;
        PyObject* energy = nullptr;
        Source src;
        // The particle is checked before the energy is looked at.
        if (!bind(sig, args, kwargs, a) || !load_args(sig, a, particle, energy) ||
            !parse_particle(particle, "particle", src.particle) ||
            !parse_energy_spec(energy, "energy must be a float or list of (energy_eV, weight) tuples",
                               src.energy)) {
            return nullptr;
        }
        return box(std::move(src), type);
    });
}

PyObject* source_get_particle(PyObject* self, void*) {
    return cast(particle_text(unbox<Source>(self).particle));
}

PyObject* source_get_energy(PyObject* self, void*) {
    return guarded([&] {
        const EnergySpec& e = unbox<Source>(self).energy;
        // A single energy is returned as a float, a spectrum as its list of (energy, weight)
        // pairs.
        return e.is_mono ? cast(e.mono) : cast(e.spectrum);
    });
}

std::string source_text(const Source& src) {
    // A spectrum's repr shows only its line count, e.g. three pairs give
    // "Source(particle='neutron', energy=3 lines)".
    return "Source(particle='" + std::string(particle_text(src.particle)) + "', energy=" +
           (src.energy.is_mono ? integer_rounded(src.energy.mono) + " eV)"
                               : std::to_string(src.energy.spectrum.size()) + " lines)");
}

PyGetSetDef source_getset[] = {
    {"particle", source_get_particle, nullptr, doc::Source_particle, nullptr},
    {"energy", source_get_energy, nullptr, doc::Source_energy, nullptr},
    {},
};

// ============================================================= BuildupModel

template <std::size_t N, class Make>
PyObject* model_factory(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Make make) {
    // Each fixed-arity factory binds its call, converts its parameters to double in order,
    // stopping at the first failure with that parameter's name in the error, then wraps the built
    // model.
    return guarded([&]() -> PyObject* {
        Args<N> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        // Zero-initialised so the N = 0 case (none) builds an empty array and skips the loop.
        std::array<double, N> v{};
        for (std::size_t i = 0; i < N; ++i) {
            if (!load(a[i], sig.params[i], v[i])) return nullptr;
        }
        return cast(make(v));
    });
}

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

// The polynomial factory is written out because its coefficient list has no fixed length and
// cannot go through the std::array path.
PyObject* model_polynomial(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"polynomial", {"coeffs"}, 1};
        Args<1> a;
        std::vector<double> coeffs;
        if (!bind(sig, args, nargs, kwnames, a) || !load_args(sig, a, coeffs)) return nullptr;
        return cast(BuildupModel::polynomial(std::move(coeffs)));
    });
}

std::string model_text(const BuildupModel& m) {
    // Each repr reads back as the factory call that builds the model; a constant model keeps its
    // value in `a`.
    switch (m.kind) {
        case BuildupModel::Kind::None:
            return "BuildupModel.none()";
        case BuildupModel::Kind::Linear:
            return "BuildupModel.linear(a=" + plain_number(m.a) + ")";
        case BuildupModel::Kind::Polynomial:
            return "BuildupModel.polynomial(coeffs=" + debug_number_list(m.coeffs) + ")";
        case BuildupModel::Kind::Taylor:
            return "BuildupModel.taylor(a=" + plain_number(m.a) + ", alpha1=" + plain_number(m.alpha1) +
                   ", alpha2=" + plain_number(m.alpha2) + ")";
        case BuildupModel::Kind::Constant:
            return "BuildupModel.constant(value=" + plain_number(m.a) + ")";
    }
    // Reached only if `kind` holds a value outside the listed enumerators.
    return "BuildupModel.";
}

// CX_FACTORY(linear) registers "linear" as a static method calling model_linear with
// doc::BuildupModel_linear, so it is called on the class itself.
#define CX_FACTORY(name) CORVEX_METHOD(#name, model_##name, METH_STATIC, doc::BuildupModel_##name)
// The table ends with an empty entry.
PyMethodDef model_methods[] = {
    CX_FACTORY(none), CX_FACTORY(linear), CX_FACTORY(polynomial), CX_FACTORY(taylor),
    CX_FACTORY(constant), {},
};
#undef CX_FACTORY

}  // namespace

PyTypeObject* make_layer_class(PyObject* module) {
    return make_boxed_class<Layer>(module, {"corvex_core.Layer", doc::Layer, layer_new,
                                            repr<Layer, layer_text>, layer_getset});
}

PyTypeObject* make_source_class(PyObject* module) {
    return make_boxed_class<Source>(module, {"corvex_core.Source", doc::Source, source_new,
                                             repr<Source, source_text>, source_getset});
}

PyTypeObject* make_buildup_model_class(PyObject* module) {
    // No constructor is passed for BuildupModel, so the static factories in model_methods are how
    // this file builds instances from Python.
    return make_boxed_class<BuildupModel>(
        module, {"corvex_core.BuildupModel", doc::BuildupModel, nullptr,
                 repr<BuildupModel, model_text>, nullptr, model_methods});
}

}  // namespace corvex::py
