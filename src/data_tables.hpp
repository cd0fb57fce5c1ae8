// Internal: the compiled-in table index written by tools/gen_data. Each
// table kind is one little-endian float64 blob embedded with .incbin
// (data_blobs.cpp) plus a generated index of views into it
// (generated/*_index.cpp). All views are constant-initialised: nothing runs
// at load time beyond the loader's relocations.
#pragma once

#include <span>

#include "data.hpp"

extern "C" {
extern const double corvex_neutron_blob[];
extern const double corvex_photon_blob[];
extern const double corvex_dose_blob[];
extern const double corvex_gamma_blob[];
extern const float corvex_gamma_line_blob[];
extern const float corvex_gamma_spectra_blob[];
}

namespace corvex::tables {

extern const std::span<const DataTable> neutron;     // sorted by nuclide name
extern const std::span<const DataTable> photon;      // sorted by element symbol
extern const std::span<const DataTable> dose_neutron;  // AP, ISO, LLAT, PA, RLAT, ROT
extern const std::span<const DataTable> dose_photon;
extern const std::span<const GammaProductionRecord> gamma;  // sorted by nuclide name

}  // namespace corvex::tables
