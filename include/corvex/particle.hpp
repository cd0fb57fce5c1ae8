// The two particle kinds the shielding calculation follows.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvex {

enum class Particle : std::uint8_t { Neutron = 0, Photon = 1 };

// Text form used in messages, reprs, quantity keys and data-table labels.
constexpr std::string_view particle_text(Particle p) noexcept {
    return p == Particle::Neutron ? "neutron" : "photon";
}

}  // namespace corvex
