// BuildupResult (one Monte Carlo build-up computation: tallies, their standard
// deviations, point-kernel values and build-up ratios per quantity key) with
// its JSON record files, and InterpolationResult (a build-up factor predicted
// by BuildupFit).
//
// Unlike the other result classes these keep their dicts as interpreter
// objects held by reference, so a user (or a cache loader) can fill them in
// place. Since a dict may end up containing the record that holds it, both
// classes take part in cyclic garbage collection. The rules that read and
// write records (key grammar, dose totals, the file format, file safety) are
// the core's (buildup_record, json, files); here the dicts are only reached.

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "corvex/buildup_record.hpp"
#include "corvex/files.hpp"
#include "corvex/json.hpp"
#include "corvex/numtext.hpp"
#include "corvex/point_kernel.hpp"
#include "py_registry.hpp"

namespace corvex::py {
namespace {

// Set by the two make_*_class factories at the end of this file; while still null, the is_*_result
// checks return false.
PyTypeObject* buildup_result_type = nullptr;
PyTypeObject* interpolation_result_type = nullptr;

// dicts is indexed in the order of kRecordFieldNames; the setters, to_dict, save and from_dict all
// rely on index i naming field i, and scale treats index 3 (buildup) specially.
struct PyBuildupResult {
    PyObject_HEAD
    PyObject* dicts[4];  // mc, mc_std_dev, pk, buildup; never null once constructed
    // Plain doubles hold no references, so the GC traversal visits only the dicts.
    double optical_thickness;
    double source_strength;
};

struct PyInterpolationResult {
    PyObject_HEAD
    double value;
    double sigma;
    bool is_extrapolated;
    PyObject* extrapolated_axes;  // dict; never null once constructed
};

// Unchecked casts: the caller must already know the object has the matching layout.
PyBuildupResult* as_br(PyObject* o) { return reinterpret_cast<PyBuildupResult*>(o); }
PyInterpolationResult* as_ir(PyObject* o) { return reinterpret_cast<PyInterpolationResult*>(o); }

// The setter convention: a null value means del, refused with AttributeError and -1.
int cant_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

// TypeError of a dict conversion, in the style of the other argument errors.
bool require_dict(PyObject* o, const char* name) {
    // PyDict_Check also accepts dict subclasses.
    if (PyDict_Check(o)) return true;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected dict, got %s", name, Py_TYPE(o)->tp_name);
    return false;
}

// The text of repr(o) or of o's type name, or `fallback` when that fails.
std::string text_of(PyObject* o, bool type_name, const char* fallback) {
    // The PyErr_Clear on every path means this helper never leaves an exception set, so callers
    // can raise their own error after it.
    std::string out = fallback;
    Ref t = Ref::steal(type_name ? PyType_GetName(Py_TYPE(o)) : PyObject_Repr(o));
    if (t) as_string(t.get(), out);
    PyErr_Clear();
    return out;
}

// The float check of the record's dicts: every value must convert to a
// float. The first one that does not is reported with its key and type.
bool float_check(PyObject* dict, std::string_view field) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Exact floats need no conversion, so no user code runs for them.
        if (PyFloat_Check(value)) continue;
        // A conversion may run arbitrary code that changes the dict.
        Ref hold_k = Ref::borrow(key), hold_v = Ref::borrow(value);
        // A result of -1.0 only means failure when an exception is pending; a stored -1 passes the
        // check.
        const double d = PyFloat_AsDouble(value);
        if (!(d == -1.0 && PyErr_Occurred())) continue;
        // Only a value that does not convert is reported here; an exception
        // of another kind raised by its conversion propagates as it is.
        if (!conversion_error_pending()) return false;
        PyErr_Clear();
        // For example, a str value under key 'x' in mc gives "BuildupResult.mc value at key 'x'
        // must be float, got str".
        raise(PyExc_TypeError, "BuildupResult." + std::string(field) + " value at key " +
                                   text_of(key, false, "<unrepr>") + " must be float, got " +
                                   text_of(value, true, "<unknown>"));
        return false;
    }
    return true;
}

// New BuildupResult adopting the four dicts (new references are taken).
PyObject* make_result(PyTypeObject* type, PyObject* const dicts[4], double optical_thickness,
                      double source_strength) {
    // The caller keeps its own references to the dicts; the record takes new ones through
    // Py_NewRef.
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    PyBuildupResult* r = as_br(o);
    for (int i = 0; i < 4; ++i) r->dicts[i] = Py_NewRef(dicts[i]);
    r->optical_thickness = optical_thickness;
    r->source_strength = source_strength;
    return o;
}

// ----------------------------------------------------------- BuildupResult

int br_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    for (PyObject* d : as_br(self)->dicts) Py_VISIT(d);
    return 0;
}

int br_clear(PyObject* self) {
    // Py_CLEAR nulls each slot before the decref, so code run by a dict's destruction never sees a
    // freed pointer. This is also how the GC breaks a cycle, such as a record stored in its own
    // dict.
    for (PyObject*& d : as_br(self)->dicts) Py_CLEAR(d);
    return 0;
}

void br_dealloc(PyObject* self) {
    // The type is read before tp_free releases self, and its reference, held by every instance of
    // a heap type, is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first so the collector cannot traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    br_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Takes no arguments and gives four empty dicts, thickness 0.0 and strength 1.0, the same defaults
// from_dict uses for absent fields.
PyObject* br_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<0> sig{"BuildupResult", {}, 0};
        Args<0> a;
        if (!bind(sig, args, kwargs, a)) return nullptr;
        // The Refs drop the new dicts on any failure; make_result takes its own references, so
        // releasing the Refs at the end balances.
        Ref dicts[4];
        for (Ref& d : dicts) {
            d = Ref::steal(PyDict_New());
            if (!d) return nullptr;
        }
        PyObject* raw[4] = {dicts[0].get(), dicts[1].get(), dicts[2].get(), dicts[3].get()};
        return make_result(type, raw, 0.0, 1.0);
    });
}

PyObject* br_get_dict(PyObject* self, void* closure) {
    // The closure carries the field index 0-3 set by CX_DICT. The live dict itself is returned, so
    // mutating it through the attribute changes the record.
    return Py_NewRef(as_br(self)->dicts[reinterpret_cast<std::intptr_t>(closure)]);
}

// A replacement must be a dict whose every value converts to float; on any failure the record
// keeps its old dict.
int br_set_dict(PyObject* self, PyObject* value, void* closure) {
    return guarded([&]() -> int {
        if (!value) return cant_delete();
        const auto i = reinterpret_cast<std::intptr_t>(closure);
        const char* name = kRecordFieldNames[static_cast<std::size_t>(i)].data();
        if (!require_dict(value, name)) return -1;
        // Keeps the new dict alive while float_check's conversions run arbitrary code that might
        // drop every other reference to it.
        Ref hold = Ref::borrow(value);
        if (!float_check(value, name)) return -1;
        // Py_SETREF stores the new dict before releasing the old one, so code run by the old
        // dict's destruction already sees the new field.
        Py_SETREF(as_br(self)->dicts[i], Py_NewRef(value));
        return 0;
    });
}

PyObject* br_get_optical_thickness(PyObject* self, void*) {
    return cast(as_br(self)->optical_thickness);
}

int br_set_optical_thickness(PyObject* self, PyObject* value, void*) {
    if (!value) return cant_delete();
    return load(value, "optical_thickness", as_br(self)->optical_thickness) ? 0 : -1;
}

PyObject* br_get_source_strength(PyObject* self, void*) { return cast(as_br(self)->source_strength); }

// Read-only: the strength changes only through scale(), which makes a new record.
int br_set_source_strength(PyObject* self, PyObject* value, void*) {
    // Deletion still gets the generic "can't delete" message; assignment gets the read-only one
    // below.
    if (!value) return cant_delete();
    PyErr_Format(PyExc_AttributeError, "attribute 'source_strength' of '%s' objects is not writable",
                 Py_TYPE(self)->tp_name);
    return -1;
}

// Returns a new record at the given strength and leaves the receiver unchanged; strength_factor
// derives the multiplier from the requested and the current strength, and its error is raised as a
// core error.
PyObject* br_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"scale", {"strength"}, 1};
    return call(sig, args, nargs, kwnames, [&](const Args<1>& a) -> PyObject* {
        double strength;
        if (!load_args(sig, a, strength)) return nullptr;
        PyBuildupResult* r = as_br(self);
        auto factor = strength_factor(strength, r->source_strength);
        if (!factor) return raise_core(factor.error());
        // The receiver's dicts may be replaced by code run from a value's
        // float conversion; work on references taken now.
        Ref src[4];
        for (int i = 0; i < 4; ++i) src[i] = Ref::borrow(r->dicts[i]);
        // Copied now for the same reason as the dicts above.
        const double optical_thickness = r->optical_thickness;
        // buildup is a ratio: copied as it is; mc, mc_std_dev and pk scale.
        Ref out[4];
        // A shallow copy: a new dict holding the same value objects.
        out[3] = Ref::steal(PyDict_Copy(src[3].get()));
        if (!out[3]) return nullptr;
        for (int i = 0; i < 3; ++i) {
            out[i] = Ref::steal(PyDict_New());
            if (!out[i]) return nullptr;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            // Keys are shared with the source, and each value goes through as_double, so an int
            // value comes out as a scaled float.
            while (PyDict_Next(src[i].get(), &pos, &key, &value)) {
                Ref hold_k = Ref::borrow(key), hold_v = Ref::borrow(value);
                double x;
                // The dicts can be filled in place after the setter's check, so a value may not
                // convert here; then no record is made.
                if (!as_double(value, x)) return nullptr;
                Ref scaled = Ref::steal(cast(x * *factor));
                if (!scaled || PyDict_SetItem(out[i].get(), key, scaled.get()) < 0) return nullptr;
            }
        }
        PyObject* dicts[4] = {out[0].get(), out[1].get(), out[2].get(), out[3].get()};
        // Built from buildup_result_type rather than the receiver's type, so scaling a subclass
        // instance yields a plain BuildupResult.
        return make_result(buildup_result_type, dicts, optical_thickness, strength);
    });
}

// Holds the record's live dicts, not copies: changing d['mc'] changes the record.
PyObject* br_to_dict(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyBuildupResult* r = as_br(self);
        Ref d = Ref::steal(PyDict_New());
        Ref t = Ref::steal(cast(r->optical_thickness));
        Ref s = Ref::steal(cast(r->source_strength));
        if (!d || !t || !s) return nullptr;
        for (std::size_t i = 0; i < 4; ++i) {
            if (PyDict_SetItemString(d.get(), kRecordFieldNames[i].data(), r->dicts[i]) < 0) {
                return nullptr;
            }
        }
        if (PyDict_SetItemString(d.get(), "optical_thickness", t.get()) < 0 ||
            PyDict_SetItemString(d.get(), "source_strength", s.get()) < 0) {
            return nullptr;
        }
        return d.release();
    });
}

// d[key] for a str key: null when absent, null with an exception on failure.
Ref get_item(PyObject* d, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    // The borrowed dict entry becomes an owned reference so it survives code that later changes d.
    return Ref::borrow(k ? PyDict_GetItemWithError(d, k.get()) : nullptr);
}

// An optional float entry of `d`; false with an exception on failure.
bool optional_float(PyObject* d, const char* key, double& out) {
    Ref v = get_item(d, key);
    // An absent key leaves out untouched, so its default stands; a failed lookup keeps its
    // exception.
    if (!v) return !PyErr_Occurred();
    return as_double(v.get(), out);
}

// from_dict on a dict (shared by from_dict and load).
PyObject* result_from_dict(PyObject* d) {
    // Keeps the caller's dict alive while lookups and conversions run user code.
    Ref hold_d = Ref::borrow(d);
    bool any = false;
    // Only checks that at least one of the four fields is present, stopping at the first hit.
    // {"pk": {}} passes; {"optical_thickness": 1.0} raises the ValueError below.
    for (const std::string_view field : kRecordFieldNames) {
        Ref k = Ref::steal(cast(field));
        const int has = k ? PyDict_Contains(d, k.get()) : -1;
        if (has < 0) return nullptr;
        any = any || has;
        if (any) break;
    }
    if (!any) {
        return raise(PyExc_ValueError,
                     "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', "
                     "'buildup' - looks like a malformed or wrong-shape payload.");
    }
    // The same defaults as a new BuildupResult().
    double optical_thickness = 0.0, source_strength = 1.0;
    if (!optional_float(d, "optical_thickness", optical_thickness) ||
        !optional_float(d, "source_strength", source_strength)) {
        return nullptr;
    }
    Ref dicts[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const char* field = kRecordFieldNames[i].data();
        dicts[i] = get_item(d, field);
        // An absent field becomes a fresh empty dict; a present one is adopted as it is, not
        // copied, so the record and the input dict share it.
        if (!dicts[i]) {
            if (PyErr_Occurred()) return nullptr;
            dicts[i] = Ref::steal(PyDict_New());
            if (!dicts[i]) return nullptr;
        } else if (!PyDict_Check(dicts[i].get())) {
            PyErr_Format(PyExc_TypeError, "BuildupResult.from_dict: '%s' must be a dict, got %s",
                         field, Py_TYPE(dicts[i].get())->tp_name);
            return nullptr;
        }
    }
    // Runs only after all four fields pass the dict check, so a non-dict field is reported before
    // a bad value in an earlier field.
    for (std::size_t i = 0; i < 4; ++i) {
        if (!float_check(dicts[i].get(), kRecordFieldNames[i])) return nullptr;
    }
    // The values are per `source_strength` particles and scale() divides by
    // it: a strength that is not a positive finite number would turn them
    // into infinite, negated or NaN values of a record that looks valid.
    if (!(source_strength > 0.0) || !std::isfinite(source_strength)) {
        return raise_core(CoreError::invalid_source_strength(source_strength));
    }
    PyObject* raw[4] = {dicts[0].get(), dicts[1].get(), dicts[2].get(), dicts[3].get()};
    // Always the base class, whatever class from_dict was called on.
    return make_result(buildup_result_type, raw, optical_thickness, source_strength);
}

PyObject* br_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"from_dict", {"d"}, 1};
    return call(sig, args, nargs, kwnames, [](const Args<1>& a) -> PyObject* {
        if (!require_dict(a[0], "d")) return nullptr;
        return result_from_dict(a[0]);
    });
}

PyObject* br_synthesize_dose_totals(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // The core reads and writes this record only through the RecordAccess methods at the end
        // of this file, so totals are added to the live dicts in place.
        RecordAccess record(self);
        auto done = synthesize_dose_totals(record);
        if (!done) return raise_core(done.error());
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------------ files

// os.fspath(path) (a TypeError names the argument), then the file-system
// encoding of it. `shown` keeps the fspath result for OSError messages.
bool fs_path(PyObject* path, Ref& shown, std::string& out) {
    // shown keeps fspath's str or bytes result, so an OSError names the path as the caller gave
    // it.
    shown = Ref::steal(PyOS_FSPath(path));
    if (!shown) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) rewrap_as_argument_error("path");
        return false;
    }
    PyObject* bytes = nullptr;
    // PyUnicode_FSConverter returns 0 with an exception on failure (including a path with an
    // embedded null character), and otherwise stores a new bytes reference, owned by hold.
    if (!PyUnicode_FSConverter(shown.get(), &bytes)) return false;
    Ref hold = Ref::steal(bytes);
    out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    return true;
}

PyObject* raise_os_error(int err, PyObject* shown) {
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so the saved code is put back first; the
    // message comes from strerror for that code.
    errno = err;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown);
}

// A str's text, lone surrogates kept (as the core's JSON strings hold them).
bool utf8_of(PyObject* s, std::string& out) {
    // With surrogatepass, a lone surrogate such as U+D800 is written as its three-byte form
    // instead of failing the conversion.
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

// An interpreter value as the json module writes it; `path` holds the
// containers being written (a container inside itself is refused).
bool to_json(PyObject* o, JsonValue& out, std::vector<PyObject*>& path);

// Coerces keys as json.dumps does: a float key becomes its Python text (1.5 gives "1.5"), None
// becomes "null", and True becomes "true".
bool json_key(PyObject* key, std::string& out) {
    if (PyUnicode_Check(key)) return utf8_of(key, out);
    if (PyFloat_Check(key)) {
        out = python_float_text(PyFloat_AS_DOUBLE(key));
    } else if (key == Py_True || key == Py_False || key == Py_None) {
        out = key == Py_None ? "null" : key == Py_True ? "true" : "false";
    } else if (PyLong_Check(key)) {
        // int's own repr is used, not a subclass's override, so an int subclass key still gives
        // plain digits.
        Ref digits = Ref::steal(PyLong_Type.tp_repr(key));
        return digits && as_string(digits.get(), out);
    } else {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s",
                     text_of(key, true, "object").c_str());
        return false;
    }
    return true;
}

bool json_container(PyObject* o, JsonValue& out, std::vector<PyObject*>& path) {
    // Only the containers currently open on the path count, so the same list appearing twice side
    // by side is allowed, while a list inside itself is refused.
    if (std::find(path.begin(), path.end(), o) != path.end()) {
        return raise(PyExc_ValueError, "Circular reference detected");
    }
    // Raises RecursionError past the interpreter's limit; every path after a successful enter
    // reaches the matching leave below.
    if (Py_EnterRecursiveCall(" while encoding a JSON object")) return false;
    path.push_back(o);
    bool ok = true;
    if (PyDict_Check(o)) {
        // dct.items(), as the json module reads a dict (a subclass's own order).
        out.kind = JsonValue::Kind::Object;
        // A snapshot list of items, so user code that changes the dict during conversion cannot
        // break the iteration.
        Ref items = Ref::steal(PyDict_CheckExact(o) ? PyDict_Items(o) : PyMapping_Items(o));
        ok = static_cast<bool>(items);
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            auto& member = out.members.emplace_back();
            // A subclass's items() may yield anything, so each item must be a 2-tuple; a failure
            // leaves a partial member that the caller discards.
            ok = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 &&
                 json_key(PyTuple_GET_ITEM(item, 0), member.first) &&
                 to_json(PyTuple_GET_ITEM(item, 1), member.second, path);
        }
    } else {
        out.kind = JsonValue::Kind::Array;
        // A tuple snapshot of the list or tuple, for the same reason as the items list above.
        Ref seq = Ref::steal(PySequence_Tuple(o));
        ok = static_cast<bool>(seq);
        for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(seq.get()); ++i) {
            ok = to_json(PyTuple_GET_ITEM(seq.get(), i), out.items.emplace_back(), path);
        }
    }
    // Runs on success and failure alike, keeping path and the recursion depth balanced.
    path.pop_back();
    Py_LeaveRecursiveCall();
    return ok;
}

bool to_json(PyObject* o, JsonValue& out, std::vector<PyObject*>& path) {
    using K = JsonValue::Kind;
    // Checked first, so a str subclass is written as a string.
    if (PyUnicode_Check(o)) {
        out.kind = K::String;
        return utf8_of(o, out.text);
    }
    // Singletons are compared by identity, and bool comes before int for the reason given in
    // json_key.
    if (o == Py_None || o == Py_True || o == Py_False) {
        out.kind = o == Py_None ? K::Null : o == Py_True ? K::True : K::False;
    } else if (PyLong_Check(o)) {
        // Digits are kept as text, so an int beyond double precision, such as 2**70, is written
        // exactly.
        Ref digits = Ref::steal(PyLong_Type.tp_repr(o));
        out.kind = K::Integer;
        return digits && as_string(digits.get(), out.text);
    } else if (PyFloat_Check(o)) {
        out = JsonValue::of(PyFloat_AS_DOUBLE(o));
    } else if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
        return json_container(o, out, path);
    } else {
        return raise(PyExc_TypeError,
                     "Object of type " + text_of(o, true, "object") + " is not JSON serializable");
    }
    return true;
}

// The interpreter value of a JSON value, as json.loads makes it.
PyObject* from_json(const JsonValue& v) {
    using K = JsonValue::Kind;
    switch (v.kind) {
        case K::Null: Py_RETURN_NONE;
        case K::False: Py_RETURN_FALSE;
        case K::True: Py_RETURN_TRUE;
        // Base-10 parse of the kept digits into an int of any size.
        case K::Integer: return PyLong_FromString(v.text.c_str(), nullptr, 10);
        case K::Number: return cast(v.number);
        case K::String: return cast(v.text);
        case K::Array: {
            // PyList_SET_ITEM steals each item. If a conversion fails, the Ref frees the list, and
            // its still-empty slots are null, which list deallocation tolerates.
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.items.size())));
            for (std::size_t i = 0; list && i < v.items.size(); ++i) {
                PyObject* item = from_json(v.items[i]);
                if (!item) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
        case K::Object: {
            Ref dict = Ref::steal(PyDict_New());
            // For a repeated key, the later member overwrites the earlier one, as with json.loads.
            for (const auto& [key, value] : v.members) {
                Ref k = Ref::steal(cast(key));
                Ref x = Ref::steal(from_json(value));
                if (!dict || !k || !x || PyDict_SetItem(dict.get(), k.get(), x.get()) < 0) return nullptr;
            }
            return dict.release();
        }
    }
    // Reached only for a kind outside the switch.
    return nullptr;
}

// The records of a JSON text, as load() reads them: an array of objects,
// each converted by from_dict. New list, or null with the first failure.
PyObject* records_from_json(std::string_view json, PyObject* doc) {
    JsonValue value;
    JsonSyntaxError error;
    // The depth limit is the interpreter's recursion limit, so over-deep nesting raises
    // RecursionError instead of exhausting the C stack.
    if (!read_json(json, static_cast<std::size_t>(Py_GetRecursionLimit()), value, error)) {
        if (error.too_deep) {
            return raise(PyExc_RecursionError, "maximum recursion depth exceeded while decoding a JSON " +
                                                   error.message + " from a unicode string");
        }
        // Raises json.JSONDecodeError(msg, doc, pos), so callers catching the json module's error
        // catch this one too; if the import or the construction fails, that failure's exception
        // stays set instead.
        Ref module = Ref::steal(PyImport_ImportModule("json"));
        Ref type = module ? Ref::steal(PyObject_GetAttrString(module.get(), "JSONDecodeError")) : Ref();
        Ref exc = type ? Ref::steal(PyObject_CallFunction(type.get(), "sOn", error.message.c_str(), doc,
                                                          static_cast<Py_ssize_t>(error.position)))
                       : Ref();
        if (exc) PyErr_SetObject(type.get(), exc.get());
        return nullptr;
    }
    Ref parsed = Ref::steal(from_json(value));
    if (!parsed) return nullptr;
    if (!PyList_Check(parsed.get())) {
        PyErr_Format(PyExc_TypeError, "expected a JSON array of BuildupResult objects, got %s",
                     Py_TYPE(parsed.get())->tp_name);
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(parsed.get());
    // Every item is type-checked before any conversion, so a non-object anywhere is reported
    // before a from_dict error at an earlier index.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(parsed.get(), i);
        if (!PyDict_Check(item)) {
            PyErr_Format(PyExc_TypeError, "expected a JSON object at index %zd, got %s", i,
                         Py_TYPE(item)->tp_name);
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = result_from_dict(PyList_GET_ITEM(parsed.get(), i));
        if (!r) return nullptr;
        // PyList_SetItem steals the record and drops the dict it replaces.
        PyList_SetItem(parsed.get(), i, r);
    }
    return parsed.release();
}

PyObject* br_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"save", {"results", "path"}, 2};
    return call(sig, args, nargs, kwnames, [](const Args<2>& a) -> PyObject* {
        Ref holder, shown;
        PyObject** items = nullptr;
        Py_ssize_t n = 0;
        // Validates every element and the path before any JSON is built.
        if (!to_sequence(a[0], "results", holder, items, n)) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!check_instance(items[i], buildup_result_type, "results")) return nullptr;
        }
        std::string path;
        if (!fs_path(a[1], shown, path)) return nullptr;
        // The file is the records' to_dict() values, as json.dumps writes them.
        JsonValue doc = JsonValue::empty(JsonValue::Kind::Array);
        // Shared across records; each json_container call pops what it pushed, so the list is
        // empty again between records.
        std::vector<PyObject*> containers;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const PyBuildupResult* r = as_br(items[i]);
            JsonValue& record = doc.items.emplace_back(JsonValue::empty(JsonValue::Kind::Object));
            for (std::size_t f = 0; f < 4; ++f) {
                // The field order matches to_dict: the four dicts, then optical_thickness and
                // source_strength.
                auto& member = record.members.emplace_back(std::string(kRecordFieldNames[f]), JsonValue{});
                if (!to_json(r->dicts[f], member.second, containers)) return nullptr;
            }
            record.members.emplace_back("optical_thickness", JsonValue::of(r->optical_thickness));
            record.members.emplace_back("source_strength", JsonValue::of(r->source_strength));
        }
        const std::string json = write_json(doc);
        // The dicts are live, so a value may never have met the float check:
        // read the text back exactly as load() will, and refuse it before the
        // disk is touched rather than leave a file that cannot be loaded.
        Ref doc_text = Ref::steal(cast(json));
        // The parsed records are discarded; only whether the text loads matters, and doc_text is
        // the document shown by a JSONDecodeError.
        Ref records = Ref::steal(doc_text ? records_from_json(json, doc_text.get()) : nullptr);
        if (!records) return nullptr;
        // write_file returns 0 on success or an errno value, raised as OSError naming the caller's
        // path.
        if (const int err = write_file(path, json)) return raise_os_error(err, shown.get());
        Py_RETURN_NONE;
    });
}

PyObject* br_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"load", {"path"}, 1};
    return call(sig, args, nargs, kwnames, [](const Args<1>& a) -> PyObject* {
        Ref shown;
        std::string path, bytes;
        if (!fs_path(a[0], shown, path)) return nullptr;
        if (const int err = read_file(path, bytes)) return raise_os_error(err, shown.get());
        Ref text = Ref::steal(
            PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
        if (!text) {
            // Not text at all: a failure to read the file, with the decoder's
            // explanation and the decode error as its cause.
            PyObject *type, *value, *tb;
            // The pending UnicodeDecodeError is fetched and normalized into an instance so it can
            // become the new error's cause.
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb && value) PyException_SetTraceback(value, tb);
            Ref cause = Ref::steal(value);
            Py_XDECREF(type);
            Py_XDECREF(tb);
            Ref why = Ref::steal(cause ? PyObject_Str(cause.get()) : nullptr);
            if (!why) {
                PyErr_Clear();
                why = Ref::steal(PyUnicode_FromString("invalid UTF-8"));
                if (!why) return nullptr;
            }
            Ref exc = Ref::steal(
                PyObject_CallFunction(PyExc_OSError, "iOO", EILSEQ, why.get(), shown.get()));
            if (!exc) return nullptr;
            // PyException_SetCause steals its argument, hence the release.
            if (cause) PyException_SetCause(exc.get(), cause.release());
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
            return nullptr;
        }
        // The raw bytes are parsed; the decoded text only serves as the document of a
        // JSONDecodeError.
        return records_from_json(bytes, text.get());
    });
}

PyObject* br_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        PyBuildupResult* r = as_br(self);
        // The four dicts as they are now (a repr may run code that replaces them).
        Ref dicts[4], parts[4];
        for (int i = 0; i < 4; ++i) dicts[i] = Ref::borrow(r->dicts[i]);
        for (int i = 0; i < 4; ++i) {
            parts[i] = Ref::steal(PyObject_Repr(dicts[i].get()));
            if (!parts[i]) return nullptr;
        }
        // Formatted with plain_number and passed as C strings; the four parts are str objects for
        // %U.
        const std::string t = plain_number(r->optical_thickness);
        const std::string s = plain_number(r->source_strength);
        return PyUnicode_FromFormat(
            "BuildupResult(mc=%U, mc_std_dev=%U, pk=%U, buildup=%U, optical_thickness=%s, "
            "source_strength=%s)",
            parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), t.c_str(), s.c_str());
    });
}

// The field index travels in the closure pointer and is read back by br_get_dict and br_set_dict.
#define CX_DICT(i) {kRecordFieldNames[i].data(), br_get_dict, br_set_dict, nullptr, reinterpret_cast<void*>(i)}
PyGetSetDef br_getset[] = {
    CX_DICT(0), CX_DICT(1), CX_DICT(2), CX_DICT(3),
    {"optical_thickness", br_get_optical_thickness, br_set_optical_thickness, nullptr, nullptr},
    {"source_strength", br_get_source_strength, br_set_source_strength,
     doc::BuildupResult_source_strength, nullptr},
    {},
};

#define CX_METHOD(name, flags) CORVEX_METHOD(#name, br_##name, flags, doc::BuildupResult_##name)
PyMethodDef br_methods[] = {
    CX_METHOD(scale, 0),
    {"to_dict", br_to_dict, METH_NOARGS, doc::BuildupResult_to_dict},
    CX_METHOD(from_dict, METH_STATIC),
    {"synthesize_dose_totals", br_synthesize_dose_totals, METH_NOARGS,
     doc::BuildupResult_synthesize_dose_totals},
    CX_METHOD(save, METH_STATIC),
    CX_METHOD(load, METH_STATIC),
    {},
};
#undef CX_METHOD

// ----------------------------------------------------- InterpolationResult

int ir_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_ir(self)->extrapolated_axes);
    return 0;
}

int ir_clear(PyObject* self) {
    Py_CLEAR(as_ir(self)->extrapolated_axes);
    return 0;
}

void ir_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ir_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* make_interpolation(PyTypeObject* type, double value, double sigma, bool extrapolated,
                             PyObject* axes) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    PyInterpolationResult* r = as_ir(o);
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = extrapolated;
    // The axes dict is shared by reference, not copied.
    r->extrapolated_axes = Py_NewRef(axes);
    return o;
}

PyObject* ir_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // value and sigma are required; is_extrapolated defaults to false and extrapolated_axes is
        // optional.
        static const Signature<4> sig{
            "InterpolationResult", {"value", "sigma", "is_extrapolated", "extrapolated_axes"}, 2};
        Args<4> a;
        double value, sigma;
        bool extrapolated = false;
        // Only the first three parameters are converted; the axes argument is kept as an object
        // below.
        if (!bind(sig, args, kwargs, a) || !load_args(sig, a, value, sigma, extrapolated)) {
            return nullptr;
        }
        Ref axes;
        // A missing or None argument gives a fresh empty dict; a passed dict is adopted by
        // reference.
        if (!a[3] || a[3] == Py_None) {
            axes = Ref::steal(PyDict_New());
        } else if (require_dict(a[3], "extrapolated_axes")) {
            axes = Ref::borrow(a[3]);
        }
        // A failed dict check leaves axes null, so the TypeError is returned.
        return axes ? make_interpolation(type, value, sigma, extrapolated, axes.get()) : nullptr;
    });
}

// One getter and setter instantiation per field, selected by the member pointer.
template <class T, T PyInterpolationResult::*member>
PyObject* ir_get(PyObject* self, void*) {
    return cast(as_ir(self)->*member);
}

template <class T, T PyInterpolationResult::*member>
int ir_set(PyObject* self, PyObject* v, void* closure) {
    if (!v) return cant_delete();
    T x;
    // The closure holds the field name (stringized by CX_IR) for error messages; the field is
    // written only after the conversion succeeds, so a failed assignment leaves it unchanged.
    if (!load(v, static_cast<const char*>(closure), x)) return -1;
    as_ir(self)->*member = x;
    return 0;
}

PyObject* ir_get_axes(PyObject* self, void*) { return Py_NewRef(as_ir(self)->extrapolated_axes); }

int ir_set_axes(PyObject* self, PyObject* v, void*) {
    if (!v) return cant_delete();
    if (!require_dict(v, "extrapolated_axes")) return -1;
    Py_SETREF(as_ir(self)->extrapolated_axes, Py_NewRef(v));
    return 0;
}

PyObject* ir_repr(PyObject* self) {
    return guarded([&] {
        const PyInterpolationResult* r = as_ir(self);
        // extrapolated_axes is left out, and the flag is written in lower case.
        return cast("InterpolationResult(value=" + plain_number(r->value) +
                    ", sigma=" + plain_number(r->sigma) +
                    ", is_extrapolated=" + (r->is_extrapolated ? "true" : "false") + ")");
    });
}

#define CX_IR(T, name) \
    {#name, ir_get<T, &PyInterpolationResult::name>, ir_set<T, &PyInterpolationResult::name>, nullptr, const_cast<char*>(#name)}
PyGetSetDef ir_getset[] = {
    CX_IR(double, value),
    CX_IR(double, sigma),
    CX_IR(bool, is_extrapolated),
    {"extrapolated_axes", ir_get_axes, ir_set_axes, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// ================================================================== shared

bool is_buildup_result(PyObject* o) noexcept {
    // False until the class has been created.
    return buildup_result_type && PyObject_TypeCheck(o, buildup_result_type);
}

bool is_interpolation_result(PyObject* o) noexcept {
    return interpolation_result_type && PyObject_TypeCheck(o, interpolation_result_type);
}

// Reads the field without a type check; the caller must first confirm it with
// is_interpolation_result.
double interpolation_result_value(PyObject* result) noexcept { return as_ir(result)->value; }

PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated,
                                   PyObject* extrapolated_axes) {
    return make_interpolation(interpolation_result_type, value, sigma, is_extrapolated,
                              extrapolated_axes);
}

// The record's current dict of a field (a setter may have replaced it).
Ref RecordAccess::dict(RecordField field) const {
    // Re-reads the slot on every call, so a dict replaced through the setter during a core
    // operation is the one used.
    return Ref::borrow(as_br(record_.get())->dicts[static_cast<int>(field)]);
}

// Borrowed from the cache (null with an exception on failure).
PyObject* RecordAccess::key_object(std::string_view key) {
    // The cache is the shared one when given, else this object's own. The last hit is tried first,
    // then a linear scan, and a miss appends a new str. For lookups "a", "a", "b", the second "a"
    // hits at once and "b" is scanned for. The pointer is borrowed from the cache.
    KeyCache& cache = shared_keys_ ? *shared_keys_ : own_keys_;
    auto& known = cache.known;
    if (cache.last < known.size() && known[cache.last].first == key) {
        return known[cache.last].second.get();
    }
    cache.last = 0;
    while (cache.last < known.size() && known[cache.last].first != key) ++cache.last;
    // After a failed scan, last equals the old size, which is the index of the entry appended
    // next.
    if (cache.last == known.size()) {
        Ref k = Ref::steal(cast(key));
        if (!k) return nullptr;
        known.emplace_back(std::string(key), std::move(k));
    }
    return known[cache.last].second.get();
}

std::optional<bool> RecordAccess::has(RecordField field, std::string_view key) {
    PyObject* k = key_object(key);
    // PyDict_Contains may run a key's hash or __eq__ and fail, reported as nullopt.
    const int has = k ? PyDict_Contains(dict(field).get(), k) : -1;
    if (has < 0) return std::nullopt;
    return has == 1;
}

RecordDicts::Found RecordAccess::get(RecordField field, std::string_view key, double& out) {
    PyObject* k = key_object(key);
    if (!k) return Found::failed;
    Ref d = dict(field);
    Ref v = Ref::borrow(PyDict_GetItemWithError(d.get(), k));
    // A missing key and a failed lookup are told apart by whether an exception is pending.
    if (!v) return PyErr_Occurred() ? Found::failed : Found::absent;
    return as_double(v.get(), out) ? Found::value : Found::failed;
}

bool RecordAccess::set(RecordField field, std::string_view key, double value) {
    PyObject* k = key_object(key);
    Ref v = Ref::steal(cast(value));
    return k && v && PyDict_SetItem(dict(field).get(), k, v.get()) == 0;
}

bool RecordAccess::keys(RecordField field, std::vector<std::string>& out) {
    // Cleared first. A non-str key makes as_string fail, leaving out partly filled and false
    // returned.
    out.clear();
    Ref d = dict(field);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    KeyCache& cache = shared_keys_ ? *shared_keys_ : own_keys_;
    while (PyDict_Next(d.get(), &pos, &key, &value)) {
        if (!as_string(key, out.emplace_back())) return false;
        // (A str subclass may compare in its own way: only plain str is kept.)
        if (PyUnicode_CheckExact(key)) cache.known.emplace_back(out.back(), Ref::borrow(key));
    }
    // Sorted by byte order, so the core sees the same key order whatever the dict's insertion
    // order.
    std::sort(out.begin(), out.end());
    return true;
}

PyTypeObject* make_buildup_result_class(PyObject* module) {
    // Stored in the file's global so that scale, from_dict, save and is_buildup_result use this
    // type; the traverse and clear slots make the class take part in cyclic GC.
    return buildup_result_type = make_class(
               module,
               {"corvex_core.BuildupResult", doc::BuildupResult, br_new, br_repr, br_getset,
                br_methods, br_traverse, br_clear},
               sizeof(PyBuildupResult), br_dealloc);
}

PyTypeObject* make_interpolation_result_class(PyObject* module) {
    // Stored for new_interpolation_result and is_interpolation_result; the traverse and clear
    // slots cover the axes dict, which may hold the result itself.
    return interpolation_result_type = make_class(
               module,
               {"corvex_core.InterpolationResult", doc::InterpolationResult, ir_new, ir_repr,
                ir_getset, nullptr, ir_traverse, ir_clear},
               sizeof(PyInterpolationResult), ir_dealloc);
}

}  // namespace corvex::py
