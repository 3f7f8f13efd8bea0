// Solving A x = b for a small dense symmetric positive-definite A (row-major, n x n): exactly
// by Cholesky factorisation up to 64 unknowns, approximately above that by at most 12 passes
// of Jacobi-preconditioned conjugate gradients. Numeric trouble is reported as false, never
// raised.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ornavex {

// Largest system solved exactly.
inline constexpr std::size_t kCholeskyMaxUnknowns = 64;

// Solves with the first n * n entries of `a` and the first n of `b`; the Cholesky branch
// reads only the diagonal and lower triangle. The three workspaces are resized and
// zero-filled; `x` receives the solution (`factor` holds the factor or the CG directions,
// `step` the forward-substitution result or the residual). False for n = 0, inputs shorter
// than n * n and n, a diagonal pivot at or below 1e-30, or a non-finite CG quantity.
bool solve_spd(std::size_t n, std::span<const double> a, std::span<const double> b, std::vector<double>& factor,
               std::vector<double>& step, std::vector<double>& x);

// The Cholesky branch alone at any n (no iterative fallback): the solution, or n zeros when a
// pivot is at or below 1e-30. A NaN pivot does not stop the factorisation. Needs n >= 1 and
// inputs at least n * n and n long.
std::vector<double> cholesky_solve(std::size_t n, std::span<const double> a, std::span<const double> b);

// The solution, or n zeros when solve_spd fails.
std::vector<double> solve_spd_or_zeros(std::size_t n, std::span<const double> a, std::span<const double> b);

// Solves a x = b for any small square system (row-major n x n, taken by value and consumed) by
// Gauss-Jordan elimination with partial pivoting: each column takes the remaining row with the
// largest absolute entry (the first on ties); entries at or below 1e-18 in absolute value are
// left uncleared. Nothing when a pivot is at or below 1e-12 in absolute value (or NaN), or the
// inputs are shorter than n * n and n.
std::optional<std::vector<double>> solve_gauss_jordan(std::size_t n, std::vector<double> a, std::vector<double> b);

}  // namespace ornavex
