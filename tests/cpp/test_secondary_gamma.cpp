// Coupled neutron -> secondary photon dose: hand calculations on small
// hand-made production records, the failure rules, and bit-for-bit agreement
// of the cached model (whole shield and truncations) with a plain
// transcription of the algorithm that looks everything up as it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attenuation.hpp"
#include "data.hpp"
#include "nuclide_data.hpp"
#include "secondary_gamma.hpp"
#include "test_support.hpp"

namespace corvex {
namespace {

// 4π to double precision, used in every point-kernel geometric factor 1/(4π d²).
constexpr double kFourPi = 12.566370614359172;
// Avogadro's number per mole: density × mass fraction × kAvogadro / atomic mass gives atoms per
// cm³.
constexpr double kAvogadro = 6.02214076e23;
// Expected dose for an empty shield, where the detector sits at distance zero.
const double kInf = std::numeric_limits<double>::infinity();

using test_support::layer;
using test_support::mat;

// Production data given per nuclide name; nuclides not listed produce nothing.
struct FakeData : GammaProductionData {
    // One nuclide's production, matched by exact name comparison.
    struct Record {
        std::string nuclide;
        std::vector<GammaLine> lines;
        std::vector<ContinuumComponent> continuum;
    };
    std::vector<Record> records;
    // Linear scan that returns the first record with the name, so a second record for the same
    // nuclide is never seen. The incident energy is ignored.
    std::vector<GammaLine> lines(std::string_view n, double) const override {
        for (const auto& r : records)
            if (r.nuclide == n) return r.lines;
        return {};
    }
    // Same first-match lookup as lines(); an unknown nuclide gets an empty continuum.
    std::vector<ContinuumComponent> continuum(std::string_view n, double) const override {
        for (const auto& r : records)
            if (r.nuclide == n) return r.continuum;
        return {};
    }
};

// Every nuclide gets the same few lines (one shared 2.2 MeV energy, one below
// the photon dose table) and a small continuum, scaled by its name length so
// nuclides differ.
struct EverywhereData : GammaProductionData {
    // k is the name length: "Fe56" gives k = 4, a line at 1.004e6 eV with 0.4 b. The last line
    // moves with the incident energy (3.0141e6 eV at 14.1 MeV), so data queried at the wrong
    // energy would show up as a mismatch.
    std::vector<GammaLine> lines(std::string_view n, double e) const override {
        const double k = static_cast<double>(n.size());
        return {{1e6 + 1000.0 * k, 0.1 * k}, {2.2e6, 0.05}, {5000.0, 0.3},
                {3e6 + 1e-3 * e, 0.01}};
    }
    // The repeated 5e3 point makes a zero-width bin, and the first bin starts at 0 eV. Both
    // exercise the bin filters in the dose code.
    std::vector<ContinuumComponent> continuum(std::string_view n, double) const override {
        const double k = static_cast<double>(n.size());
        return {{{0.0, 5e3, 5e3, 4e5, 1e6, 3e6, 8e6}, {2e-7, 2e-7, 1e-7, 3e-7, 2e-7, 1e-7, 0.0},
                 0.2 * k},
                {{1e6}, {1e-6}, 5.0}};  // a single point: skipped
    }
};

// The algorithm as written, looking every number up where it is used.
Result<SecondaryGammaResult> plain_secondary(const std::vector<Layer>& layers, double e_n,
                                             std::string_view g, const BuildupModel& b,
                                             const GammaProductionData& data) {
    // !(e_n > 0) also catches NaN. It returns before any lookup, so an invalid energy is reported
    // ahead of an unknown geometry name.
    if (!(e_n > 0.0)) return CoreError::invalid_energy(e_n);
    // Total thickness is the detector distance. Results are compared with exact equality, so the
    // order of additions matters.
    double R = 0.0;
    for (const Layer& l : layers) R = R + l.thickness;
    // Direct neutron flux through the whole shield, buildup included. Any lookup error is returned
    // at once.
    CORVEX_TRY(CalcResult direct, mono_flux(layers, e_n, Particle::Neutron, b));
    CORVEX_TRY(double h_n, dose_coefficient(Particle::Neutron, g, e_n));
    // The same 1e-12 factor multiplies every dose term below.
    const double d_n = direct.flux * h_n * 1e-12;
    const std::size_t n = layers.size();
    // T[i] is the neutron optical depth and Rin[i] the radius at the inner face of layer i, with
    // T[0] = Rin[0] = 0. For 10 cm water then 5 cm void, Rin = {0, 10, 15}.
    std::vector<double> T(n + 1, 0.0), Rin(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Every layer, void or not, contributes its neutron optical depth. A failed lookup ends
        // the whole calculation.
        CORVEX_TRY(double s, layer_cross_section(layers[i], Particle::Neutron, e_n));
        T[i + 1] = T[i] + s * layers[i].thickness;
        Rin[i + 1] = Rin[i] + layers[i].thickness;
    }
    // Photon attenuation of layer j at energy e. A void layer passes a null material, leaving its
    // handling to macroscopic_cross_section.
    auto mu = [&](std::size_t j, double e) -> Result<double> {
        const Material* m = layers[j].material ? &layers[j].material->material() : nullptr;
        return macroscopic_cross_section(m, Particle::Photon, e);
    };
    double dg = 0.0;
    // Each material layer is treated as one point source of photons at its mid-radius.
    for (std::size_t i = 0; i < n; ++i) {
        // Voids produce no photons but still appear in the attenuation sums below.
        if (!layers[i].material) continue;
        const Material& m = layers[i].material->material();
        CORVEX_TRY(ResolvedComposition comp, m.resolve());
        const double t = layers[i].thickness;
        CORVEX_TRY(double s, macroscopic_cross_section(&m, Particle::Neutron, e_n));
        // Neutron optical depth at mid-thickness: the depth before the layer plus half the layer's
        // own. For a first layer that is s × t/2.
        const double tau_i = T[i] + s * t / 2;
        const double r_i = Rin[i] + t / 2;
        // Neutron flux at the mid-radius: exponential attenuation, 1/(4π r²) spreading, and the
        // buildup factor evaluated at that same depth.
        const double phi = std::exp(-tau_i) * (1.0 / (kFourPi * (r_i * r_i))) *
                           evaluate_buildup(b, tau_i);
        // Geometric factor from the mid-radius to the detector at R. For a single 10 cm layer the
        // distance is 5 cm.
        const double G = 1.0 / (kFourPi * ((R - r_i) * (R - r_i)));
        // Shell volume approximated as surface × thickness: r = 5, t = 10 gives about 3141.6 cm³.
        const double V = 4.0 * 3.141592653589793 * (r_i * r_i) * t;
        for (const auto& nw : comp) {
            CORVEX_TRY(double A, atomic_mass(nw.nuclide));
            // Atom density of this nuclide; pure Fe56 at 7.874 g/cm³ gives about 8.48e22 per cm³.
            const double N = m.density * nw.weight * kAvogadro / A;
            for (const GammaLine& line : data.lines(nw.nuclide, e_n)) {
                // 1e-24 converts barns to cm². S is the number of line photons born in the shell.
                const double S = line.cross_section_b * N * 1e-24 * phi * V;
                // A failed line-energy attenuation lookup fails the whole call, unlike the
                // continuum handling below.
                CORVEX_TRY(double own, mu(i, line.energy_ev));
                // Photons cross half their own layer plus every later layer, with no photon
                // buildup.
                double tg = own * t / 2;
                for (std::size_t j = i + 1; j < n; ++j) {
                    CORVEX_TRY(double mj, mu(j, line.energy_ev));
                    tg = tg + mj * layers[j].thickness;
                }
                // A line with no dose coefficient, such as 5 keV, is dropped without error.
                auto h = dose_coefficient(Particle::Photon, g, line.energy_ev);
                if (!h) continue;
                dg += S * G * std::exp(-tg) * *h * 1e-12;
            }
            for (const ContinuumComponent& c : data.continuum(nw.nuclide, e_n)) {
                // A component with fewer than two points has no bins.
                if (c.energy.size() < 2) continue;
                const double P = c.cross_section_b * N * 1e-24 * phi * V;
                for (std::size_t j = 1; j < c.energy.size(); ++j) {
                    const double w = c.energy[j] - c.energy[j - 1];
                    const double mid = (c.energy[j - 1] + c.energy[j]) / 2;
                    // Zero-width bins (repeated energies) and bins centred at or below 0 eV are
                    // dropped. For {0, 5000, 5000, 1e6} the bins are centred at 2500 eV, skipped,
                    // then 502500 eV.
                    if (w <= 0.0 || mid <= 0.0) continue;
                    // Trapezoid bin weight: width × mean density. For (5000, 1e6) with densities 0
                    // and 1e-6 this is 0.4975.
                    const double bw = w * (c.density[j - 1] + c.density[j]) / 2;
                    auto own = mu(i, mid);
                    // A failed attenuation lookup here adds no attenuation instead of failing the
                    // call.
                    double tg = own ? *own * t / 2 : 0.0;
                    for (std::size_t k = i + 1; k < n; ++k) {
                        auto mk = mu(k, mid);
                        tg = tg + (mk ? *mk * layers[k].thickness : 0.0);
                    }
                    auto h = dose_coefficient(Particle::Photon, g, mid);
                    if (!h) continue;
                    dg += std::exp(-tg) * bw * P * G * *h * 1e-12;
                }
            }
        }
    }
    // Unit source strength; the total is the sum of both parts.
    return SecondaryGammaResult{d_n, dg, d_n + dg, R, 1.0};
}

void expect_same(const Result<SecondaryGammaResult>& a, const Result<SecondaryGammaResult>& b) {
    // On an ok mismatch, print the failing side's message. Errors are then compared by message
    // only.
    ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error().message() : a.error().message());
    if (!a.ok()) {
        EXPECT_EQ(a.error().message(), b.error().message());
        return;
    }
    // Exact double equality: the model must reproduce the transcription bit for bit.
    EXPECT_EQ(a->neutron_dose, b->neutron_dose);
    EXPECT_EQ(a->secondary_photon_dose, b->secondary_photon_dose);
    EXPECT_EQ(a->total_dose, b->total_dose);
    EXPECT_EQ(a->total_distance_cm, b->total_distance_cm);
    EXPECT_EQ(a->source_strength, 1.0);
}

TEST(SecondaryGamma, OneLayerOneNuclideByHand) {
    // Pure Fe56, 10 cm, 2 MeV neutrons; one line and a three-bin continuum.
    const Material fe = mat({{"Fe56", 1.0}}, 7.874);
    const std::vector<Layer> layers{layer(10.0, &fe)};
    FakeData data;
    data.records.push_back(
        {"Fe56",
         {{846778.0, 0.5}, {5000.0, 1.0}},  // the 5 keV line has no dose coefficient
         {{{0.0, 5000.0, 5000.0, 1e6, 2e6}, {1e-7, 1e-7, 0.0, 1e-6, 1e-6}, 0.2}}});

    const double E = 2e6, t = 10.0, rho = 7.874;
    const double A = *atomic_mass("Fe56");
    const double N = rho * kAvogadro / A;
    // Microscopic cross section in barns × 1e-24 × N gives cm⁻¹.
    const double sigma = *neutron_cross_section("Fe56", E) * 1e-24 * N;
    // Mid-radius; the distance to the surface is also t/2.
    const double r = t / 2;
    // Photons made per unit volume around the mid-radius times the shell
    // volume, seen from the surface at distance t/2.
    auto seen = [&](double prod_b, double e_g) {
        // Photon attenuation is looked up by element, while the neutron cross section is looked up
        // by nuclide.
        const double mu = *photon_cross_section("Fe", e_g) * 1e-24 * N;
        const double h = *dose_coefficient(Particle::Photon, "AP", e_g);
        const double phi = std::exp(-sigma * r) / (kFourPi * r * r);
        const double shell = kFourPi * r * r * t;
        return prod_b * 1e-24 * N * phi * shell * std::exp(-mu * r) * h * 1e-12 /
               (kFourPi * r * r);
    };
    // Continuum terms are 0.2 b × bin width × mean density at the bin midpoint. The 2500 eV bin
    // and the zero-width bin are absent from the expected sum.
    const double want_photon = seen(0.5, 846778.0) +
                               seen(0.2 * 995000.0 * 0.5e-6, 502500.0) +  // (5 keV, 1 MeV)
                               seen(0.2 * 1e6 * 1e-6, 1.5e6);            // (1 MeV, 2 MeV)
    // Neutron dose at distance t with no buildup.
    const double want_neutron = std::exp(-sigma * t) / (kFourPi * t * t) *
                                *dose_coefficient(Particle::Neutron, "AP", E) * 1e-12;

    SecondaryGammaModel model(layers, E, "AP", data);
    auto got = model.evaluate(BuildupModel::none());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_NEAR(got->secondary_photon_dose / want_photon, 1.0, 1e-13);
    EXPECT_NEAR(got->neutron_dose / want_neutron, 1.0, 1e-13);
    EXPECT_EQ(got->total_dose, got->neutron_dose + got->secondary_photon_dose);
    EXPECT_EQ(got->total_distance_cm, 10.0);
    expect_same(got, plain_secondary(layers, E, "AP", BuildupModel::none(), data));
}

TEST(SecondaryGamma, BuildupScalesNeutronsAndProduction) {
    const Material fe = mat({{"Fe56", 1.0}}, 7.874);
    const Material water = mat({{"H2O", 1.0}}, 1.0);
    const std::vector<Layer> layers{layer(5.0, &water), layer(10.0, &fe)};
    EverywhereData data;
    SecondaryGammaModel model(layers, 2e6, "AP", data);
    auto one = model.evaluate(BuildupModel::none());
    // Constant buildup of 2 scales the neutron flux at the detector and at every production point.
    // Photon attenuation carries no buildup, so the photon term doubles too.
    auto two = model.evaluate(BuildupModel::constant(2.0));
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_GT(one->secondary_photon_dose, 0.0);
    // Doubling is exact in binary arithmetic: both parts double exactly.
    EXPECT_EQ(two->neutron_dose, 2.0 * one->neutron_dose);
    EXPECT_EQ(two->secondary_photon_dose, 2.0 * one->secondary_photon_dose);
}

TEST(SecondaryGamma, MatchesPlainTranscriptionOnShieldsAndTruncations) {
    const Material water = mat({{"H2O", 1.0}}, 1.0);
    const Material steel = mat({{"Fe", 0.695}, {"Cr", 0.19}, {"Ni", 0.095}, {"Mn", 0.02}}, 8.0);
    const Material concrete =
        mat({{"H", 0.01}, {"O", 0.529}, {"Si", 0.337}, {"Ca", 0.044}, {"Al", 0.034},
             {"Fe", 0.014}, {"Na", 0.016}, {"K", 0.013}, {"Mg", 0.002}, {"C", 0.001}},
            2.3);
    const Material lead = mat({{"Pb", 1.0}}, 11.35);
    // Includes a 5 cm void between water and steel.
    const std::vector<Layer> shield{layer(10.0, &water), layer(5.0), layer(20.0, &steel),
                                    layer(15.0, &concrete), layer(3.0, &lead)};
    EverywhereData fake;
    const BuildupModel models[] = {BuildupModel::none(), BuildupModel::linear(0.7),
                                   BuildupModel::taylor(2.0, -0.05, 0.1),
                                   BuildupModel::polynomial({0.3, 0.01})};
    // Both hand-made and compiled-in production go through the same comparison.
    const GammaProductionData* sources[] = {&fake, &compiled_gamma_production()};
    for (const GammaProductionData* data : sources) {
        for (double e : {14.1e6, 2e6, 0.0253}) {
            // One model per energy is reused for every buildup and every truncation. Its cached
            // state must not depend on either.
            SecondaryGammaModel model(shield, e, "AP", *data);
            for (const BuildupModel& b : models) {
                auto got = model.evaluate(b);
                ASSERT_TRUE(got.ok()) << got.error().message();
                expect_same(got, plain_secondary(shield, e, "AP", b, *data));
            }
            // Truncations: a layer cut anywhere, evaluated on the same model.
            for (std::size_t count = 0; count <= shield.size(); ++count) {
                for (double frac : {1.0, 0.5, 1e-3}) {
                    // With count 0 only the empty shield is tested, once.
                    if (count == 0 && frac != 1.0) continue;
                    std::vector<Layer> cut(shield.begin(), shield.begin() + count);
                    const double last = count ? cut.back().thickness * frac : 0.0;
                    if (count) cut.back() = cut.back().with_thickness(last);
                    SCOPED_TRACE("E=" + std::to_string(e) + " count=" + std::to_string(count) +
                                 " frac=" + std::to_string(frac));
                    // Evaluating the truncation on the full-shield model must equal the
                    // transcription of the cut vector.
                    expect_same(model.evaluate(count, last, BuildupModel::none()),
                                plain_secondary(cut, e, "AP", BuildupModel::none(), *data));
                }
            }
        }
    }
}

TEST(SecondaryGamma, FailureRules) {
    const Material fe = mat({{"Fe56", 1.0}}, 7.874);
    const Material water = mat({{"H2O", 1.0}}, 1.0);
    FakeData data;
    // A line below the photon attenuation tables (1 eV) fails the call (the
    // first lookup of water's attenuation is hydrogen's); a continuum bin
    // there is only dropped.
    data.records.push_back({"O16", {{0.5, 1.0}}, {}});
    // Fe56 continuum bins are centred at 0.5 eV and about 1 MeV.
    data.records.push_back({"Fe56", {}, {{{0.2, 0.8, 2e6}, {1.0, 1.0, 0.0}, 1.0}}});
    const std::vector<Layer> iron{layer(10.0, &fe)};
    const std::vector<Layer> iron_water{layer(10.0, &fe), layer(10.0, &water)};

    // The iron-only shield contains no oxygen, so the O16 line is never looked up.
    SecondaryGammaModel m1(iron, 2e6, "AP", data);
    auto ok = m1.evaluate(BuildupModel::none());
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_GT(ok->secondary_photon_dose, 0.0);  // the (0.8 eV, 2 MeV) bin counts

    SecondaryGammaModel m2(iron_water, 2e6, "AP", data);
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
        // Construction with a bad energy succeeds; the error surfaces from evaluate, ahead of the
        // bad geometry.
        SecondaryGammaModel m(iron, e, "XY", data);
        auto r = m.evaluate(BuildupModel::none());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidEnergy);
    }
    // The one-shot function reports the unknown geometry when the energy is valid.
    auto geo = secondary_gamma_dose(iron, 2e6, "XY", BuildupModel::none());
    ASSERT_FALSE(geo.ok());
    EXPECT_EQ(geo.error().kind(), ErrorKind::UnknownDoseGeometry);
    // A neutron energy beyond the removal tables fails in the neutron lookup.
    auto high = secondary_gamma_dose(iron, 3e8, "AP", BuildupModel::none());
    ASSERT_FALSE(high.ok());
    EXPECT_EQ(high.error().kind(), ErrorKind::EnergyOutOfRange);
}

TEST(SecondaryGamma, VoidsAndEmptyShield) {
    const std::vector<Layer> voids{layer(10.0), layer(5.0)};
    auto v = secondary_gamma_dose(voids, 14.1e6, "AP", BuildupModel::none());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->secondary_photon_dose, 0.0);
    EXPECT_EQ(v->total_dose, v->neutron_dose);
    // With no photons made, the neutron part equals the plain neutron point-kernel dose.
    EXPECT_EQ(v->neutron_dose, *mono_dose(voids, 14.1e6, Particle::Neutron,
                                          BuildupModel::none(), "AP")->dose);

    auto e = secondary_gamma_dose({}, 14.1e6, "AP", BuildupModel::none());
    ASSERT_TRUE(e.ok());
    // Zero distance makes the 1/(4π d²) factor infinite; no layers means no photons.
    EXPECT_EQ(e->neutron_dose, kInf);
    EXPECT_EQ(e->total_dose, kInf);
    EXPECT_EQ(e->secondary_photon_dose, 0.0);
    EXPECT_EQ(e->total_distance_cm, 0.0);
}

TEST(SecondaryGamma, Scale) {
    SecondaryGammaResult r{1.0, 3.0, 4.0, 10.0, 1.0};
    auto a = r.scale(2.0);
    ASSERT_TRUE(a.ok());
    // scale sets an absolute source strength: going from 2 to 3 multiplies by 1.5, so neutron 2 →
    // 3 and photon 6 → 9, while distance stays the same.
    auto b = a->scale(3.0);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->neutron_dose, 3.0);
    EXPECT_EQ(b->secondary_photon_dose, 9.0);
    EXPECT_EQ(b->total_dose, 12.0);
    EXPECT_EQ(b->total_distance_cm, 10.0);
    EXPECT_EQ(b->source_strength, 3.0);
    // Zero, negative and NaN strengths are all rejected.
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
    // Unknown element: every lookup fails, so no value is good.
    const Material bad = mat({{"Xx", 1.0}}, 1.0);
    const Material lead = mat({{"Pb", 1.0}}, 11.35);
    // Ascending energies across and beyond both tables' ranges, with repeats
    // and grid points of the photon tables.
    std::vector<double> e{1e-6, 0.5, 1.0, 1.0, 1.7, 88004.5};
    // Geometric sweep with ratio 1.37 from 1e-5 eV up to below 3e11 eV.
    for (double x = 1e-5; x < 3e11; x *= 1.37) e.push_back(x);
    for (double x : photon_tables()[*find_photon_table("Pb")].energy) e.push_back(x);
    // The batch input is sorted ascending, with duplicates kept.
    std::sort(e.begin(), e.end());
    for (const Material* m : {&concrete, &bad, &lead}) {
        const auto p = PreparedMaterial::prepare(*m);
        for (Particle particle : {Particle::Photon, Particle::Neutron}) {
            std::vector<double> v(e.size());
            std::vector<std::int32_t> err(e.size());
            std::vector<CoreError> errors;
            // err[k] < 0 marks success; otherwise it indexes errors.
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
            // Each real material must succeed somewhere, and "Xx" nowhere.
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
    const GammaProductionData& fast = compiled_gamma_production();
    std::size_t compared = 0;
    for (const GammaProductionRecord& rec : gamma_production_records()) {
        std::vector<double> energies{1e-5, 0.0253, 1e3, 1e6, 2e6, 14.1e6, 2e7, 1.5e8};
        // Tabulated incident energies (the first, second and last of each
        // reaction) and points just above them, where spectra are blended.
        for (const ContinuumReaction& r : rec.continuum) {
            const std::size_t n = r.spectra.size();
            // For n == 1 index 1 is skipped. For n == 0, n − 1 wraps to the largest size_t and is
            // also skipped by k >= n.
            for (std::size_t k : {std::size_t{0}, std::size_t{1}, n - 1}) {
                if (k >= n) continue;
                energies.push_back(r.spectra[k].incident_energy);
                energies.push_back(r.spectra[k].incident_energy * 1.01);
            }
        }
        for (double e : energies) {
            const auto want = secondary_gamma_continuum(rec.name, e);
            const auto got = fast.continuum(rec.name, e);
            // Component counts must match before values are compared.
            ASSERT_EQ(want.size(), got.size()) << rec.name << " " << e;
            for (std::size_t c = 0; c < want.size(); ++c) {
                ASSERT_EQ(want[c].cross_section_b, got[c].cross_section_b);
                ASSERT_EQ(want[c].energy, got[c].energy);
                ASSERT_EQ(want[c].density.size(), got[c].density.size());
                for (std::size_t j = 0; j < want[c].density.size(); ++j) {
                    const double a = want[c].density[j], b = got[c].density[j];
                    // NaN pairs count as equal.
                    if (!(std::isnan(a) && std::isnan(b))) {
                        ASSERT_EQ(a, b) << rec.name << " E=" << e << " point " << j;
                    }
                }
                ++compared;
            }
            const auto wl = secondary_gamma_lines(rec.name, e);
            const auto gl = fast.lines(rec.name, e);
            // Lines are compared by count only.
            ASSERT_EQ(wl.size(), gl.size());
        }
    }
    // Skipped after the loop because, with no records, compared stays 0 and the check below would
    // fail.
    if (gamma_production_records().empty()) GTEST_SKIP() << "no secondary-photon records compiled in";
    EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace corvex
