// Build-up records: one Monte Carlo build-up computation per record, with the
// Monte Carlo value, its standard deviation, the point-kernel value and their
// ratio (the build-up factor) per quantity key. This module holds the key
// grammar and the rules that read and write records; the records themselves
// are held by the caller (the Python binding keeps them as interpreter dicts
// held by reference) and reached through RecordDicts.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/core_error.hpp"
#include "corvex/dose_geometry.hpp"
#include "corvex/particle.hpp"

namespace corvex {

// ---------------------------------------------------------- quantity keys

// "flux-neutron", "flux-photon".
std::string flux_key(Particle particle);
// "dose-AP-photon", ..., "dose-ISO-neutron".
std::string dose_key(Geometry geometry, Particle particle);
// The secondary photon dose of a neutron source, "dose-AP-coupled-photon".
std::string coupled_photon_key(Geometry geometry);
// Neutron plus coupled-photon dose, "dose-AP-total".
std::string total_key(Geometry geometry);

// ------------------------------------------------------------- records

// The four dicts of a record, in their order.
enum class RecordField { mc = 0, mc_std_dev = 1, pk = 2, buildup = 3 };
inline constexpr std::array<std::string_view, 4> kRecordFieldNames = {"mc", "mc_std_dev", "pk",
                                                                      "buildup"};

// One record's dicts as the caller holds them. Every access may fail (an
// entry that does not convert to a number, a key that is not text); the
// failure is the holder's to keep and report, and ends the operation that
// met it (which then returns CoreError::interrupted()).
class RecordDicts {
public:
    enum class Found { value, absent, failed };

    virtual ~RecordDicts() = default;
    // Whether the dict holds the key; nothing on failure.
    virtual std::optional<bool> has(RecordField field, std::string_view key) = 0;
    // The entry as a number.
    virtual Found get(RecordField field, std::string_view key, double& out) = 0;
    // Sets the entry (a new key goes last); false on failure.
    virtual bool set(RecordField field, std::string_view key, double value) = 0;
    // All keys, sorted byte-wise; false on failure.
    virtual bool keys(RecordField field, std::vector<std::string>& out) = 0;
};

// The record's build-up factor for a quantity, as a transport function uses
// it: the entry of `buildup` under `key`, or the message naming the key and
// the sorted keys there are.
Result<double> buildup_entry(RecordDicts& record, std::string_view key);

// For each geometry in the order AP, PA, RLAT, LLAT, ROT, ISO whose neutron
// and coupled-photon doses are both in `mc`: the total dose (their sum, its
// standard deviation from both deviations, absent ones counting 0), and with
// a neutron point-kernel value P the total's P and, when P > 0, the build-up
// factors of the total and of the coupled photons referred to P (their own
// P set to it). Idempotent. Entries written for earlier geometries stay
// when a later access fails.
Status synthesize_dose_totals(RecordDicts& record);

}  // namespace corvex
