// Analytic build-up factor models B(mu_t), mu_t the optical thickness of the
// whole shield at the energy in question.
#pragma once

#include <utility>
#include <vector>

namespace corvex {

// Parameters are used unchecked.
struct BuildupModel {
    enum class Kind { None, Linear, Polynomial, Taylor, Constant };
    Kind kind = Kind::None;
    double a = 0.0;       // Linear a; Taylor A; Constant value
    double alpha1 = 0.0;  // Taylor
    double alpha2 = 0.0;  // Taylor
    std::vector<double> coeffs;  // Polynomial c1..cn

    static BuildupModel none() { return {}; }
    static BuildupModel linear(double a) { return {Kind::Linear, a, 0, 0, {}}; }
    static BuildupModel polynomial(std::vector<double> c) {
        return {Kind::Polynomial, 0, 0, 0, std::move(c)};
    }
    static BuildupModel taylor(double a, double alpha1, double alpha2) {
        return {Kind::Taylor, a, alpha1, alpha2, {}};
    }
    static BuildupModel constant(double value) { return {Kind::Constant, value, 0, 0, {}}; }
};

double evaluate_buildup(const BuildupModel& model, double mu_t) noexcept;

}  // namespace corvex
