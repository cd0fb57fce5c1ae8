// Material: a composition (element symbols, nuclide names or formulas with
// mass or atom fractions) and a density, and its mixtures.

#include "corvex/material.hpp"
#include "corvex/numtext.hpp"
#include "py_registry.hpp"

namespace corvex::py {
namespace {

// Builds Material(composition, density, fraction='mass'). Arguments are bound from a tuple and
// dict, the dict's items are copied into core entries, and the result of Material::make is boxed.
PyObject* material_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Composition and density are required. fraction keeps its "mass" default when absent,
        // because load_args skips null slots.
        static const Signature<3> sig{"Material", {"composition", "density", "fraction"}, 2};
        Args<3> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        // composition loads as a raw PyObject*, which load_args never checks, so the dict type is
        // checked here.
        if (!PyDict_Check(a[0])) {
            return raise(PyExc_TypeError, std::string("argument 'composition': expected dict, got ") +
                                              Py_TYPE(a[0])->tp_name);
        }
        PyObject* composition;
        double density;
        std::string fraction = "mass";
        if (!load_args(sig, a, composition, density, fraction)) return nullptr;
        // A snapshot of the items: a value's __float__ may run code that
        // changes the dict, and the material must be made of the items as
        // they were when the call began, not of a mix of old and new keys.
        Ref items = Ref::steal(PyDict_Items(composition));
        if (!items) return nullptr;
        // PyDict_Items returns a list whose items are (key, value) 2-tuples.
        std::vector<CompositionEntry> entries(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));  // (key, value)
            // Errors come from as_string and as_double and do not name the argument; a non-str
            // key, for example, gives "expected str, got int".
            if (!as_string(PyTuple_GET_ITEM(item, 0), entries[i].key) ||
                !as_double(PyTuple_GET_ITEM(item, 1), entries[i].fraction)) {
                return nullptr;
            }
        }
        // Checking the fractions, the density and the fraction kind is left to Material::make; its
        // errors are raised as ValueError.
        auto made = Material::make(std::move(entries), density, std::move(fraction));
        if (!made) return raise_core(made.error());
        // Boxing into `type` rather than type_of<Material> makes a Python subclass produce
        // instances of itself.
        return box(std::move(made).value(), type);
    });
}

PyObject* material_get_composition(PyObject* self, void*) {
    return guarded([&] {
        const auto& c = unbox<Material>(self).composition;
        // The dict follows composition order; if a key repeats, the later entry's fraction wins.
        return dict_of(c.size(), [&](std::size_t i) { return std::pair(c[i].key, c[i].fraction); });
    });
}

PyObject* material_nuclide_mass_fractions(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Resolving can fail, and its core error is raised as ValueError.
        auto resolved = unbox<Material>(self).resolve();
        if (!resolved) return raise_core(resolved.error());
        const auto& r = *resolved;
        return dict_of(r.size(), [&](std::size_t i) { return std::pair(r[i].nuclide, r[i].weight); });
    });
}

// Both mixes share this body; they differ only in the core function and the name shown in
// messages.
template <Result<Material> (*Mix)(const Material&, double, const Material&, double)>
PyObject* material_mix(const char* name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Not static, because `name` differs between calls; all four arguments are required.
        const Signature<4> sig{name, {"mat_a", "frac_a", "mat_b", "frac_b"}, 4};
        Args<4> a;
        Material mat_a, mat_b;
        double frac_a, frac_b;
        // Each Material is copied out of its boxed argument by the generic load, after an instance
        // check.
        if (!bind(sig, args, nargs, kwnames, a) ||
            !load_args(sig, a, mat_a, frac_a, mat_b, frac_b)) {
            return nullptr;
        }
        return wrap(Mix(mat_a, frac_a, mat_b, frac_b));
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

// Builds the repr as a list of (key, fraction) pairs, then the density and the fraction kind.
std::string material_text(const Material& m) {
    std::string s = "Material(composition=[";
    for (std::size_t i = 0; i < m.composition.size(); ++i) {
        if (i) s += ", ";
        s += '(';
        s += quoted_string(m.composition[i].key);
        s += ", ";
        s += debug_number(m.composition[i].fraction);
        s += ')';
    }
    return s + "], density=" + plain_number(m.density) + ", fraction='" + m.fraction + "')";
}

// density and fraction use the generic member getter; composition has its own getter, which turns
// the entries into a dict.
PyGetSetDef material_getset[] = {
    CORVEX_FIELD(Material, Material, density),
    {"composition", material_get_composition, nullptr, doc::Material_composition, nullptr},
    CORVEX_FIELD(Material, Material, fraction),
    {},
};

// The two mixes are static methods called on the class; nuclide_mass_fractions takes no arguments.
PyMethodDef material_methods[] = {
    {"nuclide_mass_fractions", material_nuclide_mass_fractions, METH_NOARGS,
     doc::Material_nuclide_mass_fractions},
    CORVEX_METHOD("volume_mix", material_volume_mix, METH_STATIC, doc::Material_volume_mix),
    CORVEX_METHOD("mass_mix", material_mass_mix, METH_STATIC, doc::Material_mass_mix),
    {},
};

}  // namespace

// Also sets type_of<Material>, which the generic load and box of Material depend on.
PyTypeObject* make_material_class(PyObject* module) {
    return make_boxed_class<Material>(
        module, {"corvex_core.Material", doc::Material,
                 material_new, repr<Material, material_text>, material_getset, material_methods});
}

}  // namespace corvex::py
