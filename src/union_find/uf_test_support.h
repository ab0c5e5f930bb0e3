// Helpers shared by the union-find unit tests: builders and decode wrappers that fail the
// running test on an unexpected message, small fixed codes, random codes and syndromes with
// fixed seeds, and exactly-sized buffers for the out-of-bounds checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "core/check_list.h"
#include "core/check_list_test_support.h"
#include "core/errors.h"
#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_core.h"
#include "union_find/uf_scratch.h"

namespace tarvex::uf_test {

using Bytes = std::vector<Byte>;
using detail::GrowthForm;

inline constexpr auto kReject = HyperedgePolicy::Reject;
inline constexpr auto kSplit = HyperedgePolicy::BestEffortVerified;

/// build_decoding_graph that fails the running test on a message (and then returns an empty graph).
inline UnionFindDecoder build(const CheckList& checks, std::optional<Count> n_qubits = std::nullopt,
                              HyperedgePolicy policy = kReject) {
    Result<UnionFindDecoder> r = build_decoding_graph(checks, n_qubits, policy);
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return {};
    }
    return r.take();
}

/// The decode in the given growth form, with the caller's scratch or a fresh one, into n_qubits
/// bytes that start as 0xAA so that a byte left unwritten shows.
inline Bytes decode(const UnionFindDecoder& g, const Bytes& syndrome, GrowthForm form = GrowthForm::Automatic,
                    UnionFindScratch* scratch = nullptr) {
    UnionFindScratch local;
    Bytes correction(static_cast<std::size_t>(g.n_qubits), 0xAA);
    detail::decode_into_with_form(g, syndrome.data(), syndrome.size(), scratch ? *scratch : local, correction.data(),
                                  correction.size(), form);
    return correction;
}

/// Parity of every check under `correction` (repeated ids cancel).
inline Bytes syndrome_of(const CheckList& checks, const Bytes& correction) {
    return test_support::parity(checks, correction);
}

// The two-check chain used by most examples: e0 = (0, 2, q0), e1 = (0, 1, q1), e2 = (1, 2, q2).
inline const CheckList kChain{{0, 1}, {1, 2}};
// Qubit 0 in three checks; split under BestEffortVerified.
inline const CheckList kTriple{{0, 1}, {0, 2}, {0, 3}};

/// Checks of a random graph-like code: every qubit in one or two checks (sometimes none, and
/// sometimes listed twice in one check, which makes a self-loop), every check non-empty.
inline CheckList random_graph_code(std::mt19937& rng, int n_checks, int n_qubits) {
    std::vector<std::vector<Index>> checks(n_checks);
    std::uniform_int_distribution<int> pick(0, n_checks - 1);
    std::uniform_int_distribution<int> kind(0, 19);
    for (int q = 0; q < n_qubits; ++q) {
        const int k = kind(rng);
        if (k == 0) continue;  // idle qubit
        const int c0 = pick(rng);
        if (k <= 5) {
            checks[c0].push_back(q);  // boundary edge
        } else if (k == 6) {
            checks[c0].push_back(q);  // self-loop
            checks[c0].push_back(q);
        } else {
            checks[c0].push_back(q);
            int c1 = pick(rng);
            if (c1 == c0) c1 = (c0 + 1) % n_checks;
            checks[c1].push_back(q);
        }
    }
    Index extra = static_cast<Index>(n_qubits);
    for (auto& c : checks) {
        if (c.empty()) c.push_back(extra++);
    }
    for (auto& c : checks) std::shuffle(c.begin(), c.end(), rng);
    return CheckList::from_nested(checks);
}

/// Repetition code with a boundary at both ends: checks [i, i+1].
inline CheckList repetition_code(int n_checks) {
    CheckList checks;
    for (Index i = 0; i < static_cast<Index>(n_checks); ++i) checks.add(std::vector<Index>{i, i + 1});
    return checks;
}

inline Bytes random_syndrome(std::mt19937& rng, std::size_t n, double density) {
    std::bernoulli_distribution d(density);
    Bytes s(n);
    for (Byte& b : s) b = d(rng) ? 1 : 0;
    return s;
}

/// Exactly-sized heap copies, so that a read or write past either end is caught by ASan.
struct Buffers {
    std::unique_ptr<Byte[]> syndrome, correction;
    Count syndrome_len, correction_len;
    Buffers(const Bytes& s, Count correction_len)
        : syndrome(std::make_unique<Byte[]>(s.size())),
          correction(std::make_unique<Byte[]>(correction_len)),
          syndrome_len(s.size()),
          correction_len(correction_len) {
        std::copy(s.begin(), s.end(), syndrome.get());
    }
};

}  // namespace tarvex::uf_test
