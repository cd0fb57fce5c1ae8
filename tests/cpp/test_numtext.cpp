// Number and string texts used by messages and reprs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "corvex/core_error.hpp"
#include "corvex/numtext.hpp"

using namespace corvex;

namespace {
// NaN never compares equal to itself, so NaN is checked through its text or through std::isnan,
// not by value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// plain_number never uses an exponent. Small values get leading zeros, large ones trailing zeros,
// and integral values have no decimal point, so 1.0 is "1".
TEST(NumberText, PlainExamples) {
    struct Case { double x; const char* text; };
    const Case cases[] = {
        {1.0, "1"}, {0.5, "0.5"}, {1e-7, "0.0000001"}, {2e20, "200000000000000000000"},
        {-0.0, "-0"}, {0.0, "0"}, {-2.5, "-2.5"}, {7.874, "7.874"}, {1e-5, "0.00001"},
        {2e7, "20000000"}, {0.1, "0.1"}, {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_number(c.x), c.text) << c.x;
    // 5e-324 is the smallest subnormal double. Written out, it has 323 zeros after the point
    // before its single digit.
    EXPECT_EQ(plain_number(5e-324), "0." + std::string(323, '0') + "5");
    // Large values: the shortest digits padded with zeros, not the double's
    // exact integer value (1e23 is 99999999999999991611392 exactly).
    const Case large[] = {
        {1e16, "10000000000000000"}, {1e23, "100000000000000000000000"},
        {-1e23, "-100000000000000000000000"}, {3.33897446731764e22, "33389744673176400000000"},
        {12345678901234567e3, "12345678901234567000"}, {9999999999999998.0, "9999999999999998"},
    };
    for (const auto& c : large) EXPECT_EQ(plain_number(c.x), c.text) << c.x;
    // The largest double's shortest digits are the 17 of 17976931348623157. With 292 zeros added,
    // the text has 309 digits, matching a magnitude of about 1.8e308.
    EXPECT_EQ(plain_number(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

// debug_number stays plain from 0.0001 up to below 1e16 and uses an exponent outside that range,
// with no plus sign or padding. Integral plain values keep ".0", as 9999999999999998.0 just under
// the bound shows.
TEST(NumberText, DebugExamples) {
    struct Case { double x; const char* text; };
    const Case cases[] = {
        {1.0, "1.0"}, {0.0001, "0.0001"}, {0.00001, "1e-5"}, {1e16, "1e16"}, {1.5e-7, "1.5e-7"},
        {0.5, "0.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {9999999999999998.0, "9999999999999998.0"},
        {1.25e17, "1.25e17"}, {-3e-5, "-3e-5"}, {123.456, "123.456"}, {kNaN, "NaN"},
        {kInf, "inf"}, {-kInf, "-inf"}, {1e300, "1e300"}, {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_number(c.x), c.text) << c.x;
}

// sci3_number keeps one digit before the point and three after. 9.9996 rounds to 10.000 and is
// renormalised to 1.000e1.
TEST(NumberText, ThreeDecimalScientific) {
    struct Case { double x; const char* text; };
    const Case cases[] = {
        {1.0, "1.000e0"}, {0.000123456, "1.235e-4"}, {12345.6, "1.235e4"}, {0.0, "0.000e0"},
        {-2500.0, "-2.500e3"}, {1.234e-5, "1.234e-5"}, {7.957747e-4, "7.958e-4"},
        // Exact binary ties round to even.
        {1.0625, "1.062e0"}, {1.1875, "1.188e0"}, {-1.0625, "-1.062e0"},
        // Rounding that carries into the exponent.
        {9.9996, "1.000e1"}, {1e100, "1.000e100"}, {kNaN, "NaN"}, {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(sci3_number(c.x), c.text) << c.x;
}

// Halves round to even: 2.5 gives 2, 3.5 gives 4 and 662000.5 gives 662000. 0.49999999999999994,
// the largest double below 0.5, must give 0, although adding 0.5 to it rounds to exactly 1.0.
TEST(NumberText, IntegerRounded) {
    struct Case { double x; const char* text; };
    const Case cases[] = {
        {14100000.0, "14100000"}, {662000.4, "662000"}, {2.5, "2"}, {3.5, "4"}, {0.5, "0"},
        {1.5, "2"}, {-2.5, "-2"}, {662000.5, "662000"}, {0.49999999999999994, "0"},
        {1e21, "1000000000000000000000"}, {kInf, "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(integer_rounded(c.x), c.text) << c.x;
}

// Three decimals are always written, keeping trailing zeros.
TEST(NumberText, FixedThree) {
    EXPECT_EQ(fixed3_number(12.3456), "12.346");
    EXPECT_EQ(fixed3_number(3.0), "3.000");
    EXPECT_EQ(fixed3_number(7.25), "7.250");
    EXPECT_EQ(fixed3_number(0.0625), "0.062");  // exact tie, to even
}

TEST(NumberText, Lists) {
    const double xs[] = {0.5, 1.0};
    EXPECT_EQ(debug_number_list(xs), "[0.5, 1.0]");
    EXPECT_EQ(debug_number_list({}), "[]");
    // Every element is quoted, with comma and space between them, in the same layout as
    // debug_number_list.
    const std::string names[] = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};
    EXPECT_EQ(quoted_string_list(names), R"(["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"])");
    EXPECT_EQ(quoted_string_list(std::span<const std::string>{}), "[]");
}

TEST(NumberText, QuotedEscapes) {
    EXPECT_EQ(quoted_string("Fe"), "\"Fe\"");
    EXPECT_EQ(quoted_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoted_string("t\tn\nr\r"), R"("t\tn\nr\r")");
    EXPECT_EQ(quoted_string(std::string("\x01", 1)), R"("\u{1}")");
    EXPECT_EQ(quoted_string("g/cm\u00b3"), "\"g/cm\u00b3\"");  // non-ASCII passes through
}

// The plain and debug texts must read back to the very same double for any
// value: messages and reprs are used to reproduce inputs.
TEST(NumberText, RoundTripAcrossExponentRange) {
    // A fixed seed makes the 200000 random cases identical on every run, so a failure reproduces.
    std::mt19937_64 rng(20261212);
    auto check = [](double x) {
        for (const std::string& s : {plain_number(x), debug_number(x)}) {
            // std::strtod also reads "NaN", "inf" and "-inf", so special values go through the
            // same check.
            double back = std::strtod(s.c_str(), nullptr);
            if (std::isnan(x)) {
                ASSERT_TRUE(std::isnan(back)) << s;
            } else {
                // Bit patterns are compared so that -0.0 must come back with its sign, which ==
                // would not require.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x))
                    << s;
            }
        }
    };
    for (int i = 0; i < 200000; ++i) {
        double x = std::bit_cast<double>(rng());  // uniform over bit patterns: every exponent
        check(x);
    }
    // Adds values that random bits rarely hit: both zeros, the special values, the extremes of the
    // normal and subnormal range, and the points where debug_number changes notation.
    for (double x : {0.0, -0.0, kNaN, kInf, -kInf, 5e-324, std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::min(), 1e-4, 1e16, 9.999999999999999e15}) {
        check(x);
    }
}

// Numbers inside messages use the plain form, so -1.0 shows as "-1" and 1e-6 as "0.000001".
TEST(CoreErrorMessages, EveryVariant) {
    EXPECT_EQ(CoreError::invalid_layer_thickness(-2.5).message(),
              "invalid layer thickness: -2.5 (must be > 0)");
    EXPECT_EQ(CoreError::invalid_layer_thickness(-1.0).message(),
              "invalid layer thickness: -1 (must be > 0)");
    EXPECT_EQ(CoreError::invalid_source_strength(0.0).message(),
              "invalid source strength: 0 (must be > 0)");
    EXPECT_EQ(CoreError::invalid_energy(0.0).message(), "invalid energy: 0 eV (must be > 0)");
    EXPECT_EQ(CoreError::invalid_density(0.0).message(),
              "invalid density: 0 g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(CoreError::unknown_nuclide("Fe").message(), "unknown nuclide: Fe");
    EXPECT_EQ(CoreError::unknown_element("Xx").message(), "unknown element: Xx");
    EXPECT_EQ(CoreError::energy_out_of_range("H1", 1e-6, 1e-5, 2e7).message(),
              "energy 0.000001 eV is outside data range [0.00001, 20000000] for nuclide H1");
    EXPECT_EQ(CoreError::invalid_composition().message(),
              "invalid composition: fractions must be > 0");
    EXPECT_EQ(CoreError::unknown_dose_geometry("XY").message(),
              "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)");
    EXPECT_EQ(CoreError::formula_parse("empty formula: ''").message(),
              "failed to parse chemical formula: empty formula: ''");
    EXPECT_EQ(CoreError::data_loading("dose missing").message(),
              "data loading error: dose missing");
    EXPECT_EQ(CoreError::invalid_energy(kNaN).message(), "invalid energy: NaN eV (must be > 0)");
    EXPECT_EQ(CoreError::invalid_spectrum_weight(3, -kInf).message(),
              "invalid spectrum weight at index 3: -inf (must be finite)");
}
