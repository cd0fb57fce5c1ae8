/*
 * Builds the dictionary keys of build-up records and reads build-up entries by key.
 * synthesize_dose_totals adds, for each geometry with both a neutron dose and a coupled-photon
 * dose, a total with its combined uncertainty and, when a positive neutron point-kernel value
 * exists, the build-up factors of the total and of the coupled photons.
 */
#include "corvex/buildup_record.hpp"

#include <cmath>

#include "corvex/numtext.hpp"

namespace corvex {

std::string flux_key(Particle particle) { return "flux-" + std::string(particle_text(particle)); }

std::string dose_key(Geometry geometry, Particle particle) {
    return "dose-" + std::string(geometry_name(geometry)) + "-" +
           std::string(particle_text(particle));
}

std::string coupled_photon_key(Geometry geometry) {
    return "dose-" + std::string(geometry_name(geometry)) + "-coupled-photon";
}

std::string total_key(Geometry geometry) {
    return "dose-" + std::string(geometry_name(geometry)) + "-total";
}

// When the key is absent, the error lists every build-up key the record holds.
Result<double> buildup_entry(RecordDicts& record, std::string_view key) {
    double b = 0.0;
    switch (record.get(RecordField::buildup, key, b)) {
        case RecordDicts::Found::value: return b;
        case RecordDicts::Found::failed: return CoreError::interrupted();
        case RecordDicts::Found::absent: break;
    }
    std::vector<std::string> keys;
    if (!record.keys(RecordField::buildup, keys)) return CoreError::interrupted();
    return CoreError::invalid_argument("BuildupResult doesn't contain '" + std::string(key) +
                                       "'. Available: " + quoted_string_list(keys));
}

namespace {

using Found = RecordDicts::Found;

// The entry as a number, 0 when absent; false on failure.
bool get_or_zero(RecordDicts& r, RecordField field, const std::string& key, double& out) {
    // Zeroed first so out is 0 for an absent entry as well as a present one.
    out = 0.0;
    const Found f = r.get(field, key, out);
    if (f == Found::absent) out = 0.0;
    return f != Found::failed;
}

// One geometry's totals (nothing when the record lacks a part).
Status synthesize_geometry(RecordDicts& r, Geometry g) {
    const std::string n = dose_key(g, Particle::Neutron), c = coupled_photon_key(g),
                      t = total_key(g);
    // Presence of both is checked before either is converted.
    const auto has_n = r.has(RecordField::mc, n);
    // An empty result from has means the lookup itself failed, not that the key is absent.
    if (!has_n) return CoreError::interrupted();
    if (!*has_n) return Ok{};
    const auto has_c = r.has(RecordField::mc, c);
    if (!has_c) return CoreError::interrupted();
    if (!*has_c) return Ok{};
    double neutron = 0.0, photon = 0.0;
    const Found fn = r.get(RecordField::mc, n, neutron);
    if (fn == Found::failed) return CoreError::interrupted();
    const Found fc = r.get(RecordField::mc, c, photon);
    if (fc == Found::failed) return CoreError::interrupted();
    if (fn == Found::absent || fc == Found::absent) return Ok{};  // removed meanwhile

    double sn, sc;
    if (!get_or_zero(r, RecordField::mc_std_dev, n, sn) ||
        !get_or_zero(r, RecordField::mc_std_dev, c, sc)) {
        return CoreError::interrupted();
    }
    if (!r.set(RecordField::mc, t, neutron + photon) ||
        !r.set(RecordField::mc_std_dev, t, std::sqrt(sn * sn + sc * sc))) {
        return CoreError::interrupted();
    }
    double pk = 0.0;
    const Found fp = r.get(RecordField::pk, n, pk);
    if (fp == Found::failed) return CoreError::interrupted();
    // Without a neutron point-kernel value the total's value and uncertainty stay written, but no
    // point-kernel or build-up entries are added.
    if (fp == Found::absent) return Ok{};
    if (!r.set(RecordField::pk, t, pk)) return CoreError::interrupted();
    // The point-kernel value is copied to the total even when it is not positive, but build-up is
    // only formed for a positive one; a NaN fails this test too.
    if (!(pk > 0.0)) return Ok{};
    // Coupled photons are referred to the neutron point-kernel value, so the
    // total's build-up is the sum of the two.
    if (!r.set(RecordField::buildup, t, (neutron + photon) / pk) ||
        !r.set(RecordField::pk, c, pk) || !r.set(RecordField::buildup, c, photon / pk)) {
        return CoreError::interrupted();
    }
    return Ok{};
}

}  // namespace

Status synthesize_dose_totals(RecordDicts& record) {
    // Geometries are processed in turn. A failure stops the loop, leaving totals already written
    // for earlier geometries.
    for (const Geometry g : kGeometries) {
        CORVEX_TRY(const Ok done, synthesize_geometry(record, g));
        (void)done;
    }
    return Ok{};
}

}  // namespace corvex
