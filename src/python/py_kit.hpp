// The binding kit: a thin RAII layer over the CPython C API that every
// registration file uses, so that each bound function reads as bind ->
// convert -> call the core -> wrap. Owned references, an argument binder for
// positional-or-keyword parameters, converters that name the failing
// argument, C++ values boxed inside Python objects, class creation, and the
// translation of core errors and C++ exceptions into Python exceptions.
//
// Everything here returns a null pointer / false with a Python exception set
// on failure, following the interpreter's own convention.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvex/core_error.hpp"

namespace corvex {
struct BuildupModel;
struct Layer;
}  // namespace corvex

namespace corvex::py {

// ---------------------------------------------------------------- references

// An owned (strong) reference; released on destruction.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref& operator=(const Ref& other) noexcept {
        Ref tmp(other);
        std::swap(p_, tmp.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// ------------------------------------------------------------------- errors

// Raise a core error as ValueError carrying its message; returns nullptr. An
// interrupted core operation left the interpreter's own exception pending,
// which stands.
PyObject* raise_core(const CoreError& err);
// Raise `type` with a UTF-8 message; returns nullptr.
PyObject* raise(PyObject* type, const std::string& message);

// Runs a binding body, turning any C++ exception that escapes it (allocation
// failure, a broken invariant in a standard container) into a Python
// exception instead of letting it cross into the interpreter.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
    }
    using R = decltype(body());
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return R(-1);
    }
}

// Whether the pending exception says that a value does not convert (a
// TypeError, a ValueError, an OverflowError). Anything else raised while
// converting (KeyboardInterrupt, MemoryError, RecursionError, an exception of
// the value's own hook) is not about the value and must reach the caller
// unchanged: it is never replaced, cleared or reworded.
bool conversion_error_pending() noexcept;

// Replace a pending conversion error by TypeError "argument '<name>':
// <message of the pending exception>"; any other exception stays as it is.
// Always returns false.
bool rewrap_as_argument_error(const char* name);

// ---------------------------------------------------------- argument binding

// Positional-or-keyword parameters of one callable. The first `required`
// parameters must be given; later ones default to nullptr ("absent").
template <std::size_t N>
struct Signature {
    const char* callable;  // name used in messages, e.g. "calculate_dose"
    std::array<const char*, N> params;
    std::size_t required;
};

template <std::size_t N>
using Args = std::array<PyObject*, N>;

namespace detail {
bool bind_vector(const char* callable, const char* const* params, std::size_t n,
                 std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out);
bool bind_tuple(const char* callable, const char* const* params, std::size_t n,
                std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out);
}  // namespace detail

// Bind vectorcall arguments (METH_FASTCALL | METH_KEYWORDS). Missing,
// surplus or duplicated arguments raise TypeError. Outputs are borrowed.
template <std::size_t N>
bool bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          Args<N>& out) {
    return detail::bind_vector(sig.callable, sig.params.data(), N, sig.required, args, nargs,
                               kwnames, out.data());
}

// Bind tuple/dict arguments (tp_new).
template <std::size_t N>
bool bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs, Args<N>& out) {
    return detail::bind_tuple(sig.callable, sig.params.data(), N, sig.required, args, kwargs,
                              out.data());
}

// A METH_FASTCALL | METH_KEYWORDS body: binds the arguments and hands them
// to body(args), guarded.
template <std::size_t N, class Body>
PyObject* call(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Body body) {
    return guarded([&]() -> PyObject* {
        Args<N> a;
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        return body(a);
    });
}

// --------------------------------------------------------------- converters
// Each converter names the argument in the TypeError it raises:
// "argument '<name>': <conversion failure>".

// Anything the interpreter converts to a float (int, float, __float__, __index__).
bool load(PyObject* o, const char* name, double& out);
// A str (or subclass), as UTF-8.
bool load(PyObject* o, const char* name, std::string& out);
// A Python bool, or a NumPy boolean scalar; anything else (an int included)
// is refused.
bool load(PyObject* o, const char* name, bool& out);
// A non-str sequence of floats.
bool load(PyObject* o, const char* name, std::vector<double>& out);
// The shield's conventions (py_shield.cpp): a non-str sequence of Layer
// objects, copied into core values; None or a BuildupModel.
bool load(PyObject* o, const char* name, std::vector<Layer>& out);
bool load(PyObject* o, const char* name, BuildupModel& out);
// Any object, unconverted (for arguments interpreted later, in their turn).
inline bool load(PyObject* o, const char*, PyObject*& out) {
    out = o;
    return true;
}

// A non-str sequence; items borrowed from a tuple snapshot held in `holder`
// (stable even if converting an item runs code that changes the sequence).
bool to_sequence(PyObject* o, const char* name, Ref& holder, PyObject**& items, Py_ssize_t& n);
// An instance of `type` (or a subclass).
bool check_instance(PyObject* o, PyTypeObject* type, const char* name);

// Plain conversions without an argument name (the interpreter's own message).
// An int too large for a double is a TypeError here too, as in every
// argument conversion.
bool as_double(PyObject* o, double& out);
bool as_string(PyObject* o, std::string& out);

// ------------------------------------------------------------ boxed values

// A Python object that owns one C++ value, and the class of each boxed type
// (set when the class is created at module initialisation).
template <class T>
struct Box {
    PyObject_HEAD
    T value;
};
template <class T>
inline PyTypeObject* type_of = nullptr;

template <class T>
T& unbox(PyObject* o) noexcept {
    return reinterpret_cast<Box<T>*>(o)->value;
}

// New instance holding `value`.
template <class T>
PyObject* box(T value, PyTypeObject* type = type_of<T>) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&reinterpret_cast<Box<T>*>(o)->value) T(std::move(value));
    return o;
}

// A boxed value's copy; TypeError naming the argument for another object.
template <class T>
bool load(PyObject* o, const char* name, T& out) {
    if (!check_instance(o, type_of<T>, name)) return false;
    out = unbox<T>(o);
    return true;
}

// Converts the present arguments (absent ones keep their defaults) in
// signature order, so the leftmost failure decides the message.
template <std::size_t N, class... T>
bool load_args(const Signature<N>& sig, const Args<N>& a, T&... out) {
    std::size_t i = 0;
    return ((a[i] == nullptr || load(a[i], sig.params[i], out) ? (++i, true) : false) && ...);
}

// ------------------------------------------------------------------- classes

// What a class is made of; the arrays must live as long as the interpreter.
struct ClassSpec {
    const char* name;  // "corvex_core.<Name>"
    const char* doc;
    newfunc tp_new = nullptr;  // nullptr: "No constructor defined for <Name>"
    reprfunc repr = nullptr;
    PyGetSetDef* getset = nullptr;
    PyMethodDef* methods = nullptr;
    // Classes holding interpreter objects take part in cyclic garbage collection.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

PyTypeObject* make_class(PyObject* module, const ClassSpec& spec, int basicsize,
                         destructor dealloc);

template <class T>
void box_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Box<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// The class of boxed values of type T.
template <class T>
PyTypeObject* make_boxed_class(PyObject* module, const ClassSpec& spec) {
    return type_of<T> = make_class(module, spec, sizeof(Box<T>), box_dealloc<T>);
}

// A METH_FASTCALL | METH_KEYWORDS function in a PyMethodDef.
#define CORVEX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
#define CORVEX_METHOD(name, f, flags, doc) \
    {name, CORVEX_FASTCALL(f), METH_FASTCALL | METH_KEYWORDS | (flags), doc}

// ------------------------------------------------------------------- values

inline PyObject* cast(double x) { return PyFloat_FromDouble(x); }
inline PyObject* cast(bool b) { return PyBool_FromLong(b); }
inline PyObject* cast(std::size_t n) { return PyLong_FromSize_t(n); }
PyObject* cast(std::string_view s);
inline PyObject* cast(const std::string& s) { return cast(std::string_view(s)); }
template <class T>
PyObject* cast(const std::optional<T>& v);
template <class A, class B>
PyObject* cast(const std::pair<A, B>& p);
template <class... T>
PyObject* cast(const std::tuple<T...>& t);
template <class T>
    requires std::is_class_v<T>
PyObject* cast(T value);
// A list, each item cast.
template <class T>
PyObject* cast(const std::vector<T>& items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; list && i < items.size(); ++i) {
        PyObject* item = cast(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
template <class T>
PyObject* cast(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return cast(*v);
}
// A tuple of the items, each cast.
template <class... T>
PyObject* tuple_of(const T&... items) {
    Ref parts[] = {Ref::steal(cast(items))...};
    Ref tuple = Ref::steal(PyTuple_New(sizeof...(T)));
    for (std::size_t i = 0; i < sizeof...(T); ++i) {
        if (!tuple || !parts[i]) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), parts[i].release());
    }
    return tuple.release();
}
template <class A, class B>
PyObject* cast(const std::pair<A, B>& p) {
    return tuple_of(p.first, p.second);
}
template <class... T>
PyObject* cast(const std::tuple<T...>& t) {
    return std::apply(tuple_of<T...>, t);
}
// A dict of n entries, entry(i) giving the (key, value) pair of each, each
// cast; a later key replaces an earlier one.
template <class Entry>
PyObject* dict_of(std::size_t n, Entry entry) {
    Ref dict = Ref::steal(PyDict_New());
    for (std::size_t i = 0; dict && i < n; ++i) {
        const auto [key, value] = entry(i);
        Ref k = Ref::steal(cast(key));
        Ref v = Ref::steal(cast(value));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}
// A boxed value of a class made with make_boxed_class.
template <class T>
    requires std::is_class_v<T>
PyObject* cast(T value) {
    return box(std::move(value));
}

// A core result: its value cast, or its error raised.
template <class T>
PyObject* wrap(Result<T>&& r) {
    if (!r) return raise_core(r.error());
    return cast(std::move(r).value());
}

// Getter of a member of a boxed value.
template <class T, class M, M T::*member>
PyObject* getter(PyObject* self, void*) {
    return guarded([&] { return cast(unbox<T>(self).*member); });
}
#define CORVEX_GET(T, member) (getter<T, decltype(T::member), &T::member>)
// A read-only property of Python class `Class` showing member `member` of T,
// with its docstring (corvex_docstrings.hpp).
#define CORVEX_FIELD(T, Class, member) \
    {#member, CORVEX_GET(T, member), nullptr, doc::Class##_##member, nullptr}

// The `scale(strength)` method of the result classes.
template <class T>
PyObject* scale_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"scale", {"strength"}, 1};
    return call(sig, args, nargs, kwnames, [&](const Args<1>& a) -> PyObject* {
        double strength;
        if (!load_args(sig, a, strength)) return nullptr;
        return wrap(unbox<T>(self).scale(strength));
    });
}

// tp_repr of a boxed value from a text function.
template <class T, std::string (*text)(const T&)>
PyObject* repr(PyObject* self) {
    return guarded([&] { return cast(text(unbox<T>(self))); });
}

}  // namespace corvex::py
