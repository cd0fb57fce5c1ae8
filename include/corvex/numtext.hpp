// The number and string texts used in messages and reprs. Every text here is
// exact (shortest round-trip digits or correctly rounded with ties to even),
// so messages are reproducible across platforms.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvex {

// Shortest decimal that reads back to the same double, never an exponent:
// 1.0 -> "1", 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", inf -> "inf".
std::string plain_number(double x);

// Shortest round-trip digits; exponent form below 1e-4 (non-zero) and from
// 1e16 up ("1e-5", "1e16"), otherwise a decimal with a fractional part ("1.0").
std::string debug_number(double x);

// One leading digit, three decimals, exponent without '+' or padding:
// 0.000123456 -> "1.235e-4", 0.0 -> "0.000e0".
std::string sci3_number(double x);

// Fixed notation without fractional digits, ties to even: 2.5 -> "2".
std::string integer_rounded(double x);

// Fixed notation with exactly three fractional digits: 12.3456 -> "12.346".
std::string fixed3_number(double x);

// "[" + debug numbers joined by ", " + "]".
std::string debug_number_list(std::span<const double> xs);

// Double-quoted with backslash escapes for quotes, backslashes and control
// characters.
std::string quoted_string(std::string_view s);

// "[" + quoted items joined by ", " + "]".
std::string quoted_string_list(std::span<const std::string> items);
std::string quoted_string_list(std::span<const std::string_view> items);

}  // namespace corvex
