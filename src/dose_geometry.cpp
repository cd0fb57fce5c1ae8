#include "corvex/dose_geometry.hpp"

#include "corvex/numtext.hpp"

namespace corvex {

namespace {

// Appends the upper case of the UTF-8 code point at s[i..] to out and
// advances i. Only the result's equality with an ASCII name matters, so a
// code point is mapped exactly when its full Unicode upper case is pure
// ASCII: the ASCII letters, U+00DF -> "SS", U+0131 -> "I", U+017F -> "S" and
// the Latin ligatures U+FB00..U+FB06 ("FF", "FI", "FL", "FFI", "FFL", "ST",
// "ST"). Every other non-ASCII code point upper-cases to text containing a
// non-ASCII character, which can never equal a name; it is replaced by a
// byte no name holds. This is equivalent to full Unicode upper-casing
// followed by comparison against the six names.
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

std::optional<Geometry> exact_geometry(std::string_view name) noexcept {
    for (const Geometry g : kGeometries) {
        if (geometry_name(g) == name) return g;
    }
    return std::nullopt;
}

}  // namespace

std::string_view geometry_name(Geometry g) noexcept {
    constexpr std::string_view kNames[] = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};
    return kNames[static_cast<std::size_t>(g)];
}

Result<Geometry> parse_geometry(std::string_view text) {
    if (const auto g = exact_geometry(text)) return *g;
    std::array<std::string_view, kGeometries.size()> names;
    for (std::size_t k = 0; k < names.size(); ++k) names[k] = geometry_name(kGeometries[k]);
    return CoreError::invalid_argument("invalid geometry " + quoted_string(text) +
                                       ": must be one of " + quoted_string_list(names));
}

DoseGeometry DoseGeometry::named(std::string_view name) {
    // The longest name has four letters; anything whose upper case is longer
    // cannot match, so the work stays bounded.
    std::string upper;
    for (std::size_t i = 0; i < name.size() && upper.size() <= 4;) append_upper(name, i, upper);
    return {exact_geometry(upper), std::string(name)};
}

}  // namespace corvex
