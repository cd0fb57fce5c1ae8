// A material: composition as the user gave it, density and fraction kind.
#pragma once

#include <string>
#include <vector>

#include "composition.hpp"
#include "core_error.hpp"

namespace corvex {

struct Material {
    std::vector<CompositionEntry> composition;  // in the order given
    double density = 0.0;                       // g/cm3, > 0
    std::string fraction = "mass";              // "mass" or "atom"; checked at resolution

    // Validates density (> 0) and the composition (non-empty, fractions > 0).
    static Result<Material> make(std::vector<CompositionEntry> composition, double density,
                                 std::string fraction);

    Result<ResolvedComposition> resolve() const;

    static Result<Material> volume_mix(const Material& a, double frac_a, const Material& b,
                                       double frac_b);
    static Result<Material> mass_mix(const Material& a, double frac_a, const Material& b,
                                     double frac_b);
};

}  // namespace corvex
