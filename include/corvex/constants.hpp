// Physical constants and unit factors, one copy each.
#pragma once

#include <numbers>

namespace corvex {

inline constexpr double kPi = std::numbers::pi;
// 4 pi of the point-source spreading 1/(4 pi r^2); exact (times 4).
inline constexpr double kFourPi = 4.0 * std::numbers::pi;
static_assert(kFourPi == 12.566370614359172);
// Avogadro's constant, 1/mol (exact since the 2019 SI).
inline constexpr double kAvogadro = 6.02214076e23;
// cm2 per barn.
inline constexpr double kBarn = 1e-24;
// Sv per pSv: a fluence (1/cm2) times a coefficient in pSv cm2 gives pSv.
inline constexpr double kPicoSievert = 1e-12;

}  // namespace corvex
