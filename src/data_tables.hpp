// Internal: the compiled-in table index written by tools/gen_data. Each
// table kind is one little-endian blob embedded with .incbin
// (data_blobs.cpp) plus a generated index (generated/*_index.cpp) of plain
// integer rows: offsets and lengths into the blobs, and names as offsets
// into one character array. The index holds no pointers, so the loader has
// nothing to relocate; data.cpp turns the rows into views (DataTable,
// GammaProductionRecord, ...) once, on first use.
#pragma once

#include <cstdint>
#include <span>

extern "C" {
extern const double corvex_neutron_blob[];
extern const double corvex_photon_blob[];
extern const double corvex_dose_blob[];
extern const double corvex_gamma_blob[];
extern const float corvex_gamma_line_blob[];
extern const float corvex_gamma_spectra_blob[];
}

namespace corvex::tables {

// A DataTable: name (offset and length in the kind's name characters),
// energies and values (offsets in doubles into the kind's blob), length.
struct TableRow {
    std::uint32_t name, name_size;
    std::uint32_t energy, values, size;
};

// A group of DataTable rows of one kind, with its blob and names.
struct TableGroup {
    const double* blob;
    const char* names;
    std::span<const TableRow> rows;
};

extern const TableGroup neutron;       // sorted by nuclide name
extern const TableGroup photon;        // sorted by element symbol
extern const TableGroup dose_neutron;  // AP, ISO, LLAT, PA, RLAT, ROT
extern const TableGroup dose_photon;

// Secondary-gamma rows. Offsets in doubles into corvex_gamma_blob, in
// floats into corvex_gamma_line_blob / corvex_gamma_spectra_blob.
struct SpectrumRow {
    std::uint32_t energy;   // photon energies (a stretch of the common grid), gamma blob
    std::uint32_t density;  // densities, spectra blob
    std::uint32_t size;
};
struct ReactionRow {
    std::uint32_t energy;         // incident grid, gamma blob
    std::uint32_t cross_section;  // production, spectra blob
    std::uint32_t size;
    std::uint32_t incident;       // incident energies of the spectra, gamma blob
    std::uint32_t first_spectrum, spectra;
};
struct BlockRow {
    std::uint32_t energy, size;           // shared incident grid, gamma blob
    std::uint32_t line_energies, lines;   // line energies, gamma blob
    std::uint32_t first_line;             // into the per-line arrays
};
struct RecordRow {
    std::uint32_t name, name_size;
    std::int32_t block;  // -1: no line block
    std::uint32_t first_reaction, reactions;
};

struct GammaIndex {
    const char* names;
    std::span<const SpectrumRow> spectra;
    std::span<const ReactionRow> reactions;
    std::span<const BlockRow> blocks;
    std::span<const RecordRow> records;
    // Per line of every block: first stored grid index, offset of its values
    // in the line blob (lines of proportional production share one stored
    // row) and the factor applied to that row.
    const std::uint32_t* line_first;
    const std::uint32_t* line_offset;
    const float* line_scale;
};

extern const GammaIndex gamma;

}  // namespace corvex::tables
