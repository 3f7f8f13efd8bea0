/*
 * Solves small dense linear systems by three methods: Cholesky factorisation, preconditioned
 * conjugate gradients and Gauss-Jordan elimination. solve_spd checks the sizes, clears the
 * caller's workspaces and picks one of the first two by the number of unknowns, so repeated calls
 * can reuse the same vectors. cholesky_solve and solve_spd_or_zeros turn numeric failure into a
 * zero vector, which a caller cannot tell from a true zero solution. Gauss-Jordan stands apart and
 * needs neither symmetry nor positive definiteness.
 */
#include "helpers/dense_solver.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

// An absolute threshold, not scaled to the matrix: a 1 x 1 system with the entry 1e-31 counts as
// singular.
constexpr double kTiny = 1e-30;
constexpr int kMaxCgPasses = 12;

void reset(std::vector<double>& v, std::size_t n) { v.assign(n, 0.0); }

// L (lower triangle of `l`, row-major) with A = L * L^T from A's lower triangle.
bool cholesky_factor(std::size_t n, std::span<const double> a, std::vector<double>& l) {
    // Works column by column: the pivot of column i needs row i's earlier entries, and the entries
    // below need that pivot. For A = [4 2; 2 5] the first column is 2 and 1, then d = 5 - 1 = 4
    // gives the last pivot 2.
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < i; ++j) s += l[i * n + j] * l[i * n + j];
        const double d = a[i * n + i] - s;
        if (d <= kTiny) return false;
        const double pivot = std::sqrt(d);
        l[i * n + i] = pivot;
        for (std::size_t j = i + 1; j < n; ++j) {
            double dot = 0.0;
            for (std::size_t k = 0; k < i; ++k) dot += l[j * n + k] * l[i * n + k];
            l[j * n + i] = (a[j * n + i] - dot) / pivot;
        }
    }
    return true;
}

// Forward then back substitution with the factor: x solves L L^T x = b.
void substitute(std::size_t n, const std::vector<double>& l, std::span<const double> b, std::vector<double>& y,
                std::vector<double>& x) {
    for (std::size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < j; ++k) s += l[j * n + k] * y[k];
        y[j] = (b[j] - s) / l[j * n + j];
    }
    // Walks up from the last unknown, reading column j of L as row j of its transpose. With the
    // factor [2 0; 1 2] and b = (8, 12), the forward pass gives y = (4, 4) and this one x = (1,
    // 2).
    for (std::size_t j = n; j-- > 0;) {
        double s = 0.0;
        for (std::size_t k = j + 1; k < n; ++k) s += l[k * n + j] * x[k];
        x[j] = (y[j] - s) / l[j * n + j];
    }
}

double jacobi_scale(std::span<const double> a, std::size_t n, std::size_t i) {
    // The floor prevents division by a zero diagonal, and the absolute value keeps the scale
    // positive.
    return std::max(std::fabs(a[i * n + i]), 1e-18);
}

double dot(std::span<const double> u, std::span<const double> v) {
    double s = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
    return s;
}

// `work` holds p, z and q = A p one after the other; `r` is the residual.
bool conjugate_gradients(std::size_t n, std::span<const double> a, std::span<const double> b,
                         std::vector<double>& work, std::vector<double>& r, std::vector<double>& x) {
    const std::span<double> p(work.data(), n);
    const std::span<double> z(work.data() + n, n);
    const std::span<double> q(work.data() + 2 * n, n);
    double bb = 0.0;
    // Taking b itself as the residual is right only because the caller hands over x filled with
    // zeros.
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(b[i])) return false;
        r[i] = b[i];
        z[i] = b[i] / jacobi_scale(a, n, i);
        p[i] = z[i];
        bb += b[i] * b[i];
    }
    double rho = dot(r, z);
    if (!std::isfinite(rho)) return false;
    // A right-hand side that is practically zero is solved by the zeros already in x.
    if (std::fabs(rho) <= kTiny || bb <= kTiny) return true;
    for (int pass = 0; pass < kMaxCgPasses; ++pass) {
        for (std::size_t i = 0; i < n; ++i) q[i] = dot(a.subspan(i * n, n), p);
        const double pi = dot(q, p);
        // Positive definiteness makes this curvature positive. The negated comparison also catches
        // NaN, which a plain "at or below" test would let through.
        if (!(pi > kTiny) || !std::isfinite(pi)) return false;
        const double alpha = rho / pi;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = x[i] + alpha * p[i];
            r[i] = r[i] - alpha * q[i];
        }
        const double eps = dot(r, r);
        if (!std::isfinite(eps)) return false;
        // Both sides are squared norms, so the residual must fall to 1e-8 of the length of b, or
        // to 1e-8 outright when b is shorter than 1. For a length of 100 the limit is 1e-6.
        if (eps <= std::max(bb, 1.0) * 1e-16) return true;
        for (std::size_t i = 0; i < n; ++i) z[i] = r[i] / jacobi_scale(a, n, i);
        const double rho_next = dot(r, z);
        if (!std::isfinite(rho_next)) return false;
        const double beta = rho_next / std::max(rho, kTiny);
        for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * beta + z[i];
        rho = rho_next;
    }
    // Running out of passes still counts as success, with x as close as it got.
    return true;
}

}  // namespace

bool solve_spd(std::size_t n, std::span<const double> a, std::span<const double> b, std::vector<double>& factor,
               std::vector<double>& step, std::vector<double>& x) {
    std::size_t cells = 0;
    // The product is checked for overflow before it is compared, as a wrapped value could pass for
    // a small matrix. On this early failure the workspaces keep their old contents.
    if (n == 0 || b.size() < n || __builtin_mul_overflow(n, n, &cells) || a.size() < cells) return false;
    const std::span<const double> used_a = a.first(cells);
    const std::span<const double> used_b = b.first(n);
    reset(step, n);
    reset(x, n);
    if (n <= kCholeskyMaxUnknowns) {
        reset(factor, cells);
        if (!cholesky_factor(n, used_a, factor)) return false;
        substitute(n, factor, used_b, step, x);
        return true;
    }
    // Conjugate gradients need three vectors of n here, not an n x n factor.
    reset(factor, 3 * n);
    return conjugate_gradients(n, used_a, used_b, factor, step, x);
}

std::vector<double> cholesky_solve(std::size_t n, std::span<const double> a, std::span<const double> b) {
    internal_check(n >= 1 && b.size() >= n && a.size() >= checked_mul_size(n, n), "cholesky_solve inputs too short");
    std::vector<double> factor(n * n, 0.0);
    std::vector<double> step(n, 0.0);
    std::vector<double> x(n, 0.0);
    // When factoring fails, x keeps its initial zeros and becomes the result.
    if (cholesky_factor(n, a, factor)) substitute(n, factor, b, step, x);
    return x;
}

std::vector<double> solve_spd_or_zeros(std::size_t n, std::span<const double> a, std::span<const double> b) {
    std::vector<double> factor, step, x;
    if (solve_spd(n, a, b, factor, step, x)) return x;
    // Fresh zeros are needed because a failed iteration may leave x partly updated.
    return std::vector<double>(n, 0.0);
}

std::optional<std::vector<double>> solve_gauss_jordan(std::size_t n, std::vector<double> a, std::vector<double> b) {
    // Dividing avoids overflow in n * n: for n = 3, eight entries give 2 and fail, nine give 3 and
    // pass. With n = 0 the result is an empty solution.
    if (a.size() / std::max<std::size_t>(n, 1) < n || b.size() < n) return std::nullopt;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot_row = col;
        for (std::size_t r = col + 1; r < n; ++r) {
            if (std::abs(a[r * n + col]) > std::abs(a[pivot_row * n + col])) pivot_row = r;
        }
        if (pivot_row != col) {
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(col * n),
                             a.begin() + static_cast<std::ptrdiff_t>(col * n + n),
                             a.begin() + static_cast<std::ptrdiff_t>(pivot_row * n));
            std::swap(b[col], b[pivot_row]);
        }
        // Copied first, because the division below overwrites this entry with 1.
        const double pivot = a[col * n + col];
        if (!(std::abs(pivot) > 1e-12)) return std::nullopt;
        for (std::size_t c = 0; c < n; ++c) a[col * n + c] /= pivot;
        b[col] /= pivot;
        for (std::size_t r = 0; r < n; ++r) {
            const double factor = a[r * n + col];
            if (r == col || !(std::abs(factor) > 1e-18)) continue;
            for (std::size_t c = 0; c < n; ++c) a[r * n + c] -= factor * a[col * n + c];
            b[r] -= factor * b[col];
        }
    }
    // Drops entries beyond the n unknowns when b came in longer.
    b.resize(n);
    return b;
}

}  // namespace ornavex
