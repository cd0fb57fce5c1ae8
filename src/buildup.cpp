/*
 * Evaluates a build-up factor at optical depth mu_t for the model's kind; only the constant kind
 * can differ from 1 at zero depth.
 */
#include "corvex/buildup.hpp"

#include <cmath>

namespace corvex {

double evaluate_buildup(const BuildupModel& m, double mu_t) noexcept {
    switch (m.kind) {
        case BuildupModel::Kind::None:
            return 1.0;
        case BuildupModel::Kind::Constant:
            return m.a;
        case BuildupModel::Kind::Linear:
            return m.a * mu_t + 1.0;
        case BuildupModel::Kind::Polynomial: {
            // Ascending powers, summed from the first coefficient.
            double b = 1.0;
            double p = mu_t;
            for (double c : m.coeffs) {
                b += p * c;
                p = p * mu_t;
            }
            return b;
        }
        // The weights a and 1 - a make this 1 at mu_t = 0.
        case BuildupModel::Kind::Taylor:
            return m.a * std::exp(-m.alpha1 * mu_t) + (1.0 - m.a) * std::exp(-m.alpha2 * mu_t);
    }
    // Reached only for a kind value outside the listed enumerators.
    return 1.0;
}

}  // namespace corvex
