/*
 * Serves interpolated nuclear data from tables compiled into the library: neutron and photon cross
 * sections, dose coefficients, and secondary photon production. Index rows in the generated tables
 * become spans over the embedded blobs, built once on first use in function-local statics and only
 * read afterwards. Lookups by name binary-search these views, and per-table logarithms of energies
 * and values are computed lazily for log-log interpolation. Secondary photons come from
 * per-nuclide records holding discrete lines on a shared grid and continuum reactions, whose
 * spectra are chosen and blended at the requested neutron energy.
 */
#include "corvex/data.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_tables.hpp"

namespace corvex {

namespace {

// lower_bound requires the table sorted ascending by name under string_view comparison. Only an
// exact match counts; if a name appears twice, the first index is returned.
template <class T>
std::optional<std::size_t> find_by_name(std::span<const T> table, std::string_view name) noexcept {
    const auto it = std::lower_bound(table.begin(), table.end(), name,
                                     [](const T& rec, std::string_view key) { return rec.name < key; });
    if (it == table.end() || it->name != name) return std::nullopt;
    return static_cast<std::size_t>(it - table.begin());
}

// The reported range is the first and last grid energy, so the table's energy grid must not be
// empty.
Result<double> out_of_range(const DataTable& t, std::string_view label, double energy_ev) {
    return CoreError::energy_out_of_range(label, energy_ev, t.energy.front(), t.energy.back());
}

// ----------------------------------------------------------------- views

// The views over the compiled-in index, built once on first use (C++ static
// initialisation is thread-safe) and read-only afterwards. The index rows
// are offsets into the blobs; a view is the same data as a span.
std::vector<DataTable> table_views(const tables::TableGroup& g) {
    // Each view points into g.names and g.blob at the row's offsets, so a view stays valid as long
    // as those arrays do; energies and values share the row's size.
    std::vector<DataTable> out;
    out.reserve(g.rows.size());
    for (const tables::TableRow& r : g.rows) {
        out.push_back({std::string_view(g.names + r.name, r.name_size),
                       std::span<const double>(g.blob + r.energy, r.size),
                       std::span<const double>(g.blob + r.values, r.size)});
    }
    return out;
}

struct ProductionViews {
    std::vector<PhotonSpectrum> spectra;
    std::vector<ContinuumReaction> reactions;
    std::vector<PhotonLineBlock> blocks;
    std::vector<ProductionRecord> records;
};

// spectra is sized to its full count before any span into it is taken, so its buffer never moves
// afterwards. Each spectrum's incident energy is read from d[r.incident + s], and slots no
// reaction refers to stay default-constructed.
void spectrum_views(const tables::GammaIndex& x, ProductionViews& v) {
    const double* d = corvex_gamma_blob;
    const float* fs = corvex_gamma_spectra_blob;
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
    // Each reaction's spectra span starts at v.spectra.data() + first_spectrum; it stays valid
    // only because spectrum_views never resizes v.spectra after this point.
    for (const tables::ReactionRow& r : x.reactions) {
        v.reactions.push_back({std::span<const double>(d + r.energy, r.size),
                               std::span<const float>(fs + r.cross_section, r.size),
                               std::span<const PhotonSpectrum>(v.spectra.data() + r.first_spectrum,
                                                               r.spectra),
                               std::span<const double>(d + r.incident, r.spectra)});
    }
}

ProductionViews production_views() {
    const tables::GammaIndex& x = tables::gamma;
    const double* d = corvex_gamma_blob;
    ProductionViews v;
    // Every vector is filled completely before views into it are taken.
    spectrum_views(x, v);
    v.blocks.reserve(x.blocks.size());
    for (const tables::BlockRow& b : x.blocks) {
        v.blocks.push_back({std::span<const double>(d + b.energy, b.size),
                            std::span<const double>(d + b.line_energies, b.lines),
                            corvex_gamma_line_blob, x.line_first + b.first_line,
                            x.line_offset + b.first_line, x.line_scale + b.first_line});
    }
    v.records.reserve(x.records.size());
    // Pointers into v.blocks are taken only after every block has been pushed, so no reallocation
    // can invalidate them.
    for (const tables::RecordRow& r : x.records) {
        v.records.push_back(
            {std::string_view(x.names + r.name, r.name_size),
             r.block < 0 ? nullptr : &v.blocks[static_cast<std::size_t>(r.block)],
             std::span<const ContinuumReaction>(v.reactions.data() + r.first_reaction, r.reactions)});
    }
    // Returning by value moves or elides the vectors, and both keep their heap buffers, so the
    // spans and pointers between them remain valid.
    return v;
}

const ProductionViews& production_index() {
    // Built on the first call, with thread-safe static initialisation; every later call returns
    // the same read-only object.
    static const ProductionViews v = production_views();
    return v;
}

// ------------------------------------------------------------- log cache

class LogTables {
public:
    // There is one atomic pointer per table, starting null, which means the logarithms are not
    // computed yet.
    explicit LogTables(std::span<const DataTable> tables)
        : tables_(tables), slots_(new std::atomic<const double*>[tables.size()]) {
        for (std::size_t i = 0; i < tables.size(); ++i) slots_[i].store(nullptr);
    }

    // This is double-checked locking. The acquire load is the lock-free fast path, the relaxed
    // reload under the mutex stops two threads from computing the same table, and the release
    // store publishes the filled array. The array holds 2n doubles: ln energies first, then ln
    // values, with non-positive entries mapped to 0. For a 3-point table, logs[0..2] are energies
    // and logs[3..5] are values. owned_ keeps every array alive for the life of the object.
    const double* get(std::size_t i) {
        const double* p = slots_[i].load(std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::mutex> lock(mutex_);
        p = slots_[i].load(std::memory_order_relaxed);
        if (p) return p;
        const DataTable& t = tables_[i];
        const std::size_t n = t.energy.size();
        owned_.push_back(std::make_unique<double[]>(2 * n));
        double* logs = owned_.back().get();
        for (std::size_t k = 0; k < n; ++k) {
            logs[k] = t.energy[k] > 0.0 ? std::log(t.energy[k]) : 0.0;
            logs[n + k] = t.values[k] > 0.0 ? std::log(t.values[k]) : 0.0;
        }
        slots_[i].store(logs, std::memory_order_release);
        return logs;
    }

private:
    std::span<const DataTable> tables_;
    std::unique_ptr<std::atomic<const double*>[]> slots_;
    std::vector<std::unique_ptr<double[]>> owned_;
    std::mutex mutex_;
};

LogTables& neutron_logs() {
    static LogTables t(neutron_tables());
    return t;
}
LogTables& photon_logs() {
    static LogTables t(photon_tables());
    return t;
}
// Both particles' caches are created on the first call, whichever particle is asked for.
LogTables& dose_logs(Particle p) {
    static LogTables n(dose_tables(Particle::Neutron));
    static LogTables g(dose_tables(Particle::Photon));
    return p == Particle::Neutron ? n : g;
}

// Index among dose_tables() of each geometry, per particle, in Geometry order.
std::size_t dose_index(Particle particle, Geometry geometry) noexcept {
    using Index = std::array<std::size_t, kGeometries.size()>;
    // Computed once. Particle and Geometry values are used directly as array indices, so they must
    // stay below 2 and kGeometries.size(). A geometry with no table of its name falls back to
    // index 0.
    static const std::array<Index, 2> index = [] {
        std::array<Index, 2> out{};
        for (const Particle p : {Particle::Neutron, Particle::Photon}) {
            for (const Geometry g : kGeometries) {
                out[static_cast<std::size_t>(p)][static_cast<std::size_t>(g)] =
                    find_by_name(dose_tables(p), geometry_name(g)).value_or(0);
            }
        }
        return out;
    }();
    return index[static_cast<std::size_t>(particle)][static_cast<std::size_t>(geometry)];
}

// A table at x with its cached logarithms.
Result<double> evaluate_cached(const DataTable& t, const double* logs, std::string_view label,
                               double x, double ln_x) {
    // A missing interval means x lies outside the grid and yields an EnergyOutOfRange error under
    // label. Otherwise the caller's ln_x and the cached logs go to interpolate_on.
    const auto i = find_interval(t.energy, x);
    if (!i) return out_of_range(t, label, x);
    return interpolate_on(t.energy, t.values, *i, x, CachedLogs{logs, t.energy.size(), ln_x});
}

// Uses the same mapping as LogTables, so a non-positive energy gets 0 instead of a log of a
// non-positive number.
double ln_or_zero(double x) { return x > 0.0 ? std::log(x) : 0.0; }

}  // namespace

std::span<const DataTable> neutron_tables() noexcept {
    static const std::vector<DataTable> v = table_views(tables::neutron);
    return v;
}
std::span<const DataTable> photon_tables() noexcept {
    static const std::vector<DataTable> v = table_views(tables::photon);
    return v;
}
// Both views are built on the first call, whichever particle is asked for.
std::span<const DataTable> dose_tables(Particle particle) noexcept {
    static const std::vector<DataTable> n = table_views(tables::dose_neutron);
    static const std::vector<DataTable> p = table_views(tables::dose_photon);
    return particle == Particle::Neutron ? std::span<const DataTable>(n) : std::span<const DataTable>(p);
}
const DataTable& dose_table(Particle particle, Geometry geometry) noexcept {
    return dose_tables(particle)[dose_index(particle, geometry)];
}

// The intervals and exponents of a block of x come first, the exponentials
// after, each in a loop of its own: with no call in the interval search the
// sweep (a local copy) stays in registers throughout, where a call at every
// x would make the compiler save and restore its state around each one.
void TableSweep::run(std::span<const double> x, std::span<const double> ln_x,
                     std::span<double> out, std::span<bool> found) noexcept {
    // x is processed in blocks of 64, so is_log needs only 64 entries; 150 points run as blocks of
    // 64, 64 and 22. An x outside the grid gets found false and its out entry is left untouched.
    // out, found and ln_x must each be at least as long as x. Copying the sweep back at the end
    // keeps the cursor position for the next call.
    constexpr std::size_t kBlock = 64;
    TableSweep sweep = *this;
    std::array<bool, kBlock> is_log;
    for (std::size_t j0 = 0; j0 < x.size(); j0 += kBlock) {
        const std::size_t len = std::min(kBlock, x.size() - j0);
        for (std::size_t j = j0; j < j0 + len; ++j) {
            const std::size_t i = sweep.cursor_.index(x[j]);
            found[j] = i != IntervalCursor::kOutside;
            is_log[j - j0] = false;
            if (i == IntervalCursor::kOutside) continue;
            const std::span<const double> grid = sweep.cursor_.grid();
            const Step s = step_on(grid, sweep.values_, i, x[j],
                                   CachedLogs{sweep.logs_, grid.size(), ln_x[j]});
            out[j] = s.v;
            is_log[j - j0] = s.is_log;
        }
        for (std::size_t j = j0; j < j0 + len; ++j) {
            if (found[j]) out[j] = Step{out[j], is_log[j - j0]}.value();
        }
    }
    *this = sweep;
}

const double* neutron_table_logs(std::size_t table) { return neutron_logs().get(table); }
const double* photon_table_logs(std::size_t table) { return photon_logs().get(table); }
const double* dose_table_logs(Particle particle, Geometry geometry) {
    return dose_logs(particle).get(dose_index(particle, geometry));
}

std::optional<std::size_t> find_neutron_table(std::string_view nuclide) noexcept {
    return find_by_name(neutron_tables(), nuclide);
}
std::optional<std::size_t> find_photon_table(std::string_view element) noexcept {
    return find_by_name(photon_tables(), element);
}

// The caller passes ln_energy so that one logarithm can serve many tables at the same energy.
Result<double> neutron_cross_section_at(std::size_t table, double energy_ev, double ln_energy) {
    const DataTable& t = neutron_tables()[table];
    return evaluate_cached(t, neutron_table_logs(table), t.name, energy_ev, ln_energy);
}
Result<double> photon_cross_section_at(std::size_t table, double energy_ev, double ln_energy) {
    const DataTable& t = photon_tables()[table];
    return evaluate_cached(t, photon_table_logs(table), t.name, energy_ev, ln_energy);
}
// This overload takes the logarithm itself, with ln_or_zero.
Result<double> neutron_cross_section_at(std::size_t table, double energy_ev) {
    return neutron_cross_section_at(table, energy_ev, ln_or_zero(energy_ev));
}
Result<double> photon_cross_section_at(std::size_t table, double energy_ev) {
    return photon_cross_section_at(table, energy_ev, ln_or_zero(energy_ev));
}

// An unknown name gives UnknownNuclide, and an energy off the grid gives EnergyOutOfRange labelled
// with the table's name.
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

Result<double> dose_coefficient(Particle particle, const DoseGeometry& geometry, double energy_ev) {
    // An empty geometry optional reports the unknown geometry under the name the caller gave.
    if (!geometry.geometry) return CoreError::unknown_dose_geometry(geometry.name);
    const Geometry g = *geometry.geometry;
    const DataTable& t = dose_table(particle, g);
    const auto i = find_interval(t.energy, energy_ev);
    if (!i) {
        // The label joins the particle text, " dose " and the geometry name; it fills the name
        // slot of the fixed out-of-range message.
        std::string label(particle_text(particle));
        label += " dose ";
        label += geometry.name;
        return out_of_range(t, label, energy_ev);
    }
    return interpolate_on(t.energy, t.values, *i, energy_ev,
                          CachedLogs{dose_table_logs(particle, g), t.energy.size(),
                                     ln_or_zero(energy_ev)});
}

// ------------------------------------------------ secondary photon production

std::span<const ProductionRecord> production_records() noexcept { return production_index().records; }

std::optional<std::size_t> find_production_record(std::string_view nuclide) noexcept {
    return find_by_name(production_records(), nuclide);
}

// Expands line k over every grid energy of the block, one cross_section call per point.
std::vector<double> PhotonLineBlock::line_cross_section(std::size_t k) const {
    std::vector<double> out(energy.size());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = cross_section(k, j);
    return out;
}

// A record with no line block, or an energy off the block's grid, gives an empty result. Lines
// whose interpolated value is not positive are dropped.
std::vector<PhotonLine> secondary_photon_lines_at(std::size_t record, double neutron_energy_ev) {
    std::vector<PhotonLine> out;
    const PhotonLineBlock* block = production_records()[record].lines;
    if (block == nullptr) return out;
    // All lines share the grid, so one interval serves every line; each line
    // is then interpolated exactly as interpolate_log_log would on its full
    // array (the same two grid points and values).
    const auto i = find_interval(block->energy, neutron_energy_ev);
    if (!i) return out;
    for (std::size_t k = 0; k < block->line_energies.size(); ++k) {
        // Line lets interpolate_on index line k like an array without building one; DirectLogs
        // means logarithms are taken on the spot instead of from a cache.
        struct Line {
            const PhotonLineBlock* block;
            std::size_t k;
            double operator[](std::size_t j) const noexcept { return block->cross_section(k, j); }
        };
        const double y =
            interpolate_on(block->energy, Line{block, k}, *i, neutron_energy_ev, DirectLogs{});
        if (y > 0.0) out.push_back({block->line_energies[k], y});
    }
    return out;
}

std::vector<PhotonLine> secondary_photon_lines(std::string_view nuclide, double neutron_energy_ev) {
    const auto idx = find_production_record(nuclide);
    if (!idx) return {};
    return secondary_photon_lines_at(*idx, neutron_energy_ev);
}

// With one spectrum, or e below the first incident energy, the first spectrum is used alone with f
// = 0, and e above the last uses the last spectrum. Otherwise the pair brackets e. For incident
// energies 1e6, 2e6 and 5e6 with e = 3e6: k = 1, f = (3e6 − 2e6)/(5e6 − 2e6) = 1/3. The grid is
// whichever spectrum has more points, a on ties.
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

namespace {

// ln x of one photon energy, taken at most once and only when needed; a
// spectrum whose interval starts at x hands over the logarithm it already
// has (the same number: the logarithm of the same double).
class LazyLog {
public:
    explicit LazyLog(double x) : x_(x) {}
    double get() {
        if (!known_) offer(std::log(x_));
        return value_;
    }
    // Once a value is known, later offers are ignored, so the first one offered or computed is
    // kept.
    void offer(double ln_x) {
        if (known_) return;
        value_ = ln_x;
        known_ = true;
    }

private:
    double x_;
    double value_ = 0.0;
    bool known_ = false;
};

// One tabulated spectrum at ascending photon energies: intervals by a
// forward sweep, and the logarithms of the interval's ends carried over to
// the next interval. Outside the grid the density is 0.
class SpectrumSweep {
public:
    // cursor_ is built from e_, which works only because e_ is declared before cursor_ and is
    // therefore initialised first.
    explicit SpectrumSweep(const PhotonSpectrum& s) : e_(s.energy), v_(s.density), cursor_(e_) {}

    // Logs are recomputed only when the interval changes. Moving to the next interval shifts x1
    // and y1 into x0 and y0, so only the new right end needs two logs. When x sits exactly on x0,
    // the already-known ln x0 is offered to ln_x.
    double at(double x, LazyLog& ln_x) {
        const auto i = cursor_(x);
        if (!i) return 0.0;
        return interpolate_on(e_, v_, *i, x, [&](std::size_t j, double x0, double y0, double x1,
                                                 double y1, double) {
            if (j != logs_at_) {
                if (logs_at_ != kNone && j == logs_at_ + 1) {
                    ln_.x0 = ln_.x1;
                    ln_.y0 = ln_.y1;
                } else {
                    ln_.x0 = std::log(x0);
                    ln_.y0 = std::log(y0);
                }
                ln_.x1 = std::log(x1);
                ln_.y1 = std::log(y1);
                logs_at_ = j;
            }
            if (x == x0) ln_x.offer(ln_.x0);
            ln_.x = ln_x.get();
            return ln_;
        });
    }

private:
    // kNone marks that no interval's logs are held yet, so the first call always computes both
    // ends.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::span<const double> e_;
    std::span<const float> v_;
    IntervalCursor cursor_;
    std::size_t logs_at_ = kNone;
    IntervalLogs ln_{};
};

// The density of a component: spectrum `a` as stored, or the blend of two
// spectra swept along the chosen grid (a spectrum has up to a few hundred
// points, and a shield's nuclides some hundred reactions). The spectrum whose
// grid is walked goes first: x is its own grid point, so it hands ln x to
// the other.
void blend(const SpectrumChoice& ch, ContinuumComponent& c) {
    // Without a second spectrum, a's float densities are copied as doubles onto its own grid.
    c.energy.assign(ch.grid->energy.begin(), ch.grid->energy.end());
    if (ch.b == nullptr) {
        c.density.assign(ch.a->density.begin(), ch.a->density.end());
        return;
    }
    c.density.resize(c.energy.size());
    SpectrumSweep sa(*ch.a), sb(*ch.b);
    const bool a_first = ch.grid == ch.a;
    // Each grid point gets its own LazyLog, shared by both spectra, so ln x is taken at most once
    // per point.
    for (std::size_t j = 0; j < c.energy.size(); ++j) {
        const double x = c.energy[j];
        LazyLog ln_x(x);
        double pa, pb;
        if (a_first) {
            pa = sa.at(x, ln_x);
            pb = sb.at(x, ln_x);
        } else {
            pb = sb.at(x, ln_x);
            pa = sa.at(x, ln_x);
        }
        // Linear blend in f: with f = 0.25, pa = 2 and pb = 6, the density is 2 + 0.25 × 4 = 3.
        c.density[j] = pa + ch.f * (pb - pa);
    }
}

}  // namespace

std::vector<ContinuumComponent> secondary_photon_continuum_at(std::size_t record,
                                                              double neutron_energy_ev) {
    const double e = neutron_energy_ev;
    std::vector<ContinuumComponent> out;
    for (const ContinuumReaction& r : production_records()[record].continuum) {
        // A production energy off the reaction's grid counts as zero production, so that reaction
        // is skipped.
        const double y = interpolate_log_log(r.energy, r.cross_section, e).value_or(0.0);
        // (A NaN energy never gets past this test: its production is not positive.)
        if (!(y > 0.0) || r.spectra.empty()) continue;
        ContinuumComponent c;
        c.cross_section_b = y;
        blend(choose_spectra(r, e), c);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<ContinuumComponent> secondary_photon_continuum(std::string_view nuclide,
                                                           double neutron_energy_ev) {
    // An unknown nuclide gives an empty result rather than an error, as secondary_photon_lines
    // does.
    const auto idx = find_production_record(nuclide);
    if (!idx) return {};
    return secondary_photon_continuum_at(*idx, neutron_energy_ev);
}

}  // namespace corvex
