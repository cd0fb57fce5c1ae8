// Uncollided photon flux at the outer surface of a spherical shield from
// photon sources spread through its layers: the geometry and the quadrature
// rules of the coupled neutron -> secondary-photon dose.
//
// Lengths are in units of the outer radius R (the detector sits at radius 1).
// A uniform spherical shell of radius r emitting S photons isotropically is
// seen from the detector along chords of length d in [1 - r, 1 + r]:
//
//   flux = S / (8 pi r R^2) * integral over d of exp(-tau(d)) dd / d,
//
// with tau(d) the photon optical thickness along the chord through the
// concentric layers (R in cm restores the units of a flux). Without
// attenuation the integral is ln((1 + r) / (1 - r)), which grows only
// logarithmically as the shell approaches the surface: a thin layer at the
// surface contributes in proportion to its thickness.
//
// The chord integral is taken over v = ln(d / (1 - r)), where the geometric
// weight dd / d is flat; the radial integral over each layer by nodes graded
// towards its boundaries. Both rules are chosen so that the flux converges
// for every photon energy at once: they are evaluated once per source node
// and reused for all energies.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvex::shell_kernel {

// One quadrature node: abscissa and weight.
struct Node {
    double x;
    double w;
};

// Path length inside each zone of the chord from a point at radius r to the
// detector (radius 1). Zones are concentric shells: zone k spans
// [outer[k - 1], outer[k]] (zone 0 starts at the centre); outer is
// ascending and its last entry is 1. The chord length d is passed as
// depth + x, depth = 1 - r given exactly (it is the small number near the
// surface) and x = d - depth >= 0. out[k] receives the length in zone k.
void chord_lengths(double r, double depth, double x, std::span<const double> outer,
                   std::span<double> out) noexcept;

// Quadrature over v = ln(d / depth) in [0, ln((1 + r) / depth)] for a source
// point at radius r = 1 - depth: sum of w f(v) approximates the integral of
// f(v) dv. `inner` lists the zone boundaries (radii in (0, 1)); those below r
// are where a chord bending round the centre starts to graze an inner
// sphere, and panels break there. Appends to `out` (cleared first).
void chord_rule(double r, double depth, std::span<const double> inner, std::vector<Node>& out);

// A zone of the radial integration: thickness (any unit), the neutron
// removal coefficient and the largest photon attenuation coefficient that
// matters there (both per that unit), the distance from its outer boundary
// to the detector, and whether its inner boundary is a surface (radius > 0)
// rather than the centre.
struct Zone {
    double thickness;
    double sigma;
    double mu_max;
    double to_detector;
    bool inner_surface;
};

// Quadrature over the zone: x is the depth below its outer boundary, in
// (0, thickness), and sum of w f(x) approximates the integral of f over the
// zone. Appends to `out` (cleared first).
void radial_rule(const Zone& zone, std::vector<Node>& out);

// Flux per source photon at the detector from a uniform shell of radius r
// (normalised, 0 < r < 1) in a shield of outer radius `radius_cm`, zones as
// in chord_lengths with attenuation coefficients mu (1/cm) per zone. The
// reference form of the kernel, for checks; the coupled dose evaluates the
// same rules for many energies at once.
double shell_flux(double r, double radius_cm, std::span<const double> outer,
                  std::span<const double> mu);

}  // namespace corvex::shell_kernel
