// Material construction, resolution and the two mixing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "corvex/material.hpp"
#include "test_support.hpp"

namespace corvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One message covers several distinct failures: fractions that are zero, negative, NaN or
// infinite; an empty composition; a "volume" fraction kind met at resolution; and bad mix
// fractions.
const std::string kInvalidComposition = "invalid composition: fractions must be > 0";

using test_support::mat;

// Turns the result of Material::make into a string, "<ok>" on success, so rejections and
// acceptances can share one table of string comparisons.
std::string make_error(std::vector<CompositionEntry> c, double density,
                       std::string fraction = "mass") {
    const auto m = Material::make(std::move(c), density, std::move(fraction));
    return m.ok() ? "<ok>" : m.error().message();
}

// Resolves to nuclide mass fractions keyed by nuclide name. A resolution failure is recorded as a
// test failure and yields an empty map, so callers' comparisons fail instead of reading a missing
// value.
std::map<std::string, double> fractions(const Material& m) {
    const auto r = m.resolve();
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::map<std::string, double> out;
    if (r.ok())
        for (const auto& [n, w] : *r) out[n] = w;
    return out;
}

// The composition exactly as stored, without resolving, as a map so that comparisons ignore entry
// order.
std::map<std::string, double> entries(const Material& m) {
    std::map<std::string, double> out;
    for (const auto& [k, f] : m.composition) out[k] = f;
    return out;
}

// Built once on first call and shared by reference across tests (density 1.0), so every mix in
// this file uses the same water.
const Material& water() {
    static const Material m = mat({{"H2O", 1.0}}, 1.0);
    return m;
}
// Lead at 11.35 g/cm³, built once like water().
const Material& lead() {
    static const Material m = mat({{"Pb", 1.0}}, 11.35);
    return m;
}

// make stores keys, fractions, density and fraction kind as given, with no normalisation or
// resolution.
TEST(MaterialMake, KeepsWhatWasGiven) {
    const Material m = mat({{"Fe", 0.7}, {"Ni", 0.3}}, 7.874, "atom");
    ASSERT_EQ(m.composition.size(), 2u);
    EXPECT_EQ(m.composition[0].key, "Fe");
    EXPECT_EQ(m.composition[1].fraction, 0.3);
    EXPECT_EQ(m.density, 7.874);
    EXPECT_EQ(m.fraction, "atom");
}

// Density is checked before the composition: an empty composition with density 0 reports the
// density. The printed value keeps the sign of -0 and shows NaN and inf. A "volume" kind with a
// zero fraction fails on the fraction.
TEST(MaterialMake, Rejections) {
    const std::pair<std::string, std::string> cases[] = {
        {make_error({{"Fe", 1.0}}, 0.0), "invalid density: 0 g/cm\u00b3 (must be > 0)"},
        {make_error({{"Fe", 1.0}}, -0.0), "invalid density: -0 g/cm\u00b3 (must be > 0)"},
        {make_error({{"Fe", 1.0}}, -2.5), "invalid density: -2.5 g/cm\u00b3 (must be > 0)"},
        // NaN is not greater than 0; an infinite density has no physical meaning.
        {make_error({{"Fe", 1.0}}, kNaN), "invalid density: NaN g/cm\u00b3 (must be > 0)"},
        {make_error({{"Fe", 1.0}}, kInf), "invalid density: inf g/cm\u00b3 (must be > 0)"},
        {make_error({{"Fe", 1.0}}, -kInf), "invalid density: -inf g/cm\u00b3 (must be > 0)"},
        {make_error({}, 0.0), "invalid density: 0 g/cm\u00b3 (must be > 0)"},  // density first
        {make_error({}, 1.0), kInvalidComposition},
        {make_error({{"Fe", 0.0}}, 1.0), kInvalidComposition},
        {make_error({{"Fe", 1.0}, {"Ni", -0.1}}, 1.0), kInvalidComposition},
        {make_error({{"Fe", kNaN}}, 1.0), kInvalidComposition},
        {make_error({{"Fe", kInf}}, 1.0), kInvalidComposition},
        {make_error({{"Xx", 0.0}}, 1.0, "volume"), kInvalidComposition},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
    // Tiny but positive values are fine.
    EXPECT_EQ(make_error({{"Fe", 5e-324}}, 5e-324), "<ok>");
}

// make accepts unknown elements, malformed formulas and the "volume" kind; each error appears only
// at resolve(). For the 100000-character key, the message names the single symbol X.
TEST(MaterialMake, KeysAndKindAreCheckedOnlyWhenResolved) {
    const Material unknown = mat({{"Xx", 1.0}}, 1.0);
    EXPECT_EQ(unknown.resolve().error().message(), "unknown element: Xx");
    const Material volume = mat({{"Fe", 1.0}}, 7.874, "volume");
    EXPECT_EQ(volume.resolve().error().message(), kInvalidComposition);
    const Material bad_formula = mat({{"H2O)", 1.0}}, 1.0);
    EXPECT_EQ(bad_formula.resolve().error().message(),
              "failed to parse chemical formula: unexpected character ')' at position 3 in 'H2O)'");
    const Material huge = mat({{std::string(100000, 'X'), 1.0}}, 1.0);
    EXPECT_EQ(huge.resolve().error().message(), "unknown element: X");
}

// Worked numbers: volume mix 0.5·1.0 + 0.5·11.35 = 6.175; mass mix 1/(0.5/1.0 + 0.5/11.35) =
// 1/0.54405 ≈ 1.838. Both results carry the "mass" kind whichever rule built them.
TEST(MaterialMix, WaterAndLeadDensities) {
    // Volume mix: volume-weighted mean density; mass mix: volumes add.
    const auto v = Material::volume_mix(water(), 0.5, lead(), 0.5);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_NEAR(v->density, 6.175, 1e-12);
    const auto m = Material::mass_mix(water(), 0.5, lead(), 0.5);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_NEAR(m->density, 1.0 / (0.5 / 1.0 + 0.5 / 11.35), 1e-12);
    EXPECT_NEAR(m->density, 1.838, 5e-4);
    EXPECT_EQ(v->fraction, "mass");
    EXPECT_EQ(m->fraction, "mass");

    // Compositions by hand: the volume mix has 0.5 g of water per 6.175 g.
    const auto w = fractions(water());
    const auto pb = fractions(lead());
    const auto vf = fractions(*v);
    // In the volume mix, 0.5 cm³ of water weighs 0.5 g out of 6.175 g, so water's mass share is
    // about 0.081. Hydrogen is about 0.1119 of water's mass, summed over H1 and H2.
    const double water_share = 0.5 / 6.175;
    EXPECT_NEAR(vf.at("H1") + vf.at("H2"), 0.1119 * water_share, 1e-5);
    EXPECT_NEAR(vf.at("O16"), w.at("O16") * water_share, 1e-15);
    EXPECT_NEAR(vf.at("Pb208"), pb.at("Pb208") * (1 - water_share), 1e-15);
    const auto mf = fractions(*m);
    EXPECT_NEAR(mf.at("O16"), w.at("O16") * 0.5, 1e-15);
    EXPECT_NEAR(mf.at("Pb206"), pb.at("Pb206") * 0.5, 1e-15);
}

// Each mixture holds resolved nuclides in strictly ascending key order, so no nuclide appears
// twice. Every fraction is positive and they sum to 1 within 1e-15, whichever of the two mixing
// rules is used.
TEST(MaterialMix, MixedCompositionIsSortedNuclidesSummingToOne) {
    const Material concrete =
        mat({{"O", 0.53}, {"Si", 0.337}, {"Ca", 0.044}, {"Al", 0.034}, {"Na", 0.029}, {"H2O", 0.026}},
            2.3);
    for (const auto& mixed : {Material::volume_mix(water(), 0.3, concrete, 0.7),
                              Material::mass_mix(concrete, 0.7, water(), 0.3)}) {
        ASSERT_TRUE(mixed.ok()) << mixed.error().message();
        double sum = 0;
        for (std::size_t i = 0; i < mixed->composition.size(); ++i) {
            sum += mixed->composition[i].fraction;
            EXPECT_GT(mixed->composition[i].fraction, 0.0);
            if (i > 0) {
                EXPECT_LT(mixed->composition[i - 1].key, mixed->composition[i].key);
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
        // Oxygen from both materials lands in one entry per nuclide.
        EXPECT_EQ(entries(*mixed).count("O16"), 1u);
        // Re-resolving the mixture changes nothing but rounding.
        const auto e = entries(*mixed);
        // Resolving a mixture's nuclide composition again must reproduce its stored fractions.
        for (const auto& [n, f] : fractions(*mixed)) EXPECT_NEAR(f, e.at(n), 1e-15) << n;
    }
}

// Only the ratio of the two fractions matters: 1:3 and 0.25:0.75 give bit-identical densities and
// entries.
TEST(MaterialMix, FractionsAreNormalised) {
    const auto a = Material::mass_mix(water(), 1, lead(), 3);
    const auto b = Material::mass_mix(water(), 0.25, lead(), 0.75);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->density, b->density);
    EXPECT_EQ(entries(*a), entries(*b));
    const auto c = Material::volume_mix(water(), 2, lead(), 2);
    const auto d = Material::volume_mix(water(), 0.5, lead(), 0.5);
    ASSERT_TRUE(c.ok() && d.ok());
    EXPECT_EQ(c->density, d->density);
    EXPECT_EQ(entries(*c), entries(*d));
    // Fractions at the top of the double range do not overflow their sum.
    const double max = std::numeric_limits<double>::max();
    // Adding max to max would overflow to inf, yet the result must match the 0.5:0.5 mix exactly.
    const auto e = Material::volume_mix(water(), max, lead(), max);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->density, d->density);
}

// A zero share leaves the other material's density exactly and adds no zero-fraction entries, in
// either argument position.
TEST(MaterialMix, ZeroFractionContributesNothing) {
    for (const auto& mixed : {Material::volume_mix(water(), 0.0, lead(), 1.0),
                              Material::mass_mix(water(), 0.0, lead(), 1.0)}) {
        ASSERT_TRUE(mixed.ok()) << mixed.error().message();
        EXPECT_EQ(mixed->density, 11.35);
        EXPECT_EQ(entries(*mixed), fractions(lead()));  // no H or O entries at all
        EXPECT_TRUE(mixed->resolve().ok());
    }
    const auto other = Material::mass_mix(lead(), 1.0, water(), 0.0);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(entries(*other), fractions(lead()));
    // A zero count in a formula leaves no zero entry behind either.
    const auto h0 = Material::mass_mix(mat({{"H0O", 1.0}}, 1.0), 1.0, lead(), 1.0);
    ASSERT_TRUE(h0.ok()) << h0.error().message();
    EXPECT_EQ(entries(*h0).count("H1"), 0u);
}

// Mix fractions are validated before either material is resolved, so a negative fraction hides an
// unknown element. Material A is resolved before B, and resolution errors surface even for a share
// of 0. Both fractions zero, including -0.0, is rejected.
TEST(MaterialMix, Rejections) {
    const Material volume = mat({{"Fe", 1.0}}, 7.874, "volume");
    const Material unknown = mat({{"Xx", 1.0}}, 1.0);
    const Material tc = mat({{"Tc", 1.0}}, 11.0);
    struct Case {
        const Material* a;
        double fa;
        const Material* b;
        double fb;
        std::string message;
    };
    const Case cases[] = {
        {&water(), -0.1, &lead(), 1.0, kInvalidComposition},
        {&water(), 1.0, &lead(), -0.1, kInvalidComposition},
        {&water(), 0.0, &lead(), 0.0, kInvalidComposition},
        {&water(), -0.0, &lead(), 0.0, kInvalidComposition},
        {&water(), kNaN, &lead(), 1.0, kInvalidComposition},
        {&water(), 1.0, &lead(), kNaN, kInvalidComposition},
        {&water(), kInf, &lead(), 1.0, kInvalidComposition},
        {&water(), 1.0, &volume, 1.0, kInvalidComposition},
        {&unknown, 1.0, &tc, 1.0, "unknown element: Xx"},  // A first
        {&water(), 1.0, &tc, 1.0, "unknown element: Tc"},
        {&unknown, -1.0, &tc, 1.0, kInvalidComposition},  // fractions before resolution
        // Resolution errors count even for a material mixed in at 0.
        {&water(), 1.0, &unknown, 0.0, "unknown element: Xx"},
    };
    // Both mixing rules must fail with the same message. ASSERT_FALSE ends the test before error()
    // is read from a successful result.
    for (const auto& c : cases) {
        const auto v = Material::volume_mix(*c.a, c.fa, *c.b, c.fb);
        const auto m = Material::mass_mix(*c.a, c.fa, *c.b, c.fb);
        ASSERT_FALSE(v.ok());
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(v.error().message(), c.message);
        EXPECT_EQ(m.error().message(), c.message);
    }
}

}  // namespace
}  // namespace corvex
