// Chemical formulas, composition keys and resolution into nuclide mass
// fractions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvex/composition.hpp"
#include "corvex/nuclide_data.hpp"

namespace corvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string error_of(std::string_view formula) {
    const auto r = parse_formula(formula);
    return r.ok() ? "<ok>" : r.error().message();
}

std::string resolve_error(const std::vector<CompositionEntry>& entries,
                          std::string_view kind = "mass") {
    const auto r = resolve_composition(entries, kind);
    return r.ok() ? "<ok>" : r.error().message();
}

std::map<std::string, double> resolved(const std::vector<CompositionEntry>& entries,
                                       std::string_view kind = "mass") {
    const auto r = resolve_composition(entries, kind);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::map<std::string, double> out;
    if (r.ok())
        for (const auto& [n, w] : *r) out[n] = w;
    return out;
}

// Same nuclides, fractions equal to a relative tolerance.
void expect_same(const std::map<std::string, double>& a, const std::map<std::string, double>& b,
                 double rel = 1e-14) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [n, w] : a) {
        ASSERT_TRUE(b.count(n)) << n;
        EXPECT_NEAR(w, b.at(n), rel * std::max(std::abs(w), 1e-300)) << n;
    }
}

const std::string kInvalidComposition = "invalid composition: fractions must be > 0";

// --- parse_formula ----------------------------------------------------------

TEST(ParseFormula, Tokens) {
    using Terms = std::vector<std::pair<std::string, double>>;
    const std::pair<const char*, Terms> cases[] = {
        {"H2O", {{"H", 2}, {"O", 1}}},
        {"C12H22O11", {{"C", 12}, {"H", 22}, {"O", 11}}},
        {"CH3COOH", {{"C", 1}, {"H", 3}, {"C", 1}, {"O", 1}, {"O", 1}, {"H", 1}}},
        {"Co", {{"Co", 1}}},
        {"CO", {{"C", 1}, {"O", 1}}},
        {"Fe2.5", {{"Fe", 2.5}}},
        {"H.5", {{"H", 0.5}}},
        {"H5.", {{"H", 5}}},
        {"H0", {{"H", 0}}},
        {"H007", {{"H", 7}}},
        {"Og", {{"Og", 1}}},
        {"TcO2", {{"Tc", 1}, {"O", 2}}},  // the parser only checks that symbols exist
        {"SiO2", {{"Si", 1}, {"O", 2}}},
        // No hydrate dot: "4.5" is read as the count of O.
        {"CuSO4.5H2O", {{"Cu", 1}, {"S", 1}, {"O", 4.5}, {"H", 2}, {"O", 1}}},
    };
    for (const auto& [formula, expected] : cases) {
        const auto r = parse_formula(formula);
        ASSERT_TRUE(r.ok()) << formula << ": " << r.error().message();
        Terms got;
        for (const auto& t : *r) got.emplace_back(t.symbol, t.count);
        EXPECT_EQ(got, expected) << formula;
    }
}

TEST(ParseFormula, ErrorMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"h2o", "failed to parse chemical formula: unexpected character 'h' at position 0 in 'h2o'"},
        {"H2O)", "failed to parse chemical formula: unexpected character ')' at position 3 in 'H2O)'"},
        {"H O", "failed to parse chemical formula: unexpected character ' ' at position 1 in 'H O'"},
        {"2H", "failed to parse chemical formula: unexpected character '2' at position 0 in '2H'"},
        {"(OH)2", "failed to parse chemical formula: unexpected character '(' at position 0 in '(OH)2'"},
        {"H-1", "failed to parse chemical formula: unexpected character '-' at position 1 in 'H-1'"},
        {"H2O ", "failed to parse chemical formula: unexpected character ' ' at position 3 in 'H2O '"},
        {"Xx2", "unknown element: Xx"},
        {"D2O", "unknown element: D"},
        {"Abc", "unknown element: Abc"},  // greedy symbol
        {"H1.2.3O", "failed to parse chemical formula: invalid number '1.2.3' in 'H1.2.3O'"},
        {"H.", "failed to parse chemical formula: invalid number '.' in 'H.'"},
        {"H..", "failed to parse chemical formula: invalid number '..' in 'H..'"},
        {"", "failed to parse chemical formula: empty formula: ''"},
        {"TcO2)", "failed to parse chemical formula: unexpected character ')' at position 4 in 'TcO2)'"},
        {"O)Xx", "failed to parse chemical formula: unexpected character ')' at position 1 in 'O)Xx'"},
        {"XxO)", "unknown element: Xx"},  // tokens are read left to right
    };
    for (const auto& [formula, message] : cases) EXPECT_EQ(error_of(formula), message) << formula;
}

TEST(ParseFormula, CountsThatAreNotNumbersOfADouble) {
    // Overflow to infinity and underflow to zero are not usable counts.
    const std::string big = std::string("H1").append(400, '0');
    EXPECT_EQ(error_of(big),
              "failed to parse chemical formula: invalid number '" + big.substr(1) + "' in '" + big +
                  "'");
    const std::string tiny = std::string("H0.").append(400, '0').append("1");
    EXPECT_EQ(parse_formula(tiny).error().kind(), ErrorKind::FormulaParse);
    // A long but representable count is fine.
    const auto r = parse_formula(std::string("H").append(1000, '0').append("2.5"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].count, 2.5);
}

TEST(ParseFormula, NonAsciiCharactersArePositionedInCharacters) {
    // The offending character is shown whole (UTF-8) and positions count
    // characters, not bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"H\xe2\x82\x82O",  // H₂O with a subscript two (3 bytes)
         "failed to parse chemical formula: unexpected character '\xe2\x82\x82' at position 1 in "
         "'H\xe2\x82\x82O'"},
        {"\xc3\x89" "H", "failed to parse chemical formula: unexpected character '\xc3\x89' at position 0 in '\xc3\x89H'"},
        {"Fe2\xf0\x9f\x98\x80",  // emoji, 4 bytes
         "failed to parse chemical formula: unexpected character '\xf0\x9f\x98\x80' at position 3 in "
         "'Fe2\xf0\x9f\x98\x80'"},
        {std::string("H\0O", 3),
         std::string("failed to parse chemical formula: unexpected character '\0' at position 1 in 'H\0O'", 81)},
    };
    for (const auto& [formula, message] : cases) EXPECT_EQ(error_of(formula), message);
}

TEST(ParseFormula, MalformedUtf8IsReplacedInMessages) {
    // Not producible from a Python str (the binding encodes strictly), but
    // the core must still give a message that is valid UTF-8.
    EXPECT_EQ(error_of("H\xff"),
              "failed to parse chemical formula: unexpected character '\xef\xbf\xbd' at position 1 "
              "in 'H\xef\xbf\xbd'");
    // An encoded surrogate (as a lone surrogate would give) is three bad bytes.
    EXPECT_EQ(error_of("\xed\xa0\x80"),
              "failed to parse chemical formula: unexpected character '\xef\xbf\xbd' at position 0 "
              "in '\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'");
    EXPECT_EQ(error_of("\xc3"),  // truncated sequence
              "failed to parse chemical formula: unexpected character '\xef\xbf\xbd' at position 0 "
              "in '\xef\xbf\xbd'");
}

TEST(ParseFormula, HugeInputs) {
    // Linear in the length; nothing quadratic, no recursion.
    const std::string many(200000, 'H');
    const auto r = parse_formula(many);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), many.size());
    const std::string long_symbol = std::string("A").append(100000, 'b');
    EXPECT_EQ(error_of(long_symbol), "unknown element: " + long_symbol);
    const std::string late_error = std::string(100000, 'O') + "?";
    EXPECT_EQ(error_of(late_error), "failed to parse chemical formula: unexpected character '?' at "
                                    "position 100000 in '" + late_error + "'");
}

// --- expand_composition_key -------------------------------------------------

TEST(ExpandKey, ThreeReadingsInOrder) {
    // Nuclide first: "H2" is deuterium, "C12" carbon-12.
    for (const char* key : {"H2", "C12", "Tc99", "Pa231"}) {
        const auto r = expand_composition_key(key);
        ASSERT_TRUE(r.ok()) << key;
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].nuclide, key);
        EXPECT_EQ((*r)[0].weight, *atomic_mass(key));
    }
    // Element: abundance x mass in stored order.
    const auto fe = expand_composition_key("Fe");
    ASSERT_TRUE(fe.ok());
    const auto ab = *natural_abundances("Fe");
    ASSERT_EQ(fe->size(), ab.size());
    for (std::size_t i = 0; i < ab.size(); ++i) {
        EXPECT_EQ((*fe)[i].nuclide, ab[i].nuclide);
        EXPECT_EQ((*fe)[i].weight, ab[i].atom_fraction * *atomic_mass(ab[i].nuclide));
    }
    // Formula: repeated symbols give repeated nuclides, weights times count.
    const auto acetic = expand_composition_key("CH3COOH");
    ASSERT_TRUE(acetic.ok());
    EXPECT_EQ(acetic->size(), 2u + 2u + 2u + 3u + 3u + 2u);
    const auto h10 = expand_composition_key("H10");  // no nuclide H10: ten hydrogen atoms
    ASSERT_TRUE(h10.ok());
    ASSERT_EQ(h10->size(), 2u);
    EXPECT_EQ((*h10)[0].weight, 0.999885 * *atomic_mass("H1") * 10);
}

TEST(ExpandKey, Errors) {
    const std::pair<const char*, const char*> cases[] = {
        {"Tc", "unknown element: Tc"},
        {"TcO2", "unknown element: Tc"},
        {"OTc", "unknown element: Tc"},
        {"Pa", "unknown element: Pa"},
        {"TcO2)", "failed to parse chemical formula: unexpected character ')' at position 4 in 'TcO2)'"},
        {"fe", "failed to parse chemical formula: unexpected character 'f' at position 0 in 'fe'"},
        {"Fe-56", "failed to parse chemical formula: unexpected character '-' at position 2 in 'Fe-56'"},
        {"H10_m1", "failed to parse chemical formula: unexpected character '_' at position 3 in 'H10_m1'"},
    };
    for (const auto& [key, message] : cases) {
        const auto r = expand_composition_key(key);
        ASSERT_FALSE(r.ok()) << key;
        EXPECT_EQ(r.error().message(), message) << key;
    }
}

// --- resolve_composition ----------------------------------------------------

TEST(Resolve, WaterByHand) {
    // Mean atomic masses from the published abundances and AME masses,
    // written out here independently of the tables.
    const double m_h = 0.999885 * 1.007825 + 0.000115 * 2.014102;
    const double m_o = 0.99757 * 15.994915 + 0.00038 * 16.999132 + 0.00205 * 17.99916;
    const double water = 2 * m_h + m_o;
    const auto r = resolve_composition({{"H2O", 1.0}}, "mass");
    ASSERT_TRUE(r.ok());
    std::vector<std::string> names;
    for (const auto& nw : *r) names.push_back(nw.nuclide);
    EXPECT_EQ(names, (std::vector<std::string>{"H1", "H2", "O16", "O17", "O18"}));
    const auto w = resolved({{"H2O", 1.0}});
    EXPECT_NEAR(w.at("H1") + w.at("H2"), 0.1119, 1e-4);  // handbook value 0.111894
    EXPECT_NEAR(w.at("H1"), 2 * 0.999885 * 1.007825 / water, 1e-12);
    EXPECT_NEAR(w.at("H2"), 2 * 0.000115 * 2.014102 / water, 1e-12);
    EXPECT_NEAR(w.at("O16"), 0.99757 * 15.994915 / water, 1e-12);
    EXPECT_NEAR(w.at("O18"), 0.00205 * 17.99916 / water, 1e-12);
    // The same water by atoms, by element and by formula, in either kind.
    expect_same(w, resolved({{"H", 2}, {"O", 1}}, "atom"));
    expect_same(w, resolved({{"H2O", 1}}, "atom"));
    expect_same(w, resolved({{"H2O", 7.5}}, "atom"));
    expect_same(w, resolved({{"O", 0.5}, {"H", 1}}, "atom"));
    expect_same(w, resolved({{"H", 2 * m_h / water}, {"O", m_o / water}}, "mass"), 1e-12);
}

TEST(Resolve, SingleKeys) {
    EXPECT_EQ(resolved({{"H2", 1.0}}), (std::map<std::string, double>{{"H2", 1.0}}));
    EXPECT_EQ(resolved({{"C12", 1.0}}), (std::map<std::string, double>{{"C12", 1.0}}));
    EXPECT_EQ(resolved({{"Tc99", 3.0}}, "atom"), (std::map<std::string, double>{{"Tc99", 1.0}}));

    // Natural iron: mass fractions proportional to abundance x mass.
    const auto fe = resolved({{"Fe", 1.0}});
    ASSERT_EQ(fe.size(), 4u);
    const auto iron = natural_abundances("Fe");
    ASSERT_TRUE(iron.ok());
    double mean = 0;
    for (const auto& [n, a] : *iron) mean += a * *atomic_mass(n);
    EXPECT_NEAR(mean, 55.845, 2e-3);  // standard atomic weight of iron
    for (const auto& [n, a] : *iron)
        EXPECT_NEAR(fe.at(std::string(n)), a * *atomic_mass(n) / mean, 1e-15) << n;

    // Sucrose: 12 C, 22 H, 11 O; carbon is 42.1 % of its mass.
    const auto sucrose = resolved({{"C12H22O11", 1.0}});
    EXPECT_NEAR(sucrose.at("C12") + sucrose.at("C13"), 12 * 12.0107 / 342.2965, 2e-5);
    // "H10" is ten hydrogen atoms, i.e. natural hydrogen.
    expect_same(resolved({{"H10", 1.0}}), resolved({{"H", 1.0}}));
    // Heavy water written with the deuterium nuclide.
    const auto d2o = resolved({{"H2", 2}, {"O", 1}}, "atom");
    EXPECT_NEAR(d2o.at("H2"), 2 * 2.014102 / (2 * 2.014102 + 15.9994), 1e-5);
}

TEST(Resolve, MergesSortsAndNormalises) {
    // "Fe" and "Fe56" both feed Fe56.
    const auto fe = resolved({{"Fe", 1.0}});
    const auto mix = resolved({{"Fe", 0.5}, {"Fe56", 0.5}});
    EXPECT_NEAR(mix.at("Fe56"), 0.5 * fe.at("Fe56") + 0.5, 1e-15);
    EXPECT_NEAR(mix.at("Fe54"), 0.5 * fe.at("Fe54"), 1e-15);
    // Mass fractions that do not sum to 1 are normalised.
    expect_same(resolved({{"Fe", 2}, {"Ni", 2}}), resolved({{"Fe", 0.5}, {"Ni", 0.5}}));

    // Stainless steel with a formula and a nuclide: one entry per nuclide,
    // sorted byte-wise, summing to 1.
    const auto r = resolve_composition(
        {{"Fe", 0.68}, {"Cr", 0.18}, {"Ni", 0.1}, {"Mn", 0.02}, {"SiO2", 0.01}, {"Ni58", 0.01}},
        "mass");
    ASSERT_TRUE(r.ok());
    double sum = 0;
    for (std::size_t i = 0; i < r->size(); ++i) {
        sum += (*r)[i].weight;
        EXPECT_GT((*r)[i].weight, 0.0);
        if (i > 0) {
            EXPECT_LT((*r)[i - 1].nuclide, (*r)[i].nuclide);
        }
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_EQ(r->front().nuclide, "Cr50");
    // "H2" sorts before "He3" ('2' < 'e'), "C13" before "Ca40".
    const auto order = resolve_composition({{"He", 1}, {"Ca", 1}, {"H", 1}, {"C", 1}}, "atom");
    ASSERT_TRUE(order.ok());
    std::vector<std::string> names;
    for (const auto& nw : *order) names.push_back(nw.nuclide);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_LT(std::find(names.begin(), names.end(), "H2"), std::find(names.begin(), names.end(), "He3"));
}

TEST(Resolve, ErrorsInOrder) {
    const std::pair<std::vector<CompositionEntry>, std::string> mass_cases[] = {
        {{{"Fe", 0.0}}, kInvalidComposition},
        {{{"Fe", -0.0}}, kInvalidComposition},
        {{{"Fe", -1.0}}, kInvalidComposition},
        {{{"Fe", kNaN}}, kInvalidComposition},
        {{{"Fe", kInf}}, kInvalidComposition},  // would normalise as inf/inf
        {{{"Fe", 1.0}, {"Xx", 0.0}}, kInvalidComposition},  // fractions before keys
        {{{"Xx", 1.0}}, "unknown element: Xx"},
        {{{"Tc", 1.0}, {"Xx", 1.0}}, "unknown element: Tc"},  // first failing key
        {{{"Fe", 1.0}, {"h2o", 1.0}},
         "failed to parse chemical formula: unexpected character 'h' at position 0 in 'h2o'"},
        {{{"D2O", 1.0}}, "unknown element: D"},
        {{{"", 1.0}}, "failed to parse chemical formula: empty formula: ''"},
        {{{"H0", 1.0}}, kInvalidComposition},  // no mass to spread
        {{{"O", 1.0}, {"H0", 1.0}}, kInvalidComposition},
        {{{std::string("U1").append(306, '0'), 1.0}}, kInvalidComposition},  // weight overflows
    };
    for (const auto& [entries, message] : mass_cases) {
        EXPECT_EQ(resolve_error(entries, "mass"), message) << entries[0].key;
        EXPECT_EQ(resolve_error(entries, "atom"), message) << entries[0].key;
    }
    // The fraction check comes before the kind, the kind before the keys.
    EXPECT_EQ(resolve_error({{"Xx", 0.0}}, "volume"), kInvalidComposition);
    EXPECT_EQ(resolve_error({{"Xx", 1.0}}, "volume"), kInvalidComposition);
    for (std::string kind : {"Mass", "ATOM", " mass", "mass ", "", "volume"})
        EXPECT_EQ(resolve_error({{"Fe", 1.0}}, kind), kInvalidComposition) << kind;
    EXPECT_EQ(resolve_error({{"Fe", 1.0}}, std::string_view("mass\0", 5)), kInvalidComposition);
    // Nothing to normalise.
    EXPECT_EQ(resolve_error({}, "atom"), kInvalidComposition);
    const auto empty = resolve_composition({}, "mass");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(Resolve, ZeroCountsContributeNothing) {
    // "H0O" is oxygen with no hydrogen; the hydrogen nuclides stay with 0.
    const auto r = resolved({{"H0O", 1.0}});
    const auto o = resolved({{"O", 1.0}});
    for (const auto& [n, w] : o) EXPECT_EQ(r.at(n), w) << n;
    EXPECT_EQ(r.at("H1"), 0.0);
    EXPECT_EQ(r.at("H2"), 0.0);
}

TEST(Resolve, ExtremeFractionsStayFinite) {
    // Only the ratios matter; sums that would overflow or underflow are
    // handled without losing the result.
    const auto ref = resolved({{"Fe", 1.0}, {"Ni", 1.0}});
    const double max = std::numeric_limits<double>::max();
    const double denorm = std::numeric_limits<double>::denorm_min();
    expect_same(resolved({{"Fe", max}, {"Ni", max}}), ref);
    expect_same(resolved({{"Fe", 1e-300}, {"Ni", 1e-300}}), ref);
    expect_same(resolved({{"Fe", denorm}, {"Ni", denorm}}), ref, 1e-12);
    const auto water = resolved({{"H2O", 1.0}});
    expect_same(resolved({{"H", max}, {"O", max / 2}}, "atom"), water, 1e-14);
    expect_same(resolved({{"H", 2 * denorm}, {"O", denorm}}, "atom"), water, 1e-14);
    // Very large formula counts still resolve when the weights are finite.
    expect_same(resolved({{std::string("H1").append(300, '0'), 1.0}}), resolved({{"H", 1.0}}));
}

TEST(Resolve, HugeFormula) {
    // 100 000 hydrogen atoms written one by one: natural hydrogen.
    const auto r = resolved({{std::string(100000, 'H'), 1.0}});
    expect_same(r, resolved({{"H", 1.0}}), 1e-10);
}

TEST(Resolve, RandomKeysNeverGiveABrokenResult) {
    // Random keys built from the characters formulas are made of (and some
    // they are not): either a clean error of the three kinds, or fractions
    // that are finite, positive or zero, sorted, and sum to 1.
    const std::string alphabet = "HOCNFeUPbTcXxab0123456789..()\xc3\xa9\xff ";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> len(0, 12);
    int resolved_ok = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::string key;
        for (int k = len(rng); k > 0; --k) key += alphabet[pick(rng)];
        const auto r = resolve_composition({{key, 1.0}}, trial % 2 ? "mass" : "atom");
        if (!r.ok()) {
            const auto kind = r.error().kind();
            EXPECT_TRUE(kind == ErrorKind::FormulaParse || kind == ErrorKind::UnknownElement ||
                        kind == ErrorKind::InvalidComposition)
                << key;
            continue;
        }
        ++resolved_ok;
        double sum = 0;
        for (std::size_t i = 0; i < r->size(); ++i) {
            const double w = (*r)[i].weight;
            EXPECT_TRUE(std::isfinite(w) && w >= 0.0) << key;
            if (i > 0) {
                EXPECT_LT((*r)[i - 1].nuclide, (*r)[i].nuclide) << key;
            }
            sum += w;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << key;
    }
    EXPECT_GT(resolved_ok, 100);  // the generator does reach valid formulas
}

}  // namespace
}  // namespace corvex
