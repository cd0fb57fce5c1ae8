// The shell-source kernel of the coupled dose against geometry and
// integrals computed here independently: segment-sphere intersections in
// three dimensions, the closed form without attenuation, the exponential
// integral for a uniform medium, and a brute-force integral over the source
// sphere's surface for a layered shield.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "corvex/shell_kernel.hpp"

namespace corvex::shell_kernel {
namespace {

constexpr double kPi = 3.141592653589793;

// Length of the segment from p to q (3-vectors) inside the ball of radius rho
// centred at the origin, from the roots of |p + t (q - p)|^2 = rho^2.
double inside_ball(const std::array<double, 3>& p, const std::array<double, 3>& q, double rho) {
    std::array<double, 3> u{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const double a = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const double b = 2 * (p[0] * u[0] + p[1] * u[1] + p[2] * u[2]);
    const double c = p[0] * p[0] + p[1] * p[1] + p[2] * p[2] - rho * rho;
    const double disc = b * b - 4 * a * c;
    if (disc <= 0) return 0.0;
    const double t1 = (-b - std::sqrt(disc)) / (2 * a), t2 = (-b + std::sqrt(disc)) / (2 * a);
    const double lo = std::max(0.0, t1), hi = std::min(1.0, t2);
    return hi > lo ? (hi - lo) * std::sqrt(a) : 0.0;
}

// Path per zone of the segment from the source point at polar angle psi on
// the sphere of radius r to the detector at (0, 0, 1).
std::vector<double> zone_paths(double r, double psi, const std::vector<double>& outer) {
    const std::array<double, 3> p{r * std::sin(psi), 0.0, r * std::cos(psi)};
    const std::array<double, 3> q{0.0, 0.0, 1.0};
    std::vector<double> path(outer.size());
    double previous = 0.0;
    for (std::size_t k = 0; k < outer.size(); ++k) {
        const double in = inside_ball(p, q, outer[k]);
        path[k] = in - previous;
        previous = in;
    }
    return path;
}

// Adaptive Simpson to a relative tolerance.
double simpson(const std::function<double(double)>& f, double a, double b, double tol) {
    std::function<double(double, double, double, double, double, double, int)> rec =
        [&](double a0, double b0, double fa, double fm, double fb, double whole, int depth) {
            const double m = (a0 + b0) / 2, lm = (a0 + m) / 2, rm = (m + b0) / 2;
            const double flm = f(lm), frm = f(rm);
            const double left = (m - a0) / 6 * (fa + 4 * flm + fm);
            const double right = (b0 - m) / 6 * (fm + 4 * frm + fb);
            if (depth > 40 || std::fabs(left + right - whole) <= 15 * tol * std::fabs(left + right)) {
                return left + right + (left + right - whole) / 15;
            }
            return rec(a0, m, fa, flm, fm, left, depth + 1) + rec(m, b0, fm, frm, fb, right, depth + 1);
        };
    const double fa = f(a), fb = f(b), fm = f((a + b) / 2);
    return rec(a, b, fa, fm, fb, (b - a) / 6 * (fa + 4 * fm + fb), 0);
}

// E1(x) = -Ei(-x).
double e1(double x) { return -std::expint(-x); }

TEST(ShellKernel, ChordLengthsAgreeWithSphereIntersections) {
    const std::vector<double> outer{0.1, 0.35, 0.36, 0.8, 1.0};
    std::vector<double> got(outer.size());
    for (double r : {0.05, 0.2, 0.355, 0.5, 0.79, 0.95, 0.999999}) {
        for (double psi : {0.0, 1e-4, 0.3, 1.0, 2.0, 2.9, 3.141}) {
            const double d = std::sqrt(r * r + 1 - 2 * r * std::cos(psi));
            const double depth = 1.0 - r;
            chord_lengths(r, depth, d - depth, outer, got);
            const std::vector<double> want = zone_paths(r, psi, outer);
            double total = 0.0;
            for (std::size_t k = 0; k < outer.size(); ++k) {
                EXPECT_NEAR(got[k], want[k], 1e-9) << "r=" << r << " psi=" << psi << " zone " << k;
                total += got[k];
            }
            EXPECT_NEAR(total, d, 1e-12);
        }
    }
}

TEST(ShellKernel, WithoutAttenuationTheClosedForm) {
    // S ln((R + r) / (R - r)) / (8 pi r R), here per photon with r normalised.
    const double R = 37.0;
    const std::vector<double> outer{0.2, 0.5, 1.0};
    const std::vector<double> none{0.0, 0.0, 0.0};
    for (double r : {1e-9, 1e-3, 0.1, 0.3, 0.5, 0.9, 0.999, 1.0 - 1e-9}) {
        const double want = std::log1p(2 * r / (1 - r)) / (8 * kPi * r * R * R);
        EXPECT_NEAR(shell_flux(r, R, outer, none) / want, 1.0, 1e-12) << r;
    }
}

TEST(ShellKernel, UniformMediumAgainstTheExponentialIntegral) {
    // tau = mu d along every chord: the chord integral is E1(mu R (1 - r)) -
    // E1(mu R (1 + r)).
    const std::vector<double> outer{1.0};
    for (double mu_r : {0.01, 0.5, 3.0, 20.0, 60.0}) {
        for (double r : {0.01, 0.3, 0.7, 0.97, 0.9999}) {
            const double R = 10.0, mu = mu_r / R;
            const std::vector<double> mus{mu};
            const double want =
                (e1(mu * R * (1 - r)) - e1(mu * R * (1 + r))) / (8 * kPi * r * R * R);
            EXPECT_NEAR(shell_flux(r, R, outer, mus) / want, 1.0, 1e-3)
                << "mu R = " << mu_r << " r = " << r;
        }
    }
}

TEST(ShellKernel, LayeredShieldAgainstSurfaceIntegral) {
    // Flux at the detector from a unit shell source: the integral over the
    // shell of exp(-tau) / (4 pi s^2) per unit area, with s the distance and
    // tau from the segment's path in each zone, over the polar angle.
    struct Case {
        std::vector<double> outer, mu;  // mu in 1/cm
        double r;
    };
    const double R = 30.0;
    const Case cases[] = {
        {{0.3, 0.6, 1.0}, {0.0, 0.8, 0.05}, 0.45},   // void core, dense shell, light outside
        {{0.3, 0.6, 1.0}, {0.0, 0.8, 0.05}, 0.9},    // source outside the dense shell
        {{0.2, 0.8, 1.0}, {0.2, 0.02, 0.6}, 0.5},    // dense outer layer
        {{0.2, 0.8, 1.0}, {0.2, 0.02, 0.6}, 0.995},  // source in the dense outer layer
        {{0.5, 1.0}, {0.1, 0.1}, 0.25},              // uniform, split
    };
    for (const Case& c : cases) {
        auto integrand = [&](double psi) {
            const std::vector<double> path = zone_paths(c.r, psi, c.outer);
            double tau = 0.0;
            for (std::size_t k = 0; k < path.size(); ++k) tau += c.mu[k] * path[k] * R;
            const double s2 = (c.r * c.r + 1 - 2 * c.r * std::cos(psi)) * R * R;
            // Area element 2 pi r^2 sin(psi), source density 1 / (4 pi r^2).
            return std::exp(-tau) / (4 * kPi * s2) * 0.5 * std::sin(psi);
        };
        // Split at the angles where the segment grazes an inner sphere.
        std::vector<double> cuts{0.0};
        for (int i = 1; i <= 64; ++i) cuts.push_back(kPi * i / 64);
        double want = 0.0;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) want += simpson(integrand, cuts[i], cuts[i + 1], 1e-10);
        EXPECT_NEAR(shell_flux(c.r, R, c.outer, c.mu) / want, 1.0, 1e-3) << "r = " << c.r;
    }
}

TEST(ShellKernel, RadialRuleIntegratesTheShapesItMeets) {
    // Depth x below the outer boundary of a zone of thickness t.
    const double t = 20.0;
    struct Shape {
        const char* name;
        Zone zone;
        std::function<double(double)> f;
        double integral;
    };
    const double s = 0.4, mu = 3.0;
    const Shape shapes[] = {
        {"constant", {t, 0.0, 0.0, 0.0, false}, [](double) { return 1.0; }, t},
        // Neutrons falling from the inner boundary (at depth t).
        {"neutron exponential", {t, s, 0.05, 0.0, false}, [&](double x) { return std::exp(-s * (t - x)); },
         (1 - std::exp(-s * t)) / s},
        // Photons escaping from near the outer boundary.
        {"photon exponential", {t, 0.0, mu, 1e9, false}, [&](double x) { return std::exp(-mu * x); },
         (1 - std::exp(-mu * t)) / mu},
        // A source shell reaching the detector: logarithmic singularity.
        {"logarithm at the surface", {t, 0.0, 0.0, 0.0, false}, [&](double x) { return -std::log(x / t); }, t},
        // A square-root cusp at an inner surface.
        {"cusp at the inner surface", {t, 0.0, 0.0, 1e9, true}, [&](double x) { return std::sqrt(t - x); },
         2.0 / 3.0 * std::pow(t, 1.5)},
    };
    std::vector<Node> nodes;
    for (const Shape& shape : shapes) {
        radial_rule(shape.zone, nodes);
        double sum = 0.0;
        for (const Node& n : nodes) {
            ASSERT_GT(n.x, 0.0);
            ASSERT_LT(n.x, t);
            sum += n.w * shape.f(n.x);
        }
        EXPECT_NEAR(sum / shape.integral, 1.0, 2e-4) << shape.name;
    }
}

}  // namespace
}  // namespace corvex::shell_kernel
