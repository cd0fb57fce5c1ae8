// Identity data of the library: nuclide names and isotopic atomic masses,
// element symbols and natural isotopic compositions. The tables are generated
// from the atomic mass evaluation and the isotopic-composition table by
// tools/ and compiled in; lookups are exact and case-sensitive.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvex/core_error.hpp"

namespace corvex {

struct IsotopeFraction {
    std::string_view nuclide;  // points into the compiled-in table
    double atom_fraction;
};

// Atomic mass in g/mol; UnknownNuclide for a name without a record.
Result<double> atomic_mass(std::string_view nuclide);
bool is_nuclide(std::string_view name);
// One of the 118 element symbols (the empty text is not).
bool is_element(std::string_view symbol);
// The element's natural composition in stored order (ascending mass number);
// UnknownElement when the element has none.
Result<std::span<const IsotopeFraction>> natural_abundances(std::string_view symbol);
// Element symbol of a nuclide name ("Fe56" -> "Fe"); the whole name when it
// does not have the form symbol + mass number. Never fails.
std::string_view element_of(std::string_view nuclide);

// Table views for generators, tests and diagnostics.
std::span<const std::string_view> nuclide_names();  // table order (Z, then A)
std::span<const std::string_view> element_symbols();  // index = Z, [0] is ""

}  // namespace corvex
