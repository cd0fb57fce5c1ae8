"""A second, independent implementation of the build-up fits in plain Python
and NumPy, written from the algorithm descriptions only.

It is deliberately naive: every objective evaluation computes the full
penalty grid, the spline matrix is filled entry by entry, and the scalar
functions are the C library's (``math.exp``, ``math.log``, ``pow``), the same
ones the compiled module calls. Where the two implementations follow the same
order of operations they agree bit for bit; the tests allow a few ulps.

Used by the test suite (agreement checks) and by ``bench/bench_fit.py``
(the baseline of the speed ratios).
"""

import math

import numpy as np

SENTINEL = 1e30
GRID_POINTS = 100
PENALTY_WEIGHT = 1000.0
POWER_FLOOR = 1e-12
ALPHA, GAMMA, RHO, SHRINK = 1.0, 2.0, 0.5, 0.5
MAX_ITER = 1000
TOL = 1e-10

SHIN_ISHII_STARTS = [
    (0.5, 0.1, 0.1), (0.5, -0.1, 0.1), (0.5, -0.3, 0.3), (0.7, -0.1, -0.05),
    (0.7, 0.3, 0.5), (0.8, -0.2, 0.4), (0.5, -0.05, 0.0), (0.3, 0.0, 0.2),
]
SHIN_ISHII_STEPS = (0.2, 0.3, 0.3)


# ------------------------------------------------------------ scalar maths
# Python's math functions raise where C returns inf; fold those back.

def _exp(v):
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


def _pow(base, p):
    try:
        return math.pow(base, p)
    except OverflowError:
        return math.inf


def _fmax(v, floor):
    """max that ignores a NaN operand, like C's fmax."""
    if math.isnan(v):
        return floor
    return v if v > floor else floor


def _max_skip_nan(values):
    m = -math.inf
    for v in values:
        if v > m:
            m = v
    return m


# ------------------------------------------------------------------ curves

def shin_ishii(theta, x):
    a, a1, a2 = theta
    return a * _exp(-a1 * x) + (1.0 - a) * _exp(-a2 * x)


def saturating_power(theta, x):
    b, p, c = theta
    return b * _pow(_fmax(x, POWER_FLOOR), p) * (1.0 - _exp(-c * x))


def _chi_square(curve, theta, x, b, sigma):
    chi2 = 0.0
    for xi, bi, si in zip(x, b, sigma):
        r = (curve(theta, xi) - bi) / si
        chi2 += r * r
        if not math.isfinite(chi2):
            return None
    return chi2


def penalty_grid(x):
    x_max = _max_skip_nan(x)
    return [k / 99 * 3 * x_max for k in range(GRID_POINTS)]


def shin_ishii_objective(theta, x, b, sigma, grid):
    chi2 = _chi_square(shin_ishii, theta, x, b, sigma)
    if chi2 is None:
        return SENTINEL
    penalty = 0.0
    for g in grid:
        v = shin_ishii(theta, g)
        if v < 0.0:
            penalty += v * v
    total = chi2 + PENALTY_WEIGHT * penalty
    return total if math.isfinite(total) else SENTINEL


def saturating_power_objective(theta, x, b, sigma):
    bb, p, c = theta
    if not bb > 0 or p < 0 or not c > 0 or not all(map(math.isfinite, theta)):
        return SENTINEL
    chi2 = _chi_square(saturating_power, theta, x, b, sigma)
    return SENTINEL if chi2 is None else chi2


# ------------------------------------------------------------- Nelder-Mead

def nelder_mead(f, start, steps):
    m = len(start)
    simplex = [list(start)]
    for k in range(m):
        v = list(start)
        v[k] += steps[k]
        simplex.append(v)
    values = [f(v) for v in simplex]
    for _ in range(MAX_ITER):
        order = sorted(range(m + 1), key=lambda j: values[j])  # stable
        simplex = [simplex[j] for j in order]
        values = [values[j] for j in order]
        if abs(values[m] - values[0]) < TOL * (abs(values[0]) + 1):
            break
        c = []
        for k in range(m):
            s = 0.0
            for j in range(m):
                s += simplex[j][k]
            c.append(s / m)
        worst = simplex[m]
        xr = [c[k] + ALPHA * (c[k] - worst[k]) for k in range(m)]
        fr = f(xr)
        if fr < values[0]:
            xe = [c[k] + GAMMA * (xr[k] - c[k]) for k in range(m)]
            fe = f(xe)
            simplex[m], values[m] = (xe, fe) if fe < fr else (xr, fr)
        elif fr < values[m - 1]:
            simplex[m], values[m] = xr, fr
        else:
            xc = [c[k] + RHO * (worst[k] - c[k]) for k in range(m)]
            fc = f(xc)
            if fc < values[m]:
                simplex[m], values[m] = xc, fc
            else:
                best = simplex[0]
                for j in range(1, m + 1):
                    simplex[j] = [best[k] + SHRINK * (simplex[j][k] - best[k]) for k in range(m)]
                    values[j] = f(simplex[j])
    i_best = 0
    for j in range(1, m + 1):
        if values[j] < values[i_best]:
            i_best = j
    return simplex[i_best], f(simplex[i_best])


def multi_start(f, starts, steps):
    best, best_f = list(starts[0]), math.inf
    for start in starts:
        v, fv = nelder_mead(f, start, steps)
        if math.isfinite(fv) and fv < best_f:
            best, best_f = v, fv
    return tuple(best)


def fit_shin_ishii(x, b, sigma):
    grid = penalty_grid(x)
    return multi_start(lambda t: shin_ishii_objective(t, x, b, sigma, grid),
                       SHIN_ISHII_STARTS, SHIN_ISHII_STEPS)


def fit_saturating_power(x, b, sigma):
    b0 = _fmax(_max_skip_nan(b), POWER_FLOOR) / _fmax(_max_skip_nan(x), POWER_FLOOR)
    starts = [(b0, 1.0, 1.0), (b0, 1.5, 0.5), (b0, 0.5, 2.0), (2 * b0, 1.2, 1.0),
              (0.5 * b0, 0.8, 3.0), (b0, 2.0, 0.3)]
    return multi_start(lambda t: saturating_power_objective(t, x, b, sigma),
                       starts, (0.5 * b0, 0.3, 0.5))


# ------------------------------------------------------- thin-plate spline

def kernel(r):
    return 0.0 if r < 1e-12 else r * r * math.log(r)


def _distance(p, q):
    s = 0.0
    for a, b in zip(p, q):
        s += (a - b) * (a - b)
    return math.sqrt(s)


def solve_linear(A, b):
    """Gaussian elimination with partial pivoting on NumPy arrays, in place;
    stops without back substitution on a pivot below 1e-15."""
    n = len(b)
    with np.errstate(all="ignore"):
        for k in range(n):
            p, best = k, abs(A[k, k])
            for r in range(k + 1, n):
                if abs(A[r, k]) > best:
                    p, best = r, abs(A[r, k])
            if best < 1e-15:
                return b
            if p != k:
                A[[k, p]] = A[[p, k]]
                b[[k, p]] = b[[p, k]]
            f = A[k + 1:, k] / A[k, k]
            A[k + 1:, k:] -= np.outer(f, A[k, k:])
            b[k + 1:] -= f * b[k]
        for i in range(n - 1, -1, -1):
            t = b[i]
            for j in range(i + 1, n):
                t -= A[i, j] * b[j]
            b[i] = t / A[i, i]
    return b


class Tps:
    def __init__(self, x, b, sigma):
        x = np.asarray(x, dtype=float)
        n, d = x.shape
        scales = []
        for k in range(d):
            s = 0.0
            for i in range(n):
                if abs(x[i, k]) > s:
                    s = abs(x[i, k])
            scales.append(1.0 if s <= 1.0 else s)
        self.scales = scales
        self.centres = [[x[i, k] / scales[k] for k in range(d)] for i in range(n)]
        N = n + d + 1
        A = np.zeros((N, N))
        rhs = np.zeros(N)
        for i in range(n):
            for j in range(n):
                A[i, j] = kernel(_distance(self.centres[i], self.centres[j]))
            r = sigma[i] / b[i] if b[i] > 1e-30 else 0.05
            A[i, i] += r * r
            A[i, n] = A[n, i] = 1.0
            for k in range(d):
                A[i, n + 1 + k] = A[n + 1 + k, i] = self.centres[i][k]
            rhs[i] = math.log(_fmax(b[i], 1e-30))
        self.matrix = A.copy()
        self.rhs = rhs.copy()
        sol = solve_linear(A, rhs)
        self.weights = [float(w) for w in sol[:n]]
        self.poly = [float(p) for p in sol[n:]]

    def surface(self, q):
        q = [v / s for v, s in zip(q, self.scales)]
        s = self.poly[0]
        for k, v in enumerate(q):
            s += self.poly[k + 1] * v
        for w, u in zip(self.weights, self.centres):
            s += w * kernel(_distance(q, u))
        return s

    def __call__(self, q):
        return _exp(self.surface(q))


# ---------------------------------------------------------------- fit sets

def quantity_sigma(pk, sd):
    """Absolute uncertainty of a build-up value from the tally's deviation."""
    if pk > 0:
        v = sd / pk
        return 1e-10 if math.isnan(v) else max(v, 1e-10)
    return 0.01


def fit_quantities(points, data):
    """points: list of dicts axis -> value; data: key -> (B list, sigma list).
    Returns key -> callable(query list in axis order), with composite totals."""
    axes = sorted(points[0])
    x = [[p[a] for a in axes] for p in points]
    fits = {}
    for key, (b, s) in data.items():
        if len(axes) == 1:
            col = [row[0] for row in x]
            if key.endswith("-coupled-photon"):
                th = fit_saturating_power(col, b, s)
                fits[key] = lambda q, th=th: saturating_power(th, q[0])
            else:
                th = fit_shin_ishii(col, b, s)
                fits[key] = lambda q, th=th: shin_ishii(th, q[0])
        else:
            fits[key] = Tps(x, b, s)
    for key in list(data):
        if key.startswith("dose-") and key.endswith("-total") and len(key) >= 11:
            g = key[5:-6]
            n, c = f"dose-{g}-neutron", f"dose-{g}-coupled-photon"
            if n in fits and c in fits:
                fn, fc = fits[n], fits[c]
                fits[key] = lambda q, fn=fn, fc=fc: 0.0 + fn(q) + fc(q)
    return axes, fits
