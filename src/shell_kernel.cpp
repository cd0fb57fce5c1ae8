#include "corvex/shell_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvex::shell_kernel {

namespace {

constexpr double kPi = 3.141592653589793;

// Gauss-Legendre rules on [-1, 1].
constexpr std::array<Node, 2> kGauss2{{{-0.5773502691896257, 1.0}, {0.5773502691896257, 1.0}}};
constexpr std::array<Node, 3> kGauss3{{{-0.7745966692414834, 0.5555555555555556},
                                       {0.0, 0.8888888888888888},
                                       {0.7745966692414834, 0.5555555555555556}}};
constexpr std::array<Node, 4> kGauss4{{{-0.8611363115940526, 0.3478548451374538},
                                       {-0.3399810435848563, 0.6521451548591462},
                                       {0.3399810435848563, 0.6521451548591462},
                                       {0.8611363115940526, 0.3478548451374538}}};

// Chord rule. Photons that attenuate strongly leave a source point only
// along nearly radial chords: near v = 0 the integrand falls on a scale of
// (r / tau) in v, tau the radial optical depth. The first panel is narrow
// enough for an optical depth of kChordSteepness (deeper photons contribute
// exponentially little from that point), panels then widen by kChordGrowth
// up to kChordMaxWidth: beyond its radial part the integrand falls as
// exp(-mu d), a double exponential in v whose cut-off is about one unit of v
// wide wherever it falls.
constexpr double kChordSteepness = 20.0;
constexpr double kChordGrowth = 2.0;
constexpr double kChordMaxWidth = 1.5;
constexpr std::size_t kMaxTangents = 8;

// Radial rule. Photons with attenuation coefficient mu escape from a depth of
// about 1/mu below a surface, so panels are graded geometrically (ratio
// kRadialGrowth) from depth 1/mu_max down there. The neutron flux falls by e
// per unit of neutron optical depth from the inner boundary; panels are
// graded in that depth too and split to at most kNeutronStep of it (up to a
// depth of kNeutronGraded, beyond which the production is negligible beside
// that nearer the inner boundary). No panel spans more than
// kMaxPanelFraction of the zone.
constexpr double kRadialGrowth = 4.0;
// A source shell at the detector's surface sees it with a logarithmic
// singularity: in a zone that ends at (or near) the detector the grading
// reaches at least this fraction of the zone however transparent the photons.
constexpr double kSurfaceGrading = 1000.0;
constexpr double kNeutronStep = 2.0;
constexpr double kNeutronGraded = 16.0;
constexpr double kMaxPanelFraction = 0.34;
// Next to an inner surface, the chords that bend round the centre begin to
// graze it: the flux has a square-root cusp there, taken out by a quadratic
// substitution on the last quarter of the zone.
constexpr double kInnerFraction = 0.25;

// Appends the Gauss rule of panel [lo, hi] of the variable.
template <std::size_t N>
void gauss_panel(const std::array<Node, N>& rule, double lo, double hi, std::vector<Node>& out) {
    const double half = (hi - lo) / 2, mid = (hi + lo) / 2;
    for (const Node& g : rule) out.push_back({mid + half * g.x, half * g.w});
}

// Panel [lo, hi] with the substitution x = lo + (hi - lo) s^P, s in [0, 1]:
// for P = 2 a square-root behaviour at lo becomes smooth in s, and a
// logarithmic one becomes s ln s.
template <int P, std::size_t N>
void power_panel(const std::array<Node, N>& rule, double lo, double hi, std::vector<Node>& out) {
    const double h = hi - lo;
    for (const Node& g : rule) {
        const double s = (g.x + 1) / 2;
        const double s_p1 = P == 2 ? s : s * s;  // s^(P-1)
        // dx = P h s^(P-1) ds, ds = dg / 2.
        out.push_back({lo + h * s_p1 * s, P * h * s_p1 * g.w / 2});
    }
}

}  // namespace

void chord_lengths(double r, double depth, double x, std::span<const double> outer,
                   std::span<double> out) noexcept {
    const double d = depth + x;
    // Distance from the detector along the chord to its point closest to the
    // centre is c = cos(angle at the detector); 1 - c = x (2r - x) / (2d) has
    // no cancellation for the nearly radial chords.
    const double one_minus_c = std::max(0.0, x * (2.0 * r - x)) / (2.0 * d);
    const double c = 1.0 - one_minus_c;
    const double p2 = one_minus_c * (1.0 + c);  // impact parameter squared
    double inside_previous = 0.0;
    for (std::size_t k = 0; k < outer.size(); ++k) {
        // The part of the chord [0, d] inside the ball of radius rho.
        const double rho = outer[k];
        double inside = 0.0;
        if (rho * rho > p2) {
            const double h = std::sqrt((rho - std::sqrt(p2)) * (rho + std::sqrt(p2)));
            inside = std::max(0.0, std::min(d, c + h) - std::max(0.0, c - h));
        }
        out[k] = std::max(0.0, inside - inside_previous);
        inside_previous = inside;
    }
}

void chord_rule(double r, double depth, std::span<const double> inner, std::vector<Node>& out) {
    out.clear();
    // v runs to ln((1 + r) / depth) = ln(1 + 2r / depth).
    const double length = std::log1p(2.0 * r / depth);
    if (!(length > 0.0)) return;

    // Panel breaks: graded from the radial chord, then of bounded width.
    std::array<double, 96> breaks;
    std::size_t n = 0;
    breaks[n++] = 0.0;
    double width = std::min(r / kChordSteepness, kChordMaxWidth);
    double at = width;
    while (at < length && n + 1 < breaks.size() / 2) {
        breaks[n++] = at;
        width = std::min(width * kChordGrowth, kChordMaxWidth);
        at += width;
    }
    // A last panel much narrower than its neighbour is merged into it.
    if (n > 1 && length - breaks[n - 1] < 0.3 * width) --n;
    breaks[n++] = length;

    // Tangent points: the chord from r that bends round the centre and just
    // grazes the sphere of radius rho has length sqrt(r^2 - rho^2) +
    // sqrt(1 - rho^2); beyond it the chord crosses that sphere and its path
    // lengths have a square-root onset. The nearest spheres below r matter
    // most (chords reaching deeper are longer and more attenuated); beyond
    // kMaxTangents of them the kinks are left to the panels, which keeps the
    // rule's size independent of the number of layers.
    std::array<double, kMaxTangents> tangents;
    std::size_t m = 0;
    std::size_t below = static_cast<std::size_t>(
        std::lower_bound(inner.begin(), inner.end(), r) - inner.begin());
    while (below > 0 && m < kMaxTangents) {
        const double rho = inner[--below];
        if (!(rho > 0.0)) break;
        const double d = std::sqrt((r - rho) * (r + rho)) + std::sqrt((1.0 - rho) * (1.0 + rho));
        const double v = std::log(d / depth);
        if (v > 0.0 && v < length) tangents[m++] = v;
    }
    std::sort(tangents.begin(), tangents.begin() + m);

    // Merge the two sorted lists; a panel that starts at a tangent point
    // takes the quadratic substitution.
    std::size_t i = 0, j = 0;
    double lo = breaks[i++];
    bool lo_tangent = false;
    while (i < n || j < m) {
        const bool take_tangent = j < m && (i >= n || tangents[j] <= breaks[i]);
        const double hi = take_tangent ? tangents[j++] : breaks[i++];
        if (hi > lo) {
            if (lo_tangent) {
                power_panel<2>(kGauss3, lo, hi, out);
            } else {
                gauss_panel(kGauss3, lo, hi, out);
            }
            lo = hi;
            lo_tangent = take_tangent;
        } else if (take_tangent) {
            lo_tangent = true;
        }
    }
}

void radial_rule(const Zone& zone, std::vector<Node>& out) {
    out.clear();
    const double t = zone.thickness;
    if (!(t > 0.0)) return;

    // Breaks in depth below the outer boundary (at most 48 graded from the
    // surface and 64 from the inner boundary: the grading covers any ratio
    // of scales a double can hold).
    std::array<double, 128> breaks;
    std::size_t n = 0;
    breaks[n++] = 0.0;
    // Graded from the escape depth of the steepest photons, or from the
    // detector's distance where the detector is near (the source shells
    // there see it with a logarithmic singularity).
    double d0 = zone.mu_max > 0.0 ? std::min(t, 1.0 / zone.mu_max) : t;
    if (zone.to_detector < t) d0 = std::min(d0, std::max(t / kSurfaceGrading, zone.to_detector));
    for (double b = d0; b < 0.999 * t && n < 48; b *= kRadialGrowth) breaks[n++] = b;
    // Neutron optical depth 1, 2, 4, ... from the inner boundary.
    const double neutron_depth = zone.sigma * t;
    for (double x = 1.0; x < neutron_depth && n < 112; x *= 2.0) breaks[n++] = t - x / zone.sigma;
    breaks[n++] = t;
    std::sort(breaks.begin(), breaks.begin() + n);

    const double inner_cut = zone.inner_surface ? (1.0 - kInnerFraction) * t : t;
    double lo = 0.0;
    for (std::size_t k = 1; k < n && lo < inner_cut; ++k) {
        const double hi = std::min(breaks[k], inner_cut);
        if (!(hi > lo)) continue;
        // Sub-panels: the neutron step near the inner boundary, the widest
        // panel everywhere.
        const double w = hi - lo;
        const double from_inner = zone.sigma * (t - hi);
        std::size_t parts = static_cast<std::size_t>(std::ceil(w / (kMaxPanelFraction * t) - 1e-9));
        if (from_inner < kNeutronGraded) {
            const double by_neutron = std::ceil(zone.sigma * w / kNeutronStep);
            parts = std::max(parts, static_cast<std::size_t>(std::min(by_neutron, 8.0)));
        }
        parts = std::max<std::size_t>(parts, 1);
        for (std::size_t p = 0; p < parts; ++p) {
            const double a = lo + w * static_cast<double>(p) / static_cast<double>(parts);
            const double b = p + 1 == parts ? hi : lo + w * static_cast<double>(p + 1) /
                                                            static_cast<double>(parts);
            if (a == 0.0) {
                // The outer surface: depth = b s^2 tames the logarithmic
                // singularity of a source shell that reaches the detector.
                power_panel<2>(kGauss4, 0.0, b, out);
            } else {
                // Graded panels: Gauss in ln(depth).
                const std::size_t first = out.size();
                gauss_panel(kGauss4, std::log(a), std::log(b), out);
                for (std::size_t q = first; q < out.size(); ++q) {
                    const double depth = std::exp(out[q].x);
                    out[q] = {depth, out[q].w * depth};
                }
            }
        }
        lo = hi;
    }
    if (zone.inner_surface && inner_cut < t) {
        // Distance from the inner boundary (t - depth) = h s^2.
        const std::size_t first = out.size();
        power_panel<2>(kGauss3, 0.0, t - inner_cut, out);
        for (std::size_t q = first; q < out.size(); ++q) out[q].x = t - out[q].x;
    }
}

double shell_flux(double r, double radius_cm, std::span<const double> outer,
                  std::span<const double> mu) {
    std::vector<Node> nodes;
    const double depth = 1.0 - r;
    chord_rule(r, depth, outer.first(outer.empty() ? 0 : outer.size() - 1), nodes);
    std::vector<double> length(outer.size());
    double sum = 0.0;
    for (const Node& node : nodes) {
        chord_lengths(r, depth, depth * std::expm1(node.x), outer, length);
        double tau = 0.0;
        for (std::size_t k = 0; k < outer.size(); ++k) tau += mu[k] * length[k];
        sum += node.w * std::exp(-tau * radius_cm);
    }
    return sum / (8.0 * kPi * r * radius_cm * radius_cm);
}

}  // namespace corvex::shell_kernel
