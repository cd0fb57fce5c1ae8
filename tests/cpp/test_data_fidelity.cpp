// The compiled-in tables against values computed independently from the
// evaluations (tests/reference/independent_values.py: our own NJOY RECONR run
// read section by section with the elastic mean cosine from MF4, or the
// OpenMC HDF5 file read with openmc.data and its total summed by openmc's
// own reaction components; linear-linear between the evaluation's points),
// and against published data. None of these numbers is read from the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "corvex/data.hpp"

using namespace corvex;

namespace {

double removal(const char* nuclide, double e) {
    const auto v = neutron_cross_section(nuclide, e);
    EXPECT_TRUE(v) << nuclide << " " << e;
    return v ? *v : 0.0;
}

// 1/E-weighted average of the table over [lo, hi]: int sigma dE/E / ln(hi/lo)
// by the trapezoid rule in lethargy on a fine grid (the table is smooth
// between its points; 200,000 steps over 1/10 decade leave 1e-7).
double group_average(const char* nuclide, double lo, double hi) {
    const int n = 200000;
    const double u0 = std::log(lo), du = (std::log(hi) - u0) / n;
    double sum = 0.0;
    for (int k = 0; k <= n; ++k) {
        const double w = (k == 0 || k == n) ? 0.5 : 1.0;
        sum += w * removal(nuclide, std::exp(u0 + k * du));
    }
    return sum * du / (std::log(hi) - std::log(lo));
}

struct Point {
    const char* nuclide;
    double energy_ev;
    double removal_b;
};

}  // namespace

// Ca40 (OpenMC HDF5, ENDF/B-VII.1): the file marks MT 103-107 redundant and
// gives the level-wise MT 600-849; counting them, the total at 9.3 MeV is
// 2.6319 b. Without them the removal came out 60 % low. Fe54 rises from
// 1.14 b to 2.83 b across 3.2 keV at 1.774 MeV and Pb208 from 1.49 b to
// 2.97 b across 6.6 keV at 2.389 MeV, linear between the evaluation's
// points: a log-log table that only reproduces the points misses the middle
// of such a step by up to 7.5 % (Fe54) and 4.4 % (Pb208).
TEST(DataFidelity, RemovalBetweenTheEvaluatedPoints) {
    const Point cases[] = {
        {"Ca40", 8.5e6, 1.47442},     {"Ca40", 9.3e6, 1.45333},
        {"Fe54", 1.7735e6, 1.6165},   {"Fe54", 1.7742e6, 1.98726}, {"Fe54", 1.775e6, 2.41099},
        {"Pb208", 2.3875e6, 1.94179}, {"Pb208", 2.3887e6, 2.29336}, {"Pb208", 2.39e6, 2.67422},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(removal(c.nuclide, c.energy_ev) / c.removal_b, 1.0, 0.01)
            << c.nuclide << " at " << c.energy_ev << " eV";
    }
}

// Below the averaging energy the tables hold 1/E-weighted averages; over
// every 1/10-decade group they keep the pointwise int sigma dE/E. Before,
// the bin averages were joined log-log to the pointwise window minima and
// Cu63 501-631 eV came out 38 % low, Cd113 398-501 eV 41 % low.
TEST(DataFidelity, ResonanceGroupAveragesKeepTheirArea) {
    struct Group {
        const char* nuclide;
        double lo, hi, average_b;
    };
    const Group groups[] = {
        {"Cu63", 398.107, 501.187, 2.06996},  {"Cu63", 501.187, 630.957, 16.5404},
        {"Cu63", 10000.0, 12589.3, 6.70382},  {"Cd113", 398.107, 501.187, 13.4924},
        {"Cd113", 501.187, 630.957, 8.78517},
    };
    for (const auto& g : groups) {
        EXPECT_NEAR(group_average(g.nuclide, g.lo, g.hi) / g.average_b, 1.0, 0.01)
            << g.nuclide << " " << g.lo << "-" << g.hi << " eV";
    }
}

// Th232 has no evaluation here. Published thermal data (Mughabghab 2006:
// capture 7.35 b; Sears 1992: scattering 13.36 b) give a removal of about
// 7.35 + 13.36 / 2 = 14.0 b at 0.0253 eV; the stand-in named by the file
// list, Th233, gave 1324 b. The stand-in now chosen by those published
// values (tools/gen_data/surrogates.py) is within a factor 2 of them. Likewise Pu239 (fission 747.4 b, capture 270.3 b, scattering
// 7.9 b: 1021.7 b) and Gd154 (capture 85 b, scattering 13 b: 91.5 b), which
// borrowed Gd155 (60,780 b).
TEST(DataFidelity, SurrogatesNearTheirPublishedThermalRemoval) {
    const Point cases[] = {{"Th232", 0.0253, 14.0}, {"Pu239", 0.0253, 1021.7},
                           {"Gd154", 0.0253, 91.5}, {"Re185", 0.0253, 117.3},
                           {"Re187", 0.0253, 82.2}};
    for (const auto& c : cases) {
        const double ratio = removal(c.nuclide, c.energy_ev) / c.removal_b;
        EXPECT_GT(ratio, 0.5) << c.nuclide;
        EXPECT_LT(ratio, 2.0) << c.nuclide;
    }
}

// Capture lines at thermal energy stay at their energies (a merged line moves
// by at most 0.5 %) and keep their production: values from our own NJOY
// run (RECONR + ACER) read with openmc.data, reaction cross section x yield.
// Merging had moved Si28 4.934 MeV to 4.839 MeV, Si28 3.539 MeV to 3.489 MeV
// and Cd113 0.651 MeV to 0.657 MeV, and put 70 % too much production at
// N14 5.269 MeV. Holding only the lines' summed photon-energy production
// had left N14 10.829 MeV 3.6 % and the Cd113 capture lines 2.8 % high; each
// line carrying a meaningful share is now held on its own, within 1 %.
TEST(DataFidelity, CaptureLinesAtTheirEnergies) {
    struct Line {
        const char* nuclide;
        double energy_ev, production_b, tolerance;
    };
    const Line lines[] = {
        {"Si28", 4933888.0, 0.121646, 0.01},   {"Si28", 3538966.0, 0.129308, 0.01},
        {"N14", 10829100.0, 0.0107475, 0.01},  {"N14", 5269200.0, 0.02241, 0.01},
        {"Cd113", 558456.0, 12962.0, 0.01},    {"Cd113", 651252.0, 1710.0, 0.01},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(std::string(l.nuclide) + " " + std::to_string(l.energy_ev));
        const auto got = secondary_photon_lines(l.nuclide, 0.0253);
        // The compiled lines within 0.5 % of the evaluated energy carry its
        // production (a merged line carries its partners' too, at most
        // 0.5 % away).
        double sum = 0.0, nearest = 1.0;
        for (const auto& g : got) {
            const double d = std::abs(g.energy_ev / l.energy_ev - 1.0);
            nearest = std::min(nearest, d);
            if (d <= 0.005) sum += g.cross_section_b;
        }
        EXPECT_LE(nearest, 0.005);
        EXPECT_NEAR(sum / l.production_b, 1.0, l.tolerance);
    }
}

// Every evaluated line keeps a compiled line within 0.5 % of its energy, also
// where the lines were merged twice (in thinning and again to fit the size
// budget: the second merge had moved the Sc45 capture lines by 0.62 % and the
// Cl35 0.5127 MeV line by 0.75 %). Energies as evaluated in ENDF/B-VIII.1
// (MF12/MF6 photon energies), at incident energies where each is produced.
TEST(DataFidelity, MergedLinesStayWithinHalfAPercent) {
    struct Cluster {
        const char* nuclide;
        double incident_ev;
        std::vector<double> lines_ev;
    };
    const Cluster clusters[] = {
        {"Sc45", 0.0253,
         {4815100.0, 4823100.0, 4837200.0, 4854400.0, 4870200.0, 4877100.0, 4883800.0,
          4891800.0}},
        {"Cl35", 0.0253, {508866.0, 514536.1, 517073.4}},
        {"Cl35", 7.5e6, {512700.0}},
    };
    for (const auto& c : clusters) {
        const auto got = secondary_photon_lines(c.nuclide, c.incident_ev);
        for (const double e : c.lines_ev) {
            double nearest = 1.0;
            for (const auto& g : got) nearest = std::min(nearest, std::abs(g.energy_ev / e - 1.0));
            EXPECT_LE(nearest, 0.005) << c.nuclide << " " << e << " eV at " << c.incident_ev;
        }
    }
}
