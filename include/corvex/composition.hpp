// Composition keys (nuclide names, element symbols, chemical formulas) and
// their resolution into nuclide mass fractions, the one form every physics
// computation sees a material in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvex/core_error.hpp"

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

// Symbols with optional decimal counts ("H2O", "C12H22O11", "Fe2.5"); no
// brackets, hydrate dots or charges. Positions in messages count UTF-8
// characters; bytes that are not well-formed UTF-8 appear as U+FFFD. A count
// that overflows a double (or underflows to zero) is an invalid number.
Result<std::vector<FormulaTerm>> parse_formula(std::string_view formula);
// Nuclide name, else element symbol, else formula; mass weights in g/mol per
// unit amount of the key.
Result<std::vector<NuclideWeight>> expand_composition_key(std::string_view key);
// Fractions must be finite and > 0 (checked first), the kind "mass" or "atom"
// (checked next); a key whose weights sum to 0 or overflow ("H0") is
// InvalidComposition. Kind "mass" with no entries gives an empty result.
Result<ResolvedComposition> resolve_composition(const std::vector<CompositionEntry>& entries,
                                                std::string_view fraction_kind);

}  // namespace corvex
