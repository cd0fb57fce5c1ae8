// Coupled neutron -> secondary photon dose behind the shield.
//
// Neutrons streaming out of a monoenergetic point source produce photons in
// every material layer (capture and inelastic lines, continuum spectra). Each
// layer is one thin source shell at its mid-radius; its photons travel
// uncollided to the outer surface and are converted to dose there.
#pragma once

#include <string_view>

#include "core_error.hpp"
#include "transport.hpp"

namespace corvex {

struct SecondaryGammaResult {
    double neutron_dose = 0.0;           // direct (uncollided, with build-up) neutron dose, Sv
    double secondary_photon_dose = 0.0;  // Sv
    double total_dose = 0.0;             // neutron + secondary photon
    double total_distance_cm = 0.0;
    double source_strength = 1.0;

    // New result for an absolute source strength (replaces, not compounds).
    Result<SecondaryGammaResult> scale(double strength) const;
};

// Dose per source neutron at the outer surface of `layers` for a point
// neutron source of energy `energy_ev`; the build-up model applies to the
// neutrons only (direct dose and the flux that drives photon production).
Result<SecondaryGammaResult> secondary_gamma_dose(Layers layers, double energy_ev,
                                                  std::string_view geometry,
                                                  const BuildupModel& neutron_buildup);

}  // namespace corvex
