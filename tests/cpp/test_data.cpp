/*
 * Checks the bundled neutron, photon and dose tables and the lookups built on them. A shared
 * helper asserts that each table set is ordered by name and that each table has matched, ordered
 * energy and value arrays. The tests then compare lookups with reference values, probe the grid
 * ends and the out-of-range errors, check that a TableSweep batch run gives the same numbers as
 * the single-point index lookups in both sorted and shuffled order, and check how dose geometry
 * names are matched. No test shares state with another; each reads the tables through the accessor
 * functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "corvex/data.hpp"
#include "corvex/interpolation.hpp"

using namespace corvex;

namespace {
const double kInf = std::numeric_limits<double>::infinity();

// Relative difference measured against b, so b is always the reference value; every call below
// passes a nonzero expected value there.
double rel(double a, double b) { return std::abs(a - b) / std::abs(b); }

// Passing false lets neighbouring energies be equal, which only the neutron tables need; photon
// and dose tables must rise strictly at every step.
void expect_tables_well_formed(std::span<const DataTable> tables, bool strictly_increasing) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const DataTable& t = tables[i];
        SCOPED_TRACE(std::string(t.name));
        if (i > 0) {
            EXPECT_LT(tables[i - 1].name, t.name);  // sorted and unique: binary search works
        }
        // At least two points means at least one interval, so there is always something to
        // interpolate across.
        ASSERT_GE(t.energy.size(), 2u);
        ASSERT_EQ(t.energy.size(), t.values.size());
        for (std::size_t k = 1; k < t.energy.size(); ++k) {
            if (strictly_increasing) {
                ASSERT_LT(t.energy[k - 1], t.energy[k]) << "at " << k;
            } else {
                ASSERT_LE(t.energy[k - 1], t.energy[k]) << "at " << k;
            }
        }
        // The final interval must not be empty, or the last energy could not be evaluated.
        EXPECT_LT(t.energy[t.energy.size() - 2], t.energy.back());
        // Rejects NaN, infinities and negative values, because isfinite is false for the first
        // two.
        for (double v : t.values) ASSERT_TRUE(std::isfinite(v) && v >= 0.0);
    }
}
}  // namespace

TEST(DataTables, WellFormed) {
    expect_tables_well_formed(neutron_tables(), false);
    expect_tables_well_formed(photon_tables(), true);
    expect_tables_well_formed(dose_tables(Particle::Neutron), true);
    expect_tables_well_formed(dose_tables(Particle::Photon), true);
    // Every photon table spans exactly [1, 1e11] eV, which is why the Fe grid-end test below can
    // use 1.0 and 1e11 as its bounds.
    ASSERT_EQ(photon_tables().size(), 100u);
    for (const DataTable& t : photon_tables()) {
        EXPECT_EQ(t.energy.front(), 1.0);
        EXPECT_EQ(t.energy.back(), 1e11);
    }
    // The shared 1e-5 eV lower bound is what the H1 lower-edge checks further down rely on.
    for (const DataTable& t : neutron_tables()) EXPECT_EQ(t.energy.front(), 1e-5) << t.name;
}

TEST(TableSweep, RunGivesTheLookupsNumbersInAnyOrder) {
    // Lead's photon table has absorption edges (steps one ulp wide) and
    // H-1's neutron table a long grid: every grid point, the midpoints and
    // points outside, ascending and then in a shuffled order, exactly as the
    // single lookup gives them.
    const std::size_t pb = *find_photon_table("Pb"), h1 = *find_neutron_table("H1");
    // Each case pairs a table and its precomputed log array with the single-point index lookup
    // that the sweep's results must reproduce.
    struct Case {
        const DataTable& table;
        const double* logs;
        Result<double> (*lookup)(std::size_t, double);
        std::size_t index;
    };
    const Case cases[] = {
        {photon_tables()[pb], photon_table_logs(pb), photon_cross_section_at, pb},
        {neutron_tables()[h1], neutron_table_logs(h1), neutron_cross_section_at, h1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table.name));
        // Half the lowest energy and twice the highest lie outside the grid, so both must come
        // back as not found.
        std::vector<double> x{c.table.energy.front() / 2, c.table.energy.back() * 2};
        for (std::size_t k = 0; k < c.table.energy.size(); ++k) {
            x.push_back(c.table.energy[k]);
            // A midpoint falls inside each interval; across a one-ulp edge the rounded midpoint
            // equals one of the two endpoints, so the run can hold duplicates.
            if (k > 0) x.push_back((c.table.energy[k - 1] + c.table.energy[k]) / 2);
        }
        std::sort(x.begin(), x.end());
        std::vector<double> shuffled = x;
        // The fixed seed keeps the shuffled order the same on every run, so a failure can be
        // reproduced.
        std::mt19937 rng(5);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        for (const std::vector<double>* run : {&x, &shuffled}) {
            // Out is prefilled with -1, so a slot the sweep never writes shows up as -1 rather
            // than as a stale value.
            std::vector<double> ln_x(run->size()), out(run->size(), -1.0);
            // The caller supplies the natural log of each energy alongside the energy itself.
            std::transform(run->begin(), run->end(), ln_x.begin(), [](double e) { return std::log(e); });
            // A plain bool array is used because std::vector<bool> has no contiguous bool storage
            // from which a span could be formed.
            const std::unique_ptr<bool[]> found(new bool[run->size()]);
            TableSweep sweep(c.table, c.logs);
            sweep.run(*run, ln_x, out, std::span(found.get(), run->size()));
            for (std::size_t j = 0; j < run->size(); ++j) {
                const Result<double> want = c.lookup(c.index, (*run)[j]);
                // Found must agree with the lookup's success, so points outside the grid are
                // rejected in the same way by both paths.
                ASSERT_EQ(found[j], want.ok()) << (*run)[j];
                if (!want.ok()) continue;
                // (A NaN at the lower point of a one-ulp edge, as the lookup has it.)
                if (!(std::isnan(*want) && std::isnan(out[j]))) {
                    EXPECT_EQ(out[j], *want) << (*run)[j];
                }
            }
        }
    }
}

TEST(PhotonCrossSection, MatchesEvaluatedReferenceValues) {
    // ENDF/B-VIII.1 photoatomic totals (barns per atom); our tables are
    // thinned to 0.1 %, allow 0.3 % for the reference's rounding.
    struct Case { const char* el; double e; double want; };
    const Case cases[] = {{"H", 1e6, 0.2111}, {"Fe", 1e6, 5.552}, {"Pb", 1e6, 24.35},
                          {"Pb", 1e5, 1910.0}};
    for (const auto& c : cases) {
        auto r = photon_cross_section(c.el, c.e);
        ASSERT_TRUE(r.ok()) << c.el;
        EXPECT_LT(rel(*r, c.want), 3e-3) << c.el << " at " << c.e << ": " << *r;
    }
}

TEST(PhotonCrossSection, ErrorsAndGridEnds) {
    auto unknown = photon_cross_section("Xx", 1e6);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "unknown element: Xx");
    EXPECT_FALSE(photon_cross_section("fe", 1e6).ok());  // case-sensitive
    EXPECT_TRUE(photon_cross_section("Fe", 1.0).ok());
    EXPECT_TRUE(photon_cross_section("Fe", 1e11).ok());
    // The largest double below 1.0 fails, so the lower bound is inclusive at exactly the first
    // grid energy.
    auto low = photon_cross_section("Fe", std::nextafter(1.0, 0.0));
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error().kind(), ErrorKind::EnergyOutOfRange);
    EXPECT_EQ(low.error().text(), "Fe");
    // Numbers 1 and 2 of the error hold the table's low and high bounds, the same pair the range
    // messages print.
    EXPECT_EQ(low.error().number(1), 1.0);
    EXPECT_EQ(low.error().number(2), 1e11);
    auto high = photon_cross_section("Fe", std::nextafter(1e11, kInf));
    ASSERT_FALSE(high.ok());
    EXPECT_EQ(high.error().kind(), ErrorKind::EnergyOutOfRange);
}

TEST(PhotonCrossSection, AbsorptionEdgeIsAStepOneUlpWide) {
    // Lead K edge at 88.0045 keV: the cross section jumps by a factor of about 5.
    const DataTable& pb = photon_tables()[*find_photon_table("Pb")];
    // The scan keeps the largest step-up ratio between 50 and 200 keV; k starts at 1, so k - 1
    // stays a valid index even if nothing is found.
    std::size_t k = 1;
    double best = 0.0;
    for (std::size_t i = 1; i < pb.energy.size(); ++i) {
        if (pb.energy[i] > 5e4 && pb.energy[i] < 2e5 && pb.values[i] / pb.values[i - 1] > best) {
            best = pb.values[i] / pb.values[i - 1];
            k = i;
        }
    }
    EXPECT_GT(best, 4.0);
    // The points on either side of the jump are adjacent doubles, so no energy lies between them.
    EXPECT_EQ(std::nextafter(pb.energy[k - 1], kInf), pb.energy[k]);
    EXPECT_NEAR(pb.energy[k], 88005.0, 20.0);  // EPICS2023 places it at 88011 eV
    // At the edge energy the value above the edge applies.
    EXPECT_EQ(*photon_cross_section("Pb", pb.energy[k]), pb.values[k]);
}

TEST(DoseCoefficient, Icrp116RowsExactly) {
    struct Case { Particle p; const char* g; double e; double want; };
    const Case cases[] = {
        {Particle::Photon, "AP", 1e4, 0.0685},   {Particle::Photon, "AP", 1e6, 4.49},
        {Particle::Photon, "ISO", 1e6, 3.25},    {Particle::Neutron, "AP", 1e-3, 3.09},
        {Particle::Neutron, "AP", 1e6, 301.0},   {Particle::Neutron, "ISO", 1e10, 1320.0},
    };
    for (const auto& c : cases) {
        auto r = dose_coefficient(c.p, DoseGeometry::named(c.g), c.e);
        ASSERT_TRUE(r.ok()) << c.g << " " << c.e;
        // A relative tolerance of 1e-12 means grid-point energies must return the tabulated row
        // almost exactly.
        EXPECT_NEAR(*r, c.want, 1e-12 * c.want) << c.g << " " << c.e;
    }
    EXPECT_EQ(dose_tables(Particle::Photon)[0].energy.size(), 55u);
    EXPECT_EQ(dose_tables(Particle::Neutron)[0].energy.size(), 68u);
}

TEST(DoseCoefficient, GeometryUpperCasing) {
    const double ap = *dose_coefficient(Particle::Photon, DoseGeometry::named("AP"), 1e6);
    for (const char* g : {"ap", "Ap", "aP"}) EXPECT_EQ(*dose_coefficient(Particle::Photon, DoseGeometry::named(g), 1e6), ap);
    const double iso = *dose_coefficient(Particle::Photon, DoseGeometry::named("ISO"), 1e6);
    // U+0131 (dotless i) and U+017F (long s) upper-case to I and S.
    EXPECT_EQ(*dose_coefficient(Particle::Photon, DoseGeometry::named("\xC4\xB1so"), 1e6), iso);
    EXPECT_EQ(*dose_coefficient(Particle::Photon, DoseGeometry::named("i\xC5\xBFo"), 1e6), iso);
    EXPECT_EQ(*dose_coefficient(Particle::Neutron, DoseGeometry::named("rlat"), 1e6),
              *dose_coefficient(Particle::Neutron, DoseGeometry::named("RLAT"), 1e6));
    // A trailing space, an empty string, a prefix, a longer name and an accented letter are all
    // rejected, and the error text echoes the input unchanged.
    for (const char* bad : {"XY", "AP ", "", "A", "ISOX", "\xC3\xA1p", "APAPAPAP"}) {
        auto r = dose_coefficient(Particle::Photon, DoseGeometry::named(bad), 1e6);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::UnknownDoseGeometry);
        EXPECT_EQ(r.error().text(), bad);
    }
    EXPECT_EQ(dose_coefficient(Particle::Photon, DoseGeometry::named("XY"), 1e6).error().message(),
              "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)");
}

TEST(DoseCoefficient, OutOfRangeLabelKeepsGeometryAsGiven) {
    // 5e3 eV is below the photon dose table's first energy of 1e4 eV, as the expected message
    // shows.
    auto r = dose_coefficient(Particle::Photon, DoseGeometry::named("AP"), 5e3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "energy 5000 eV is outside data range [10000, 10000000000] for nuclide photon dose AP");
    auto n = dose_coefficient(Particle::Neutron, DoseGeometry::named("ap"), 2e10);
    ASSERT_FALSE(n.ok());
    // The label carries the geometry exactly as given, lower case here, and not the matched
    // canonical name.
    EXPECT_EQ(n.error().text(), "neutron dose ap");
    EXPECT_TRUE(dose_coefficient(Particle::Neutron, DoseGeometry::named("AP"), 1e-3).ok());
    // The neutron dose lower bound of 1e-3 eV is inclusive; the next double below it is rejected.
    EXPECT_FALSE(dose_coefficient(Particle::Neutron, DoseGeometry::named("AP"), std::nextafter(1e-3, 0.0)).ok());
    EXPECT_TRUE(dose_coefficient(Particle::Neutron, DoseGeometry::named("AP"), 1e10).ok());
}

TEST(NeutronCrossSection, HydrogenRemovalAgreesWithHandValues) {
    // H1: non-elastic is capture only; elastic CM scattering is isotropic
    // below ~10 MeV, so sigma_rem ~ sigma_el / 2 + sigma_c.
    struct Case { double e; double want; double tol; };
    // The hand estimate is allowed 1 % at 1 eV and 1 MeV but 2 % at 14 MeV, where the
    // isotropic-scattering approximation holds less well.
    const Case cases[] = {{1.0, 10.27, 0.01}, {1e6, 2.127, 0.01}, {1.4e7, 0.351, 0.02}};
    for (const auto& c : cases) {
        auto r = neutron_cross_section("H1", c.e);
        ASSERT_TRUE(r.ok());
        EXPECT_LT(rel(*r, c.want), c.tol) << c.e << ": " << *r;
    }
}

TEST(NeutronCrossSection, LookupErrorsAndIndexForm) {
    auto unknown = neutron_cross_section("Fe", 1e6);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "unknown nuclide: Fe");
    // Lookup by name is case-sensitive, so "h1" is not found.
    EXPECT_FALSE(neutron_cross_section("h1", 1e6).ok());
    auto high = neutron_cross_section("H1", 2.5e7);
    ASSERT_FALSE(high.ok());
    EXPECT_EQ(high.error().message(),
              "energy 25000000 eV is outside data range [0.00001, 20000000] for nuclide H1");
    EXPECT_FALSE(neutron_cross_section("H1", std::nextafter(1e-5, 0.0)).ok());
    EXPECT_TRUE(neutron_cross_section("H1", 1e-5).ok());
    EXPECT_TRUE(neutron_cross_section("H1", 2e7).ok());
    // NaN fails every comparison, so it is reported as an error and not interpolated.
    EXPECT_FALSE(neutron_cross_section("H1", std::numeric_limits<double>::quiet_NaN()).ok());

    const auto idx = find_neutron_table("H1");
    ASSERT_TRUE(idx);
    EXPECT_EQ(neutron_tables()[*idx].name, "H1");
    // The index form and the name form must agree exactly at both grid ends and at interior
    // points.
    for (double e : {1e-5, 0.0253, 1e3, 1e6, 2e7}) {
        EXPECT_EQ(*neutron_cross_section_at(*idx, e), *neutron_cross_section("H1", e));
    }
    // Their errors compare equal as well, so the index form reports the nuclide in the same way as
    // the name form.
    EXPECT_EQ(neutron_cross_section_at(*idx, 3e7).error(), neutron_cross_section("H1", 3e7).error());
    EXPECT_FALSE(find_neutron_table("Xx1"));
    EXPECT_FALSE(find_photon_table(""));
}

#include "corvex/nuclide_data.hpp"

TEST(DataTables, EveryMaterialNuclideHasNeutronAndPhotonData) {
    // Any resolved composition can be looked up: every nuclide of the mass
    // table has a removal record, and its element a photon record.
    ASSERT_EQ(nuclide_names().size(), 306u);
    for (std::string_view n : nuclide_names()) {
        EXPECT_TRUE(find_neutron_table(n)) << n;
        EXPECT_TRUE(find_photon_table(element_of(n))) << n;
    }
    // Since all 306 names have tables, the other 238 neutron tables go beyond the mass table; n1
    // and Ag110_m1 are checked by name.
    EXPECT_EQ(neutron_tables().size(), 544u);
    EXPECT_TRUE(find_neutron_table("n1"));
    EXPECT_TRUE(find_neutron_table("Ag110_m1"));
}
