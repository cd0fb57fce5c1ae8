// Normalisation of spectrum weights, shared by the spectrum kernels and the
// planning importance: weights are relative at any magnitude, ordinary ones
// are normalised exactly as by their plain sum, unusable ones are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvex/point_kernel.hpp"

using namespace corvex;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<EnergySpec::Pair> lines(std::vector<double> weights) {
    std::vector<EnergySpec::Pair> out;
    for (double w : weights) out.push_back({1e6, w});
    return out;
}

}  // namespace

TEST(SpectrumWeights, OrdinaryWeightsDivideByTheirSum) {
    const auto p = lines({2.0, 3.0, -0.5, 0.0});
    auto w = SpectrumWeights::of(p);
    ASSERT_TRUE(w.ok());
    const double sum = 2.0 + 3.0 + -0.5 + 0.0;
    for (const auto& [e, weight] : p) EXPECT_EQ((*w)(weight), weight / sum);
}

TEST(SpectrumWeights, RelativeAtAnyMagnitude) {
    // Plain sums that overflow, or fall below the normal range.
    for (double s : {1e308, 1.5e308, 5e-324, 1e-310}) {
        const auto p = lines({s, s, s, s});
        auto w = SpectrumWeights::of(p);
        ASSERT_TRUE(w.ok()) << s;
        EXPECT_EQ((*w)(s), 0.25) << s;
    }
    auto w = SpectrumWeights::of(lines({1e308, 1e308, -1e308}));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)(1e308), 1.0);
    EXPECT_EQ((*w)(-1e308), -1.0);
}

TEST(SpectrumWeights, Refusals) {
    struct Case {
        std::vector<double> weights;
        ErrorKind kind;
        double index;
    };
    const Case cases[] = {
        {{}, ErrorKind::InvalidEnergy, 0},
        {{1.0, -1.0}, ErrorKind::InvalidEnergy, 0},
        {{0.0, -0.0}, ErrorKind::InvalidEnergy, 0},
        {{-1e-300}, ErrorKind::InvalidEnergy, 0},
        // Cancelling to less than the rounding of the largest weight.
        {{1e308, -1e308, 0.5}, ErrorKind::InvalidEnergy, 0},
        {{1.0, -1.0 + 0x1p-60}, ErrorKind::InvalidEnergy, 0},
        // The first weight that is not finite, before any sum.
        {{1.0, kInf, kNaN}, ErrorKind::InvalidSpectrumWeight, 1},
        {{-1.0, 1.0, -kInf}, ErrorKind::InvalidSpectrumWeight, 2},
        {{kNaN}, ErrorKind::InvalidSpectrumWeight, 0},
    };
    for (const Case& c : cases) {
        auto w = SpectrumWeights::of(lines(c.weights));
        ASSERT_FALSE(w.ok()) << c.weights.size();
        EXPECT_EQ(w.error().kind(), c.kind);
        EXPECT_EQ(w.error().number(0), c.index);
    }
}

TEST(SpectrumWeights, KernelsSkipLinesWithoutWeight) {
    // Through no shield every line's flux is infinite; a line of weight 0
    // adds nothing rather than 0 * inf.
    const std::vector<Layer> none;
    auto r = spectrum_dose(none, lines({1.0, 0.0}), Particle::Photon, BuildupModel::none(), DoseGeometry::named("AP"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->flux, kInf);
    EXPECT_EQ(*r->dose, kInf);
    EXPECT_EQ(r->transmission_fraction, 1.0);
}
