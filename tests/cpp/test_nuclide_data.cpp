// Identity tables: names, masses, element symbols, natural compositions and
// the lookups over them.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvex/nuclide_data.hpp"
#include "nuclide_tables.hpp"

namespace corvex {
namespace {

// The full nuclide list in table order (atomic number, then mass number),
// written out independently of the generator.
const char* const kExpectedNames =
    "H1 H2 H3 "
    "He3 He4 "
    "Li6 Li7 "
    "Be9 "
    "B10 B11 "
    "C12 C13 "
    "N14 N15 "
    "O16 O17 O18 "
    "F19 "
    "Ne20 Ne21 Ne22 "
    "Na23 "
    "Mg24 Mg25 Mg26 "
    "Al27 "
    "Si28 Si29 Si30 "
    "P31 "
    "S32 S33 S34 S36 "
    "Cl35 Cl37 "
    "Ar36 Ar38 Ar40 "
    "K39 K40 K41 "
    "Ca40 Ca42 Ca43 Ca44 Ca46 Ca48 "
    "Sc45 "
    "Ti46 Ti47 Ti48 Ti49 Ti50 "
    "V50 V51 "
    "Cr50 Cr52 Cr53 Cr54 "
    "Mn55 "
    "Fe54 Fe56 Fe57 Fe58 "
    "Co59 "
    "Ni58 Ni60 Ni61 Ni62 Ni64 "
    "Cu63 Cu65 "
    "Zn64 Zn66 Zn67 Zn68 Zn70 "
    "Ga69 Ga71 "
    "Ge70 Ge72 Ge73 Ge74 Ge76 "
    "As75 "
    "Se74 Se76 Se77 Se78 Se80 Se82 "
    "Br79 Br81 "
    "Kr78 Kr80 Kr82 Kr83 Kr84 Kr86 "
    "Rb85 Rb87 "
    "Sr84 Sr86 Sr87 Sr88 "
    "Y89 "
    "Zr90 Zr91 Zr92 Zr94 Zr96 "
    "Nb93 "
    "Mo92 Mo94 Mo95 Mo96 Mo97 Mo98 Mo100 "
    "Tc99 "
    "Ru96 Ru98 Ru99 Ru100 Ru101 Ru102 Ru104 "
    "Rh103 "
    "Pd102 Pd104 Pd105 Pd106 Pd108 Pd110 "
    "Ag107 Ag109 "
    "Cd106 Cd108 Cd110 Cd111 Cd112 Cd113 Cd114 Cd116 "
    "In113 In115 "
    "Sn112 Sn114 Sn115 Sn116 Sn117 Sn118 Sn119 Sn120 Sn122 Sn124 "
    "Sb121 Sb123 "
    "Te120 Te122 Te123 Te124 Te125 Te126 Te128 Te130 "
    "I127 "
    "Xe124 Xe126 Xe128 Xe129 Xe130 Xe131 Xe132 Xe134 Xe136 "
    "Cs133 "
    "Ba130 Ba132 Ba134 Ba135 Ba136 Ba137 Ba138 "
    "La138 La139 "
    "Ce136 Ce138 Ce140 Ce142 "
    "Pr141 "
    "Nd142 Nd143 Nd144 Nd145 Nd146 Nd148 Nd150 "
    "Pm147 "
    "Sm144 Sm147 Sm148 Sm149 Sm150 Sm152 Sm154 "
    "Eu151 Eu153 "
    "Gd152 Gd154 Gd155 Gd156 Gd157 Gd158 Gd160 "
    "Tb159 "
    "Dy156 Dy158 Dy160 Dy161 Dy162 Dy163 Dy164 "
    "Ho165 "
    "Er162 Er164 Er166 Er167 Er168 Er170 "
    "Tm169 "
    "Yb168 Yb170 Yb171 Yb172 Yb173 Yb174 Yb176 "
    "Lu175 Lu176 "
    "Hf174 Hf176 Hf177 Hf178 Hf179 Hf180 "
    "Ta180 Ta181 "
    "W180 W182 W183 W184 W186 "
    "Re185 Re187 "
    "Os184 Os186 Os187 Os188 Os189 Os190 Os192 "
    "Ir191 Ir193 "
    "Pt190 Pt192 Pt194 Pt195 Pt196 Pt198 "
    "Au197 "
    "Hg196 Hg198 Hg199 Hg200 Hg201 Hg202 Hg204 "
    "Tl203 Tl205 "
    "Pb204 Pb206 Pb207 Pb208 "
    "Bi209 "
    "Th230 Th232 "
    "Pa231 Pa233 "
    "U233 U234 U235 U236 U238 "
    "Np237 "
    "Pu238 Pu239 Pu240 Pu241 Pu242 "
    "Am241 Am243 "
    "Cm244 Cm245 Cm246 ";

// Extraction skips any run of whitespace, so the trailing space after the last name in
// kExpectedNames yields no empty token.
std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Takes the digits after the element prefix. For "Fe56", element_of gives "Fe" of length 2, so the
// substring is "56" and the result is 56. If element_of returns the whole name, the substring is
// empty and std::stoi throws, so callers pass only names that split into a symbol and a number.
int mass_number(std::string_view name) {
    return std::stoi(std::string(name.substr(element_of(name).size())));
}

// Compares entry by entry, so a misplaced, missing or extra nuclide is reported with its index.
TEST(NuclideTable, HoldsExactlyTheExpectedNamesInOrder) {
    const auto expected = split(kExpectedNames);
    // Checks the hand-written reference against its known count first, so a typing slip in
    // kExpectedNames fails here rather than being blamed on the table.
    ASSERT_EQ(expected.size(), 306u);
    const auto names = nuclide_names();
    ASSERT_EQ(names.size(), expected.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], expected[i]) << i;
}

TEST(NuclideTable, ReferenceMasses) {
    // Atomic Mass Evaluation 2012, rounded to six decimals in u.
    const std::pair<const char*, double> cases[] = {
        {"H1", 1.007825},      {"H2", 2.014102},     {"C12", 12.0},
        {"O16", 15.994915},    {"Fe56", 55.934936},  {"U238", 238.050788},
        {"U235", 235.043930},  {"Pb208", 207.976652}, {"H3", 3.016049},
        {"Cm246", 246.067224},
    };
    // Exact equality is intended: the table holds the same six-decimal values, so a difference in
    // any stored digit fails.
    for (const auto& [name, mass] : cases) {
        const auto m = atomic_mass(name);
        ASSERT_TRUE(m.ok()) << name;
        EXPECT_EQ(*m, mass) << name;
    }
}

TEST(NuclideTable, MassesArePlausible) {
    // Every mass lies within 0.1 u of its mass number (binding energy and the
    // nucleon mass excess shift it by less than that) and has six decimals.
    for (const auto name : nuclide_names()) {
        const double m = *atomic_mass(name);
        // Must pass before mass_number is called: it shows element_of split off a numeric suffix,
        // so std::stoi never sees an empty string.
        ASSERT_NE(element_of(name), name);
        // For Fe56 the mass 55.934936 differs from 56 by about 0.065, inside the bound.
        EXPECT_LT(std::abs(m - mass_number(name)), 0.1) << name;
        // Scaling by 1e6 turns a six-decimal value into a near-integer, e.g. 55.934936 into
        // 55934936. The 1e-3 tolerance absorbs the rounding of the multiplication, while a seventh
        // decimal would leave a gap of at least about 0.1.
        EXPECT_NEAR(m * 1e6, std::round(m * 1e6), 1e-3) << name;
    }
}

TEST(NuclideTable, OrderedByAtomicNumberThenMassNumber) {
    const auto symbols = element_symbols();
    // The search starts at 1 to skip the empty symbol in slot 0. An unknown symbol gives -1, which
    // the check on key.first then reports.
    auto z_of = [&](std::string_view sym) {
        for (std::size_t z = 1; z < symbols.size(); ++z)
            if (symbols[z] == sym) return static_cast<int>(z);
        return -1;
    };
    // Starting at (0, 0) lets the first nuclide pass, since every real key has an atomic number of
    // at least 1.
    std::pair<int, int> prev{0, 0};
    for (const auto name : nuclide_names()) {
        const std::pair<int, int> key{z_of(element_of(name)), mass_number(name)};
        EXPECT_GT(key.first, 0) << name;
        // Pairs compare lexicographically, so (26, 58) < (27, 54) and (26, 56) < (26, 57). The
        // strict comparison also fails on a duplicated nuclide.
        EXPECT_LT(prev, key) << name;
        prev = key;
    }
}

// Checks that kNuclidesByName orders the table indices by name with none repeated, and that
// kElementsByName likewise orders atomic numbers by symbol.
TEST(NuclideTable, NameIndicesAreSortedPermutations) {
    using namespace tables;
    std::set<int> seen;
    for (std::size_t k = 0; k < kNuclideCount; ++k) {
        seen.insert(kNuclidesByName[k]);
        if (k > 0) {
            EXPECT_LT(kNuclides[kNuclidesByName[k - 1]].name, kNuclides[kNuclidesByName[k]].name);
        }
    }
    // A set as large as the table shows that no index appears twice.
    EXPECT_EQ(seen.size(), kNuclideCount);
    std::set<int> zs;
    // The by-symbol element index has kElementCount - 1 entries. The checks below require them all
    // to be distinct and none of them to be 0, the slot of the empty symbol.
    for (std::size_t k = 0; k < kElementCount - 1; ++k) {
        zs.insert(kElementsByName[k]);
        if (k > 0) {
            EXPECT_LT(kElementSymbols[kElementsByName[k - 1]], kElementSymbols[kElementsByName[k]]);
        }
    }
    EXPECT_EQ(zs.size(), kElementCount - 1);
    EXPECT_EQ(zs.count(0), 0u);
}

TEST(ElementSymbols, PeriodicTable) {
    const auto s = element_symbols();
    // There are 119 entries: slot 0 plus atomic numbers 1 to 118, so a symbol is read directly as
    // s[z].
    ASSERT_EQ(s.size(), 119u);
    const std::pair<int, const char*> cases[] = {{0, ""},   {1, "H"},    {26, "Fe"},
                                                 {43, "Tc"}, {92, "U"},  {113, "Nh"},
                                                 {115, "Mc"}, {117, "Ts"}, {118, "Og"}};
    for (const auto& [z, sym] : cases) EXPECT_EQ(s[z], sym) << z;
    // Starts at 1 because slot 0 holds the empty string, which is_element rejects.
    for (std::size_t z = 1; z < s.size(); ++z) EXPECT_TRUE(is_element(s[z])) << s[z];
}

// Lookups match the stored text byte for byte: no case folding, no separators, no trimming and no
// leading zeros in the mass number.
TEST(Lookups, ExactAndCaseSensitive) {
    EXPECT_TRUE(is_nuclide("Fe56"));
    EXPECT_TRUE(is_element("Fe"));
    for (const char* bad :
         {"FE", "fe", "Fe-56", "fe56", "Fe 56", " Fe56", "Fe56 ", "FE56", "Fe056"}) {
        EXPECT_FALSE(is_nuclide(bad)) << bad;
        EXPECT_FALSE(is_element(bad)) << bad;
    }
    EXPECT_FALSE(is_element(""));
    EXPECT_FALSE(is_nuclide(""));
    EXPECT_TRUE(is_element("Og"));
    EXPECT_FALSE(is_element("Fe56"));
    EXPECT_FALSE(is_nuclide("Fe"));  // an element is not a nuclide
    EXPECT_TRUE(is_nuclide("H2"));   // deuterium
    EXPECT_TRUE(is_nuclide("Tc99"));
    EXPECT_TRUE(is_nuclide("Pa231"));
    EXPECT_FALSE(is_nuclide("Ag110_m1"));
    // The explicit length keeps the trailing NUL inside the view. Built from the C string alone,
    // the view would stop at the NUL and the lookup would succeed.
    EXPECT_FALSE(is_nuclide(std::string_view("H1\0", 3)));  // no trimming of NUL either
    EXPECT_FALSE(is_element(std::string_view("H\0", 2)));
}

// Both lookup errors echo the caller's bytes unchanged after a fixed prefix, and their kind tells
// a bad nuclide apart from a bad element.
TEST(Lookups, FailuresCarryTheGivenText) {
    const auto m = atomic_mass("Fe");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::UnknownNuclide);
    EXPECT_EQ(m.error().message(), "unknown nuclide: Fe");
    EXPECT_EQ(atomic_mass("\xc3\xa9").error().message(), "unknown nuclide: \xc3\xa9");

    // Tc is an element without a natural composition, as are all beyond U.
    EXPECT_TRUE(is_element("Tc"));
    // The list mixes elements without a natural composition, an unknown symbol, the empty string,
    // a wrong-case symbol and a nuclide name. All of them fail with UnknownElement.
    for (const char* sym : {"Tc", "Pm", "Po", "Pa", "Np", "Pu", "Og", "Xx", "", "fe", "Fe56"}) {
        const auto a = natural_abundances(sym);
        ASSERT_FALSE(a.ok()) << sym;
        EXPECT_EQ(a.error().kind(), ErrorKind::UnknownElement);
        EXPECT_EQ(a.error().message(), std::string("unknown element: ") + sym);
    }
}

TEST(Abundances, ReferenceRows) {
    using Row = std::vector<std::pair<std::string, double>>;
    // Each row is in ascending mass number, the order natural_abundances returns, and fractions
    // compare exactly with the stored values.
    const std::pair<const char*, Row> cases[] = {
        {"H", {{"H1", 0.999885}, {"H2", 0.000115}}},
        {"He", {{"He3", 1.34e-06}, {"He4", 0.99999866}}},
        {"B", {{"B10", 0.199}, {"B11", 0.801}}},
        {"C", {{"C12", 0.9893}, {"C13", 0.0107}}},
        {"Pb", {{"Pb204", 0.014}, {"Pb206", 0.241}, {"Pb207", 0.221}, {"Pb208", 0.524}}},
        {"Th", {{"Th232", 1.0}}},
        {"U", {{"U234", 5.4e-05}, {"U235", 0.007204}, {"U238", 0.992742}}},
    };
    for (const auto& [sym, row] : cases) {
        const auto a = natural_abundances(sym);
        ASSERT_TRUE(a.ok()) << sym;
        // Checking the length first keeps the index loop below from reading past the end of the
        // returned list.
        ASSERT_EQ(a->size(), row.size()) << sym;
        for (std::size_t i = 0; i < row.size(); ++i) {
            EXPECT_EQ((*a)[i].nuclide, row[i].first);
            EXPECT_EQ((*a)[i].atom_fraction, row[i].second);
        }
    }
}

TEST(Abundances, WholeTableIsConsistent) {
    // 83 elements and 287 pairs; each list in ascending mass number, of its
    // own element, every nuclide with a mass record, summing to 1.
    int elements = 0;
    std::size_t pairs = 0;
    std::set<std::string_view> natural;
    // Visits every slot, including the empty slot 0. Symbols without a composition are skipped, so
    // the element count comes from successful lookups only.
    for (const auto sym : element_symbols()) {
        const auto a = natural_abundances(sym);
        if (!a.ok()) continue;
        ++elements;
        pairs += a->size();
        double sum = 0;
        int prev_a = 0;
        for (const auto& [nuc, frac] : *a) {
            EXPECT_EQ(element_of(nuc), sym);
            EXPECT_TRUE(is_nuclide(nuc)) << nuc;
            // Starting prev_a at 0 lets the first nuclide pass. Requiring a strictly greater
            // number rejects both disorder and duplicates.
            EXPECT_GT(mass_number(nuc), prev_a) << nuc;
            prev_a = mass_number(nuc);
            EXPECT_GT(frac, 0.0) << nuc;
            sum += frac;
            natural.insert(nuc);
        }
        // The tolerance allows for rounding in summed decimal fractions. For U, 0.000054 +
        // 0.007204 + 0.992742 is exactly 1 in decimal but not in binary.
        EXPECT_NEAR(sum, 1.0, 1e-12) << sym;
    }
    EXPECT_EQ(elements, 83);
    EXPECT_EQ(pairs, 287u);
    // Every nuclide is natural except the 19 kept for tritium, fission
    // products and actinides.
    std::vector<std::string_view> extra;
    // nuclide_names is in table order, so extra comes out in that order and is compared with
    // expected_extra as a sequence.
    for (const auto n : nuclide_names())
        if (!natural.count(n)) extra.push_back(n);
    const std::vector<std::string_view> expected_extra = {
        "H3",    "Tc99",  "Pm147", "Th230", "Pa231", "Pa233", "U233",  "U236",  "Np237", "Pu238",
        "Pu239", "Pu240", "Pu241", "Pu242", "Am241", "Am243", "Cm244", "Cm245", "Cm246"};
    EXPECT_EQ(extra, expected_extra);
}

// element_of returns a leading prefix of an uppercase letter and any lowercase letters, but only
// when the rest is a decimal number that fits in 32 bits. Otherwise it returns its input
// unchanged. So "H4294967295" (2^32 - 1) gives "H", one more gives the whole text, and "U"
// followed by 100000 zeros still reads as 0.
TEST(ElementOf, Rule) {
    const std::pair<std::string, std::string> cases[] = {
        {"Fe56", "Fe"},
        {"U235", "U"},
        {"Fe", "Fe"},
        {"H2O", "H2O"},
        {"fe56", "fe56"},
        {"Ag110_m1", "Ag110_m1"},
        {"", ""},
        {"H", "H"},
        {"Abc12", "Abc"},  // any symbol-shaped prefix, known or not
        {"Fe056", "Fe"},   // leading zeros still parse
        {"1H", "1H"},
        {"Fe56 ", "Fe56 "},
        {"FE56", "FE56"},
        {"Fe-56", "Fe-56"},
        {"H4294967295", "H"},            // largest 32-bit number
        {"H4294967296", "H4294967296"},  // 2^32 does not fit
        {"H99999999999999999999", "H99999999999999999999"},
        {"n1", "n1"},
        {"\xc3\x89" "56", "\xc3\x89" "56"},
        {std::string(100000, '9'), std::string(100000, '9')},
        {"U" + std::string(100000, '0'), "U"},  // a long run of zeros is still 0
    };
    // Truncates the streamed input to 20 characters so that failures on the 100000-character cases
    // stay readable.
    for (const auto& [in, out] : cases) EXPECT_EQ(element_of(in), out) << in.substr(0, 20);
}

TEST(Lookups, ConcurrentReadersAgree) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot ok[t], so the counts need no locking. They are read
    // only after every join.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ok, t] {
            // Counts the iterations in which all four lookups match their single-threaded results.
            // A single failure leaves the count below 2000.
            int good = 0;
            for (int k = 0; k < 2000; ++k)
                good += atomic_mass("Fe56").ok() && natural_abundances("U").ok() &&
                        is_element("Og") && nuclide_names().size() == 306;
            ok[t] = good;
        });
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 2000);
}

}  // namespace
}  // namespace corvex
