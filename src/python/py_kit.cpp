/*
 * Implements the non-template half of the binding kit: raising Python exceptions from core errors,
 * binding positional and keyword arguments, converting Python objects to C++ values, building heap
 * classes and decoding strings. Binding runs first and fills a fixed array of borrowed pointers,
 * with null marking an absent argument. Converters then read those slots. On a conversion error
 * they call rewrap_as_argument_error, so the resulting TypeError names the argument. Every
 * function returns null or false with an exception pending when it fails.
 */
#include "py_kit.hpp"

#include <cstring>

namespace corvex::py {

PyObject* raise_core(const CoreError& err) {
    // An Interrupted core error comes with an exception the interpreter already set; that
    // exception is kept as the result instead of being replaced by a ValueError.
    if (err.kind() == ErrorKind::Interrupted && PyErr_Occurred()) return nullptr;
    return raise(PyExc_ValueError, err.message());
}

PyObject* raise(PyObject* type, const std::string& message) {
    // With "replace", invalid UTF-8 bytes become replacement characters, so bad bytes in a message
    // never stop it from being raised. If decoding fails anyway, its exception is pending and null
    // is still returned.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    return nullptr;
}

bool conversion_error_pending() noexcept {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
           PyErr_ExceptionMatches(PyExc_OverflowError);
}

bool rewrap_as_argument_error(const char* name) {
    // Only TypeError, ValueError and OverflowError are reworded; any other pending exception
    // passes through untouched, and the result is false either way.
    if (!conversion_error_pending()) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns a lazily set exception into an instance, so str() yields the message as
    // Python would print it.
    PyErr_NormalizeException(&type, &value, &tb);
    // The message is taken before the three references are dropped. If str() itself fails, that
    // error is cleared below and a generic message is used.
    Ref text = value ? Ref::steal(PyObject_Str(value)) : Ref();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': conversion failed", name);
        return false;
    }
    // %U inserts the message object, giving for example "argument 'density': <original message>".
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
    return false;
}

// ---------------------------------------------------------- argument binding

namespace detail {
namespace {

// Position of keyword `kw` among the parameters, or -1.
Py_ssize_t param_index(PyObject* kw, const char* const* params, std::size_t n) {
    Py_ssize_t len = 0;
    // A key that is not a str, or cannot be encoded, counts as unknown. Its error is cleared so
    // that the caller raises the invalid-keyword TypeError instead.
    const char* s = PyUnicode_AsUTF8AndSize(kw, &len);
    if (!s) {
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Checking the length first means only an exact match counts, never a prefix such as
        // "dens" for "density".
        if (std::strlen(params[i]) == static_cast<std::size_t>(len) &&
            std::memcmp(params[i], s, static_cast<std::size_t>(len)) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool check_positional(const char* callable, std::size_t n, Py_ssize_t nargs) {
    // nargs comes from a tuple size or PyVectorcall_NARGS, so it is not negative and the unsigned
    // comparison holds. For example, n=3 and nargs=4 gives "f() takes at most 3 arguments (4
    // given)".
    if (static_cast<std::size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", callable, n,
                     n == 1 ? "" : "s", nargs);
        return false;
    }
    return true;
}

bool assign_keyword(const char* callable, const char* const* params, std::size_t n, PyObject* kw,
                    PyObject* value, PyObject** out) {
    Py_ssize_t i = param_index(kw, params, n);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", kw,
                     callable);
        return false;
    }
    // Slots start null, so a filled slot here was set by a positional argument. The message
    // reports the position 1-based.
    if (out[i]) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     callable, params[i], i + 1);
        return false;
    }
    out[i] = value;
    return true;
}

bool check_required(const char* callable, const char* const* params, std::size_t required,
                    PyObject** out) {
    // Only the first `required` slots are checked; later slots may stay null, and load_args treats
    // null as absent and keeps the default.
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                         callable, params[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

bool bind_vector(const char* callable, const char* const* params, std::size_t n,
                 std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) {
    // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit so that nargs is the real count of
    // positional arguments.
    nargs = PyVectorcall_NARGS(nargs);
    // All slots are cleared first; both the missing-argument check and the duplicate check depend
    // on null meaning "not given".
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    if (!check_positional(callable, n, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!assign_keyword(callable, params, n, PyTuple_GET_ITEM(kwnames, k),
                                args[nargs + k], out)) {
                return false;
            }
        }
    }
    return check_required(callable, params, required, out);
}

bool bind_tuple(const char* callable, const char* const* params, std::size_t n,
                std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    // tp_new may receive a null args pointer, which counts as zero positional arguments.
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (!check_positional(callable, n, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next yields borrowed keys and values, so the filled slots stay valid only while
        // kwargs lives.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!assign_keyword(callable, params, n, key, value, out)) return false;
        }
    }
    return check_required(callable, params, required, out);
}

}  // namespace detail

// --------------------------------------------------------------- converters

namespace {

// Replace the pending exception by one of `type` with the same message, the
// original kept as its cause (as `raise type(str(e)) from e` would).
void reraise_as(PyObject* type) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // Attaching the traceback to the instance keeps it after the separate traceback reference is
    // dropped.
    if (v && tb) PyException_SetTraceback(v, tb);
    Ref cause = Ref::steal(v);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    // If the fetch produced no exception value, there is no message to copy, so a fixed one is
    // used.
    if (!cause) {
        PyErr_SetString(type, "conversion failed");
        return;
    }
    Ref text = Ref::steal(PyObject_Str(cause.get()));
    if (!text) return;  // the failure of str() is pending instead
    // Builds type(str(e)); if that call fails, its own exception is left pending.
    Ref exc = Ref::steal(PyObject_CallOneArg(type, text.get()));
    if (!exc) return;
    // PyException_SetCause steals the reference, hence release() instead of get().
    PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(type, exc.get());
}

}  // namespace


bool as_double(PyObject* o, double& out) {
    // An exact float is read directly; float subclasses and other objects go through
    // PyFloat_AsDouble, which may call __float__ or __index__.
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a legitimate value, so only a pending exception marks a failure.
    if (v == -1.0 && PyErr_Occurred()) {
        // An int beyond the double range is a value that is no float, like
        // any other: the same exception type as every other conversion.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) reraise_as(PyExc_TypeError);
        return false;
    }
    out = v;
    return true;
}

bool load(PyObject* o, const char* name, double& out) {
    if (as_double(o, out)) return true;
    return rewrap_as_argument_error(name);
}

bool as_string(PyObject* o, std::string& out) {
    // str subclasses pass; any other type, bytes included, gets a TypeError naming its type.
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    // Encoding fails for lone surrogates; UnicodeEncodeError is a ValueError, so load() still
    // names the argument.
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(len));
    return true;
}

bool load(PyObject* o, const char* name, std::string& out) {
    if (as_string(o, out)) return true;
    return rewrap_as_argument_error(name);
}

bool to_sequence(PyObject* o, const char* name, Ref& holder, PyObject**& items, Py_ssize_t& n) {
    // str is itself a sequence and is refused explicitly, so "abc" is never read as three items.
    if (PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
        return false;
    }
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence, got %s", name,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    // A tuple snapshot: converting an item may run Python code (__float__)
    // that changes a list, which must not move the items we are reading.
    holder = Ref::steal(PySequence_Tuple(o));
    // Building the tuple may fail while iterating; a conversion error gets the argument name, and
    // anything else passes through.
    if (!holder) return rewrap_as_argument_error(name);
    // items points into the tuple, so the caller must keep holder alive while reading them.
    items = PySequence_Fast_ITEMS(holder.get());
    n = PySequence_Fast_GET_SIZE(holder.get());
    return true;
}

bool load(PyObject* o, const char* name, std::vector<double>& out) {
    Ref holder;
    PyObject** items = nullptr;
    Py_ssize_t n = 0;
    if (!to_sequence(o, name, holder, items, n)) return false;
    // out is cleared only after the sequence checks pass; if an item fails, out keeps the items
    // converted before it.
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = 0.0;
        if (!as_double(items[i], v)) return rewrap_as_argument_error(name);
        out.push_back(v);
    }
    return true;
}

bool check_instance(PyObject* o, PyTypeObject* type, const char* name) {
    // PyObject_TypeCheck accepts subclasses of `type` too.
    if (PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name,
                 _PyType_Name(type), Py_TYPE(o)->tp_name);
    return false;
}

bool load(PyObject* o, const char* name, bool& out) {
    // bool cannot be subclassed, so this matches only True and False; ints such as 1 fall through
    // and are refused.
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    // NumPy's boolean scalar (numpy.bool_ before NumPy 2, numpy.bool after).
    const char* tn = Py_TYPE(o)->tp_name;
    // NumPy scalars are recognised by type name, so NumPy never has to be imported here.
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        // PyObject_IsTrue returns -1 with an exception set, 0 or 1.
        int t = PyObject_IsTrue(o);
        if (t < 0) return rewrap_as_argument_error(name);
        out = t != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", name, tn);
    return false;
}

// ------------------------------------------------------------------- classes

namespace {
// Installed as tp_new when a ClassSpec gives none, so calling such a class from Python raises this
// TypeError.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
    return nullptr;
}
}  // namespace

PyTypeObject* make_class(PyObject* module, const ClassSpec& spec, int basicsize,
                         destructor dealloc) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_doc, const_cast<char*>(spec.doc)},
    };
    if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
    if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.traverse) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
    if (spec.clear) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
    // The zero entry terminates the slot list that PyType_Spec reads.
    slots.push_back({0, nullptr});
    // Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the class.
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // A class takes part in cyclic garbage collection only when it supplies traverse.
    if (spec.traverse) flags |= Py_TPFLAGS_HAVE_GC;
    PyType_Spec type_spec = {spec.name, basicsize, 0, flags, slots.data()};
    // Binding the class to the module lets its methods reach module state. On failure, null is
    // returned with an exception set.
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

// ------------------------------------------------------------------ values

PyObject* cast(std::string_view s) {
    // "surrogatepass" decodes surrogate code points encoded in the bytes, which "strict" would
    // reject.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}

}  // namespace corvex::py
