/*
 * Builds CoreError values through one named constructor per error kind and turns them into text
 * only when asked. Each constructor stores the kind plus a text field and the numbers it was
 * given, raw; message() later picks a fixed sentence for the kind and formats those numbers with
 * plain_number. Kinds that carry no number leave the numeric slots at their defaults, and kinds
 * with no name pass an empty text.
 */
#include "corvex/core_error.hpp"

#include <utility>

#include "corvex/numtext.hpp"

namespace corvex {

CoreError CoreError::invalid_layer_thickness(double t) {
    return {ErrorKind::InvalidLayerThickness, {}, t};
}
CoreError CoreError::invalid_source_strength(double s) {
    return {ErrorKind::InvalidSourceStrength, {}, s};
}
CoreError CoreError::invalid_energy(double e) { return {ErrorKind::InvalidEnergy, {}, e}; }
CoreError CoreError::invalid_density(double d) { return {ErrorKind::InvalidDensity, {}, d}; }
CoreError CoreError::unknown_nuclide(std::string_view name) {
    return {ErrorKind::UnknownNuclide, std::string(name)};
}
CoreError CoreError::unknown_element(std::string_view symbol) {
    return {ErrorKind::UnknownElement, std::string(symbol)};
}
// The three numbers keep the order energy, low end, high end; message() reads them back in that
// order as num_[0], num_[1] and num_[2].
CoreError CoreError::energy_out_of_range(std::string_view name, double e, double lo, double hi) {
    return {ErrorKind::EnergyOutOfRange, std::string(name), e, lo, hi};
}
CoreError CoreError::invalid_composition() { return {ErrorKind::InvalidComposition, {}}; }
CoreError CoreError::unknown_dose_geometry(std::string_view g) {
    return {ErrorKind::UnknownDoseGeometry, std::string(g)};
}
CoreError CoreError::formula_parse(std::string_view m) {
    return {ErrorKind::FormulaParse, std::string(m)};
}
CoreError CoreError::data_loading(std::string_view m) {
    return {ErrorKind::DataLoading, std::string(m)};
}
// The index is stored as a double so it can share the numeric slots with the weight, and message()
// prints both through plain_number.
CoreError CoreError::invalid_spectrum_weight(std::size_t index, double w) {
    return {ErrorKind::InvalidSpectrumWeight, {}, static_cast<double>(index), w};
}

CoreError CoreError::invalid_argument(std::string message) {
    return {ErrorKind::InvalidArgument, std::move(message)};
}
// The message text is stored at construction, so message() returns it unchanged, the same path as
// InvalidArgument.
CoreError CoreError::interrupted() { return {ErrorKind::Interrupted, "interrupted"}; }

// Each enumerator has its own case; the empty string after the switch is reached only by a kind
// value outside the enumerators.
std::string CoreError::message() const {
    switch (kind_) {
        case ErrorKind::InvalidLayerThickness:
            return "invalid layer thickness: " + plain_number(num_[0]) + " (must be > 0)";
        case ErrorKind::InvalidSourceStrength:
            return "invalid source strength: " + plain_number(num_[0]) + " (must be > 0)";
        case ErrorKind::InvalidEnergy:
            return "invalid energy: " + plain_number(num_[0]) + " eV (must be > 0)";
        case ErrorKind::InvalidDensity:
            return "invalid density: " + plain_number(num_[0]) + " g/cm\u00b3 (must be > 0)";
        case ErrorKind::UnknownNuclide:
            return "unknown nuclide: " + text_;
        case ErrorKind::UnknownElement:
            return "unknown element: " + text_;
        case ErrorKind::EnergyOutOfRange:
            // The word "nuclide" stays even when the table is an element or a
            // dose-coefficient set; callers rely on the fixed shape.
            return "energy " + plain_number(num_[0]) + " eV is outside data range [" +
                   plain_number(num_[1]) + ", " + plain_number(num_[2]) + "] for nuclide " + text_;
        case ErrorKind::InvalidComposition:
            return "invalid composition: fractions must be > 0";
        case ErrorKind::UnknownDoseGeometry:
            return "unknown dose geometry: " + text_ +
                   " (expected AP, PA, RLAT, LLAT, ROT, or ISO)";
        case ErrorKind::FormulaParse:
            return "failed to parse chemical formula: " + text_;
        case ErrorKind::DataLoading:
            return "data loading error: " + text_;
        case ErrorKind::InvalidSpectrumWeight:
            // num_[0] holds the index converted back from the double slot, and num_[1] holds the
            // rejected weight.
            return "invalid spectrum weight at index " + plain_number(num_[0]) + ": " +
                   plain_number(num_[1]) + " (must be finite)";
        case ErrorKind::InvalidArgument:
        case ErrorKind::Interrupted:
            return text_;
    }
    return {};
}

}  // namespace corvex
