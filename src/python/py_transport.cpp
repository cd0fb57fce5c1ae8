// The transport functions and their results: the point kernel's
// transmission, flux and dose (CalcResult) and the coupled neutron ->
// secondary photon dose (SecondaryGammaResult).

#include "corvex/numtext.hpp"
#include "corvex/point_kernel.hpp"
#include "corvex/secondary_photon.hpp"
#include "py_registry.hpp"

namespace corvex::py {
namespace {

// TypeError text shared by the three particle-named templates below. parse_energy_spec raises it
// only when energy_ev has the wrong shape; if converting a value raised some other exception, that
// exception is left in place instead.
const char kEnergyEvMessage[] = "energy_ev must be a float or list of (energy_eV, weight) tuples";

// =============================================================== CalcResult

std::string calc_text(const CalcResult& r) {
    // Builds the repr text. dose is optional in CalcResult, so the ", dose=" part appears only
    // when it holds a value; a flux-only result prints flux, transmission and source_strength.
    // Every number goes through sci3_number.
    return "CalcResult(flux=" + sci3_number(r.flux) + (r.dose ? ", dose=" + sci3_number(*r.dose) : "") +
           ", transmission=" + sci3_number(r.transmission_fraction) +
           ", source_strength=" + sci3_number(r.source_strength) + ")";
}

// Binds a read-only getter to a CalcResult member by name. The macro is undefined after the table
// and redefined below for SecondaryPhotonResult, so each table sees only its own meaning.
#define CX_FIELD(name) CORVEX_FIELD(CalcResult, CalcResult, name)
// The empty entry at the end is the sentinel at which Python stops reading the getter table.
PyGetSetDef calc_getset[] = {
    CX_FIELD(flux), CX_FIELD(dose), CX_FIELD(optical_thickness), CX_FIELD(transmission_fraction),
    CX_FIELD(buildup_factor), CX_FIELD(total_distance_cm), CX_FIELD(source_strength), {},
};
#undef CX_FIELD

// scale is generated by scale_method for CalcResult; the empty entry ends the method table.
PyMethodDef calc_methods[] = {
    CORVEX_METHOD("scale", scale_method<CalcResult>, 0, doc::CalcResult_scale),
    {},
};

// ===================================================== SecondaryGammaResult

std::string secondary_text(const SecondaryPhotonResult& r) {
    // Prints total_dose beside its neutron and secondary-photon parts, each with sci3_number, so a
    // repr shows how the total splits.
    return "SecondaryGammaResult(neutron=" + sci3_number(r.neutron_dose) +
           ", gamma=" + sci3_number(r.secondary_photon_dose) + ", total=" + sci3_number(r.total_dose) +
           ", source_strength=" + sci3_number(r.source_strength) + ")";
}

using SG = SecondaryPhotonResult;
// Same field macro, now aimed at SG and reported under the Python name SecondaryGammaResult.
#define CX_FIELD(name) CORVEX_FIELD(SG, SecondaryGammaResult, name)
// Unlike the CalcResult table, this one has no transmission, optical thickness or buildup getters;
// those values are not part of this result.
PyGetSetDef secondary_getset[] = {
    CX_FIELD(neutron_dose), CX_FIELD(secondary_photon_dose), CX_FIELD(total_dose),
    CX_FIELD(total_distance_cm), CX_FIELD(source_strength), {},
};
#undef CX_FIELD

// scale here is the SG instantiation of scale_method, so it returns the secondary result type
// rather than a CalcResult.
PyMethodDef secondary_methods[] = {
    CORVEX_METHOD("scale", scale_method<SG>, 0, doc::SecondaryGammaResult_scale),
    {},
};

// ========================================================= the functions

// The geometry argument, parsed once.
bool load_geometry(const std::string& name, Geometry& out) {
    // parse_geometry returns either a Geometry or an error. On failure raise_core turns the error
    // into a Python exception, and the bool result lets callers chain this check with || beside
    // load_args.
    auto g = parse_geometry(name);
    if (!g) return raise_core(g.error());
    out = *g;
    return true;
}

// One body serves both particles through the template argument. The public name is passed in so
// that argument errors name the function the user actually called.
template <Particle P>
PyObject* transmission_fraction(const char* name, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    // The trailing 2 makes both layers and energy_ev required.
    const Signature<2> sig{name, {"layers", "energy_ev"}, 2};
    // call binds the arguments and runs the lambda. The lambda returns nullptr, with an exception
    // set, on every failure path.
    return call(sig, args, nargs, kwnames, [&](const Args<2>& a) -> PyObject* {
        std::vector<Layer> layers;
        PyObject* energy = nullptr;
        // The Source starts with the template's particle and an empty energy spec;
        // parse_energy_spec fills src.energy in place.
        Source src{P, {}};
        // Short-circuit order means layers are loaded before the energy is parsed, so a bad layers
        // argument is reported even when energy_ev is also wrong.
        if (!load_args(sig, a, layers, energy) ||
            !parse_energy_spec(energy, kEnergyEvMessage, src.energy)) {
            return nullptr;
        }
        // wrap turns the core result, or its error, into the Python return value.
        return wrap(source_transmission(layers, src));
    });
}

template <Particle P>
PyObject* uncollided_flux(const char* name, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    // Only layers and energy_ev are required; buildup may be left out.
    const Signature<3> sig{name, {"layers", "energy_ev", "buildup"}, 2};
    return call(sig, args, nargs, kwnames, [&](const Args<3>& a) -> PyObject* {
        std::vector<Layer> layers;
        PyObject* energy = nullptr;
        BuildupModel model;
        Source src{P, {}};
        if (!load_args(sig, a, layers, energy, model) ||
            !parse_energy_spec(energy, kEnergyEvMessage, src.energy)) {
            return nullptr;
        }
        // source_flux applies the loaded model to the same layers and source that the transmission
        // functions use.
        return wrap(source_flux(layers, src, model));
    });
}

template <Particle P>
PyObject* dose_rate(const char* name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    // The first three parameters are required; only buildup is optional.
    const Signature<4> sig{name, {"layers", "energy_ev", "geometry", "buildup"}, 3};
    return call(sig, args, nargs, kwnames, [&](const Args<4>& a) -> PyObject* {
        std::vector<Layer> layers;
        PyObject* energy = nullptr;
        std::string geometry;
        BuildupModel model;
        Geometry g;
        Source src{P, {}};
        // The geometry string is parsed before the energy, so an invalid geometry name is reported
        // ahead of a malformed energy_ev.
        if (!load_args(sig, a, layers, energy, geometry, model) || !load_geometry(geometry, g) ||
            !parse_energy_spec(energy, kEnergyEvMessage, src.energy)) {
            return nullptr;
        }
        // DoseGeometry::of adapts the parsed Geometry to the form that source_dose takes.
        return wrap(source_dose(layers, src, DoseGeometry::of(g), model));
    });
}

// Each of these six entry points ignores the module argument and only fixes the particle and the
// name used in error messages.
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

PyObject* calculate_secondary_photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    // The signature is static because its name is fixed. neutron_buildup is the only optional
    // parameter.
    static const Signature<4> sig{
        "calculate_secondary_photon_dose", {"layers", "source", "geometry", "neutron_buildup"}, 3};
    return call(sig, args, nargs, kwnames, [](const Args<4>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        std::string geometry;
        // buildup is kept as a raw object so that resolve_buildup can accept any of the buildup
        // forms it supports, not just a BuildupModel.
        PyObject* buildup = nullptr;
        Geometry g;
        if (!load_args(sig, a, layers, src, geometry, buildup) || !load_geometry(geometry, g)) {
            return nullptr;
        }
        // The particle is checked before the energy shape.
        if (src.particle != Particle::Neutron) {
            // A photon Source with a spectrum therefore gets this particle error, not the
            // monoenergetic one.
            return raise(PyExc_ValueError, "calculate_secondary_photon_dose requires a neutron source");
        }
        // Only the mono energy is passed on below, so a spectrum source is rejected here rather
        // than being reduced to a single line.
        if (!src.energy.is_mono) {
            return raise(PyExc_ValueError,
                         "calculate_secondary_photon_dose requires a monoenergetic source");
        }
        BuildupModel model;
        // The buildup lookup key depends on the geometry and is fixed to the neutron particle. It
        // is resolved only after the source checks, so a BuildupResult that lacks the key is
        // reported only for a valid source.
        if (!resolve_buildup(buildup, dose_key(g, Particle::Neutron), model)) return nullptr;
        // Only the single energy value is passed on, not the whole Source.
        return wrap(secondary_photon_dose(layers, src.energy.mono, DoseGeometry::of(g), model));
    });
}

PyObject* calculate_transmission(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    // Takes a Source object instead of a separate energy, so the particle comes from the object.
    static const Signature<2> sig{"calculate_transmission", {"layers", "source"}, 2};
    return call(sig, args, nargs, kwnames, [](const Args<2>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        if (!load_args(sig, a, layers, src)) return nullptr;
        return wrap(source_transmission(layers, src));
    });
}

PyObject* calculate_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // buildup is optional; the particle needed for its key comes from the loaded source.
    static const Signature<3> sig{"calculate_flux", {"layers", "source", "buildup"}, 2};
    return call(sig, args, nargs, kwnames, [](const Args<3>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        PyObject* buildup = nullptr;
        BuildupModel model;
        if (!load_args(sig, a, layers, src, buildup) ||
            !resolve_buildup(buildup, flux_key(src.particle), model)) {
            return nullptr;
        }
        return wrap(source_flux(layers, src, model));
    });
}

PyObject* calculate_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // geometry is required here as well as layers and source; buildup stays optional.
    static const Signature<4> sig{"calculate_dose", {"layers", "source", "geometry", "buildup"}, 3};
    return call(sig, args, nargs, kwnames, [](const Args<4>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        std::string geometry;
        PyObject* buildup = nullptr;
        Geometry g;
        BuildupModel model;
        if (!load_args(sig, a, layers, src, geometry, buildup) || !load_geometry(geometry, g) ||
            !resolve_buildup(buildup, dose_key(g, src.particle), model)) {
            return nullptr;
        }
        return wrap(source_dose(layers, src, DoseGeometry::of(g), model));
    });
}

}  // namespace

// Stringizes the C++ name into the Python name and takes the docstring from the doc entry of the
// same name, so the two cannot drift apart.
#define CX_FUNCTION(name) CORVEX_METHOD(#name, name, 0, doc::name)
// The one table in this file with external linkage; it is ended by the empty sentinel.
PyMethodDef transport_functions[] = {
    CX_FUNCTION(calculate_neutron_transmission_fraction),
    CX_FUNCTION(calculate_photon_transmission_fraction),
    CX_FUNCTION(calculate_neutron_uncollided_flux),
    CX_FUNCTION(calculate_photon_uncollided_flux),
    CX_FUNCTION(calculate_neutron_dose_rate),
    CX_FUNCTION(calculate_photon_dose_rate),
    CX_FUNCTION(calculate_secondary_photon_dose),
    CX_FUNCTION(calculate_transmission),
    CX_FUNCTION(calculate_flux),
    CX_FUNCTION(calculate_dose),
    {},
};
#undef CX_FUNCTION

PyTypeObject* make_calc_result_class(PyObject* module) {
    // Builds the Python class that holds a CalcResult by value, with calc_text as its repr and the
    // getter and method tables above.
    return make_boxed_class<CalcResult>(
        module, {"corvex_core.CalcResult", doc::CalcResult, nullptr, repr<CalcResult, calc_text>,
                 calc_getset, calc_methods});
}

PyTypeObject* make_secondary_gamma_result_class(PyObject* module) {
    // The same construction for SecondaryPhotonResult, exposed as SecondaryGammaResult.
    return make_boxed_class<SG>(
        module, {"corvex_core.SecondaryGammaResult", doc::SecondaryGammaResult, nullptr,
                 repr<SG, secondary_text>, secondary_getset, secondary_methods});
}

}  // namespace corvex::py
