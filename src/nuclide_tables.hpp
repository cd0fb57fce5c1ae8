// The compiled-in identity tables behind nuclide_data. Defined in
// src/generated/nuclide_tables.cpp, which tools/gen_nuclides.py writes; only
// nuclide_data.cpp and the unit tests read them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvex/nuclide_data.hpp"

namespace corvex::tables {

inline constexpr std::size_t kNuclideCount = 306;
inline constexpr std::size_t kElementCount = 119;  // index = Z, [0] is ""
inline constexpr std::size_t kAbundanceCount = 287;

struct NuclideRecord {
    std::string_view name;
    double mass;  // g/mol (u), six decimals
};

struct AbundanceRange {
    std::uint16_t first;  // position in kAbundances
    std::uint16_t count;  // 0: no natural composition
};

extern const NuclideRecord kNuclides[kNuclideCount];
extern const std::uint16_t kNuclidesByName[kNuclideCount];
extern const std::string_view kElementSymbols[kElementCount];
extern const std::uint8_t kElementsByName[kElementCount - 1];
extern const IsotopeFraction kAbundances[kAbundanceCount];
extern const AbundanceRange kAbundanceRanges[kElementCount];

}  // namespace corvex::tables
