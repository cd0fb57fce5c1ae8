#include "corvex/composition.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "corvex/nuclide_data.hpp"

namespace corvex {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Length of the well-formed UTF-8 sequence starting at s[i], 0 if the bytes
// there are not one (stray continuation byte, overlong form, surrogate, code
// point above U+10FFFF, truncated sequence).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
    };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return b(k) >= lo && b(k) <= hi;
    };
    const unsigned c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Messages must stay valid UTF-8 for the binding to turn them into str: a
// byte that does not belong to a well-formed sequence is shown as U+FFFD.
// (Text coming from a Python str is always well-formed; this guards other
// callers.)
void append_sanitised(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
}

// Character position of byte offset `at`: malformed bytes count one each.
std::size_t char_position(std::string_view s, std::size_t at) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < at; ++chars) i += std::max<std::size_t>(1, utf8_length(s, i));
    return chars;
}

CoreError unexpected_character(std::string_view formula, std::size_t at) {
    std::string msg = "unexpected character '";
    const std::size_t n = utf8_length(formula, at);
    if (n == 0) {
        msg += kReplacement;
    } else {
        msg.append(formula, at, n);
    }
    msg += "' at position ";
    msg += std::to_string(char_position(formula, at));
    msg += " in '";
    append_sanitised(msg, formula);
    msg += "'";
    return CoreError::formula_parse(msg);
}

CoreError invalid_number(std::string_view run, std::string_view formula) {
    std::string msg = "invalid number '";
    msg += run;  // digits and points only
    msg += "' in '";
    append_sanitised(msg, formula);
    msg += "'";
    return CoreError::formula_parse(msg);
}

// A decimal count made of digits and at most one point, with at least one
// digit: "2", "2.5", ".5", "5.". A value too large for a double (or too small
// to be told from zero) is not a usable count either.
bool parse_count(std::string_view run, double& out) {
    if (std::count(run.begin(), run.end(), '.') > 1) return false;
    if (run == ".") return false;
    const auto [end, ec] =
        std::from_chars(run.data(), run.data() + run.size(), out, std::chars_format::fixed);
    return ec == std::errc{} && end == run.data() + run.size();
}

// Appends the natural composition of `symbol` as mass weights scaled by
// `count` (atoms of the element per unit amount of the key).
Status append_element(std::vector<NuclideWeight>& out, std::string_view symbol, double count,
                      bool scale) {
    CORVEX_TRY(const auto abundances, natural_abundances(symbol));
    for (const auto& [nuclide, atom_fraction] : abundances) {
        CORVEX_TRY(const double mass, atomic_mass(nuclide));
        const double w = atom_fraction * mass;
        out.push_back({std::string(nuclide), scale ? w * count : w});
    }
    return Ok{};
}

}  // namespace

Result<std::vector<FormulaTerm>> parse_formula(std::string_view formula) {
    std::vector<FormulaTerm> terms;
    std::size_t i = 0;
    const std::size_t n = formula.size();
    while (i < n) {
        // Every token starts with an upper-case letter; everything consumed
        // before is ASCII, but the offending character itself may not be.
        if (!is_upper(formula[i])) return unexpected_character(formula, i);
        std::size_t j = i + 1;
        while (j < n && is_lower(formula[j])) ++j;
        const std::string_view symbol = formula.substr(i, j - i);
        if (!is_element(symbol)) return CoreError::unknown_element(symbol);
        double count = 1.0;
        if (j < n && is_number_char(formula[j])) {
            std::size_t k = j;
            while (k < n && is_number_char(formula[k])) ++k;
            const std::string_view run = formula.substr(j, k - j);
            if (!parse_count(run, count)) return invalid_number(run, formula);
            j = k;
        }
        terms.push_back({std::string(symbol), count});
        i = j;
    }
    if (terms.empty()) {
        std::string msg = "empty formula: '";
        append_sanitised(msg, formula);
        msg += "'";
        return CoreError::formula_parse(msg);
    }
    return terms;
}

Result<std::vector<NuclideWeight>> expand_composition_key(std::string_view key) {
    std::vector<NuclideWeight> out;
    // A nuclide name wins over a formula of the same spelling: "H2" is
    // deuterium, not hydrogen gas.
    if (is_nuclide(key)) {
        CORVEX_TRY(const double mass, atomic_mass(key));
        out.push_back({std::string(key), mass});
        return out;
    }
    if (is_element(key)) {
        if (auto st = append_element(out, key, 1.0, false); !st.ok()) return std::move(st).error();
        return out;
    }
    // The whole formula is parsed before any element is expanded, so a
    // syntax error is reported ahead of an element without composition.
    CORVEX_TRY(const auto terms, parse_formula(key));
    for (const auto& [symbol, count] : terms) {
        if (auto st = append_element(out, symbol, count, true); !st.ok())
            return std::move(st).error();
    }
    return out;
}

namespace {

// Appends every nuclide of every entry with its (unnormalised) mass value.
// `scale` divides the user fractions, keeping products finite when they are
// near the limits of a double; only ratios matter after normalisation.
Result<double> collect(const std::vector<CompositionEntry>& entries,
                       const std::vector<std::vector<NuclideWeight>>& expanded, bool atom,
                       double scale, std::vector<NuclideWeight>& out) {
    out.clear();
    double total = 0.0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const double f = entries[e].fraction / scale;
        double s = 0.0;
        for (const auto& nw : expanded[e]) s += nw.weight;
        // A formula whose counts are all zero ("H0") has no mass to spread;
        // one whose counts overflow has no finite one.
        if (!(s > 0.0) || !std::isfinite(s)) return CoreError::invalid_composition();
        for (const auto& [nuclide, m] : expanded[e]) {
            // Atom fractions: amount times mass per unit amount; mass
            // fractions: spread over the nuclides by mass weight.
            const double v = atom ? f * m / s * s : f * m / s;
            out.push_back({nuclide, v});
            total += v;
        }
    }
    return total;
}

}  // namespace

Result<ResolvedComposition> resolve_composition(const std::vector<CompositionEntry>& entries,
                                                std::string_view fraction_kind) {
    // Positive finite fractions first, before the kind is even looked at. An
    // infinite fraction would turn the normalisation into inf/inf.
    double largest = 0.0;
    for (const auto& e : entries) {
        if (!(e.fraction > 0.0) || !std::isfinite(e.fraction))
            return CoreError::invalid_composition();
        largest = std::max(largest, e.fraction);
    }
    const bool atom = fraction_kind == "atom";
    if (!atom && fraction_kind != "mass") return CoreError::invalid_composition();

    std::vector<std::vector<NuclideWeight>> expanded;
    expanded.reserve(entries.size());
    for (const auto& e : entries) {
        CORVEX_TRY(auto x, expand_composition_key(e.key));
        expanded.push_back(std::move(x));
    }

    std::vector<NuclideWeight> values;
    CORVEX_TRY(double total, collect(entries, expanded, atom, 1.0, values));
    // Fractions near the ends of the double range can overflow or underflow
    // the sum; redo with fractions relative to the largest, which leaves the
    // normalised result unchanged and keeps ordinary inputs bit-exact.
    constexpr double kTiny = 1e-250;
    if (!values.empty() && (!std::isfinite(total) || total < kTiny)) {
        CORVEX_TRY(total, collect(entries, expanded, atom, largest, values));
    }
    if (atom && (values.empty() || !(total > 0.0))) return CoreError::invalid_composition();
    if (!values.empty() && !(total > 0.0 && std::isfinite(total)))
        return CoreError::invalid_composition();
    for (auto& v : values) v.weight /= total;

    // Merge repeated nuclides in order of appearance, then sort by name
    // (std::string compares bytes as unsigned).
    std::stable_sort(values.begin(), values.end(),
                     [](const NuclideWeight& a, const NuclideWeight& b) {
                         return a.nuclide < b.nuclide;
                     });
    ResolvedComposition out;
    for (auto& v : values) {
        if (!out.empty() && out.back().nuclide == v.nuclide) {
            out.back().weight += v.weight;
        } else {
            out.push_back(std::move(v));
        }
    }
    return out;
}

}  // namespace corvex
