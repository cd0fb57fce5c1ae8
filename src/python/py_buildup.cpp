// BuildupResult (one Monte Carlo build-up computation: tallies, their standard
// deviations, point-kernel values and build-up ratios per quantity key) and
// InterpolationResult (a build-up factor predicted by BuildupFit).
//
// Unlike the other result classes these keep their dicts as interpreter
// objects held by reference, so a user (or a cache loader) can fill them in
// place. Since a dict may end up containing the record that holds it, both
// classes take part in cyclic garbage collection.

#include "py_buildup.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvex/core_error.hpp"
#include "corvex/numtext.hpp"
#include "py_files.hpp"

namespace corvex::py {

// Both type pointers stay null until the matching make_*_type call stores the created type; the
// is_* checks below test for null first, so they return false before module setup.
PyTypeObject* buildup_result_type = nullptr;
PyTypeObject* interpolation_result_type = nullptr;

namespace {

// The index order here is the order of PyBuildupResult::dicts, of the closures 0 to 3 in br_getset
// and of the BuildupField values cast in buildup_result_dict, so all four must stay in step.
constexpr const char* kFieldNames[4] = {"mc", "mc_std_dev", "pk", "buildup"};
// Geometry labels spliced into dose keys by synthesize_dose_totals, e.g. "AP" gives
// "dose-AP-neutron", "dose-AP-coupled-photon" and "dose-AP-total".
constexpr const char* kGeometries[6] = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};

// Instance layout of BuildupResult: four owned dict references plus two plain doubles that need no
// reference handling.
struct PyBuildupResult {
    PyObject_HEAD
    PyObject* dicts[4];  // mc, mc_std_dev, pk, buildup; never null once constructed
    // Starts at 0.0 from the constructor and from from_dict when the key is absent; scale copies
    // it unchanged.
    double optical_thickness;
    // Strength the stored mc, mc_std_dev and pk values are multiplied by; 1.0 from the
    // constructor, positive and finite when from_dict or scale makes the record, and not writable
    // through the attribute.
    double source_strength;
};

struct PyInterpolationResult {
    PyObject_HEAD
    double value;
    double sigma;
    bool is_extrapolated;
    // Owned reference, shared with the caller when a dict is passed to the constructor or setter,
    // so outside mutation of that dict shows here.
    PyObject* extrapolated_axes;  // dict; never null once constructed
};

// Unchecked casts: callers must already know the object has the matching type, as the slot
// functions and the type-checked public helpers do.
PyBuildupResult* as_br(PyObject* o) { return reinterpret_cast<PyBuildupResult*>(o); }
PyInterpolationResult* as_ir(PyObject* o) { return reinterpret_cast<PyInterpolationResult*>(o); }

// Setters get a null value on `del obj.attr`; every setter here refuses deletion through this.
int raise_cant_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

// TypeError of a dict conversion, in the style of the other argument errors.
bool require_dict(PyObject* o, const char* name) {
    // PyDict_Check also accepts dict subclasses, which are then stored or converted as they are.
    if (PyDict_Check(o)) return true;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected dict, got %s", name,
                 Py_TYPE(o)->tp_name);
    return false;
}

// The same for a field of a dict given to from_dict or read by load.
bool require_dict_field(PyObject* o, const char* field) {
    if (PyDict_Check(o)) return true;
    PyErr_Format(PyExc_TypeError, "BuildupResult.from_dict: '%s' must be a dict, got %s", field,
                 Py_TYPE(o)->tp_name);
    return false;
}

// Borrowed item of `dict` under a str key; null without an exception when absent.
PyObject* get_item(PyObject* dict, const char* key) {
    // If building the key fails, null comes back with an exception set, so callers tell absence
    // from failure with PyErr_Occurred, as from_dict does.
    Ref k = Ref::steal(PyUnicode_FromString(key));
    if (!k) return nullptr;
    return PyDict_GetItemWithError(dict, k.get());
}

// Overwrites any existing entry under `key`; returns false with an exception pending if the key,
// the float or the insertion fails.
bool set_float_item(PyObject* dict, const std::string& key, double value) {
    Ref k = Ref::steal(to_python(key));
    Ref v = Ref::steal(PyFloat_FromDouble(value));
    return k && v && PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

// The float check of the record's dicts: every value must convert to a
// float. The first one that does not is reported with its key and type.
bool float_check(PyObject* dict, const char* field) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Exact floats and float subclasses need no conversion, so they never run user code.
        if (PyFloat_Check(value)) continue;
        // A conversion may run arbitrary code that changes the dict.
        Ref hold_k = Ref::borrow(key), hold_v = Ref::borrow(value);
        double d = PyFloat_AsDouble(value);
        // -1.0 is also a valid converted value; only together with a pending exception does it
        // mean failure.
        if (!(d == -1.0 && PyErr_Occurred())) continue;
        // Only a value that does not convert is reported here; an exception
        // of another kind raised by its conversion propagates as it is.
        if (!conversion_error_pending()) return false;
        // Cleared before the repr call so that a failing repr does not find an exception already
        // set.
        PyErr_Clear();

        // Fallback key text used when the key's repr raises or cannot be read back as UTF-8.
        std::string key_text = "<unrepr>";
        if (Ref r = Ref::steal(PyObject_Repr(key))) {
            Py_ssize_t len = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), &len)) {
                key_text.assign(s, static_cast<std::size_t>(len));
            }
        }
        // Drops any error from the repr attempt; only the TypeError raised below should reach the
        // caller.
        PyErr_Clear();
        std::string type_text = "<unknown>";
        if (Ref n = Ref::steal(PyType_GetName(Py_TYPE(value)))) {
            Py_ssize_t len = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(n.get(), &len)) {
                type_text.assign(s, static_cast<std::size_t>(len));
            }
        }
        PyErr_Clear();
        // E.g. a str under key 'flux-neutron' in mc gives "BuildupResult.mc value at key
        // 'flux-neutron' must be float, got str".
        raise(PyExc_TypeError, std::string("BuildupResult.") + field + " value at key " +
                                   key_text + " must be float, got " + type_text);
        return false;
    }
    return true;
}

// New BuildupResult adopting the four dicts (new references are taken).
PyObject* make_result(PyObject* const dicts[4], double optical_thickness,
                      double source_strength) {
    // Always allocates the module's own type; the type lacks Py_TPFLAGS_BASETYPE, so there are no
    // subclasses whose type would be lost here.
    PyObject* o = buildup_result_type->tp_alloc(buildup_result_type, 0);
    if (!o) return nullptr;
    PyBuildupResult* r = as_br(o);
    // The record shares the passed dicts rather than copying them; the caller keeps its own
    // references.
    for (int i = 0; i < 4; ++i) r->dicts[i] = Py_NewRef(dicts[i]);
    r->optical_thickness = optical_thickness;
    r->source_strength = source_strength;
    return o;
}

// ----------------------------------------------------------- BuildupResult

int br_traverse(PyObject* self, visitproc visit, void* arg) {
    // A heap-type instance owns a reference to its type, which must be visited for the collector
    // to see the cycle through it.
    Py_VISIT(Py_TYPE(self));
    for (PyObject* d : as_br(self)->dicts) Py_VISIT(d);
    return 0;
}

int br_clear(PyObject* self) {
    // Py_CLEAR nulls each slot before dropping its reference, so code run by a dict's teardown
    // sees null rather than a freed dict.
    for (PyObject*& d : as_br(self)->dicts) Py_CLEAR(d);
    return 0;
}

void br_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before clearing so the collector never traverses a half-cleared object.
    PyObject_GC_UnTrack(self);
    br_clear(self);
    type->tp_free(self);
    // Releases the type reference the instance held; done after tp_free because `type` was saved
    // before the memory went away.
    Py_DECREF(type);
}

PyObject* br_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The constructor accepts no arguments; bind rejects any positional or keyword argument.
        static const Signature<0> sig{"BuildupResult", {}, 0};
        std::array<PyObject*, 0> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        // The four dicts are made before allocation, so a failure leaves no partly built object;
        // each Ref still owning a dict drops it on the early return.
        Ref dicts[4];
        for (Ref& d : dicts) {
            d = Ref::steal(PyDict_New());
            if (!d) return nullptr;
        }
        PyObject* o = type->tp_alloc(type, 0);
        if (!o) return nullptr;
        PyBuildupResult* r = as_br(o);
        // Ownership moves from the Refs into the record.
        for (int i = 0; i < 4; ++i) r->dicts[i] = dicts[i].release();
        r->optical_thickness = 0.0;
        r->source_strength = 1.0;
        return o;
    });
}

PyObject* br_get_dict(PyObject* self, void* closure) {
    // The closure carries the index 0 to 3 set in br_getset; the same dict is returned, not a
    // copy, so `r.mc[k] = v` edits the record directly and skips the float check.
    return Py_NewRef(as_br(self)->dicts[reinterpret_cast<std::intptr_t>(closure)]);
}

int br_set_dict(PyObject* self, PyObject* value, void* closure) {
    return guarded([&]() -> int {
        if (!value) return raise_cant_delete();
        auto i = reinterpret_cast<std::intptr_t>(closure);
        // The setter checks the type first, then every value, and replaces the stored dict only
        // after both pass.
        if (!require_dict(value, kFieldNames[i])) return -1;
        // Keeps the new dict alive while float_check may run conversion code that drops other
        // references to it.
        Ref hold = Ref::borrow(value);
        if (!float_check(value, kFieldNames[i])) return -1;
        // Py_SETREF stores the new reference before releasing the old dict, so code run by that
        // release never sees a freed slot.
        Py_SETREF(as_br(self)->dicts[i], Py_NewRef(value));
        return 0;
    });
}

PyObject* br_get_optical_thickness(PyObject* self, void*) {
    return PyFloat_FromDouble(as_br(self)->optical_thickness);
}

int br_set_optical_thickness(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cant_delete();
    double t;
    // to_double names the attribute in its error; on failure the stored thickness stays unchanged.
    if (!to_double(value, "optical_thickness", t)) return -1;
    as_br(self)->optical_thickness = t;
    return 0;
}

PyObject* br_get_source_strength(PyObject* self, void*) {
    return PyFloat_FromDouble(as_br(self)->source_strength);
}

// Read-only: the strength changes only through scale(), which makes a new record.
int br_set_source_strength(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cant_delete();
    PyErr_Format(PyExc_AttributeError, "attribute 'source_strength' of '%s' objects is not writable",
                 Py_TYPE(self)->tp_name);
    return -1;
}

PyObject* br_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        double strength;
        if (!bind_scale_strength(args, nargs, kwnames, strength)) return nullptr;
        // Written as !(strength > 0.0) so NaN, zero and negatives are all rejected.
        if (!(strength > 0.0)) return raise_core(CoreError::invalid_source_strength(strength));

        PyBuildupResult* r = as_br(self);
        // The receiver's dicts may be replaced by code run from a value's
        // float conversion; work on references taken now.
        Ref src[4];
        for (int i = 0; i < 4; ++i) src[i] = Ref::borrow(r->dicts[i]);
        // The factor is relative to the current strength, so strengths replace rather than
        // compound: a record at 1e6 scaled to 2e6 gets factor 2, giving values of 2e6 times the
        // per-particle ones.
        const double factor = strength / r->source_strength;
        const double optical_thickness = r->optical_thickness;

        Ref out[4];
        // buildup is a ratio of two quantities scaled alike, so it is copied unchanged;
        // PyDict_Copy is shallow and shares the float objects.
        out[3] = Ref::steal(PyDict_Copy(src[3].get()));
        if (!out[3]) return nullptr;
        // Only indices 0 to 2 (mc, mc_std_dev, pk) are multiplied by the factor.
        for (int i = 0; i < 3; ++i) {
            out[i] = Ref::steal(PyDict_New());
            if (!out[i]) return nullptr;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(src[i].get(), &pos, &key, &value)) {
                // Key and value are held because as_double may run user code that removes them
                // from the source dict.
                Ref hold_k = Ref::borrow(key), hold_v = Ref::borrow(value);
                double x;
                // Any value that fails to convert aborts the whole scale; the partial output dicts
                // are freed by their Refs and the receiver is untouched.
                if (!as_double(value, x)) return nullptr;
                Ref scaled = Ref::steal(PyFloat_FromDouble(x * factor));
                if (!scaled || PyDict_SetItem(out[i].get(), key, scaled.get()) < 0) return nullptr;
            }
        }
        PyObject* dicts[4] = {out[0].get(), out[1].get(), out[2].get(), out[3].get()};
        // A new record with the new strength is returned; the receiver keeps its dicts and
        // strength.
        return make_result(dicts, optical_thickness, strength);
    });
}

// The returned dict holds the record's own field dicts, not copies, so mutating `to_dict()["mc"]`
// mutates the record.
PyObject* br_to_dict(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyBuildupResult* r = as_br(self);
        Ref d = Ref::steal(PyDict_New());
        if (!d) return nullptr;
        for (int i = 0; i < 4; ++i) {
            if (PyDict_SetItemString(d.get(), kFieldNames[i], r->dicts[i]) < 0) return nullptr;
        }
        Ref t = Ref::steal(PyFloat_FromDouble(r->optical_thickness));
        Ref s = Ref::steal(PyFloat_FromDouble(r->source_strength));
        if (!t || !s) return nullptr;
        if (PyDict_SetItemString(d.get(), "optical_thickness", t.get()) < 0) return nullptr;
        if (PyDict_SetItemString(d.get(), "source_strength", s.get()) < 0) return nullptr;
        return d.release();
    });
}

// from_dict on an already converted dict (shared by from_dict and load).
PyObject* result_from_dict(PyObject* d) {
    // Held because key lookups and float conversions below may run user code.
    Ref hold_d = Ref::borrow(d);
    bool any = false;
    // Stops at the first field present; the check only rejects a dict with none of the four.
    for (const char* field : kFieldNames) {
        Ref k = Ref::steal(PyUnicode_FromString(field));
        if (!k) return nullptr;
        int has = PyDict_Contains(d, k.get());
        if (has < 0) return nullptr;
        if (has) {
            any = true;
            break;
        }
    }
    if (!any) {
        return raise(PyExc_ValueError,
                     "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', "
                     "'buildup' - looks like a malformed or wrong-shape payload.");
    }

    // Defaults used when the keys are absent match those of the constructor.
    double optical_thickness = 0.0, source_strength = 1.0;
    {
        Ref v = Ref::borrow(get_item(d, "optical_thickness"));
        // A null item with no exception means absent and keeps the default; with an exception, the
        // lookup itself failed.
        if (!v && PyErr_Occurred()) return nullptr;
        if (v && !as_double(v.get(), optical_thickness)) return nullptr;
    }
    {
        Ref v = Ref::borrow(get_item(d, "source_strength"));
        if (!v && PyErr_Occurred()) return nullptr;
        if (v && !as_double(v.get(), source_strength)) return nullptr;
    }

    Ref dicts[4];
    for (int i = 0; i < 4; ++i) {
        // A missing field becomes a fresh empty dict, so e.g. {"mc": {}} alone still yields a full
        // record.
        dicts[i] = Ref::borrow(get_item(d, kFieldNames[i]));
        if (!dicts[i]) {
            if (PyErr_Occurred()) return nullptr;
            dicts[i] = Ref::steal(PyDict_New());
            if (!dicts[i]) return nullptr;
        } else if (!require_dict_field(dicts[i].get(), kFieldNames[i])) {
            return nullptr;
        }
    }
    // Value checks run only once all four fields are known to be dicts.
    for (int i = 0; i < 4; ++i) {
        if (!float_check(dicts[i].get(), kFieldNames[i])) return nullptr;
    }
    // The values are per `source_strength` particles and scale() divides by
    // it: a strength that is not a positive finite number would turn them
    // into infinite, negated or NaN values of a record that looks valid.
    if (!(source_strength > 0.0) || !std::isfinite(source_strength)) {
        return raise_core(CoreError::invalid_source_strength(source_strength));
    }
    PyObject* raw[4] = {dicts[0].get(), dicts[1].get(), dicts[2].get(), dicts[3].get()};
    // The new record adopts the field dicts of `d` itself, so it shares them with the input rather
    // than copying.
    return make_result(raw, optical_thickness, source_strength);
}

PyObject* br_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"from_dict", {"d"}, 1};
        std::array<PyObject*, 1> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        // A dict subclass passes here and is read with the plain dict API.
        if (!require_dict(a[0], "d")) return nullptr;
        return result_from_dict(a[0]);
    });
}

PyObject* br_synthesize_dose_totals(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyBuildupResult* r = as_br(self);
        // Held so that a conversion hook replacing the record's dicts cannot free the ones being
        // read and written here.
        Ref mc = Ref::borrow(r->dicts[0]), sd = Ref::borrow(r->dicts[1]),
            pk = Ref::borrow(r->dicts[2]), bu = Ref::borrow(r->dicts[3]);

        // Value of dict[key] as a float; `found` false when absent.
        auto lookup = [](PyObject* dict, const std::string& key, bool& found, double& out) {
            Ref k = Ref::steal(to_python(key));
            if (!k) return false;
            Ref v = Ref::borrow(PyDict_GetItemWithError(dict, k.get()));
            found = static_cast<bool>(v);
            // Absent returns true with `found` false; false is returned only when the lookup or
            // conversion raised.
            if (!v) return !PyErr_Occurred();
            return as_double(v.get(), out);
        };

        for (const char* g : kGeometries) {
            // For "ISO", base is "dose-ISO" and the three keys end in "-neutron",
            // "-coupled-photon" and "-total".
            const std::string base = std::string("dose-") + g;
            const std::string n = base + "-neutron", c = base + "-coupled-photon",
                              t = base + "-total";
            bool has_n = false, has_c = false;
            double N = 0.0, C = 0.0;
            // Presence of both is checked before either is converted.
            {
                Ref kn = Ref::steal(to_python(n)), kc = Ref::steal(to_python(c));
                if (!kn || !kc) return nullptr;
                int a = PyDict_Contains(mc.get(), kn.get());
                if (a < 0) return nullptr;
                // The photon key is looked up only when the neutron key is present; a geometry
                // lacking either in mc is skipped entirely.
                int b = a ? PyDict_Contains(mc.get(), kc.get()) : 0;
                if (b < 0) return nullptr;
                if (!a || !b) continue;
            }
            if (!lookup(mc.get(), n, has_n, N) || !lookup(mc.get(), c, has_c, C)) return nullptr;
            if (!has_n || !has_c) continue;  // removed meanwhile by a conversion hook

            bool found;
            double sn = 0.0, sc = 0.0;
            if (!lookup(sd.get(), n, found, sn)) return nullptr;
            // A missing standard deviation counts as 0, so the total's deviation is then just the
            // other one.
            if (!found) sn = 0.0;
            if (!lookup(sd.get(), c, found, sc)) return nullptr;
            if (!found) sc = 0.0;

            // The total is recomputed from the neutron and photon entries each time, never read
            // from an earlier total, so repeated calls give the same values.
            if (!set_float_item(mc.get(), t, N + C)) return nullptr;
            // Deviations add in quadrature: sn = 3 and sc = 4 give 5.
            if (!set_float_item(sd.get(), t, std::sqrt(sn * sn + sc * sc))) return nullptr;

            double P = 0.0;
            if (!lookup(pk.get(), n, found, P)) return nullptr;
            // Without a neutron pk value the mc and mc_std_dev totals stay written, but no pk or
            // buildup entry is added for this geometry.
            if (!found) continue;
            if (!set_float_item(pk.get(), t, P)) return nullptr;
            // Zero, negative or NaN P skips the ratios, so no division by a non-positive reference
            // happens.
            if (P > 0.0) {
                // Coupled photons are referred to the neutron point-kernel
                // value, so the total's build-up is the sum of the two.
                if (!set_float_item(bu.get(), t, (N + C) / P)) return nullptr;
                // Example: N = 3, C = 1, P = 2 sets buildup total to 2, pk coupled-photon to 2 and
                // buildup coupled-photon to 0.5, replacing any earlier photon pk and buildup.
                if (!set_float_item(pk.get(), c, P)) return nullptr;
                if (!set_float_item(bu.get(), c, C / P)) return nullptr;
            }
        }
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------------ files

// os.fspath(path) (a TypeError names the argument), then the file-system
// encoding of it. `shown` keeps the fspath result for OSError messages.
bool fs_path(PyObject* path, Ref& shown, std::string& out) {
    // PyOS_FSPath takes str, bytes or an os.PathLike and returns str or bytes.
    shown = Ref::steal(PyOS_FSPath(path));
    if (!shown) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) rewrap_as_argument_error("path");
        return false;
    }
    PyObject* bytes = nullptr;
    // PyUnicode_FSConverter encodes a str with the file-system encoding, or passes bytes through,
    // and hands back a new bytes reference.
    if (!PyUnicode_FSConverter(shown.get(), &bytes)) return false;
    Ref hold = Ref::steal(bytes);
    out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    return true;
}

PyObject* call_json(const char* function, PyObject* arg, PyObject* kwargs) {
    // json is imported on each call; after the first, the import comes from sys.modules.
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    Ref fn = Ref::steal(PyObject_GetAttrString(json.get(), function));
    if (!fn) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, arg));
    if (!args) return nullptr;
    // Returns a new reference, or null with json's own exception set.
    return PyObject_Call(fn.get(), args.get(), kwargs);
}

// The records of a parsed JSON file: an array of objects, each converted by
// from_dict. New list, or null with the first failure raised.
PyObject* records_from_json(PyObject* parsed) {
    // json.loads turns a JSON array into a list, so anything else means the top level was not an
    // array.
    if (!PyList_Check(parsed)) {
        PyErr_Format(PyExc_TypeError, "expected a JSON array of BuildupResult objects, got %s",
                     Py_TYPE(parsed)->tp_name);
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(parsed);
    // Every element is type-checked before any conversion, so a non-object anywhere is reported
    // ahead of from_dict errors at earlier indices.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(parsed, i);
        if (!PyDict_Check(item)) {
            PyErr_Format(PyExc_TypeError, "expected a JSON object at index %zd, got %s", i,
                         Py_TYPE(item)->tp_name);
            return nullptr;
        }
    }
    // PyList_New leaves null slots; if a conversion fails midway, freeing the list skips the
    // unfilled ones.
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = result_from_dict(PyList_GET_ITEM(parsed, i));
        if (!r) return nullptr;
        // PyList_SET_ITEM steals the new record reference.
        PyList_SET_ITEM(out.get(), i, r);
    }
    return out.release();
}

PyObject* br_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Both arguments are required and may be passed by keyword.
        static const Signature<2> sig{"save", {"results", "path"}, 2};
        std::array<PyObject*, 2> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Ref> results;
        {
            Ref holder;
            PyObject** items = nullptr;
            Py_ssize_t n = 0;
            // `holder` keeps the sequence's item storage alive while `items` is walked.
            if (!to_sequence(a[0], "results", holder, items, n)) return nullptr;
            results.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Every element is checked before the path is converted or anything is serialised.
                if (!check_instance(items[i], buildup_result_type, "results")) return nullptr;
                // Each record is held on its own, since `holder` is released when this block ends.
                results.push_back(Ref::borrow(items[i]));
            }
        }
        Ref shown;
        std::string path;
        if (!fs_path(a[1], shown, path)) return nullptr;

        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const Ref& r : results) {
            // br_to_dict is called directly as C; it shares the record's live dicts, which dumps
            // only reads.
            Ref d = Ref::steal(br_to_dict(r.get(), nullptr));
            if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
        }
        // indent=2 is passed to json.dumps as a keyword argument.
        Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "indent", 2));
        if (!kwargs) return nullptr;
        // json.dumps raises TypeError for values it cannot serialise; by default NaN and
        // infinities become NaN and Infinity, which json.loads reads back.
        Ref text = Ref::steal(call_json("dumps", list.get(), kwargs.get()));
        if (!text) return nullptr;
        // The dicts are live, so a value may never have met the float check:
        // read the text back exactly as load() will, and refuse it before the
        // disk is touched rather than leave a file that cannot be loaded.
        {
            // The parsed records serve only as a check and are dropped at the end of this block.
            Ref parsed = Ref::steal(call_json("loads", text.get(), nullptr));
            if (!parsed) return nullptr;
            Ref records = Ref::steal(records_from_json(parsed.get()));
            if (!records) return nullptr;
        }
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
        if (!utf8) return nullptr;
        // The file is written only after the whole round trip has succeeded.
        if (!write_file(path, std::string_view(utf8, static_cast<std::size_t>(len)),
                        shown.get())) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* br_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"load", {"path"}, 1};
        std::array<PyObject*, 1> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        Ref shown;
        std::string path;
        if (!fs_path(a[0], shown, path)) return nullptr;
        std::string bytes;
        // read_file reports I/O failures itself, naming the fspath result kept in `shown`.
        if (!read_file(path, bytes, shown.get())) return nullptr;
        Ref text = Ref::steal(
            PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
        if (!text) {
            // Not text at all: a failure to read the file, with the decoder's
            // explanation and the decode error as its cause.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            // Normalising turns the fetched value into an exception instance, so its str and
            // traceback can be used.
            PyErr_NormalizeException(&type, &value, &tb);
            // The traceback is attached to the exception so it is kept when the exception becomes
            // the cause below.
            if (tb && value) PyException_SetTraceback(value, tb);
            Ref cause = Ref::steal(value);
            Py_XDECREF(type);
            Py_XDECREF(tb);
            // The decoder's message, e.g. its byte position, becomes the OSError's strerror;
            // "invalid UTF-8" is used if it cannot be obtained.
            Ref why = Ref::steal(cause ? PyObject_Str(cause.get()) : nullptr);
            if (!why) {
                PyErr_Clear();
                why = Ref::steal(PyUnicode_FromString("invalid UTF-8"));
                if (!why) return nullptr;
            }
            // Calling OSError(errno, strerror, filename) fills errno, strerror and filename on the
            // new exception.
            Ref exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "iOO", EILSEQ, why.get(),
                                                       shown.get()));
            if (!exc) return nullptr;
            // PyException_SetCause steals the reference, hence release().
            if (cause) PyException_SetCause(exc.get(), cause.release());
            // Raised with the instance's own type, which the OSError constructor chose from the
            // errno.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
            return nullptr;
        }
        // Malformed JSON propagates json's own decode error, a ValueError subclass.
        Ref parsed = Ref::steal(call_json("loads", text.get(), nullptr));
        if (!parsed) return nullptr;
        return records_from_json(parsed.get());
    });
}

PyObject* br_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        PyBuildupResult* r = as_br(self);
        Ref dicts[4];
        // Held because a dict's repr can run user code that replaces the record's dicts.
        for (int i = 0; i < 4; ++i) dicts[i] = Ref::borrow(r->dicts[i]);
        Ref parts[4];
        for (int i = 0; i < 4; ++i) {
            parts[i] = Ref::steal(PyObject_Repr(dicts[i].get()));
            if (!parts[i]) return nullptr;
        }
        // The two doubles are printed through plain_number, not Python's float repr.
        const std::string t = plain_number(r->optical_thickness);
        const std::string s = plain_number(r->source_strength);
        return PyUnicode_FromFormat(
            "BuildupResult(mc=%U, mc_std_dev=%U, pk=%U, buildup=%U, optical_thickness=%s, "
            "source_strength=%s)",
            parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), t.c_str(), s.c_str());
    });
}

// The closures 0 to 3 index both dicts[] and kFieldNames for the four dict attributes.
PyGetSetDef br_getset[] = {
    {"mc", br_get_dict, br_set_dict, nullptr, reinterpret_cast<void*>(0)},
    {"mc_std_dev", br_get_dict, br_set_dict, nullptr, reinterpret_cast<void*>(1)},
    {"pk", br_get_dict, br_set_dict, nullptr, reinterpret_cast<void*>(2)},
    {"buildup", br_get_dict, br_set_dict, nullptr, reinterpret_cast<void*>(3)},
    {"optical_thickness", br_get_optical_thickness, br_set_optical_thickness, nullptr, nullptr},
    {"source_strength", br_get_source_strength, br_set_source_strength,
     "Source strength baked into `mc`, `mc_std_dev`, and `pk`. 1.0 means per\n"
     "source particle (unscaled). Set via `scale()`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Casts through a generic function pointer, as CPython expects METH_FASTCALL entries to be stored
// in a PyCFunction slot.
template <auto F>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// from_dict, save and load are METH_STATIC, so their first C argument is null rather than the
// class.
PyMethodDef br_methods[] = {
    {"scale", fastcall<br_scale>(), METH_FASTCALL | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale per-source-particle MC and PK values by an absolute source\n"
     "strength. Returns a new BuildupResult; the original is unchanged.\n"
     "`buildup` (the mc/pk ratio) and `optical_thickness` are dimensionless\n"
     "and are not affected. Calling `.scale()` again replaces the previous\n"
     "strength rather than compounding."},
    {"to_dict", br_to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Convert to a plain dict."},
    {"from_dict", fastcall<br_from_dict>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(d)\n--\n\n"
     "Construct from a dict produced by to_dict.\n"
     "\n"
     "At least one of `mc`, `mc_std_dev`, `pk`, or `buildup` must be present;\n"
     "a dict missing all four is rejected so a malformed cache or wrong-shape\n"
     "payload fails fast instead of returning an empty BuildupResult that\n"
     "breaks downstream."},
    {"synthesize_dose_totals", br_synthesize_dose_totals, METH_NOARGS,
     "synthesize_dose_totals($self)\n--\n\n"
     "Add a synthetic `dose-{geo}-total` entry for each geometry where both\n"
     "the neutron and coupled-photon dose are present. Total dose equals\n"
     "the sum of the two; the buildup factor uses the neutron PK as\n"
     "reference. Idempotent - safe to call repeatedly.\n"
     "\n"
     "Useful for results loaded from caches written before the auto-synth\n"
     "landed in `compute_buildup`."},
    {"save", fastcall<br_save>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "save(results, path)\n--\n\n"
     "Save a list of BuildupResult to a JSON file."},
    {"load", fastcall<br_load>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(path)\n--\n\n"
     "Load a list of BuildupResult from a JSON file."},
    {nullptr, nullptr, 0, nullptr},
};

const char br_doc[] =
    "BuildupResult()\n--\n\n"
    "Result of a single Monte Carlo build-up factor computation.\n"
    "\n"
    "`mc`, `mc_std_dev`, `pk`, and `buildup` are dicts keyed by quantity string\n"
    "(e.g. \"flux-neutron\", \"dose-AP-neutron\"). `mc`, `mc_std_dev`, and `pk` are\n"
    "per source particle when `source_strength == 1.0`; `scale(strength)`\n"
    "multiplies them by an absolute source strength. `buildup` is a\n"
    "dimensionless ratio (mc / pk) and is unaffected by scaling.";

// Traverse and clear are both needed for the GC flag in br_spec.
PyType_Slot br_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(br_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(br_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(br_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(br_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(br_repr)},
    {Py_tp_getset, br_getset},
    {Py_tp_methods, br_methods},
    {Py_tp_doc, const_cast<char*>(br_doc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python; IMMUTABLETYPE blocks
// setting attributes on the type itself.
PyType_Spec br_spec = {"corvex_core.BuildupResult", sizeof(PyBuildupResult), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                       br_slots};

// ----------------------------------------------------- InterpolationResult

int ir_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visits the type for the same heap-type reason as br_traverse.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_ir(self)->extrapolated_axes);
    return 0;
}

int ir_clear(PyObject* self) {
    // Nulls the slot before releasing the dict so re-entrant code never sees a freed reference.
    Py_CLEAR(as_ir(self)->extrapolated_axes);
    return 0;
}

void ir_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before clearing so the collector never traverses a half-cleared object.
    PyObject_GC_UnTrack(self);
    ir_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Precondition: `axes` is a non-null dict; a new reference to it is stored, shared with the
// caller.
PyObject* make_interpolation(PyTypeObject* type, double value, double sigma, bool extrapolated,
                             PyObject* axes) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    PyInterpolationResult* r = as_ir(o);
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = extrapolated;
    r->extrapolated_axes = Py_NewRef(axes);
    return o;
}

PyObject* ir_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<4> sig{
            "InterpolationResult", {"value", "sigma", "is_extrapolated", "extrapolated_axes"}, 2};
        std::array<PyObject*, 4> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        double value, sigma;
        bool extrapolated = false;
        if (!to_double(a[0], "value", value)) return nullptr;
        if (!to_double(a[1], "sigma", sigma)) return nullptr;
        // Only exact bools and NumPy bool scalars are accepted; an int such as 1 is rejected.
        if (a[2] && !to_bool(a[2], "is_extrapolated", extrapolated)) return nullptr;
        Ref axes;
        // Omitted or None both give a fresh empty dict, so instances never share a default.
        if (!a[3] || a[3] == Py_None) {
            axes = Ref::steal(PyDict_New());
            if (!axes) return nullptr;
        } else {
            if (!require_dict(a[3], "extrapolated_axes")) return nullptr;
            // The passed dict is stored itself, not a copy.
            axes = Ref::borrow(a[3]);
        }
        return make_interpolation(type, value, sigma, extrapolated, axes.get());
    });
}

PyObject* ir_get_value(PyObject* self, void*) { return PyFloat_FromDouble(as_ir(self)->value); }
PyObject* ir_get_sigma(PyObject* self, void*) { return PyFloat_FromDouble(as_ir(self)->sigma); }
PyObject* ir_get_is_extrapolated(PyObject* self, void*) {
    // PyBool_FromLong returns the True or False singleton.
    return PyBool_FromLong(as_ir(self)->is_extrapolated);
}
PyObject* ir_get_extrapolated_axes(PyObject* self, void*) {
    return Py_NewRef(as_ir(self)->extrapolated_axes);
}

int ir_set_value(PyObject* self, PyObject* v, void*) {
    if (!v) return raise_cant_delete();
    double x;
    if (!to_double(v, "value", x)) return -1;
    as_ir(self)->value = x;
    return 0;
}

int ir_set_sigma(PyObject* self, PyObject* v, void*) {
    if (!v) return raise_cant_delete();
    double x;
    if (!to_double(v, "sigma", x)) return -1;
    as_ir(self)->sigma = x;
    return 0;
}

int ir_set_is_extrapolated(PyObject* self, PyObject* v, void*) {
    if (!v) return raise_cant_delete();
    bool b = false;
    if (!to_bool(v, "is_extrapolated", b)) return -1;
    as_ir(self)->is_extrapolated = b;
    return 0;
}

int ir_set_extrapolated_axes(PyObject* self, PyObject* v, void*) {
    if (!v) return raise_cant_delete();
    if (!require_dict(v, "extrapolated_axes")) return -1;
    // Py_SETREF stores the new dict before releasing the old one.
    Py_SETREF(as_ir(self)->extrapolated_axes, Py_NewRef(v));
    return 0;
}

PyObject* ir_repr(PyObject* self) {
    return guarded([&] {
        const PyInterpolationResult* r = as_ir(self);
        // is_extrapolated prints as lowercase true or false, and extrapolated_axes is left out of
        // the repr.
        std::string s = "InterpolationResult(value=" + plain_number(r->value) +
                        ", sigma=" + plain_number(r->sigma) +
                        ", is_extrapolated=" + (r->is_extrapolated ? "true" : "false") + ")";
        return to_python(s);
    });
}

PyGetSetDef ir_getset[] = {
    {"value", ir_get_value, ir_set_value, nullptr, nullptr},
    {"sigma", ir_get_sigma, ir_set_sigma, nullptr, nullptr},
    {"is_extrapolated", ir_get_is_extrapolated, ir_set_is_extrapolated, nullptr, nullptr},
    {"extrapolated_axes", ir_get_extrapolated_axes, ir_set_extrapolated_axes, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char ir_doc[] =
    "InterpolationResult(value, sigma, is_extrapolated=False, extrapolated_axes=None)\n--\n\n"
    "Result of a BuildupTable interpolation query.";

PyType_Slot ir_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ir_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ir_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ir_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ir_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(ir_repr)},
    {Py_tp_getset, ir_getset},
    {Py_tp_doc, const_cast<char*>(ir_doc)},
    {0, nullptr},
};

// GC support lets the collector break a cycle through an extrapolated_axes dict that holds its own
// record.
PyType_Spec ir_spec = {"corvex_core.InterpolationResult", sizeof(PyInterpolationResult), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                       ir_slots};

}  // namespace

// ================================================================== shared

bool to_bool(PyObject* o, const char* name, bool& out) {
    // Only the exact True and False pass here; ints and other truthy objects fall through to the
    // name check and then the TypeError.
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    // NumPy's boolean scalar (numpy.bool_ before NumPy 2, numpy.bool after).
    const char* tn = Py_TYPE(o)->tp_name;
    // NumPy scalars are recognised by type name, so NumPy need not be imported.
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        int t = PyObject_IsTrue(o);
        // A failing truth test is turned into an error naming the argument.
        if (t < 0) return rewrap_as_argument_error(name);
        out = t != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", name, tn);
    return false;
}

bool is_buildup_result(PyObject* o) noexcept {
    // False while the type is unset, i.e. before make_buildup_result_type has run.
    return buildup_result_type && PyObject_TypeCheck(o, buildup_result_type);
}

PyObject* buildup_result_dict(PyObject* result, BuildupField field) noexcept {
    // Borrowed and unchecked: callers must first pass is_buildup_result, and must not release the
    // returned dict.
    return as_br(result)->dicts[static_cast<int>(field)];
}

bool is_interpolation_result(PyObject* o) noexcept {
    return interpolation_result_type && PyObject_TypeCheck(o, interpolation_result_type);
}

// Unchecked; callers must first pass is_interpolation_result.
double interpolation_result_value(PyObject* result) noexcept { return as_ir(result)->value; }

PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated,
                                   PyObject* extrapolated_axes) {
    // Uses the module's type, so it needs make_interpolation_result_type to have run, and
    // `extrapolated_axes` must be a non-null dict.
    return make_interpolation(interpolation_result_type, value, sigma, is_extrapolated,
                              extrapolated_axes);
}

PyTypeObject* make_buildup_result_type(PyObject* module) {
    // The created type is stored for make_result, the is_* checks and scale; a failed creation
    // stores null.
    return buildup_result_type = make_type(module, &br_spec);
}

PyTypeObject* make_interpolation_result_type(PyObject* module) {
    // Stores the created type for new_interpolation_result and is_interpolation_result; null on
    // failure.
    return interpolation_result_type = make_type(module, &ir_spec);
}

}  // namespace corvex::py
