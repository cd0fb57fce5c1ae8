// Coupled neutron -> secondary photon dose: small hand-made production records
// against an independent radial integral of the exact kernel, the failure
// rules, splitting, and bit-for-bit agreement of a model evaluated on
// truncations with models of the truncated shields.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvex/attenuation.hpp"
#include "corvex/data.hpp"
#include "corvex/nuclide_data.hpp"
#include "corvex/secondary_photon.hpp"
#include "test_support.hpp"

namespace corvex {
namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kAvogadro = 6.02214076e23;
constexpr double kPi = 3.141592653589793;
const double kInf = std::numeric_limits<double>::infinity();

using test_support::layer;
using test_support::mat;

// Production data given per nuclide name; nuclides not listed produce nothing.
struct FakeData : PhotonProductionData {
    struct Record {
        std::string nuclide;
        std::vector<PhotonLine> lines;
        std::vector<ContinuumComponent> continuum;
    };
    std::vector<Record> records;
    std::vector<PhotonLine> lines(std::string_view n, double) const override {
        for (const auto& r : records)
            if (r.nuclide == n) return r.lines;
        return {};
    }
    std::vector<ContinuumComponent> continuum(std::string_view n, double) const override {
        for (const auto& r : records)
            if (r.nuclide == n) return r.continuum;
        return {};
    }
};

// Every nuclide gets the same few lines (one shared 2.2 MeV energy, one below
// the photon dose table) and a small continuum, scaled by its name length so
// nuclides differ.
struct EverywhereData : PhotonProductionData {
    std::vector<PhotonLine> lines(std::string_view n, double e) const override {
        const double k = static_cast<double>(n.size());
        return {{1e6 + 1000.0 * k, 0.1 * k}, {2.2e6, 0.05}, {5000.0, 0.3},
                {3e6 + 1e-3 * e, 0.01}};
    }
    std::vector<ContinuumComponent> continuum(std::string_view n, double) const override {
        const double k = static_cast<double>(n.size());
        return {{{0.0, 5e3, 5e3, 4e5, 1e6, 3e6, 8e6}, {2e-7, 2e-7, 1e-7, 3e-7, 2e-7, 1e-7, 0.0},
                 0.2 * k},
                {{1e6}, {1e-6}, 5.0}};  // a single point: skipped
    }
};

// Dose of photons made uniformly (per unit neutron fluence) in a sphere of
// one material, seen at its surface: for each item, production x dose
// coefficient x the radial integral of the removal-attenuated neutron flux
// times the shell kernel, which for a uniform medium is
// (E1(mu (R - r)) - E1(mu (R + r))) / (8 pi r R). Adaptive Simpson on
// panels graded towards the surface, where the kernel is logarithmic.
double e1(double x) { return -std::expint(-x); }

double simpson(const std::function<double(double)>& f, double a, double b, double tol, int depth = 0) {
    const double m = (a + b) / 2;
    const double fa = f(a), fm = f(m), fb = f(b);
    std::function<double(double, double, double, double, double, double, int)> rec =
        [&](double a0, double b0, double f0, double f1, double f2, double whole, int d) {
            const double c = (a0 + b0) / 2, l = (a0 + c) / 2, r = (c + b0) / 2;
            const double fl = f(l), fr = f(r);
            const double left = (c - a0) / 6 * (f0 + 4 * fl + f1);
            const double right = (b0 - c) / 6 * (f1 + 4 * fr + f2);
            if (d > 30 || std::fabs(left + right - whole) <= 15 * tol * std::fabs(left + right)) {
                return left + right + (left + right - whole) / 15;
            }
            return rec(a0, c, f0, fl, f1, left, d + 1) + rec(c, b0, f1, fr, f2, right, d + 1);
        };
    return rec(a, b, fa, fm, fb, (b - a) / 6 * (fa + 4 * fm + fb), depth);
}

double uniform_sphere_flux(double R, double sigma, double mu) {
    auto f = [&](double r) {
        return std::exp(-sigma * r) * (e1(mu * (R - r)) - e1(mu * (R + r))) / (8 * kPi * r * R);
    };
    double total = 0.0, lo = 1e-12 * R;
    for (double depth = R / 2; depth > 1e-12 * R; depth /= 4) {
        total += simpson(f, lo, R - depth, 1e-10);
        lo = R - depth;
    }
    return total + simpson(f, lo, R * (1 - 1e-13), 1e-10);
}

struct Item {
    double energy_ev;
    double production_b;  // line production, or bin weight x continuum production
};

// The items of FakeData records, continuum bins at their midpoints.
std::vector<Item> items_of(const PhotonProductionData& data, std::string_view nuclide, double e_n) {
    std::vector<Item> items;
    for (const PhotonLine& g : data.lines(nuclide, e_n)) items.push_back({g.energy_ev, g.cross_section_b});
    for (const ContinuumComponent& c : data.continuum(nuclide, e_n)) {
        for (std::size_t j = 1; j < c.energy.size(); ++j) {
            const double w = c.energy[j] - c.energy[j - 1];
            if (w <= 0) continue;
            items.push_back({(c.energy[j] + c.energy[j - 1]) / 2,
                             c.cross_section_b * w * (c.density[j - 1] + c.density[j]) / 2});
        }
    }
    return items;
}

double sphere_dose_by_hand(const char* nuclide, const char* element, double density, double R,
                           double e_n, const PhotonProductionData& data) {
    const double N = density * kAvogadro / *atomic_mass(nuclide);
    const double sigma = *neutron_cross_section(nuclide, e_n) * 1e-24 * N;
    double dose = 0.0;
    for (const Item& item : items_of(data, nuclide, e_n)) {
        const auto h = dose_coefficient(Particle::Photon, DoseGeometry::named("AP"), item.energy_ev);
        if (!h) continue;
        const double mu = *photon_cross_section(element, item.energy_ev) * 1e-24 * N;
        dose += item.production_b * 1e-24 * N * *h * 1e-12 * uniform_sphere_flux(R, sigma, mu);
    }
    return dose;
}

void expect_same(const Result<SecondaryPhotonResult>& a, const Result<SecondaryPhotonResult>& b) {
    ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error().message() : a.error().message());
    if (!a.ok()) {
        EXPECT_EQ(a.error().message(), b.error().message());
        return;
    }
    EXPECT_EQ(a->neutron_dose, b->neutron_dose);
    EXPECT_EQ(a->secondary_photon_dose, b->secondary_photon_dose);
    EXPECT_EQ(a->total_dose, b->total_dose);
    EXPECT_EQ(a->total_distance_cm, b->total_distance_cm);
    EXPECT_EQ(a->source_strength, 1.0);
}

TEST(SecondaryGamma, UniformSphereAgainstTheRadialIntegral) {
    // Photons born throughout the sphere (not at one mid-radius point) and
    // seen along every chord: penetrating lines, a continuum, and photons
    // that escape only from the outer millimetres.
    struct Case {
        const char *nuclide, *element;
        double density, R, e_n;
        FakeData data;
    };
    FakeData iron_data, lead_data;
    iron_data.records.push_back(
        {"Fe56",
         {{846778.0, 0.5}, {5000.0, 1.0}},  // the 5 keV line has no dose coefficient
         {{{0.0, 5000.0, 5000.0, 1e6, 2e6}, {1e-7, 1e-7, 0.0, 1e-6, 1e-6}, 0.2}}});
    lead_data.records.push_back({"Pb208", {{2.6145e6, 1.0}, {7.5e4, 0.3}, {2.0e4, 0.1}}, {}});
    const Case cases[] = {{"Fe56", "Fe", 7.874, 10.0, 2e6, iron_data},
                          {"Fe56", "Fe", 7.874, 40.0, 2e6, iron_data},
                          {"Pb208", "Pb", 11.35, 5.0, 14.1e6, lead_data}};
    for (const Case& c : cases) {
        const Material m = mat({{c.nuclide, 1.0}}, c.density);
        const std::vector<Layer> layers{layer(c.R, &m)};
        SecondaryPhotonModel model(layers, c.e_n, DoseGeometry::named("AP"), c.data);
        auto got = model.evaluate(BuildupModel::none());
        ASSERT_TRUE(got.ok()) << got.error().message();
        const double want = sphere_dose_by_hand(c.nuclide, c.element, c.density, c.R, c.e_n, c.data);
        EXPECT_NEAR(got->secondary_photon_dose / want, 1.0, 2e-4) << c.nuclide << " R=" << c.R;
        const double sigma = *neutron_cross_section(c.nuclide, c.e_n) * 1e-24 * c.density *
                             kAvogadro / *atomic_mass(c.nuclide);
        const double want_neutron = std::exp(-sigma * c.R) / (kFourPi * c.R * c.R) *
                                    *dose_coefficient(Particle::Neutron, DoseGeometry::named("AP"), c.e_n) * 1e-12;
        EXPECT_NEAR(got->neutron_dose / want_neutron, 1.0, 1e-13);
        EXPECT_EQ(got->total_dose, got->neutron_dose + got->secondary_photon_dose);
        EXPECT_EQ(got->total_distance_cm, c.R);
    }
}

TEST(SecondaryGamma, BuildupScalesNeutronsAndProduction) {
    const Material fe = mat({{"Fe56", 1.0}}, 7.874);
    const Material water = mat({{"H2O", 1.0}}, 1.0);
    const std::vector<Layer> layers{layer(5.0, &water), layer(10.0, &fe)};
    EverywhereData data;
    SecondaryPhotonModel model(layers, 2e6, DoseGeometry::named("AP"), data);
    auto one = model.evaluate(BuildupModel::none());
    auto two = model.evaluate(BuildupModel::constant(2.0));
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_GT(one->secondary_photon_dose, 0.0);
    // Doubling is exact in binary arithmetic: both parts double exactly.
    EXPECT_EQ(two->neutron_dose, 2.0 * one->neutron_dose);
    EXPECT_EQ(two->secondary_photon_dose, 2.0 * one->secondary_photon_dose);
}

TEST(SecondaryGamma, TruncationsEqualFreshShields) {
    // The model evaluated on a truncation gives exactly what a model of the
    // truncated shield gives: the planner relies on it.
    const Material water = mat({{"H2O", 1.0}}, 1.0);
    const Material steel = mat({{"Fe", 0.695}, {"Cr", 0.19}, {"Ni", 0.095}, {"Mn", 0.02}}, 8.0);
    const Material concrete =
        mat({{"H", 0.01}, {"O", 0.529}, {"Si", 0.337}, {"Ca", 0.044}, {"Al", 0.034},
             {"Fe", 0.014}, {"Na", 0.016}, {"K", 0.013}, {"Mg", 0.002}, {"C", 0.001}},
            2.3);
    const Material lead = mat({{"Pb", 1.0}}, 11.35);
    const std::vector<Layer> shield{layer(10.0, &water),    layer(5.0),          layer(20.0, &steel),
                                    layer(15.0, &concrete), layer(3.0, &lead),   layer(4.0, &water)};
    EverywhereData fake;
    const BuildupModel models[] = {BuildupModel::none(), BuildupModel::linear(0.7),
                                   BuildupModel::taylor(2.0, -0.05, 0.1)};
    const PhotonProductionData* sources[] = {&fake, &compiled_photon_production()};
    for (const PhotonProductionData* data : sources) {
        for (double e : {14.1e6, 2e6, 0.0253}) {
            SecondaryPhotonModel model(shield, e, DoseGeometry::named("AP"), *data);
            for (std::size_t count = 0; count <= shield.size(); ++count) {
                for (double frac : {1.0, 0.5, 1e-3}) {
                    if (count == 0 && frac != 1.0) continue;
                    std::vector<Layer> cut(shield.begin(), shield.begin() + count);
                    const double last = count ? cut.back().thickness * frac : 0.0;
                    if (count) cut.back() = cut.back().with_thickness(last);
                    SecondaryPhotonModel fresh(cut, e, DoseGeometry::named("AP"), *data);
                    for (const BuildupModel& b : models) {
                        SCOPED_TRACE("E=" + std::to_string(e) + " count=" + std::to_string(count) +
                                     " frac=" + std::to_string(frac));
                        expect_same(model.evaluate(count, last, b), fresh.evaluate(b));
                    }
                }
            }
        }
    }
}

TEST(SecondaryGamma, SplittingALayerChangesNothing) {
    // Layers of one material form one zone; layers of slightly different
    // density stay apart and test the quadrature's convergence instead.
    const Material steel = mat({{"Fe", 0.695}, {"Cr", 0.19}, {"Ni", 0.095}, {"Mn", 0.02}}, 8.0);
    const Material denser = mat({{"Fe", 0.695}, {"Cr", 0.19}, {"Ni", 0.095}, {"Mn", 0.02}},
                                8.0 * (1 + 1e-12));
    const double E = 14.1e6;
    const auto whole = secondary_photon_dose(std::vector<Layer>{layer(12.0, &steel)}, E, DoseGeometry::named("AP"),
                                            BuildupModel::none());
    ASSERT_TRUE(whole.ok());
    for (int n : {2, 7, 30}) {
        std::vector<Layer> same, alternating;
        for (int i = 0; i < n; ++i) {
            same.push_back(layer(12.0 / n, &steel));
            alternating.push_back(layer(12.0 / n, i % 2 ? &denser : &steel));
        }
        auto a = secondary_photon_dose(same, E, DoseGeometry::named("AP"), BuildupModel::none());
        auto b = secondary_photon_dose(alternating, E, DoseGeometry::named("AP"), BuildupModel::none());
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_NEAR(a->secondary_photon_dose / whole->secondary_photon_dose, 1.0, 1e-12) << n;
        EXPECT_NEAR(b->secondary_photon_dose / whole->secondary_photon_dose, 1.0, 5e-4) << n;
    }
}

TEST(SecondaryGamma, ExtremeThicknessesGiveNumbersNotNaN) {
    const Material fe = mat({{"Fe", 1.0}}, 7.874);
    for (double t : {1e150, 1e300, 1e-160, 1e-300}) {
        for (double e : {14.1e6, 0.0253}) {
            auto r = secondary_photon_dose(std::vector<Layer>{layer(t, &fe)}, e, DoseGeometry::named("AP"),
                                          BuildupModel::none());
            ASSERT_TRUE(r.ok());
            EXPECT_FALSE(std::isnan(r->secondary_photon_dose)) << t;
            EXPECT_FALSE(std::isnan(r->neutron_dose)) << t;
            EXPECT_FALSE(std::isnan(r->total_dose)) << t;
            EXPECT_GE(r->secondary_photon_dose, 0.0);
        }
    }
    // Two layers whose sum overflows.
    auto inf = secondary_photon_dose(std::vector<Layer>{layer(1e308, &fe), layer(1e308, &fe)},
                                    14.1e6, DoseGeometry::named("AP"), BuildupModel::none());
    ASSERT_TRUE(inf.ok());
    EXPECT_EQ(inf->secondary_photon_dose, 0.0);
    EXPECT_FALSE(std::isnan(inf->total_dose));
}

TEST(SecondaryGamma, FailureRules) {
    const Material fe = mat({{"Fe56", 1.0}}, 7.874);
    const Material water = mat({{"H2O", 1.0}}, 1.0);
    FakeData data;
    // A line below the photon attenuation tables (1 eV) fails the call (the
    // first lookup of water's attenuation is hydrogen's); a continuum bin
    // there is only dropped.
    data.records.push_back({"O16", {{0.5, 1.0}}, {}});
    data.records.push_back({"Fe56", {}, {{{0.2, 0.8, 2e6}, {1.0, 1.0, 0.0}, 1.0}}});
    const std::vector<Layer> iron{layer(10.0, &fe)};
    const std::vector<Layer> iron_water{layer(10.0, &fe), layer(10.0, &water)};

    SecondaryPhotonModel m1(iron, 2e6, DoseGeometry::named("AP"), data);
    auto ok = m1.evaluate(BuildupModel::none());
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_GT(ok->secondary_photon_dose, 0.0);  // the (0.8 eV, 2 MeV) bin counts

    SecondaryPhotonModel m2(iron_water, 2e6, DoseGeometry::named("AP"), data);
    auto bad = m2.evaluate(BuildupModel::none());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "energy 0.5 eV is outside data range [1, 100000000000] for nuclide H");
    // The water layer is beyond a truncation inside the iron: no failure there.
    auto inside = m2.evaluate(1, 10.0, BuildupModel::none());
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->secondary_photon_dose, ok->secondary_photon_dose);

    // Energy first, then the neutron dose coefficient's geometry.
    for (double e : {0.0, -1.0}) {
        SecondaryPhotonModel m(iron, e, DoseGeometry::named("XY"), data);
        auto r = m.evaluate(BuildupModel::none());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidEnergy);
    }
    auto geo = secondary_photon_dose(iron, 2e6, DoseGeometry::named("XY"), BuildupModel::none());
    ASSERT_FALSE(geo.ok());
    EXPECT_EQ(geo.error().kind(), ErrorKind::UnknownDoseGeometry);
    // A neutron energy beyond the removal tables fails in the neutron lookup.
    auto high = secondary_photon_dose(iron, 3e8, DoseGeometry::named("AP"), BuildupModel::none());
    ASSERT_FALSE(high.ok());
    EXPECT_EQ(high.error().kind(), ErrorKind::EnergyOutOfRange);
}

TEST(SecondaryGamma, VoidsAndEmptyShield) {
    const std::vector<Layer> voids{layer(10.0), layer(5.0)};
    auto v = secondary_photon_dose(voids, 14.1e6, DoseGeometry::named("AP"), BuildupModel::none());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->secondary_photon_dose, 0.0);
    EXPECT_EQ(v->total_dose, v->neutron_dose);
    EXPECT_EQ(v->neutron_dose, *mono_dose(voids, 14.1e6, Particle::Neutron,
                                          BuildupModel::none(), DoseGeometry::named("AP"))->dose);

    auto e = secondary_photon_dose({}, 14.1e6, DoseGeometry::named("AP"), BuildupModel::none());
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->neutron_dose, kInf);
    EXPECT_EQ(e->total_dose, kInf);
    EXPECT_EQ(e->secondary_photon_dose, 0.0);
    EXPECT_EQ(e->total_distance_cm, 0.0);
}

TEST(SecondaryGamma, Scale) {
    SecondaryPhotonResult r{1.0, 3.0, 4.0, 10.0, 1.0};
    auto a = r.scale(2.0);
    ASSERT_TRUE(a.ok());
    auto b = a->scale(3.0);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->neutron_dose, 3.0);
    EXPECT_EQ(b->secondary_photon_dose, 9.0);
    EXPECT_EQ(b->total_dose, 12.0);
    EXPECT_EQ(b->total_distance_cm, 10.0);
    EXPECT_EQ(b->source_strength, 3.0);
    for (double s : {0.0, -1.0, std::nan("")}) {
        auto bad = r.scale(s);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidSourceStrength);
    }
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

TEST(PreparedMaterialBatch, SameNumbersAndErrorsAsOneByOne) {
    const Material concrete =
        mat({{"H", 0.01}, {"O", 0.529}, {"Si", 0.337}, {"Ca", 0.044}, {"Al", 0.034},
             {"Fe", 0.014}, {"Na", 0.016}, {"K", 0.013}, {"Mg", 0.002}, {"C", 0.001}},
            2.3);
    const Material bad = mat({{"Xx", 1.0}}, 1.0);
    const Material lead = mat({{"Pb", 1.0}}, 11.35);
    // Ascending energies across and beyond both tables' ranges, with repeats
    // and grid points of the photon tables.
    std::vector<double> e{1e-6, 0.5, 1.0, 1.0, 1.7, 88004.5};
    for (double x = 1e-5; x < 3e11; x *= 1.37) e.push_back(x);
    for (double x : photon_tables()[*find_photon_table("Pb")].energy) e.push_back(x);
    std::sort(e.begin(), e.end());
    for (const Material* m : {&concrete, &bad, &lead}) {
        const auto p = PreparedMaterial::prepare(*m);
        for (Particle particle : {Particle::Photon, Particle::Neutron}) {
            std::vector<double> v(e.size());
            std::vector<std::int32_t> err(e.size());
            std::vector<CoreError> errors;
            p->macroscopic_cross_sections(particle, e, v, err, errors);
            int good = 0;
            for (std::size_t k = 0; k < e.size(); ++k) {
                const auto one = p->macroscopic_cross_section(particle, e[k]);
                ASSERT_EQ(one.ok(), err[k] < 0) << e[k];
                if (one.ok()) {
                    // (NaN at the lower point of a photon absorption edge stored
                    // as two grid energies one ulp apart: 0/0 in the log-log
                    // formula, reproduced the same way.)
                    if (!(std::isnan(*one) && std::isnan(v[k]))) {
                        EXPECT_EQ(*one, v[k]) << e[k];
                    }
                    ++good;
                } else {
                    EXPECT_EQ(one.error().message(), errors[err[k]].message());
                }
            }
            EXPECT_EQ(good > 0, m != &bad);
        }
    }
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

TEST(CompiledProduction, SameAsTheDataLookups) {
    // The coupled dose reads the compiled-in production through its own
    // sweep-based blending of spectra; it must give exactly the lookups'
    // numbers for every record, at tabulated and in-between energies.
    const PhotonProductionData& fast = compiled_photon_production();
    std::size_t compared = 0;
    for (const ProductionRecord& rec : production_records()) {
        std::vector<double> energies{1e-5, 0.0253, 1e3, 1e6, 2e6, 14.1e6, 2e7, 1.5e8};
        // Tabulated incident energies (the first, second and last of each
        // reaction) and points just above them, where spectra are blended.
        for (const ContinuumReaction& r : rec.continuum) {
            const std::size_t n = r.spectra.size();
            for (std::size_t k : {std::size_t{0}, std::size_t{1}, n - 1}) {
                if (k >= n) continue;
                energies.push_back(r.spectra[k].incident_energy);
                energies.push_back(r.spectra[k].incident_energy * 1.01);
            }
        }
        for (double e : energies) {
            const auto want = secondary_photon_continuum(rec.name, e);
            const auto got = fast.continuum(rec.name, e);
            ASSERT_EQ(want.size(), got.size()) << rec.name << " " << e;
            for (std::size_t c = 0; c < want.size(); ++c) {
                ASSERT_EQ(want[c].cross_section_b, got[c].cross_section_b);
                ASSERT_EQ(want[c].energy, got[c].energy);
                ASSERT_EQ(want[c].density.size(), got[c].density.size());
                for (std::size_t j = 0; j < want[c].density.size(); ++j) {
                    const double a = want[c].density[j], b = got[c].density[j];
                    if (!(std::isnan(a) && std::isnan(b))) {
                        ASSERT_EQ(a, b) << rec.name << " E=" << e << " point " << j;
                    }
                }
                ++compared;
            }
            const auto wl = secondary_photon_lines(rec.name, e);
            const auto gl = fast.lines(rec.name, e);
            ASSERT_EQ(wl.size(), gl.size());
        }
    }
    if (production_records().empty()) GTEST_SKIP() << "no secondary-photon records compiled in";
    EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace corvex
