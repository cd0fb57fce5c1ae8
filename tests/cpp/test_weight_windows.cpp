// Weight-window planning core: the prepared importance function against the
// plain definition (bit for bit, errors included), the radial grid against a
// plain transcription of its construction, effective-depth interpolation, the
// refinement cap and grid diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvex/weight_windows.hpp"
#include "test_support.hpp"

namespace corvex {
namespace {

// Checks the weight-window planning core against independent references. An ImportanceFunction is
// built once per layer stack, source and quantity, then called at each radius and compared with
// importance() through a string holding either the value or the error. radial_grid is compared
// edge by edge with plain_grid, which builds a 1025-point depth table, inserts radii at each step
// of effective depth and merges narrow bins. Further tests pin effective_depth interpolation, the
// bound on grid size for a vanishing step, and the counts from grid_diagnostics.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using test_support::layer;
using test_support::mat;

// The layer vectors take the addresses of the materials above; those are initialised first because
// they are declared first. The cumulative outer radii of mixed are 3, 23, 23.25, 63.25 and 68.25,
// and its first and last layers are void.
struct Shields {
    Material water = mat({{"H2O", 1.0}}, 1.0);
    Material iron = mat({{"Fe", 1.0}}, 7.874);
    Material concrete =
        mat({{"H", 0.01}, {"O", 0.529}, {"Si", 0.337}, {"Ca", 0.044}, {"Al", 0.034},
             {"Fe", 0.014}, {"Na", 0.016}, {"K", 0.013}, {"Mg", 0.002}, {"C", 0.001}},
            2.3);
    // mat expects Material::make to succeed, so this material is accepted at construction and only
    // fails once importance is evaluated. bad_outside places it in the outer layer.
    Material bad = mat({{"Xx", 1.0}}, 1.0);  // does not resolve
    std::vector<Layer> mixed{layer(3.0), layer(20.0, &water), layer(0.25, &iron),
                             layer(40.0, &concrete), layer(5.0)};
    std::vector<Layer> bad_outside{layer(10.0, &water), layer(10.0, &bad)};
    std::vector<Layer> plain{layer(2.0), layer(20.0, &water), layer(5.0, &iron),
                             layer(30.0, &water)};
};

// Seventeen significant digits round-trip a double, so equal strings mean equal values. An error
// compares by its message, which lets one EXPECT_EQ cover both outcomes.
std::string text(const Result<double>& r) {
    if (!r.ok()) return "error: " + r.error().message();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *r);
    return buf;
}

TEST(ImportanceFunction, EqualsPlainDefinitionBitForBit) {
    Shields s;
    const Source sources[] = {
        {Particle::Neutron, EnergySpec::make_mono(14.1e6)},
        {Particle::Neutron, EnergySpec::make_mono(0.0253)},
        {Particle::Photon, EnergySpec::make_mono(1.25e6)},
        {Particle::Photon, EnergySpec::make_spectrum({{1.17e6, 1.0}, {1.33e6, 1.0}})},
        {Particle::Neutron, EnergySpec::make_spectrum({{2e6, 2.0}, {2.5e7, 0.0}, {1e5, -0.5}})},
        {Particle::Neutron, EnergySpec::make_spectrum({{2e6, 1.0}, {-1.0, 1.0}})},
        {Particle::Photon, EnergySpec::make_spectrum({})},
        // Weights normalised relative to the largest; a non-finite one refused.
        {Particle::Photon, EnergySpec::make_spectrum({{1.17e6, 1e308}, {1.33e6, 1e308}})},
        {Particle::Neutron, EnergySpec::make_spectrum({{2e6, 1.0}, {1e6, -kInf}})},
        {Particle::Neutron, EnergySpec::make_mono(3e8)},  // beyond the removal tables
        {Particle::Photon, EnergySpec::make_mono(5e3)},   // below the photon dose tables
    };
    const Quantity quantities[] = {Quantity::flux(), Quantity::dose("AP"), Quantity::dose("ISO"),
                                   Quantity::dose("XY"), Quantity::secondary_photon_dose("AP")};
    // Besides invalid radii (zero, negative, NaN), these straddle the boundaries of mixed (3,
    // 23.25, 68.25) by 1e-13 to 2e-12 and reach beyond the outer radius.
    std::vector<double> radii{0.0, -1.0, kNaN, 1e-6, 1.001e-6, 3.0, 3.0 + 1e-13, 3.0 + 2e-12,
                              23.0, 23.25, 23.25 - 1e-13, 50.0, 63.25, 68.25, 68.25 + 1e-12,
                              100.0, 1e9};
    // The fixed seed makes the 20 extra radii in [0, 70) the same on every run. Some of them fall
    // past 68.25.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 70.0);
    for (int i = 0; i < 20; ++i) radii.push_back(u(rng));

    int values = 0, errors = 0;
    for (const auto* layers : {&s.mixed, &s.bad_outside}) {
        for (const Source& src : sources) {
            for (const Quantity& q : quantities) {
                ImportanceFunction fast(*layers, src, q);
                for (double r : radii) {
                    SCOPED_TRACE("r=" + std::to_string(r) + " q=" + q.geometry.name);
                    const auto want = importance(*layers, src, q, r);
                    EXPECT_EQ(text(fast(r)), text(want));
                    // Each evaluation counts once: 2 stacks × 11 sources × 5 quantities × 37 radii
                    // gives 4070 in all.
                    ++(want.ok() ? values : errors);
                }
            }
        }
    }
    // Both outcomes are well represented (errors: bad geometry, bad spectra,
    // energies outside the tables, the unresolvable outer material).
    EXPECT_GT(values, 800);
    EXPECT_GT(errors, 300);
}

// The grid construction transcribed step by step over the plain importance.
Result<std::vector<double>> plain_grid(const std::vector<Layer>& layers, const Source& src,
                                       const Quantity& q, double L, double W) {
    // b holds cumulative outer radii. For plain these are 2, 22, 27 and 57, so R = 57.
    std::vector<double> b;
    double run = 0.0;
    for (const Layer& l : layers) b.push_back(run += l.thickness);
    const double R = b.empty() ? 0.0 : b.back();
    // The reference radius sits near the centre. For plain it is 2 × 0.001 + 1e-6 = 0.002001, and
    // with no layers it is 1.000001e-6.
    const double r_ref = std::max(b.empty() ? 0.0 : b[0], 1e-6) * 0.001 + 1e-6;
    CORVEX_TRY(double i_ref, importance(layers, src, q, r_ref));
    DepthTable t;
    std::vector<double> I(1025);
    for (std::size_t k = 0; k < 1025; ++k) {
        t.r[k] = static_cast<double>(k) * R / 1024.0;
        CORVEX_TRY(I[k], importance(layers, src, q, t.r[k]));
    }
    // Secondary photons: depths from the peak of the importance (r > 0),
    // 0 on the way up to it.
    std::size_t rising = 0;
    // For secondary photons, i_ref rises to the largest sample after r = 0, and rising records its
    // index. The strict > keeps the first of equal maxima.
    if (q.kind == Quantity::Kind::SecondaryPhotonDose)
        for (std::size_t k = 1; k < 1025; ++k)
            if (I[k] > i_ref) i_ref = I[rising = k];
    // tau is ln(i_ref / I) clipped at zero. The 1e-300 floors keep the log finite when an
    // importance is zero. Importance falling to e^-2 of i_ref gives tau 2.
    for (std::size_t k = 0; k < 1025; ++k)
        t.tau[k] = k < rising ? 0.0
                              : std::max(0.0, std::log(std::max(i_ref, 1e-300) /
                                                       std::max(I[k], 1e-300)));
    // The running maximum makes tau non-decreasing, so effective depth never falls with radius.
    // The bisection below relies on that.
    for (std::size_t k = 1; k < 1025; ++k) t.tau[k] = std::max(t.tau[k - 1], t.tau[k]);
    // With no layers the table is still built first, so an importance error surfaces before this
    // single-edge result.
    if (layers.empty()) return std::vector<double>{0.0};
    std::vector<double> e{0.0};
    e.insert(e.end(), b.begin(), b.end());
    // Within each layer, when effective depth rises from F to H by more than L, a radius is
    // inserted at every level F + K L. With F = 0.3, H = 2.9 and L = 1, J = 2 and the levels are
    // 1.3 and 2.3. A level within 1e-9 of H is skipped because the layer's outer edge is appended
    // anyway.
    if (L > 0 && std::isfinite(L)) {
        std::vector<double> out{e[0]};
        for (std::size_t i = 0; i + 1 < e.size(); ++i) {
            const double F = effective_depth(t, e[i]), H = effective_depth(t, e[i + 1]);
            if (H - F > L) {
                const auto J = static_cast<long>(std::floor((H - F) / L));
                for (long K = 1; K <= J; ++K) {
                    const double level = K * L + F;
                    if (std::fabs(H - level) < 1e-9) continue;
                    double a = e[i], c = e[i + 1];
                    // Bisection runs for up to 64 halvings, stopping early once the bracket is
                    // narrower than 1e-12 cm. The level stays between the effective depths at a
                    // and c.
                    for (int it = 0; it < 64; ++it) {
                        const double m = (a + c) * 0.5;
                        (level > effective_depth(t, m) ? a : c) = m;
                        if (c - a < 1e-12) break;
                    }
                    out.push_back((a + c) * 0.5);
                }
            }
            out.push_back(e[i + 1]);
        }
        e = out;
    }
    // Repeated edges (bins of width 0) are dropped.
    e.erase(std::unique(e.begin(), e.end()), e.end());
    // An interior edge is kept only when it lies at least W beyond the last kept edge, and the
    // outer edge always survives. With edges 0, 0.6, 0.8 and W = 0.5, 0.6 is kept. The final gap
    // of 0.2 is short, so 0.8 replaces 0.6, giving {0, 0.8}.
    if (W > 0 && e.size() > 1) {
        std::vector<double> out{e[0]};
        for (std::size_t i = 1; i + 1 < e.size(); ++i)
            if (e[i] - out.back() >= W) out.push_back(e[i]);
        if (e.back() - out.back() >= W || out.size() == 1) {
            out.push_back(e.back());
        } else {
            out.back() = e.back();
        }
        e = out;
    }
    return e;
}

TEST(RadialGrid, EqualsPlainConstruction) {
    Shields s;
    const Source n14{Particle::Neutron, EnergySpec::make_mono(14.1e6)};
    const Source co60{Particle::Photon, EnergySpec::make_spectrum({{1.17e6, 1.0}, {1.33e6, 1.0}})};
    struct Case { const Source* src; Quantity q; double L, W; };
    const Case cases[] = {{&n14, Quantity::flux(), 1.0, 0.5},
                          {&n14, Quantity::dose("AP"), 0.5, 0.0},
                          {&n14, Quantity::secondary_photon_dose("AP"), 1.0, 0.5},
                          {&co60, Quantity::dose("PA"), 0.3, 2.0},
                          {&co60, Quantity::flux(), 0.0, 0.0},
                          {&n14, Quantity::dose("XY"), 1.0, 0.5}};
    for (const auto* layers : {&s.plain, &s.mixed})
    for (const Case& c : cases) {
        auto fast = radial_grid(*layers, *c.src, c.q, c.L, c.W);
        auto plain = plain_grid(*layers, *c.src, c.q, c.L, c.W);
        // Only the plain stack with a non-XY geometry must succeed, with at least five edges. Any
        // other case may fail, provided both constructions fail with the same message.
        if (layers == &s.plain && c.q.geometry.name != "XY") {
            ASSERT_TRUE(fast.ok()) << fast.error().message();
            EXPECT_GE(fast->size(), 5u);
        }
        ASSERT_EQ(fast.ok(), plain.ok());
        if (!fast.ok()) {
            EXPECT_EQ(fast.error().message(), plain.error().message());
            continue;
        }
        ASSERT_EQ(fast->size(), plain->size());
        // Edges must match exactly, not merely to a tolerance.
        for (std::size_t i = 0; i < fast->size(); ++i) EXPECT_EQ((*fast)[i], (*plain)[i]) << i;
    }
}

// r_k = 10 k / 1024 and tau_k = k². Radii below r_0 clamp to tau_0 = 0, radii past r_1024 = 10
// clamp to 1024², and values in between interpolate linearly.
TEST(RadialGrid, EffectiveDepthInterpolation) {
    DepthTable t;
    for (std::size_t k = 0; k < DepthTable::kPoints; ++k) {
        t.r[k] = static_cast<double>(k) * 10.0 / 1024.0;
        t.tau[k] = static_cast<double>(k * k);
    }
    EXPECT_EQ(effective_depth(t, -1.0), 0.0);
    EXPECT_EQ(effective_depth(t, 20.0), 1024.0 * 1024.0);
    EXPECT_EQ(effective_depth(t, t.r[3]), 9.0);
    // Halfway between r_3 and r_4: halfway between 9 and 16.
    EXPECT_DOUBLE_EQ(effective_depth(t, (t.r[3] + t.r[4]) / 2), 12.5);
}

TEST(RadialGrid, TinyStepIsCappedNotUnbounded) {
    Shields s;
    const std::vector<Layer> slab{layer(100.0, &s.water)};
    const Source src{Particle::Neutron, EnergySpec::make_mono(2e6)};
    // An ordinary fine step is used exactly as given ...
    auto fine = radial_grid(slab, src, Quantity::flux(), 0.05, 0.0);
    auto plain = plain_grid(slab, src, Quantity::flux(), 0.05, 0.0);
    ASSERT_TRUE(fine.ok() && plain.ok());
    EXPECT_EQ(*fine, *plain);
    // ... a vanishing one is widened so the grid stays bounded.
    auto g = radial_grid(slab, src, Quantity::flux(), 1e-300, 0.0);
    ASSERT_TRUE(g.ok());
    EXPECT_LE(g->size(), static_cast<std::size_t>(kMaxRefinementLevels) + 2);
    EXPECT_GT(g->size(), static_cast<std::size_t>(kMaxRefinementLevels / 2));
    EXPECT_EQ(g->front(), 0.0);
    EXPECT_EQ(g->back(), 100.0);
    for (std::size_t i = 1; i < g->size(); ++i) ASSERT_LE((*g)[i - 1], (*g)[i]);
    // With merging at the default width the grid is of ordinary size.
    auto merged = radial_grid(slab, src, Quantity::flux(), 5e-324, 0.5);
    ASSERT_TRUE(merged.ok());
    EXPECT_LE(merged->size(), 202u);
    EXPECT_GT(merged->size(), 150u);
}

TEST(GridDiagnostics, CountsWidthsAndVoids) {
    Shields s;
    const std::vector<Layer> layers{layer(1.0), layer(2.0, &s.water)};
    const double grid[] = {0.0, 1.0, 3.0};
    // A bin counts as void when its midpoint lies in a layer without material. The midpoint 0.5
    // falls in the void first layer.
    const GridDiagnostics d = grid_diagnostics(grid, layers);
    EXPECT_EQ(d.n_bins, 2u);
    EXPECT_EQ(d.min_bin_width_cm, 1.0);
    EXPECT_EQ(d.max_bin_width_cm, 2.0);
    EXPECT_EQ(d.bins_in_voids, 1u);
    EXPECT_EQ(d.total_thickness_cm, 3.0);
    // Not checked for order; NaN widths ignored; midpoints outside every layer do not count.
    const double odd[] = {0.0, 5.0, 2.0, kNaN, 4.0};
    // The widths are 5, -3, NaN and NaN. The midpoints 2.5 and 3.5 lie in water and beyond the 3
    // cm total, and the NaN midpoints lie in no layer.
    const GridDiagnostics o = grid_diagnostics(odd, layers);
    EXPECT_EQ(o.n_bins, 4u);
    EXPECT_EQ(o.min_bin_width_cm, -3.0);
    EXPECT_EQ(o.max_bin_width_cm, 5.0);
    EXPECT_EQ(o.bins_in_voids, 0u);
    const double none[] = {7.0};
    // A single edge yields no bins, and both width extremes are reported as 0.
    const GridDiagnostics z = grid_diagnostics(none, layers);
    EXPECT_EQ(z.n_bins, 0u);
    EXPECT_EQ(z.min_bin_width_cm, 0.0);
    EXPECT_EQ(z.max_bin_width_cm, 0.0);
    EXPECT_EQ(grid_diagnostics({}, layers).n_bins, 0u);
}

}  // namespace
}  // namespace corvex
