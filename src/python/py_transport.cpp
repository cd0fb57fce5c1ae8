// The transport functions and their results: the point kernel's
// transmission, flux and dose (CalcResult) and the coupled neutron ->
// secondary photon dose (SecondaryGammaResult).

#include "corvex/numtext.hpp"
#include "corvex/point_kernel.hpp"
#include "corvex/secondary_photon.hpp"
#include "py_registry.hpp"

namespace corvex::py {
namespace {

const char kEnergyEvMessage[] = "energy_ev must be a float or list of (energy_eV, weight) tuples";

// =============================================================== CalcResult

std::string calc_text(const CalcResult& r) {
    return "CalcResult(flux=" + sci3_number(r.flux) + (r.dose ? ", dose=" + sci3_number(*r.dose) : "") +
           ", transmission=" + sci3_number(r.transmission_fraction) +
           ", source_strength=" + sci3_number(r.source_strength) + ")";
}

PyGetSetDef calc_getset[] = {
    {"flux", CORVEX_GET(CalcResult, flux), nullptr,
     "Flux at the outer surface (geometry \u00d7 transmission \u00d7 B). Per source\n"
     "particle when `source_strength == 1.0`; otherwise scaled by that\n"
     "strength.",
     nullptr},
    {"dose", CORVEX_GET(CalcResult, dose), nullptr,
     "Dose at the outer surface (None if dose conversion was not applied).\n"
     "Per source particle when `source_strength == 1.0`; otherwise scaled\n"
     "by that strength. The unit follows the unit of the strength supplied:\n"
     "particles/sec gives Sv/s, particles/hr gives Sv/hr, particles/shot\n"
     "gives Sv/shot.",
     nullptr},
    {"optical_thickness", CORVEX_GET(CalcResult, optical_thickness), nullptr,
     "Total optical thickness (sum of \u03a3_r,i \u00d7 t_i).", nullptr},
    {"transmission_fraction", CORVEX_GET(CalcResult, transmission_fraction), nullptr,
     "Transmission fraction exp(-optical_thickness).", nullptr},
    {"buildup_factor", CORVEX_GET(CalcResult, buildup_factor), nullptr, "Build-up factor applied.",
     nullptr},
    {"total_distance_cm", CORVEX_GET(CalcResult, total_distance_cm), nullptr,
     "Total distance from source to outer surface (cm).", nullptr},
    {"source_strength", CORVEX_GET(CalcResult, source_strength), nullptr,
     "Source strength baked into `flux` and `dose`. 1.0 means per source\n"
     "particle (unscaled).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef calc_methods[] = {
    CORVEX_METHOD("scale", scale_method<CalcResult>, 0,
                  "scale($self, strength)\n--\n\n"
                  "Scale the per-source-particle flux and dose by an absolute source\n"
                  "strength. Returns a new CalcResult; the original is unchanged. Calling\n"
                  "`.scale()` again replaces the previous strength rather than compounding."),
    {nullptr, nullptr, 0, nullptr},
};

// ===================================================== SecondaryGammaResult

std::string secondary_text(const SecondaryPhotonResult& r) {
    return "SecondaryGammaResult(neutron=" + sci3_number(r.neutron_dose) +
           ", gamma=" + sci3_number(r.secondary_photon_dose) + ", total=" + sci3_number(r.total_dose) +
           ", source_strength=" + sci3_number(r.source_strength) + ")";
}

using SG = SecondaryPhotonResult;
PyGetSetDef secondary_getset[] = {
    {"neutron_dose", CORVEX_GET(SG, neutron_dose), nullptr,
     "Direct (uncollided) neutron dose at the detector. Per source particle\n"
     "when `source_strength == 1.0`.",
     nullptr},
    {"secondary_photon_dose", CORVEX_GET(SG, secondary_photon_dose), nullptr,
     "Secondary gamma dose at the detector. Per source particle when\n"
     "`source_strength == 1.0`.",
     nullptr},
    {"total_dose", CORVEX_GET(SG, total_dose), nullptr,
     "Total dose: neutron + secondary gamma. Per source particle when\n"
     "`source_strength == 1.0`.",
     nullptr},
    {"total_distance_cm", CORVEX_GET(SG, total_distance_cm), nullptr,
     "Total distance from source to detector (cm).", nullptr},
    {"source_strength", CORVEX_GET(SG, source_strength), nullptr,
     "Source strength baked into the dose fields. 1.0 means per source\n"
     "particle (unscaled).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef secondary_methods[] = {
    CORVEX_METHOD("scale", scale_method<SG>, 0,
                  "scale($self, strength)\n--\n\n"
                  "Scale the per-source-particle doses by an absolute source strength.\n"
                  "Returns a new SecondaryGammaResult; calling `.scale()` again replaces\n"
                  "the previous strength rather than compounding."),
    {nullptr, nullptr, 0, nullptr},
};

// ========================================================= the functions

// The geometry argument, parsed once.
bool load_geometry(const std::string& name, Geometry& out) {
    auto g = parse_geometry(name);
    if (!g) return raise_core(g.error());
    out = *g;
    return true;
}

template <Particle P>
PyObject* transmission_fraction(const char* name, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    const Signature<2> sig{name, {"layers", "energy_ev"}, 2};
    return call(sig, args, nargs, kwnames, [&](const Args<2>& a) -> PyObject* {
        std::vector<Layer> layers;
        PyObject* energy = nullptr;
        Source src{P, {}};
        if (!load_args(sig, a, layers, energy) ||
            !parse_energy_spec(energy, kEnergyEvMessage, src.energy)) {
            return nullptr;
        }
        return wrap(source_transmission(layers, src));
    });
}

template <Particle P>
PyObject* uncollided_flux(const char* name, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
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
        return wrap(source_flux(layers, src, model));
    });
}

template <Particle P>
PyObject* dose_rate(const char* name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    const Signature<4> sig{name, {"layers", "energy_ev", "geometry", "buildup"}, 3};
    return call(sig, args, nargs, kwnames, [&](const Args<4>& a) -> PyObject* {
        std::vector<Layer> layers;
        PyObject* energy = nullptr;
        std::string geometry;
        BuildupModel model;
        Geometry g;
        Source src{P, {}};
        if (!load_args(sig, a, layers, energy, geometry, model) || !load_geometry(geometry, g) ||
            !parse_energy_spec(energy, kEnergyEvMessage, src.energy)) {
            return nullptr;
        }
        return wrap(source_dose(layers, src, DoseGeometry::of(g), model));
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

PyObject* calculate_secondary_photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    static const Signature<4> sig{
        "calculate_secondary_photon_dose", {"layers", "source", "geometry", "neutron_buildup"}, 3};
    return call(sig, args, nargs, kwnames, [](const Args<4>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        std::string geometry;
        PyObject* buildup = nullptr;
        Geometry g;
        if (!load_args(sig, a, layers, src, geometry, buildup) || !load_geometry(geometry, g)) {
            return nullptr;
        }
        // The particle is checked before the energy shape.
        if (src.particle != Particle::Neutron) {
            return raise(PyExc_ValueError, "calculate_secondary_photon_dose requires a neutron source");
        }
        if (!src.energy.is_mono) {
            return raise(PyExc_ValueError,
                         "calculate_secondary_photon_dose requires a monoenergetic source");
        }
        BuildupModel model;
        if (!resolve_buildup(buildup, dose_key(g, Particle::Neutron), model)) return nullptr;
        return wrap(secondary_photon_dose(layers, src.energy.mono, DoseGeometry::of(g), model));
    });
}

PyObject* calculate_transmission(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    static const Signature<2> sig{"calculate_transmission", {"layers", "source"}, 2};
    return call(sig, args, nargs, kwnames, [](const Args<2>& a) -> PyObject* {
        std::vector<Layer> layers;
        Source src;
        if (!load_args(sig, a, layers, src)) return nullptr;
        return wrap(source_transmission(layers, src));
    });
}

PyObject* calculate_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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

// ============================================================== docstrings

#define CX_DOC_LAYERS "    layers: List of Layer objects defining the shield geometry.\n"
#define CX_DOC_GEOMETRY \
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
#define CX_DOC_SOURCE "    source: Source object with particle type and energy.\n"
#define CX_DOC_POSTHOC \
    "Apply an absolute source strength via `CalcResult.scale(strength)` post-hoc.\n"
#define CX_DOC_ENERGY(p) "    energy_ev: " p " energy in eV, or list of (energy_eV, weight) tuples.\n"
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
const char doc_calculate_secondary_photon_dose[] =
    "calculate_secondary_photon_dose(layers, source, geometry, neutron_buildup=None)\n--\n\n"
    "Calculate coupled neutron \u2192 secondary photon dose per source particle.\n"
    "\n"
    "Apply an absolute source strength via `SecondaryGammaResult.scale(strength)` post-hoc.\n"
    "\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    source: Monoenergetic neutron Source object.\n"
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
    "    neutron_buildup: Optional BuildupModel, BuildupResult, or InterpolationResult\n"
    "        applied to the neutron component.\n"
    "\n"
    "Returns:\n"
    "    SecondaryGammaResult with neutron_dose, secondary_photon_dose, total_dose,\n"
    "    total_distance_cm and source_strength (per source particle).";

}  // namespace

#define CX_FUNCTION(name, doc) CORVEX_METHOD(#name, name, 0, doc)

PyMethodDef transport_functions[] = {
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
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_calc_result_class(PyObject* module) {
    return make_boxed_class<CalcResult>(
        module, {"corvex_core.CalcResult", "Result of a flux or dose calculation.", nullptr,
                 repr<CalcResult, calc_text>, calc_getset, calc_methods});
}

PyTypeObject* make_secondary_gamma_result_class(PyObject* module) {
    return make_boxed_class<SG>(
        module, {"corvex_core.SecondaryGammaResult",
                 "Result of a coupled neutron \u2192 gamma dose calculation.", nullptr,
                 repr<SG, secondary_text>, secondary_getset, secondary_methods});
}

}  // namespace corvex::py
