/*
 * Turns doubles and strings into text in a few fixed styles: plain shortest round-trip digits, a
 * debug form that switches to scientific notation for tiny or huge values, three-decimal and
 * three-digit-mantissa forms, rounded integers, and quoted, escaped strings and lists. Every
 * number writer first sends NaN and the infinities through one shared spelling, then formats with
 * std::to_chars into a stack buffer. Scientific output then has its exponent shortened by
 * tidy_exponent.
 */
#include "corvex/numtext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvex {
namespace {

// Non-finite values are written the same way by every text.
bool non_finite(double x, std::string& out) {
    if (std::isnan(x)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out = x < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

std::string chars(double x, std::chars_format fmt) {
    char buf[512];
    // The 512-byte buffer is larger than the longest fixed text a double can produce, which is a
    // little over 300 integer digits near the maximum double.
    auto r = std::to_chars(buf, buf + sizeof buf, x, fmt);
    return std::string(buf, r.ptr);
}

std::string chars(double x, std::chars_format fmt, int precision) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, x, fmt, precision);
    return std::string(buf, r.ptr);
}

// to_chars writes exponents as "e-05"/"e+16"; our texts use "e-5"/"e16".
std::string tidy_exponent(const std::string& s) {
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    std::size_t i = e + 1;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + s.substr(i);
}

}  // namespace

std::string plain_number(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    // Below 1e16 every double's shortest round-trip digits are what the
    // fixed form writes. From 1e16 up, the fixed form writes the double's
    // exact integer value (1e23 is 99999999999999991611392); the shortest
    // decimal that reads back is its shortest digits followed by zeros.
    if (std::fabs(x) < 1e16) return chars(x, std::chars_format::fixed);
    const std::string sci = chars(x, std::chars_format::scientific);  // "-d.ddde+XX"
    const auto e = sci.find('e');
    int exponent = 0;
    // The read starts after a '+', because from_chars does not accept a leading plus. A '-' cannot
    // occur here, since |x| is at least 1e16.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    for (std::size_t i = 0; i < e; ++i) {
        if (sci[i] != '.') out += sci[i];
    }
    // The digit count excludes the sign. For 1e23 the scientific text is "1e+23", so out is "1",
    // digits is 1, and 23 zeros are appended.
    const std::size_t digits = out.size() - (x < 0 ? 1 : 0);
    // |x| >= 1e16 has exponent >= 16, and at most 17 significant digits.
    out.append(static_cast<std::size_t>(exponent) + 1 - digits, '0');
    return out;
}

std::string debug_number(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    double a = std::fabs(x);
    // Zero is excluded so that it prints as "0.0" rather than in scientific form.
    if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
        return tidy_exponent(chars(x, std::chars_format::scientific));
    }
    out = chars(x, std::chars_format::fixed);
    // An integral value gets ".0" so that it still reads as a floating value, for example 3
    // becomes "3.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string sci3_number(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    // Precision 3 counts the digits after the point, so 1500 becomes "1.500e+03" and then
    // "1.500e3".
    return tidy_exponent(chars(x, std::chars_format::scientific, 3));
}

std::string integer_rounded(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    return chars(x, std::chars_format::fixed, 0);
}

std::string fixed3_number(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    return chars(x, std::chars_format::fixed, 3);
}

std::string debug_number_list(std::span<const double> xs) {
    std::string out = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i) out += ", ";
        out += debug_number(xs[i]);
    }
    out += "]";
    return out;
}

std::string quoted_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {
// One body serves spans of both std::string and std::string_view, since quoted_string takes a
// string_view.
template <class S>
std::string quoted_list_impl(std::span<const S> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_string(items[i]);
    }
    out += "]";
    return out;
}
}  // namespace

std::string quoted_string_list(std::span<const std::string> items) { return quoted_list_impl(items); }
std::string quoted_string_list(std::span<const std::string_view> items) { return quoted_list_impl(items); }

}  // namespace corvex
