// The module surface: registration of every class and function in its fixed
// order, and the Python classes of materials, the shield model and transport.

#include "py_types.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "material.hpp"
#include "numtext.hpp"

namespace corvex::py {

PyTypeObject* material_type = nullptr;

// ================================================================= Material

namespace {

using PyMaterial = Box<Material>;

PyObject* material_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<3> sig{"Material", {"composition", "density", "fraction"}, 2};
        std::array<PyObject*, 3> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        if (!PyDict_Check(a[0])) {
            return raise(PyExc_TypeError, std::string("argument 'composition': expected dict, got ") +
                                              Py_TYPE(a[0])->tp_name);
        }
        double density;
        if (!to_double(a[1], "density", density)) return nullptr;
        std::string fraction = "mass";
        if (a[2] && !to_string(a[2], "fraction", fraction)) return nullptr;

        std::vector<CompositionEntry> entries;
        entries.reserve(static_cast<std::size_t>(PyDict_Size(a[0])));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(a[0], &pos, &key, &value)) {
            CompositionEntry e;
            // A value's __float__ may run arbitrary code; hold the pair.
            Ref hold_k = Ref::borrow(key), hold_v = Ref::borrow(value);
            if (!as_string(key, e.key)) return nullptr;
            if (!as_double(value, e.fraction)) return nullptr;
            entries.push_back(std::move(e));
        }
        auto made = Material::make(std::move(entries), density, std::move(fraction));
        if (!made) return raise_core(made.error());
        return box(type, std::move(made).value());
    });
}

// Composition dict {key: fraction} of a list of entries.
PyObject* entries_to_dict(const std::vector<CompositionEntry>& entries) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& e : entries) {
        Ref k = Ref::steal(to_python(e.key));
        Ref v = Ref::steal(to_python(e.fraction));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* material_get_density(PyObject* self, void*) {
    return to_python(unbox<Material>(self).density);
}

PyObject* material_get_composition(PyObject* self, void*) {
    return guarded([&] { return entries_to_dict(unbox<Material>(self).composition); });
}

PyObject* material_get_fraction(PyObject* self, void*) {
    return to_python(unbox<Material>(self).fraction);
}

PyObject* material_nuclide_mass_fractions(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto resolved = unbox<Material>(self).resolve();
        if (!resolved) return raise_core(resolved.error());
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& nw : *resolved) {
            Ref k = Ref::steal(to_python(nw.nuclide));
            Ref v = Ref::steal(to_python(nw.weight));
            if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

template <Result<Material> (*Mix)(const Material&, double, const Material&, double)>
PyObject* material_mix(const char* name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const Signature<4> sig{name, {"mat_a", "frac_a", "mat_b", "frac_b"}, 4};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        double fa, fb;
        if (!check_instance(a[0], material_type, "mat_a")) return nullptr;
        if (!to_double(a[1], "frac_a", fa)) return nullptr;
        if (!check_instance(a[2], material_type, "mat_b")) return nullptr;
        if (!to_double(a[3], "frac_b", fb)) return nullptr;
        auto mixed = Mix(unbox<Material>(a[0]), fa, unbox<Material>(a[2]), fb);
        if (!mixed) return raise_core(mixed.error());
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

PyGetSetDef material_getset[] = {
    {"density", material_get_density, nullptr, "Get the density in g/cm\u00b3.", nullptr},
    {"composition", material_get_composition, nullptr, "Get the composition as a dict.", nullptr},
    {"fraction", material_get_fraction, nullptr, "Get the fraction type (\"mass\" or \"atom\").",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef material_methods[] = {
    {"nuclide_mass_fractions", material_nuclide_mass_fractions, METH_NOARGS,
     "nuclide_mass_fractions($self)\n--\n\n"
     "Get the resolved nuclide-level mass fractions as a dict.\n"
     "\n"
     "All composition entries (elements, nuclides, formulas) are expanded\n"
     "to individual nuclides with normalized mass fractions summing to 1.0."},
    {"volume_mix", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(material_volume_mix)),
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
    {"mass_mix", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(material_mass_mix)),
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

PyType_Slot material_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(material_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Material>)},
    {Py_tp_repr, reinterpret_cast<void*>(material_repr)},
    {Py_tp_getset, material_getset},
    {Py_tp_methods, material_methods},
    {Py_tp_doc, const_cast<char*>(material_doc)},
    {0, nullptr},
};

PyType_Spec material_spec = {"corvex_core.Material", sizeof(PyMaterial), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, material_slots};

}  // namespace

PyTypeObject* make_material_type(PyObject* module) {
    return material_type = make_type(module, &material_spec);
}

// ============================================================ registration

namespace {

struct ClassEntry {
    const char* name;
    PyTypeObject* (*make)(PyObject* module);
};

// Classes in registration order; __all__ follows this order.
const ClassEntry kClasses[] = {
    {"Material", make_material_type},
};

// Module-level functions in registration order, after the classes.
PyMethodDef kFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "corvex_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool append_name(PyObject* all, const char* name) {
    Ref s = Ref::steal(PyUnicode_FromString(name));
    return s && PyList_Append(all, s.get()) == 0;
}

PyObject* init_module() {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref all = Ref::steal(PyList_New(0));
    if (!all) return nullptr;
    for (const ClassEntry& c : kClasses) {
        PyTypeObject* type = c.make(module.get());
        if (!type) return nullptr;
        if (PyModule_AddObjectRef(module.get(), c.name, reinterpret_cast<PyObject*>(type)) < 0)
            return nullptr;
        if (!append_name(all.get(), c.name)) return nullptr;
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    for (PyMethodDef* f = kFunctions; f->ml_name; ++f) {
        Ref fn = Ref::steal(PyCFunction_NewEx(f, nullptr, module_name.get()));
        if (!fn) return nullptr;
        if (PyModule_AddObjectRef(module.get(), f->ml_name, fn.get()) < 0) return nullptr;
        if (!append_name(all.get(), f->ml_name)) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace corvex::py

PyMODINIT_FUNC PyInit_corvex_core(void) {
    return corvex::py::guarded([] { return corvex::py::init_module(); });
}
