// Helpers that the unit tests of every decoder family share.
#pragma once

#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"

namespace tarvex::test_support {

/// The syndrome of `correction`: each check's parity, one byte per check (repeated ids cancel).
inline std::vector<Byte> parity(const CheckList& checks, const std::vector<Byte>& correction) {
    std::vector<Byte> s(checks.size(), 0);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        for (const Index q : checks[i]) s[i] ^= correction[q];
    }
    return s;
}

/// A chain of n_qubits qubits: check i is {i, i + 1}, so the two end qubits lie in one check each.
inline CheckList chain_checks(Count n_qubits) {
    CheckList c;
    for (Count i = 0; i + 1 < n_qubits; ++i)
        c.add(std::vector<Index>{static_cast<Index>(i), static_cast<Index>(i + 1)});
    return c;
}

/// Checks as nested lists, the form the generators below give.
using NestedChecks = std::vector<std::vector<Index>>;

/// Vertex checks of an L x L torus: qubit 2v is the edge from vertex v to its right neighbour,
/// qubit 2v + 1 the edge to the vertex below; every qubit lies in exactly two checks, so there
/// is no boundary. 2·L·L qubits.
inline NestedChecks toric_checks(Index L) {
    NestedChecks c(static_cast<std::size_t>(L) * L);
    for (Index r = 0; r < L; ++r) {
        for (Index k = 0; k < L; ++k) {
            const Index v = r * L + k;
            c[v].push_back(2 * v);
            c[v].push_back(2 * v + 1);
            c[r * L + (k + 1) % L].push_back(2 * v);
            c[((r + 1) % L) * L + k].push_back(2 * v + 1);
        }
    }
    return c;
}

/// The planar surface code's checks of one type: d rows of d - 1 checks; row r holds the
/// horizontal qubits r(2d - 1) + k (k < d, the first and last in one check only: the left and
/// right boundary) and, below it, the vertical qubits r(2d - 1) + d + k (k < d - 1), each
/// joining check (r, k) to check (r + 1, k). d² + (d - 1)² qubits.
inline NestedChecks planar_checks(Index d) {
    const Index cols = d - 1, stride = 2 * d - 1;
    NestedChecks c(static_cast<std::size_t>(d) * cols);
    for (Index r = 0; r < d; ++r) {
        for (Index k = 0; k < cols; ++k) {
            std::vector<Index>& check = c[r * cols + k];
            if (r > 0) check.push_back((r - 1) * stride + d + k);
            check.push_back(r * stride + k);
            check.push_back(r * stride + k + 1);
            if (r + 1 < d) check.push_back(r * stride + d + k);
        }
    }
    return c;
}

/// The checks of one type (Z) of the distance-d rotated surface code: data qubit (r, c) is
/// r·d + c; weight-4 plaquettes inside, weight-2 ones on the top and bottom edges. Every qubit
/// lies in at most two of them. d² qubits.
inline NestedChecks rotated_surface_checks(Index d) {
    NestedChecks checks;
    for (Index i = 0; i <= d; ++i) {
        for (Index j = 1; j < d; ++j) {
            if ((i + j) % 2 != 0) continue;
            if (i == 0 || i == d) {
                const Index r = i == 0 ? 0 : d - 1;
                checks.push_back({r * d + j - 1, r * d + j});
            } else {
                checks.push_back({(i - 1) * d + j - 1, (i - 1) * d + j, i * d + j - 1, i * d + j});
            }
        }
    }
    return checks;
}

/// Z checks of the [[72, 12, 6]] bivariate-bicycle code (l = m = 6, A = x^3 + y + y^2,
/// B = y^3 + x + x^2): check (i, j) lists, per term x^a y^b of B, qubit (i - a, j - b) of the
/// first block and, per term of A, the same of the second block (36 qubits each).
inline CheckList bivariate_bicycle_72() {
    const std::vector<std::pair<Index, Index>> a = {{3, 0}, {0, 1}, {0, 2}}, b = {{0, 3}, {1, 0}, {2, 0}};
    CheckList checks;
    for (Index i = 0; i < 6; ++i) {
        for (Index j = 0; j < 6; ++j) {
            std::vector<Index> ids;
            for (const auto& [x, y] : b) ids.push_back((i + 6 - x) % 6 * 6 + (j + 6 - y) % 6);
            for (const auto& [x, y] : a) ids.push_back(36 + (i + 6 - x) % 6 * 6 + (j + 6 - y) % 6);
            checks.add(ids);
        }
    }
    return checks;
}

/// The [[72, 12, 6]] code above with a 73rd qubit that checks 0 and 15 list twice each (check 15
/// at two places apart): its column is zero, so it changes no check.
inline CheckList bivariate_bicycle_72_with_zero_column() {
    const CheckList code = bivariate_bicycle_72();
    CheckList checks;
    for (std::size_t c = 0; c < code.size(); ++c) {
        std::vector<Index> ids(code[c].begin(), code[c].end());
        if (c == 0) ids.insert(ids.end(), {72, 72});
        if (c == 15) {
            ids.insert(ids.begin() + 2, 72);
            ids.push_back(72);
        }
        checks.add(ids);
    }
    return checks;
}

}  // namespace tarvex::test_support
