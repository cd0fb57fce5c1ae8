// Composition keys (nuclide names, element symbols, chemical formulas) and
// their resolution into nuclide mass fractions, the one form every physics
// computation sees a material in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core_error.hpp"

namespace corvex {

struct CompositionEntry {
    std::string key;
    double fraction;
};

struct NuclideWeight {
    std::string nuclide;
    double weight;  // mass weight (g/mol per unit amount) or mass fraction
};

// Resolved composition: one entry per nuclide, sorted byte-wise by name,
// mass fractions summing to 1.
using ResolvedComposition = std::vector<NuclideWeight>;

struct FormulaTerm {
    std::string symbol;
    double count;
};

Result<std::vector<FormulaTerm>> parse_formula(std::string_view formula);
Result<std::vector<NuclideWeight>> expand_composition_key(std::string_view key);
Result<ResolvedComposition> resolve_composition(const std::vector<CompositionEntry>& entries,
                                                std::string_view fraction_kind);

}  // namespace corvex
