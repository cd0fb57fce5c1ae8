// Macroscopic cross sections: the prepared (table-index, cached-log) path must
// give exactly the plain per-nuclide sum and the same first error.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corvex/attenuation.hpp"
#include "corvex/data.hpp"
#include "corvex/material.hpp"
#include "corvex/nuclide_data.hpp"

using namespace corvex;

namespace {

Material make(std::vector<CompositionEntry> c, double density, std::string kind = "mass") {
    return Material::make(std::move(c), density, std::move(kind)).value();
}

// The defining sum, term by term, through the by-name lookups.
Result<double> reference(const Material& m, Particle p, double e) {
    CORVEX_TRY(ResolvedComposition rc, m.resolve());
    double sum = 0.0;
    for (const auto& nw : rc) {
        double sigma;
        if (p == Particle::Neutron) {
            CORVEX_TRY(sigma, neutron_cross_section(nw.nuclide, e));
        } else {
            CORVEX_TRY(sigma, photon_cross_section(element_of(nw.nuclide), e));
        }
        CORVEX_TRY(double a, atomic_mass(nw.nuclide));
        sum += sigma * 1e-24 * nw.weight * 6.02214076e23 / a;
    }
    return m.density * sum;
}

}  // namespace

TEST(Attenuation, PreparedEqualsDefiningSumBitForBit) {
    const std::vector<Material> materials = {
        make({{"H2O", 1.0}}, 1.0),
        make({{"Fe", 0.695}, {"Cr", 0.19}, {"Ni", 0.095}, {"Mn", 0.02}}, 8.0),
        make({{"Pb", 1.0}}, 11.35),
        make({{"H", 0.01}, {"C", 0.001}, {"O", 0.529107}, {"Na", 0.016}, {"Mg", 0.002},
              {"Al", 0.033872}, {"Si", 0.337021}, {"K", 0.013}, {"Ca", 0.044}, {"Fe", 0.014}},
             2.3),
        make({{"C2H4", 1.0}}, 0.94),
    };
    std::vector<double> energies = {1e-5, 0.0253, 1.0, 24e3, 82e3, 1e5, 661.7e3, 1e6, 2e6,
                                    14.1e6, 2e7};
    // Grid points themselves (including jumps) are where bracketing matters.
    for (double e : photon_tables()[*find_photon_table("Fe")].energy.subspan(0, 40)) {
        energies.push_back(e);
    }
    for (double e : neutron_tables()[*find_neutron_table("Fe56")].energy.subspan(0, 40)) {
        energies.push_back(e);
    }
    for (const Material& m : materials) {
        auto prepared = PreparedMaterial::prepare(m);
        for (Particle p : {Particle::Neutron, Particle::Photon}) {
            for (double e : energies) {
                auto a = prepared->macroscopic_cross_section(p, e);
                auto b = reference(m, p, e);
                ASSERT_EQ(a.ok(), b.ok()) << e;
                if (a.ok()) {
                    EXPECT_EQ(*a, *b) << m.composition[0].key << " " << e;
                } else {
                    EXPECT_EQ(a.error(), b.error());
                }
                auto plain = macroscopic_cross_section(&m, p, e);
                ASSERT_EQ(plain.ok(), a.ok());
                if (a.ok()) {
                    EXPECT_EQ(*plain, *a);
                }
            }
        }
    }
}

TEST(Attenuation, ErrorsInResolvedOrder) {
    // Beyond every neutron table: the first nuclide in name order is named.
    Material water = make({{"H2O", 1.0}}, 1.0);
    auto r = macroscopic_cross_section(&water, Particle::Neutron, 1e12);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::EnergyOutOfRange);
    EXPECT_EQ(r.error().text(), "H1");
    auto ph = macroscopic_cross_section(&water, Particle::Photon, 0.5);
    ASSERT_FALSE(ph.ok());
    EXPECT_EQ(ph.error().text(), "H");  // photon tables are per element
    Material bad = make({{"Xx", 1.0}}, 1.0);
    EXPECT_EQ(macroscopic_cross_section(&bad, Particle::Photon, 1e6).error().message(),
              "unknown element: Xx");
    EXPECT_EQ(*macroscopic_cross_section(nullptr, Particle::Neutron, 1e6), 0.0);
}

// Absorption edges are stored as two energies one representable step apart;
// at either point every path must give a finite value, never 0/0.
TEST(Attenuation, AbsorptionEdgesGiveFiniteValues) {
    int edges = 0;
    for (const DataTable& t : photon_tables()) {
        Material m = make({{std::string(t.name), 1.0}}, 1.0);
        auto prepared = PreparedMaterial::prepare(m);
        for (std::size_t i = 0; i + 1 < t.energy.size(); ++i) {
            if (std::nextafter(t.energy[i], INFINITY) != t.energy[i + 1]) continue;
            ++edges;
            for (double e : {t.energy[i], t.energy[i + 1]}) {
                auto plain = photon_cross_section(t.name, e);
                ASSERT_TRUE(plain.ok());
                EXPECT_TRUE(std::isfinite(*plain)) << t.name << " " << e;
                auto fast = prepared->macroscopic_cross_section(Particle::Photon, e);
                if (fast.ok()) {  // elements without natural composition do not resolve
                    EXPECT_TRUE(std::isfinite(*fast)) << t.name << " " << e;
                }
            }
        }
    }
    EXPECT_GT(edges, 100);
}
