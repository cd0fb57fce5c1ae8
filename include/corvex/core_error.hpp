// The core's single error type and the Result<T> carrier every core operation
// returns. The core never throws across its boundary and never touches the
// interpreter: a failure is a CoreError value whose message() the binding
// layer raises as ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvex {

// Declaration order is the tag order; nothing outside depends on the numbers.
enum class ErrorKind : std::uint8_t {
    InvalidLayerThickness = 0,
    InvalidSourceStrength = 1,
    InvalidEnergy = 2,
    InvalidDensity = 3,
    UnknownNuclide = 4,
    UnknownElement = 5,
    EnergyOutOfRange = 6,
    InvalidComposition = 7,
    UnknownDoseGeometry = 8,
    FormulaParse = 9,
    DataLoading = 10,
    InvalidSpectrumWeight = 11,
    InvalidArgument = 12,
    Interrupted = 13,
};

class CoreError {
public:
    static CoreError invalid_layer_thickness(double thickness);
    static CoreError invalid_source_strength(double strength);
    static CoreError invalid_energy(double energy_ev);
    static CoreError invalid_density(double density);
    static CoreError unknown_nuclide(std::string_view name);
    static CoreError unknown_element(std::string_view symbol);
    static CoreError energy_out_of_range(std::string_view name, double energy_ev, double min_ev,
                                         double max_ev);
    static CoreError invalid_composition();
    static CoreError unknown_dose_geometry(std::string_view geometry);
    static CoreError formula_parse(std::string_view message);
    static CoreError data_loading(std::string_view message);
    // A spectrum weight that is not a finite number, with its index in the list.
    static CoreError invalid_spectrum_weight(std::size_t index, double weight);
    // A value the module surface refuses with a message of its own (a geometry
    // name, a particle name, the training points of a fit); the message is
    // used as it stands.
    static CoreError invalid_argument(std::string message);
    // An operation that reads its input through the caller's accessor (see
    // buildup_record.hpp) stopped because the accessor failed: the accessor
    // holds that failure, and the caller reports it instead of this error.
    static CoreError interrupted();

    ErrorKind kind() const noexcept { return kind_; }
    // The variant's payload: numbers in the order of the message, text for the
    // string-carrying variants (name, symbol, geometry or message).
    double number(int i) const noexcept { return num_[i]; }
    const std::string& text() const noexcept { return text_; }

    // The user-facing message; floats are written in plain number text.
    std::string message() const;

    bool operator==(const CoreError&) const = default;

private:
    CoreError(ErrorKind kind, std::string text, double a = 0, double b = 0, double c = 0)
        : kind_(kind), text_(std::move(text)), num_{a, b, c} {}

    ErrorKind kind_;
    std::string text_;
    double num_[3];
};

// A value or a CoreError. Deliberately small: the core only needs to build,
// test and unwrap results.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(const CoreError& e) : v_(std::in_place_index<1>, e) {}
    Result(CoreError&& e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    // By value on temporaries, so `for (auto& x : *f())` cannot dangle.
    T operator*() && { return std::get<0>(std::move(v_)); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const CoreError& error() const& { return std::get<1>(v_); }
    CoreError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CoreError> v_;
};

// Result<void>: success carries nothing.
struct Ok {};
using Status = Result<Ok>;

// A number looked up ahead of time whose failure may only be reported later,
// when (and if) an evaluation reaches it: the value, or the index of its
// error among those a DeferredErrors keeps. Prepared evaluations (the
// coupled dose on truncated shields, the importance function) look up once
// and still report the first error the plain computation would meet.
struct Deferred {
    double value = 0.0;
    std::int32_t error = -1;  // -1: a value
};

class DeferredErrors {
public:
    Deferred keep(Result<double>&& r) {
        if (r) return Deferred{*r, -1};
        return Deferred{0.0, add(std::move(r).error())};
    }
    std::int32_t add(CoreError e) {
        list_.push_back(std::move(e));
        return static_cast<std::int32_t>(list_.size() - 1);
    }
    // The deferred lookup as the Result it was.
    Result<double> get(const Deferred& d) const {
        if (d.error < 0) return d.value;
        return (*this)[d.error];
    }
    const CoreError& operator[](std::int32_t index) const {
        return list_[static_cast<std::size_t>(index)];
    }
    // For lookups that append their errors themselves.
    std::vector<CoreError>& list() noexcept { return list_; }

private:
    std::vector<CoreError> list_;
};

}  // namespace corvex

// Evaluate a Result-returning expression; on failure return its error from the
// enclosing function, otherwise bind the value to `var`.
#define CORVEX_CONCAT_INNER(a, b) a##b
#define CORVEX_CONCAT(a, b) CORVEX_CONCAT_INNER(a, b)
#define CORVEX_TRY_IMPL(tmp, var, expr)             \
    auto tmp = (expr);                              \
    if (!tmp.ok()) return std::move(tmp).error();   \
    var = std::move(tmp).value()
#define CORVEX_TRY(var, expr) CORVEX_TRY_IMPL(CORVEX_CONCAT(corvex_try_, __LINE__), var, expr)
