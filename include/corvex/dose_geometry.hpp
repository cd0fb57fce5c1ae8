// The irradiation geometries of the fluence-to-effective-dose coefficients
// (ICRP 116), parsed once where a name enters the core.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvex/core_error.hpp"

namespace corvex {

enum class Geometry : std::uint8_t { AP, PA, RLAT, LLAT, ROT, ISO };

// In the order every list of them is written.
inline constexpr std::array<Geometry, 6> kGeometries = {
    Geometry::AP, Geometry::PA, Geometry::RLAT, Geometry::LLAT, Geometry::ROT, Geometry::ISO};

std::string_view geometry_name(Geometry g) noexcept;

// The geometry argument of the transport entry points: exactly one of the six
// names (case-sensitive, no trimming), else InvalidGeometry quoting the text.
Result<Geometry> parse_geometry(std::string_view text);

// A dose geometry as a caller named it. `geometry` is what the name denotes
// after full Unicode upper-casing ("ap" is AP), nothing for a name that is
// not one of the six (it fails with UnknownDoseGeometry where a coefficient
// is first needed); `name` is kept as given, since messages quote it.
struct DoseGeometry {
    std::optional<Geometry> geometry;
    std::string name;

    static DoseGeometry of(Geometry g) { return {g, std::string(geometry_name(g))}; }
    static DoseGeometry named(std::string_view name);
};

}  // namespace corvex
