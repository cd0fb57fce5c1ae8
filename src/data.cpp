#include "data.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "data_tables.hpp"
#include "interpolation.hpp"

namespace corvex {

namespace {

template <class T>
std::optional<std::size_t> find_by_name(std::span<const T> table, std::string_view name) noexcept {
    const auto it = std::lower_bound(table.begin(), table.end(), name,
                                     [](const T& rec, std::string_view key) { return rec.name < key; });
    if (it == table.end() || it->name != name) return std::nullopt;
    return static_cast<std::size_t>(it - table.begin());
}

Result<double> evaluate(const DataTable& t, std::string_view label, double energy_ev) {
    if (const auto v = interpolate_log_log(t.energy, t.values, energy_ev)) return *v;
    return CoreError::energy_out_of_range(label, energy_ev, t.energy.front(), t.energy.back());
}

// Appends the UTF-8 encoding's upper case of the code point at s[i..] to out
// and advances i. Only the result's equality with an ASCII key matters, so a
// code point is mapped exactly when its full Unicode upper case is pure
// ASCII: the ASCII letters, U+00DF -> "SS", U+0131 -> "I", U+017F -> "S" and
// the Latin ligatures U+FB00..U+FB06 ("FF", "FI", "FL", "FFI", "FFL", "ST",
// "ST"). Every other non-ASCII code point upper-cases to text containing a
// non-ASCII character, which can never equal a key; it is replaced by a byte
// no key holds. This is equivalent to full Unicode upper-casing followed by
// comparison against the six keys.
void append_upper(std::string_view s, std::size_t& i, std::string& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out.push_back(b0 >= 'a' && b0 <= 'z' ? static_cast<char>(b0 - 'a' + 'A')
                                             : static_cast<char>(b0));
        ++i;
        return;
    }
    int len = (b0 >= 0xF0) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC0) ? 2 : 1;
    if (i + static_cast<std::size_t>(len) > s.size()) len = static_cast<int>(s.size() - i);
    char32_t cp = len == 4 ? (b0 & 0x07u) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x1Fu);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += static_cast<std::size_t>(len);
    switch (cp) {
        case 0x00DF: out += "SS"; return;
        case 0x0131: out += "I"; return;
        case 0x017F: out += "S"; return;
        case 0xFB00: out += "FF"; return;
        case 0xFB01: out += "FI"; return;
        case 0xFB02: out += "FL"; return;
        case 0xFB03: out += "FFI"; return;
        case 0xFB04: out += "FFL"; return;
        case 0xFB05:
        case 0xFB06: out += "ST"; return;
        default: out.push_back('\x80'); return;
    }
}

constexpr std::array<std::string_view, 6> kDoseGeometries = {"AP", "ISO", "LLAT", "PA", "RLAT",
                                                             "ROT"};

// The views over the compiled-in index, built once on first use (C++ static
// initialisation is thread-safe) and read-only afterwards. The index rows
// are offsets into the blobs; a view is the same data as a span.
std::vector<DataTable> table_views(const tables::TableGroup& g) {
    std::vector<DataTable> out;
    out.reserve(g.rows.size());
    for (const tables::TableRow& r : g.rows) {
        out.push_back({std::string_view(g.names + r.name, r.name_size),
                       std::span<const double>(g.blob + r.energy, r.size),
                       std::span<const double>(g.blob + r.values, r.size)});
    }
    return out;
}

struct GammaViews {
    std::vector<PhotonSpectrum> spectra;
    std::vector<ContinuumReaction> reactions;
    std::vector<GammaLineBlock> blocks;
    std::vector<GammaProductionRecord> records;
};

GammaViews gamma_views() {
    const tables::GammaIndex& x = tables::gamma;
    const double* d = corvex_gamma_blob;
    const float* fs = corvex_gamma_spectra_blob;
    GammaViews v;
    // Every vector is filled completely before views into it are taken.
    v.spectra.resize(x.spectra.size());
    for (const tables::ReactionRow& r : x.reactions) {
        for (std::uint32_t s = 0; s < r.spectra; ++s) {
            const tables::SpectrumRow& sr = x.spectra[r.first_spectrum + s];
            v.spectra[r.first_spectrum + s] = {d[r.incident + s],
                                               std::span<const double>(d + sr.energy, sr.size),
                                               std::span<const float>(fs + sr.density, sr.size)};
        }
    }
    v.reactions.reserve(x.reactions.size());
    for (const tables::ReactionRow& r : x.reactions) {
        v.reactions.push_back({std::span<const double>(d + r.energy, r.size),
                               std::span<const float>(fs + r.cross_section, r.size),
                               std::span<const PhotonSpectrum>(v.spectra.data() + r.first_spectrum,
                                                               r.spectra),
                               std::span<const double>(d + r.incident, r.spectra)});
    }
    v.blocks.reserve(x.blocks.size());
    for (const tables::BlockRow& b : x.blocks) {
        v.blocks.push_back({std::span<const double>(d + b.energy, b.size),
                            std::span<const double>(d + b.line_energies, b.lines),
                            corvex_gamma_line_blob, x.line_first + b.first_line,
                            x.line_offset + b.first_line, x.line_scale + b.first_line});
    }
    v.records.reserve(x.records.size());
    for (const tables::RecordRow& r : x.records) {
        v.records.push_back(
            {std::string_view(x.names + r.name, r.name_size),
             r.block < 0 ? nullptr : &v.blocks[static_cast<std::size_t>(r.block)],
             std::span<const ContinuumReaction>(v.reactions.data() + r.first_reaction, r.reactions)});
    }
    return v;
}

const std::vector<DataTable>& neutron_views() {
    static const std::vector<DataTable> v = table_views(tables::neutron);
    return v;
}
const std::vector<DataTable>& photon_views() {
    static const std::vector<DataTable> v = table_views(tables::photon);
    return v;
}
const GammaViews& gamma_index() {
    static const GammaViews v = gamma_views();
    return v;
}

}  // namespace

std::span<const DataTable> neutron_tables() noexcept { return neutron_views(); }
std::span<const DataTable> photon_tables() noexcept { return photon_views(); }
std::span<const DataTable> dose_tables(Particle particle) noexcept {
    static const std::vector<DataTable> n = table_views(tables::dose_neutron);
    static const std::vector<DataTable> p = table_views(tables::dose_photon);
    return particle == Particle::Neutron ? std::span<const DataTable>(n) : std::span<const DataTable>(p);
}
std::span<const GammaProductionRecord> gamma_production_records() noexcept {
    return gamma_index().records;
}

std::optional<std::size_t> find_neutron_table(std::string_view nuclide) noexcept {
    return find_by_name(neutron_tables(), nuclide);
}
std::optional<std::size_t> find_photon_table(std::string_view element) noexcept {
    return find_by_name(photon_tables(), element);
}
std::optional<std::size_t> find_gamma_record(std::string_view nuclide) noexcept {
    return find_by_name(gamma_production_records(), nuclide);
}

Result<double> neutron_cross_section_at(std::size_t table, double energy_ev) {
    const DataTable& t = neutron_tables()[table];
    return evaluate(t, t.name, energy_ev);
}
Result<double> photon_cross_section_at(std::size_t table, double energy_ev) {
    const DataTable& t = photon_tables()[table];
    return evaluate(t, t.name, energy_ev);
}

Result<double> neutron_cross_section(std::string_view nuclide, double energy_ev) {
    const auto idx = find_neutron_table(nuclide);
    if (!idx) return CoreError::unknown_nuclide(nuclide);
    return neutron_cross_section_at(*idx, energy_ev);
}

Result<double> photon_cross_section(std::string_view element, double energy_ev) {
    const auto idx = find_photon_table(element);
    if (!idx) return CoreError::unknown_element(element);
    return photon_cross_section_at(*idx, energy_ev);
}

std::optional<std::size_t> dose_geometry_index(std::string_view geometry) noexcept {
    // The longest key has four letters; anything whose upper case is longer
    // cannot match, so the work (and the one small allocation) stays bounded.
    std::string upper;
    for (std::size_t i = 0; i < geometry.size() && upper.size() <= 4;) {
        append_upper(geometry, i, upper);
    }
    for (std::size_t k = 0; k < kDoseGeometries.size(); ++k) {
        if (kDoseGeometries[k] == upper) return k;
    }
    return std::nullopt;
}

Result<double> dose_coefficient(Particle particle, std::string_view geometry, double energy_ev) {
    const auto k = dose_geometry_index(geometry);
    if (!k) return CoreError::unknown_dose_geometry(geometry);
    const DataTable& t = dose_tables(particle)[*k];
    if (const auto v = interpolate_log_log(t.energy, t.values, energy_ev)) return *v;
    std::string label(particle_text(particle));
    label += " dose ";
    label += geometry;
    return CoreError::energy_out_of_range(label, energy_ev, t.energy.front(), t.energy.back());
}

std::vector<double> GammaLineBlock::line_cross_section(std::size_t k) const {
    std::vector<double> out(energy.size());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = cross_section(k, j);
    return out;
}

std::vector<GammaLine> secondary_gamma_lines_at(std::size_t record, double neutron_energy_ev) {
    std::vector<GammaLine> out;
    const GammaLineBlock* block = gamma_production_records()[record].lines;
    if (block == nullptr) return out;
    // All lines share the grid, so one bracket serves every line; each line
    // is then interpolated exactly as interpolate_log_log would on its full
    // array (the same two grid points and values).
    const auto found = find_interval(block->energy, neutron_energy_ev);
    if (!found) return out;
    const std::size_t i = *found;
    const double x0 = block->energy[i], x1 = block->energy[i + 1];
    for (std::size_t k = 0; k < block->line_energies.size(); ++k) {
        const double y0 = block->cross_section(k, i);
        const double y1 = block->cross_section(k, i + 1);
        const double y = interpolate_pair(x0, y0, x1, y1, neutron_energy_ev);
        if (y > 0.0) out.push_back({block->line_energies[k], y});
    }
    return out;
}

std::vector<GammaLine> secondary_gamma_lines(std::string_view nuclide, double neutron_energy_ev) {
    const auto idx = find_gamma_record(nuclide);
    if (!idx) return {};
    return secondary_gamma_lines_at(*idx, neutron_energy_ev);
}

SpectrumChoice choose_spectra(const ContinuumReaction& r, double e) noexcept {
    const auto& sp = r.spectra;
    if (sp.size() == 1 || e < sp.front().incident_energy) return {&sp.front(), nullptr, &sp.front(), 0.0};
    if (e > sp.back().incident_energy) return {&sp.back(), nullptr, &sp.back(), 0.0};
    // E within the tabulated incident energies (ends included): the pair
    // starting at the last incident energy <= E, capped at the final pair.
    const std::size_t k = find_interval(r.incident_energies, e).value_or(0);
    const PhotonSpectrum& a = sp[k];
    const PhotonSpectrum& b = sp[k + 1];
    const double f = (e - a.incident_energy) / (b.incident_energy - a.incident_energy);
    return {&a, &b, b.energy.size() > a.energy.size() ? &b : &a, f};
}

std::vector<ContinuumComponent> secondary_gamma_continuum_at(std::size_t record,
                                                             double neutron_energy_ev) {
    const double e = neutron_energy_ev;
    std::vector<ContinuumComponent> out;
    for (const ContinuumReaction& r : gamma_production_records()[record].continuum) {
        const double y = interpolate_log_log(r.energy, r.cross_section, e).value_or(0.0);
        // (A NaN energy never gets past this test: its production is not positive.)
        if (!(y > 0.0) || r.spectra.empty()) continue;
        const SpectrumChoice ch = choose_spectra(r, e);
        ContinuumComponent c;
        c.cross_section_b = y;
        c.energy.assign(ch.grid->energy.begin(), ch.grid->energy.end());
        if (ch.b == nullptr) {
            c.density.assign(ch.a->density.begin(), ch.a->density.end());
        } else {
            c.density.resize(c.energy.size());
            for (std::size_t j = 0; j < c.energy.size(); ++j) {
                const double x = c.energy[j];
                const double pa = interpolate_log_log(ch.a->energy, ch.a->density, x).value_or(0.0);
                const double pb = interpolate_log_log(ch.b->energy, ch.b->density, x).value_or(0.0);
                c.density[j] = pa + ch.f * (pb - pa);
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<ContinuumComponent> secondary_gamma_continuum(std::string_view nuclide,
                                                          double neutron_energy_ev) {
    const auto idx = find_gamma_record(nuclide);
    if (!idx) return {};
    return secondary_gamma_continuum_at(*idx, neutron_energy_ev);
}

}  // namespace corvex
