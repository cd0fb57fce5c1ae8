// Pins the figures of docs/data-validation.md against independent data:
// NIST XCOM photon cross sections and the classic fission-neutron removal
// cross sections.
#include <gtest/gtest.h>

#include <cmath>

#include "corvex/attenuation.hpp"
#include "corvex/data.hpp"
#include "corvex/material.hpp"

using namespace corvex;

TEST(DataValidation, PhotonTotalsAgreeWithXcom) {
    // NIST XCOM totals with coherent scattering, barns per atom, at XCOM's own
    // grid energies away from absorption edges.
    struct Case { const char* el; double e; double xcom; };
    const Case cases[] = {{"H", 1e5, 0.492764}, {"O", 1e5, 4.12174}, {"Fe", 1e6, 5.55922},
                          {"Cu", 2e5, 16.454},  {"W", 1e6, 20.2032}, {"Pb", 5e5, 55.514}};
    for (const auto& c : cases) {
        const double ours = *photon_cross_section(c.el, c.e);
        EXPECT_LT(std::abs(ours / c.xcom - 1.0), 0.01) << c.el << " at " << c.e << ": " << ours;
    }
}

namespace {
double mean_removal_2_to_10_mev(const char* key, double density) {
    auto m = Material::make({{key, 1.0}}, density, "mass");
    EXPECT_TRUE(m.ok());
    double sum = 0.0;
    const int n = 801;
    for (int i = 0; i < n; ++i) {
        const double e = 2e6 + 8e6 * i / (n - 1);
        auto r = macroscopic_cross_section(&*m, Particle::Neutron, e);
        EXPECT_TRUE(r.ok()) << key << " " << e;
        sum += *r;
    }
    return sum / n;
}
}  // namespace

TEST(DataValidation, RemovalNearClassicFissionValues) {
    // Classic removal cross sections (1/cm) are effective fission-spectrum
    // parameters; the 2-10 MeV mean of sigma_t - sigma_el (1 + mubar)/2 lands
    // 10-30 % below them (docs/data-validation.md gives the figures pinned here).
    struct Case { const char* key; double rho; double classic; double report; };
    const Case cases[] = {{"H2O", 1.0, 0.103, 0.0748},
                          {"Fe", 7.874, 0.1576, 0.1406},
                          {"Pb", 11.35, 0.1176, 0.0919}};
    for (const auto& c : cases) {
        const double ours = mean_removal_2_to_10_mev(c.key, c.rho);
        EXPECT_LT(std::abs(ours / c.classic - 1.0), 0.30) << c.key << ": " << ours;
        EXPECT_NEAR(ours, c.report, 0.002 * c.report + 5e-5) << c.key;
    }
}

TEST(DataValidation, IronWindowsKeepTheirPointwiseDepth) {
    // Fe56 lies below its averaging energy up to about 0.8 MeV. Its windows
    // are kept pointwise: at the bottom of each the table gives the removal
    // cross section of the pointwise evaluation (ENDF/B-VII.1 Fe56, NJOY
    // RECONR at 0.1 %, figures of docs/data-validation.md) within the 1 %
    // thinning, where 1/E averages over the ladder bins gave 0.0073 b at
    // 24.5 keV and 0.0705 b at 82 keV.
    struct Case { double e; double pointwise; };
    const Case cases[] = {{24534.03, 0.0031696}, {72893.44, 0.0090141}, {82027.46, 0.0056611},
                          {128881.8, 0.013873}, {137433.9, 0.011197}, {168182.5, 0.013727}};
    for (const auto& c : cases) {
        const double ours = *neutron_cross_section("Fe56", c.e);
        EXPECT_NEAR(ours, c.pointwise, 0.011 * c.pointwise) << "Fe56 at " << c.e << " eV";
    }
}
