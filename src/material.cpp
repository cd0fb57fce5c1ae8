#include "corvex/material.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvex {

Result<Material> Material::make(std::vector<CompositionEntry> composition, double density,
                                std::string fraction) {
    // "Not greater than 0" rejects NaN with the non-positive values; an
    // infinite density has no physical meaning and would poison every
    // attenuation and mixing result downstream.
    if (!(density > 0.0) || !std::isfinite(density)) return CoreError::invalid_density(density);
    if (composition.empty()) return CoreError::invalid_composition();
    for (const auto& e : composition) {
        if (!(e.fraction > 0.0) || !std::isfinite(e.fraction))
            return CoreError::invalid_composition();
    }
    // The fraction kind is checked when the composition is resolved.
    return Material{std::move(composition), density, std::move(fraction)};
}

Result<ResolvedComposition> Material::resolve() const {
    return resolve_composition(composition, fraction);
}

namespace {

struct Shares {
    double a, b;  // normalised to sum 1
};

// Mixing fractions: non-negative, finite, not both zero; normalised so that
// the caller need not make them sum to 1.
Result<Shares> normalise(double frac_a, double frac_b) {
    if (!(frac_a >= 0.0) || !(frac_b >= 0.0) || !std::isfinite(frac_a) || !std::isfinite(frac_b))
        return CoreError::invalid_composition();
    double s = frac_a + frac_b;
    if (!(s > 0.0)) return CoreError::invalid_composition();
    if (!std::isfinite(s)) {  // both near the top of the double range
        const double largest = std::max(frac_a, frac_b);
        frac_a /= largest;
        frac_b /= largest;
        s = frac_a + frac_b;
    }
    return Shares{frac_a / s, frac_b / s};
}

// Nuclide mass fractions of the mixture: w x share over A, then over B, added
// per nuclide. Both inputs are sorted by name, so a merge keeps the result
// sorted. Zero contributions (a material mixed in at fraction 0, or a zero
// count in a formula) are left out: the mixture must be a valid Material.
std::vector<CompositionEntry> combine(const ResolvedComposition& ra, double share_a,
                                      const ResolvedComposition& rb, double share_b) {
    std::vector<CompositionEntry> out;
    out.reserve(ra.size() + rb.size());
    auto add = [&out](const std::string& nuclide, double value) {
        if (value == 0.0) return;
        if (!out.empty() && out.back().key == nuclide) {
            out.back().fraction += value;
        } else {
            out.push_back({nuclide, value});
        }
    };
    std::size_t i = 0, j = 0;
    while (i < ra.size() || j < rb.size()) {
        if (j == rb.size() || (i < ra.size() && ra[i].nuclide <= rb[j].nuclide)) {
            add(ra[i].nuclide, ra[i].weight * share_a);
            // A nuclide in both: A's part first, then B's, as for a running
            // total over A and then B.
            if (j < rb.size() && rb[j].nuclide == ra[i].nuclide) {
                add(rb[j].nuclide, rb[j].weight * share_b);
                ++j;
            }
            ++i;
        } else {
            add(rb[j].nuclide, rb[j].weight * share_b);
            ++j;
        }
    }
    return out;
}

}  // namespace

Result<Material> Material::volume_mix(const Material& a, double frac_a, const Material& b,
                                      double frac_b) {
    CORVEX_TRY(const Shares v, normalise(frac_a, frac_b));
    CORVEX_TRY(const auto ra, a.resolve());
    CORVEX_TRY(const auto rb, b.resolve());
    // Partial densities (mass per cm3 of mixture) and the mass shares they give.
    const double p_a = v.a * a.density;
    const double p_b = v.b * b.density;
    const double m_a = p_a / (p_a + p_b);
    const double m_b = p_b / (p_a + p_b);
    return make(combine(ra, m_a, rb, m_b), p_a + p_b, "mass");
}

Result<Material> Material::mass_mix(const Material& a, double frac_a, const Material& b,
                                    double frac_b) {
    CORVEX_TRY(const Shares w, normalise(frac_a, frac_b));
    CORVEX_TRY(const auto ra, a.resolve());
    CORVEX_TRY(const auto rb, b.resolve());
    // Volumes add: each component keeps its bulk density in the mixture.
    const double density = 1.0 / (w.a / a.density + w.b / b.density);
    return make(combine(ra, w.a, rb, w.b), density, "mass");
}

}  // namespace corvex
