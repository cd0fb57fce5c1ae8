#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "corvex/data.hpp"
#include "corvex/interpolation.hpp"

using namespace corvex;

namespace {

// The production of the line nearest to energy_ev (within tol_ev), 0 if none.
double line_near(const std::vector<PhotonLine>& lines, double energy_ev, double tol_ev) {
    double best = 0.0, dist = tol_ev;
    for (const auto& l : lines) {
        if (std::abs(l.energy_ev - energy_ev) <= dist) {
            dist = std::abs(l.energy_ev - energy_ev);
            best = l.cross_section_b;
        }
    }
    return best;
}

// The highest node of the common photon grid (10^8.5 eV): a spectrum that
// reaches it has no zero node after its support.
constexpr double kTopNode = 3.1622776601683795e8;

template <class V>
double trapezoid_area(std::span<const double> e, std::span<const V> p) {
    double area = 0.0;
    for (std::size_t j = 1; j < e.size(); ++j) {
        area += (e[j] - e[j - 1]) * 0.5 * (static_cast<double>(p[j - 1]) + static_cast<double>(p[j]));
    }
    return area;
}

const ProductionRecord& record(std::string_view name) {
    const auto idx = find_production_record(name);
    EXPECT_TRUE(idx) << name;
    return production_records()[*idx];
}

}  // namespace

TEST(GammaProduction, RecordsWellFormed) {
    const auto recs = production_records();
    ASSERT_GT(recs.size(), 0u);
    for (std::size_t r = 0; r < recs.size(); ++r) {
        const auto& rec = recs[r];
        SCOPED_TRACE(std::string(rec.name));
        if (r > 0) {
            EXPECT_LT(recs[r - 1].name, rec.name);
        }
        EXPECT_TRUE(rec.lines != nullptr || !rec.continuum.empty());
        if (rec.lines != nullptr) {
            const auto& b = *rec.lines;
            ASSERT_GE(b.energy.size(), 2u);
            EXPECT_LT(b.energy[b.energy.size() - 2], b.energy.back());
            for (std::size_t j = 1; j < b.energy.size(); ++j) ASSERT_LE(b.energy[j - 1], b.energy[j]);
            for (std::size_t k = 0; k < b.line_energies.size(); ++k) {
                ASSERT_GT(b.line_energies[k], 0.0);
                ASSERT_LE(b.first[k], b.energy.size());
            }
        }
        for (const auto& c : rec.continuum) {
            ASSERT_GE(c.energy.size(), 2u);
            ASSERT_EQ(c.energy.size(), c.cross_section.size());
            ASSERT_FALSE(c.spectra.empty());
            ASSERT_EQ(c.incident_energies.size(), c.spectra.size());
            for (std::size_t s = 0; s < c.spectra.size(); ++s) {
                EXPECT_EQ(c.incident_energies[s], c.spectra[s].incident_energy);
                if (s > 0) {
                    EXPECT_LT(c.spectra[s - 1].incident_energy, c.spectra[s].incident_energy);
                }
                const auto& sp = c.spectra[s];
                ASSERT_GE(sp.energy.size(), 2u);
                ASSERT_EQ(sp.energy.size(), sp.density.size());
                // A probability density over the photon energy: unit area
                // under the trapezoid rule on its nodes, by which the coupled
                // dose integrates it (to the float32 rounding of the densities).
                EXPECT_NEAR(trapezoid_area(sp.energy, sp.density), 1.0, 1e-6);
                EXPECT_GE(*std::min_element(sp.density.begin(), sp.density.end()), 0.0f);
                // Every spectrum of a reaction starts at the same node of
                // the common photon grid, so each grid is a prefix of the
                // longer ones and blending reads both spectra at their own
                // nodes; past its end a spectrum reads as zero.
                EXPECT_EQ(sp.energy.front(), c.spectra[0].energy.front());
                if (sp.energy.back() < kTopNode) {
                    EXPECT_EQ(sp.density.back(), 0.0);
                }
                const auto& ref = c.spectra[0].energy.size() > sp.energy.size() ? c.spectra[0] : sp;
                const auto& shorter = &ref == &sp ? c.spectra[0] : sp;
                EXPECT_TRUE(std::equal(shorter.energy.begin(), shorter.energy.end(), ref.energy.begin()));
            }
        }
    }
}

TEST(GammaProduction, HydrogenCaptureLineFollowsOneOverV) {
    // The evaluation gives the capture photon in file 6 at 2223.3 keV (the
    // binding energy 2224.6 keV less the deuteron recoil); 0.332 b at thermal.
    const auto thermal = secondary_photon_lines("H1", 0.0253);
    ASSERT_EQ(thermal.size(), 1u);
    EXPECT_NEAR(thermal[0].energy_ev, 2.2246e6, 2e3);
    EXPECT_NEAR(thermal[0].cross_section_b, 0.332, 0.004);
    // 1/v: a quarter of the energy, twice the cross section.
    for (double e : {1e-3, 1.0, 100.0}) {
        const auto l = secondary_photon_lines("H1", e);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_NEAR(l[0].cross_section_b * std::sqrt(e / 0.0253), thermal[0].cross_section_b,
                    0.01 * thermal[0].cross_section_b) << e;
    }
    EXPECT_TRUE(secondary_photon_continuum("H1", 0.0253).empty());
}

TEST(GammaProduction, IronInelasticLineHasItsThreshold) {
    // Fe56 first excited state at 846.8 keV: threshold 846.8 keV x 57/56 = 0.862 MeV.
    EXPECT_EQ(line_near(secondary_photon_lines("Fe56", 0.80e6), 846778.0, 1e3), 0.0);
    EXPECT_EQ(line_near(secondary_photon_lines("Fe56", 2.4e5), 846778.0, 1e3), 0.0);
    const double at1 = line_near(secondary_photon_lines("Fe56", 1.0e6), 846778.0, 1e3);
    const double at14 = line_near(secondary_photon_lines("Fe56", 1.4e7), 846778.0, 1e3);
    EXPECT_GT(at1, 0.1);  // about 0.5-0.8 b between 1 and 2 MeV
    // At 14 MeV the evaluation gives much of the cascade as continuum
    // spectra; the discrete part of the line is still there.
    EXPECT_GT(at14, 0.05);
}

TEST(GammaProduction, OxygenLineAt14MeV) {
    // O16 first excited 0+ state decays by pairs; the 6.13 MeV 3- state emits the line.
    const double y = line_near(secondary_photon_lines("O16", 1.4e7), 6.1299e6, 2e3);
    EXPECT_GT(y, 0.05);
    EXPECT_LT(y, 0.5);
    EXPECT_EQ(line_near(secondary_photon_lines("O16", 5e6), 6.1299e6, 2e3), 0.0);  // below threshold
}

TEST(GammaProduction, LinesAreInterpolatedOnTheSharedGrid) {
    const auto& b = *record("Fe56").lines;
    // At a grid point a line's value is the stored one (log-log of the bracket start).
    const std::size_t j = b.energy.size() / 2;
    const auto at = secondary_photon_lines("Fe56", b.energy[j]);
    std::size_t n = 0;
    for (std::size_t k = 0; k < b.line_energies.size(); ++k) {
        const auto full = b.line_cross_section(k);
        const double want = interpolate_log_log(b.energy, full, b.energy[j]).value_or(0.0);
        if (want > 0.0) {
            ASSERT_LT(n, at.size());
            EXPECT_EQ(at[n].energy_ev, b.line_energies[k]);
            EXPECT_EQ(at[n].cross_section_b, want);
            ++n;
        }
    }
    EXPECT_EQ(n, at.size());
    // Outside the shared grid: no lines.
    EXPECT_TRUE(secondary_photon_lines("Fe56", std::nextafter(b.energy.back(), 1e300)).empty());
}

TEST(GammaProduction, ContinuumSpectraChosenAndBlended) {
    // Find a continuum reaction with at least three spectra and production at
    // a middle tabulated incident energy.
    const ContinuumReaction* cr = nullptr;
    std::string name;
    std::size_t ridx = 0;
    for (const auto& rec : production_records()) {
        for (std::size_t r = 0; r < rec.continuum.size() && cr == nullptr; ++r) {
            const auto& c = rec.continuum[r];
            if (c.spectra.size() < 3) continue;
            const double e = c.spectra[1].incident_energy;
            if (interpolate_log_log(c.energy, c.cross_section, e).value_or(0.0) > 0.0 &&
                interpolate_log_log(c.energy, c.cross_section, c.spectra.back().incident_energy)
                        .value_or(0.0) > 0.0) {
                cr = &c;
                name = rec.name;
                ridx = r;
            }
        }
        if (cr) break;
    }
    ASSERT_NE(cr, nullptr);
    SCOPED_TRACE(name);
    auto component = [&](double e) {
        // The component of our reaction: count the positive reactions before it.
        const auto all = secondary_photon_continuum(name, e);
        const auto& rec = production_records()[*find_production_record(name)];
        std::size_t pos = 0;
        for (std::size_t r = 0; r < ridx; ++r) {
            const auto& c = rec.continuum[r];
            if (interpolate_log_log(c.energy, c.cross_section, e).value_or(0.0) > 0.0) ++pos;
        }
        return all.at(pos);
    };
    // At a tabulated incident energy: that spectrum's densities on the chosen grid.
    const auto& s1 = cr->spectra[1];
    const auto& s2 = cr->spectra[2];
    const auto c1 = component(s1.incident_energy);
    const auto& grid = s2.energy.size() > s1.energy.size() ? s2.energy : s1.energy;
    ASSERT_EQ(c1.energy.size(), grid.size());
    for (std::size_t j = 0; j < grid.size(); ++j) {
        EXPECT_EQ(c1.energy[j], grid[j]);
        EXPECT_EQ(c1.density[j], interpolate_log_log(s1.energy, s1.density, grid[j]).value_or(0.0));
    }
    EXPECT_EQ(c1.cross_section_b,
              *interpolate_log_log(cr->energy, cr->cross_section, s1.incident_energy));
    // Half way between two tabulated energies: the mean of the two densities.
    const double mid = 0.5 * (s1.incident_energy + s2.incident_energy);
    const auto cm = component(mid);
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const double a = interpolate_log_log(s1.energy, s1.density, grid[j]).value_or(0.0);
        const double b = interpolate_log_log(s2.energy, s2.density, grid[j]).value_or(0.0);
        EXPECT_NEAR(cm.density[j], 0.5 * (a + b), 1e-12 * (a + b) + 1e-300);
    }
    // Above the last tabulated incident energy (while production lasts): the last spectrum.
    const auto& last = cr->spectra.back();
    const double above = std::nextafter(last.incident_energy, 1e300);
    if (interpolate_log_log(cr->energy, cr->cross_section, above).value_or(0.0) > 0.0) {
        const auto ca = component(above);
        EXPECT_TRUE(std::equal(ca.density.begin(), ca.density.end(), last.density.begin(),
                               last.density.end()));
    }
}

TEST(GammaProduction, NoDataMeansNoPhotons) {
    for (const char* n : {"Mn55", "W180", "Xx1", ""}) {
        EXPECT_FALSE(find_production_record(n)) << n;
        EXPECT_TRUE(secondary_photon_lines(n, 1e6).empty()) << n;
        EXPECT_TRUE(secondary_photon_continuum(n, 1e6).empty()) << n;
    }
}

TEST(GammaProduction, EveryContinuumComponentIsAUnitDensity) {
    // Whatever the incident energy, a component is one tabulated spectrum or
    // a linear blend of two: its photon-energy density must integrate to 1,
    // or the coupled dose would create or lose photons. Checked over every
    // record at energies from thermal to 50 MeV and at the midpoints between
    // tabulated incident energies, where the blend weights are 1/2.
    const auto recs = production_records();
    std::size_t checked = 0;
    for (const auto& rec : recs) {
        SCOPED_TRACE(std::string(rec.name));
        std::vector<double> energies;
        for (int k = 0; k <= 14; ++k) energies.push_back(0.0253 * std::pow(10.0, 9.3 * k / 14.0));
        for (const auto& c : rec.continuum) {
            for (std::size_t s = 0; s + 1 < c.spectra.size(); ++s) {
                energies.push_back(0.5 * (c.spectra[s].incident_energy + c.spectra[s + 1].incident_energy));
            }
        }
        for (double e : energies) {
            for (const auto& cc : secondary_photon_continuum(rec.name, e)) {
                const double area = trapezoid_area(std::span<const double>(cc.energy),
                                                   std::span<const double>(cc.density));
                ASSERT_NEAR(area, 1.0, 1e-6) << "at " << e << " eV";
                // (Read at a spectrum's last node, the linear rule from the
                // node before can round a zero to -1e-16 of that node's value.)
                const double peak = *std::max_element(cc.density.begin(), cc.density.end());
                for (double d : cc.density) ASSERT_GE(d, -1e-12 * peak);
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1000u);
}

TEST(GammaProduction, PhotonEnergyProductionMatchesTheEvaluation) {
    // Total photon-energy production sum E_gamma sigma_gamma (MeV b) from the
    // compiled tables: lines at their energies, continuum components at their
    // mean energies under the trapezoid rule the coupled dose integrates
    // with. Reference values: the evaluations processed afresh with NJOY
    // (RECONR + ACER) and summed over every photon product with openmc.data
    // (docs/data-validation.md), an independent path to the same data.
    struct Case { const char* nuclide; double energy_ev; double reference_mev_b; };
    for (const Case& c : {Case{"Fe56", 1.4e7, 7.3381}, Case{"O16", 1.4e7, 3.0994},
                          Case{"H1", 0.0253, 0.7394}}) {
        double sum = 0.0;
        for (const auto& l : secondary_photon_lines(c.nuclide, c.energy_ev)) {
            sum += l.energy_ev * l.cross_section_b;
        }
        for (const auto& cc : secondary_photon_continuum(c.nuclide, c.energy_ev)) {
            double mean = 0.0;
            for (std::size_t j = 1; j < cc.energy.size(); ++j) {
                const double w = (cc.energy[j] - cc.energy[j - 1]) * 0.5 * (cc.density[j - 1] + cc.density[j]);
                mean += w * 0.5 * (cc.energy[j - 1] + cc.energy[j]);
            }
            sum += cc.cross_section_b * mean;
        }
        EXPECT_NEAR(sum / 1e6, c.reference_mev_b, 0.01 * c.reference_mev_b) << c.nuclide;
    }
}
