// A material: composition as the user gave it, density and fraction kind.
#pragma once

#include <string>
#include <vector>

#include "corvex/composition.hpp"
#include "corvex/core_error.hpp"

namespace corvex {

struct Material {
    std::vector<CompositionEntry> composition;  // in the order given
    double density = 0.0;                       // g/cm3, > 0
    std::string fraction = "mass";              // "mass" or "atom"; checked at resolution

    // Validates density (finite, > 0: NaN and inf give InvalidDensity) and the
    // composition (non-empty, fractions finite and > 0). Keys and the fraction
    // kind are checked only when resolved.
    static Result<Material> make(std::vector<CompositionEntry> composition, double density,
                                 std::string fraction);

    Result<ResolvedComposition> resolve() const;

    // Mixtures of two materials. Fractions must be finite, >= 0 and not both
    // 0; they are normalised. The result has fraction "mass", one entry per
    // nuclide sorted by name, and no zero entries (a material mixed in at 0
    // contributes nothing). Density: volume-weighted mean (volume_mix) or
    // 1 / (w_a / rho_a + w_b / rho_b) (mass_mix).
    static Result<Material> volume_mix(const Material& a, double frac_a, const Material& b,
                                       double frac_b);
    static Result<Material> mass_mix(const Material& a, double frac_a, const Material& b,
                                     double frac_b);
};

}  // namespace corvex
