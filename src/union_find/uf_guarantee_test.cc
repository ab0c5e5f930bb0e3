// The defining guarantee of union-find decoding: on a code of distance d, every error of at most
// (d - 1) / 2 faults decodes to a correction in the same class as the error (the error XOR the
// correction has no syndrome and commutes with the logical operator). It holds because the
// peeling spans only the fully grown edges; a peeling that also takes the edges that
// merely lie inside a cluster fails hundreds of the pairs of faults below.
//
// Every error of up to (d - 1) / 2 faults is decoded, plain and weighted, on codes with a
// boundary: the repetition code, the planar surface code, and the matching graph of a
// circuit-level noise model (uf_circuit_graph_test_data.h, d = 5: all 126,253 single and double
// faults).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"
#include "union_find/uf_circuit_graph_test_data.h"
#include "union_find/uf_core.h"
#include "union_find/uf_test_support.h"

namespace tarvex {
namespace {

using namespace uf_test;  // NOLINT(google-build-using-namespace): shared test helpers

/// A code with a boundary, its distance, the logical operator the residual must commute with,
/// and the weights of its weighted decode.
struct Code {
    std::string name;
    std::vector<std::vector<Index>> checks;
    Count n_qubits;
    unsigned distance;
    Bytes logical;                ///< Per qubit: 1 when it is part of the logical operator.
    std::vector<double> weights;  ///< Per qubit.
};

/// Repetition code of d qubits: checks [i, i + 1], qubits 0 and d - 1 on the boundary. The
/// logical is qubit 0: every nonzero combination of qubits without syndrome is all of them.
Code repetition(unsigned d) {
    Code c{"repetition d=" + std::to_string(d), {}, d, d, Bytes(d, 0), std::vector<double>(d, 1.0)};
    for (Index i = 0; i + 1 < d; ++i) c.checks.push_back({i, i + 1});
    c.logical[0] = 1;
    return c;
}

/// Planar surface code, one check type: d rows of d - 1 checks; row r holds the horizontal qubits
/// r(2d - 1) + k (k < d; the first and the last lie on the left and right boundary) and, below it,
/// the vertical qubits r(2d - 1) + d + k (k < d - 1). The logical is the left boundary's column
/// of qubits: a path from the left boundary to the right one crosses it an odd number of times,
/// a cycle an even number.
Code planar(unsigned d) {
    const Index cols = d - 1, stride = 2 * d - 1;
    const Count n_qubits = Count{d} * d + Count{d - 1} * (d - 1);
    Code c{"planar d=" + std::to_string(d), {}, n_qubits, d, Bytes(n_qubits, 0), std::vector<double>(n_qubits, 1.0)};
    c.checks.resize(d * cols);
    for (Index r = 0; r < d; ++r) {
        c.logical[r * stride] = 1;
        for (Index k = 0; k < cols; ++k) {
            std::vector<Index>& check = c.checks[r * cols + k];
            if (r > 0) check.push_back((r - 1) * stride + d + k);
            check.push_back(r * stride + k);
            check.push_back(r * stride + k + 1);
            if (r + 1 < d) check.push_back(r * stride + d + k);
        }
    }
    return c;
}

/// The circuit-level graph of the test data: one check per detector, one qubit per column.
Code circuit() {
    const Count n = sizeof(uf_test::kCircuitColumns) / sizeof(uf_test::kCircuitColumns[0]);
    Code c{"circuit-level surface d=5", {}, n, uf_test::kCircuitDistance, Bytes(n, 0), std::vector<double>(n, 0.0)};
    c.checks.resize(uf_test::kCircuitDetectors);
    for (Index q = 0; q < n; ++q) {
        const uf_test::CircuitColumn& col = uf_test::kCircuitColumns[q];
        c.checks[col.a].push_back(q);
        if (col.b != uf_test::kCircuitBoundary) c.checks[col.b].push_back(q);
        c.logical[q] = col.logical;
        c.weights[q] = col.weight;
    }
    return c;
}

/// Decodes every error of 1 to (d - 1) / 2 distinct faults on the code; returns the number whose
/// correction is not in the error's class and names the first few of them.
int failures(const Code& code, const UnionFindDecoder& g, GrowthForm form) {
    const Count n = code.n_qubits;
    const unsigned t = (code.distance - 1) / 2;
    std::vector<std::vector<Index>> checks_of(n);
    for (Index i = 0; i < code.checks.size(); ++i) {
        for (const Index q : code.checks[i]) checks_of[q].push_back(i);
    }
    UnionFindScratch scratch;
    Bytes syndrome(g.n_checks, 0), residual_syndrome(g.n_checks, 0), correction(n, 0);
    std::vector<Index> faults;
    int failed = 0;
    auto decode_faults = [&] {
        syndrome.assign(g.n_checks, 0);
        for (const Index q : faults) {
            for (const Index i : checks_of[q]) syndrome[i] ^= 1;
        }
        detail::decode_into_with_form(g, syndrome.data(), syndrome.size(), scratch, correction.data(), n, form);
        Bytes& residual = correction;
        for (const Index q : faults) residual[q] ^= 1;
        residual_syndrome.assign(g.n_checks, 0);
        Byte flips_logical = 0;
        for (Index q = 0; q < n; ++q) {
            if (!residual[q]) continue;
            flips_logical ^= code.logical[q];
            for (const Index i : checks_of[q]) residual_syndrome[i] ^= 1;
        }
        const bool same_class = residual_syndrome == Bytes(g.n_checks, 0) && flips_logical == 0;
        if (!same_class && ++failed <= 5) {
            std::string text;
            for (const Index q : faults) {
                text += ' ';
                text += std::to_string(q);
            }
            ADD_FAILURE() << code.name << ": the error on qubits" << text << " is not corrected";
        }
    };
    // Every set of 1 to t faults in ascending order, each decoded once.
    auto visit = [&](auto&& self, Index first) -> void {
        if (!faults.empty()) decode_faults();
        if (faults.size() == t) return;
        for (Index q = first; q < n; ++q) {
            faults.push_back(q);
            self(self, q + 1);
            faults.pop_back();
        }
    };
    visit(visit, 0);
    return failed;
}

TEST(Guarantee, EveryErrorBelowHalfTheDistanceIsCorrected) {
    for (const Code& code : {repetition(7), repetition(10), planar(5), planar(7), circuit()}) {
        SCOPED_TRACE(code.name);
        const UnionFindDecoder plain = build(CheckList::from_nested(code.checks), code.n_qubits);
        UnionFindDecoder weighted = plain;
        ASSERT_TRUE(set_qubit_weights(weighted, code.weights).ok());
        EXPECT_EQ(failures(code, plain, GrowthForm::Automatic), 0) << "plain";
        EXPECT_EQ(failures(code, weighted, GrowthForm::Automatic), 0) << "weighted";
    }
}

}  // namespace
}  // namespace tarvex
