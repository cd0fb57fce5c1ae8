// Our thin RAII layer over the CPython C API: owned references, a fast-call
// argument binder for positional-or-keyword parameters, converters that name
// the failing argument, boxed C++ values inside Python objects, and the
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
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvex/core_error.hpp"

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

// Raise a core error as ValueError carrying its message; returns nullptr.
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
          std::array<PyObject*, N>& out) {
    return detail::bind_vector(sig.callable, sig.params.data(), N, sig.required, args, nargs,
                               kwnames, out.data());
}

// Bind tuple/dict arguments (tp_new, tp_init).
template <std::size_t N>
bool bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs,
          std::array<PyObject*, N>& out) {
    return detail::bind_tuple(sig.callable, sig.params.data(), N, sig.required, args, kwargs,
                              out.data());
}

// --------------------------------------------------------------- converters
// Each converter names the argument in the TypeError it raises:
// "argument '<name>': <conversion failure>".

// Anything the interpreter converts to a float (int, float, __float__, __index__).
bool to_double(PyObject* o, const char* name, double& out);
// A str (or subclass), as UTF-8.
bool to_string(PyObject* o, const char* name, std::string& out);
// A non-str sequence; items borrowed from a tuple snapshot held in `holder`
// (stable even if converting an item runs code that changes the sequence).
bool to_sequence(PyObject* o, const char* name, Ref& holder, PyObject**& items, Py_ssize_t& n);
// A non-str sequence of floats.
bool to_double_list(PyObject* o, const char* name, std::vector<double>& out);
// An instance of `type` (or a subclass).
bool check_instance(PyObject* o, PyTypeObject* type, const char* name);

// The one argument of the result types' scale(strength) methods, bound and
// converted; the strength's value is checked by the core.
bool bind_scale_strength(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         double& strength);

// Plain conversions without an argument name (the interpreter's own message).
// An int too large for a double is a TypeError here too, as in every
// argument conversion.
bool as_double(PyObject* o, double& out);
bool as_string(PyObject* o, std::string& out);

// ------------------------------------------------------------ boxed values

// A Python object that owns one C++ value.
template <class T>
struct Box {
    PyObject_HEAD
    T value;
};

template <class T>
T& unbox(PyObject* o) noexcept {
    return reinterpret_cast<Box<T>*>(o)->value;
}

// New instance of `type` holding `value`.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&reinterpret_cast<Box<T>*>(o)->value) T(std::move(value));
    return o;
}

// tp_dealloc for boxed values of heap types.
template <class T>
void box_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Box<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// tp_new of classes that are only made by the module itself.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Create a heap type from a spec and keep it for the interpreter's lifetime.
PyTypeObject* make_type(PyObject* module, PyType_Spec* spec);

// A METH_FASTCALL | METH_KEYWORDS function in a PyMethodDef.
#define CORVEX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// ------------------------------------------------------------------- values

PyObject* to_python(double x);
PyObject* to_python(std::string_view s);
PyObject* to_python_list(const std::vector<double>& xs);

}  // namespace corvex::py
