#include "corvex/nuclide_data.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "nuclide_tables.hpp"

namespace corvex {

// The tables are constant data with name-sorted index arrays generated beside
// them, so every lookup is a binary search over read-only memory: nothing is
// built at run time and concurrent readers need no guard at all.

namespace {

using namespace tables;

std::optional<std::size_t> find_nuclide(std::string_view name) {
    const auto* first = std::begin(kNuclidesByName);
    const auto* last = std::end(kNuclidesByName);
    const auto* it = std::lower_bound(first, last, name, [](std::uint16_t i, std::string_view n) {
        return kNuclides[i].name < n;
    });
    if (it == last || kNuclides[*it].name != name) return std::nullopt;
    return *it;
}

// Atomic number of a symbol, 0 when it is none of the 118.
std::size_t find_element(std::string_view symbol) {
    const auto* first = std::begin(kElementsByName);
    const auto* last = std::end(kElementsByName);
    const auto* it = std::lower_bound(first, last, symbol, [](std::uint8_t z, std::string_view s) {
        return kElementSymbols[z] < s;
    });
    if (it == last || kElementSymbols[*it] != symbol) return 0;
    return *it;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<double> atomic_mass(std::string_view nuclide) {
    if (auto i = find_nuclide(nuclide)) return kNuclides[*i].mass;
    return CoreError::unknown_nuclide(nuclide);
}

bool is_nuclide(std::string_view name) { return find_nuclide(name).has_value(); }

bool is_element(std::string_view symbol) { return find_element(symbol) != 0; }

Result<std::span<const IsotopeFraction>> natural_abundances(std::string_view symbol) {
    const std::size_t z = find_element(symbol);
    if (z == 0 || kAbundanceRanges[z].count == 0) return CoreError::unknown_element(symbol);
    const AbundanceRange r = kAbundanceRanges[z];
    return std::span<const IsotopeFraction>(kAbundances + r.first, r.count);
}

std::string_view element_of(std::string_view name) {
    // Symbol: one upper-case letter, then lower-case letters.
    std::size_t n = 0;
    if (!name.empty() && is_upper(name[0])) {
        n = 1;
        while (n < name.size() && is_lower(name[n])) ++n;
    }
    if (n == 0 || n == name.size()) return name;
    // The rest must be a mass number: ASCII digits only, fitting 32 bits.
    const std::string_view tail = name.substr(n);
    if (!std::all_of(tail.begin(), tail.end(), is_digit)) return name;
    std::uint32_t a = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), a);
    if (ec != std::errc{} || end != tail.data() + tail.size()) return name;
    return name.substr(0, n);
}

std::span<const std::string_view> nuclide_names() {
    // Names in table order, gathered once (the records also carry masses).
    static const auto names = [] {
        std::array<std::string_view, kNuclideCount> a{};
        for (std::size_t i = 0; i < kNuclideCount; ++i) a[i] = kNuclides[i].name;
        return a;
    }();
    return names;
}

std::span<const std::string_view> element_symbols() { return kElementSymbols; }

}  // namespace corvex
