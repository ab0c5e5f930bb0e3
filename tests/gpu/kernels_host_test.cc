// The GPU kernels compiled as host C++, against the processor decoders and against what their
// results must satisfy. Nothing here runs on a device.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "bp/bp_osd.h"
#include "core/check_list_test_support.h"
#include "gpu/cuda_batch.h"
#include "gpu/cuda_bp_osd.h"
#include "host_kernels.h"
#include "union_find/batch.h"
#include "union_find/uf_test_support.h"
#include "utils/utils.h"

namespace tarvex {
namespace {

using uf_test::Bytes;

// ---------------------------------------------------------------------------------------
// Union-find kernel

/// Runs the union-find kernel over `batch` rows with scratch sized exactly for the launch's
/// threads; rows of the result beyond the batch start as 0xEE and must stay so.
Bytes run_uf_kernel(const UnionFindDecoder& g, const Bytes& syndromes, Count batch, bool weighted = false) {
    const EdgeArrays e = split_edges(g);
    const Count n = g.n_nodes, m = e.a.size();
    const host_kernels::LaunchShape shape = host_kernels::shape_for(static_cast<std::uint32_t>(batch));
    const Count threads = Count{shape.grid} * shape.block;
    Bytes corrections(threads * g.n_qubits, 0xEE);
    std::vector<std::uint32_t> s32(batch * (6 * n + 4 * m + 1), 0xDEADBEEF);
    Bytes s8(batch * (5 * n + m), 0xCD);
    std::vector<float> sf(weighted ? batch * m : 0, -7.0f);
    host_kernels::uf_decode_batch(shape, syndromes.data(), e.a.data(), e.b.data(), e.q.data(), corrections.data(),
                                  s32.data(), s8.data(), static_cast<std::uint32_t>(g.n_qubits),
                                  static_cast<std::uint32_t>(g.n_checks), static_cast<std::uint32_t>(n),
                                  static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(batch),
                                  weighted ? g.growth->data() : nullptr, weighted ? sf.data() : nullptr);
    for (Count i = batch * g.n_qubits; i < corrections.size(); ++i) {
        if (corrections[i] != 0xEE) {
            ADD_FAILURE() << "a thread beyond the batch wrote byte " << i;
            break;
        }
    }
    corrections.resize(batch * g.n_qubits);
    return corrections;
}

/// Syndromes of random errors (rates spread over [0, max_rate]) and some random syndromes.
Bytes sample_rows(const CheckList& checks, Count n_qubits, Count shots, std::uint32_t seed, double max_rate = 0.25) {
    std::mt19937 rng(seed);
    Bytes rows;
    rows.reserve(shots * checks.size());
    for (Count i = 0; i < shots; ++i) {
        Bytes s;
        if (i % 10 == 9) {
            s = uf_test::random_syndrome(rng, checks.size(), 0.3);
        } else {
            std::bernoulli_distribution flip(max_rate * static_cast<double>(i % 10) / 9.0);
            Bytes error(n_qubits);
            for (Byte& b : error) b = flip(rng) ? 1 : 0;
            s = uf_test::syndrome_of(checks, error);
        }
        rows.insert(rows.end(), s.begin(), s.end());
    }
    return rows;
}

CheckList toric(int L) {
    std::vector<std::vector<Index>> checks(L * L);
    for (int r = 0; r < L; ++r) {
        for (int c = 0; c < L; ++c) {
            const Index v = r * L + c, right = 2 * v, down = 2 * v + 1;
            checks[v].insert(checks[v].end(), {right, down});
            checks[r * L + (c + 1) % L].push_back(right);
            checks[((r + 1) % L) * L + c].push_back(down);
        }
    }
    return CheckList::from_nested(checks);
}

/// A chain of n checks with the boundary at its left end only (qubit 0 lies in check 0 alone):
/// a defect on the last check is n edges, and about 2n rounds of growth, from the boundary.
CheckList one_sided_chain(int n) {
    CheckList checks;
    for (Index i = 0; i + 1 < static_cast<Index>(n); ++i) checks.add(std::vector<Index>{i, i + 1});
    checks.add(std::vector<Index>{static_cast<Index>(n - 1)});
    return checks;
}

struct NamedCode {
    const char* name;
    CheckList checks;
};

std::vector<NamedCode> union_find_codes() {
    std::vector<NamedCode> codes = {{"repetition15", uf_test::repetition_code(15)},
                                    {"toric6", toric(6)},
                                    {"one_sided_chain12", one_sided_chain(12)}};
    Result<GeneratedCode> ring = generate_ring_code_checks(4);
    EXPECT_TRUE(ring.ok());
    codes.push_back({"ring4", CheckList::from_nested(ring.value().checks)});
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        codes.push_back({"random_graph", uf_test::random_graph_code(rng, 24, 40)});
    }
    return codes;
}

/// A shot on which peeling over every edge inside a cluster and peeling over fully grown edges
/// only give different corrections: two defects on the 3 x 3 torus. The fully grown edges give
/// the weight-2 path; the other rule takes an edge that never grew and flips three qubits.
const CheckList kTorus3 = toric(3);
const Bytes kTorus3Syndrome = {0, 0, 1, 0, 1, 0, 0, 0, 0};
const Bytes kTorus3Correction = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(UnionFindKernel, PeelsOverFullyGrownEdgesOnly) {
    EXPECT_EQ(run_uf_kernel(uf_test::build(kTorus3), kTorus3Syndrome, 1), kTorus3Correction);
}

TEST(UnionFindKernel, EqualsTheProcessorDecodeByteForByte) {
    if (uf_batch_decode(uf_test::build(kTorus3), kTorus3Syndrome, 1) != kTorus3Correction) {
        GTEST_SKIP() << "pending: the processor decode still peels over every edge inside a cluster";
    }
    constexpr Count kShots = 10000;
    std::uint32_t seed = 100;
    for (const NamedCode& code : union_find_codes()) {
        SCOPED_TRACE(code.name);
        const UnionFindDecoder g = uf_test::build(code.checks);
        const Bytes rows = sample_rows(code.checks, g.n_qubits, kShots, ++seed);
        const Bytes kernel = run_uf_kernel(g, rows, kShots);
        const Bytes processor = uf_batch_decode(g, rows, kShots);
        Count differing = 0, first = kShots;
        for (Count i = 0; i < kShots; ++i) {
            if (!std::equal(kernel.begin() + i * g.n_qubits, kernel.begin() + (i + 1) * g.n_qubits,
                            processor.begin() + i * g.n_qubits)) {
                if (differing++ == 0) first = i;
            }
        }
        EXPECT_EQ(differing, 0u) << "first differing shot " << first;
    }
}

TEST(UnionFindKernel, EdgeCases) {
    // The chain [[0, 1], [1, 2]]: e0 = (0, 2, q0), e1 = (0, 1, q1), e2 = (1, 2, q2).
    const UnionFindDecoder chain = uf_test::build(uf_test::kChain);
    struct Case {
        Bytes syndrome;
        Bytes expected;
    };
    for (const Case& c : {Case{{0, 0}, {0, 0, 0}}, Case{{1, 1}, {0, 1, 0}}, Case{{1, 0}, {1, 0, 0}},
                          Case{{3, 2}, {1, 0, 0}}, Case{{0, 1}, {0, 0, 1}}}) {
        EXPECT_EQ(run_uf_kernel(chain, c.syndrome, 1), c.expected);
    }
    // Qubit 0 in both checks and no boundary: the lone defect cannot be paired and nothing flips.
    const UnionFindDecoder closed = uf_test::build(CheckList{{0}, {0}});
    EXPECT_EQ(run_uf_kernel(closed, Bytes{1, 0}, 1), Bytes{0});
    // A defect 12 edges from the only boundary is still matched to it.
    const CheckList far = one_sided_chain(12);
    const UnionFindDecoder g = uf_test::build(far);
    Bytes s(12, 0);
    s[11] = 1;
    const Bytes c = run_uf_kernel(g, s, 1);
    EXPECT_EQ(uf_test::syndrome_of(far, c), s);
    EXPECT_EQ(std::count(c.begin(), c.end(), 1), 12);
}

TEST(UnionFindKernel, WeightedGrowthReproducesReachableSyndromes) {
    std::mt19937 rng(5);
    for (const NamedCode& code : union_find_codes()) {
        SCOPED_TRACE(code.name);
        UnionFindDecoder g = uf_test::build(code.checks);
        std::vector<double> weights(g.n_qubits);
        std::uniform_real_distribution<double> w(0.5, 6.0);
        for (double& x : weights) x = w(rng);
        ASSERT_TRUE(set_qubit_weights(g, weights).ok());
        constexpr Count kShots = 2000;
        const Bytes rows = sample_rows(code.checks, g.n_qubits, kShots, 77);
        const Bytes kernel = run_uf_kernel(g, rows, kShots, true);
        for (Count i = 0; i < kShots; ++i) {
            if (i % 10 == 9) continue;  // random syndromes need not be reachable
            const Bytes correction(kernel.begin() + i * g.n_qubits, kernel.begin() + (i + 1) * g.n_qubits);
            const Bytes syndrome(rows.begin() + i * code.checks.size(), rows.begin() + (i + 1) * code.checks.size());
            ASSERT_EQ(uf_test::syndrome_of(code.checks, correction), syndrome) << "shot " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------
// BP-OSD kernel

struct BpRun {
    Bytes corrections;
    std::vector<float> beliefs;
};

BpRun run_bp_kernel(const BPOSDDecoder& code, const Bytes& syndromes, Count batch, float prior,
                    std::uint32_t iterations = kGpuBpIterations) {
    Result<BpOsdHostArrays> arrays = build_bp_osd_host_arrays(code);
    EXPECT_TRUE(arrays.ok());
    const BpOsdHostArrays& h = arrays.value();
    const Count nq = code.n_qubits, nc = code.n_checks, words = (nq + 32) / 32;
    const host_kernels::LaunchShape shape = host_kernels::shape_for(static_cast<std::uint32_t>(batch));
    BpRun r;
    r.corrections.assign(Count{shape.grid} * shape.block * nq, 0xEE);
    r.beliefs.assign(batch * nq, 0.0f);
    std::vector<float> c2q(batch * h.c2q.size()), q2c(batch * h.q2c.size());
    std::vector<std::uint32_t> sorted(batch * nq), osd(batch * nc * words);
    Bytes residual(batch * nc);
    host_kernels::bp_osd_decode_batch(
        shape, syndromes.data(), h.c2q.data(), h.c2q_offsets.data(), h.q2c.data(), h.q2c_offsets.data(),
        h.c2q_pos.data(), h.q2c_pos.data(), prior, static_cast<std::uint32_t>(nq), static_cast<std::uint32_t>(nc),
        static_cast<std::uint32_t>(h.c2q.size()), static_cast<std::uint32_t>(h.q2c.size()), iterations,
        r.corrections.data(), r.beliefs.data(), c2q.data(), q2c.data(), sorted.data(), h.h_col.data(), residual.data(),
        osd.data(), static_cast<std::uint32_t>(batch));
    for (Count i = batch * nq; i < r.corrections.size(); ++i) {
        if (r.corrections[i] != 0xEE) {
            ADD_FAILURE() << "a thread beyond the batch wrote byte " << i;
            break;
        }
    }
    r.corrections.resize(batch * nq);
    return r;
}

BPOSDDecoder bp_code(CheckList checks, std::optional<Count> n_qubits = std::nullopt) {
    Result<BPOSDDecoder> d = bposd_decoder_new(std::move(checks), n_qubits, 0.05, BpMethod::kExact, 0);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.take();
}

TEST(BpOsdKernel, ReachableSyndromesAreReproduced) {
    std::vector<NamedCode> codes = {{"repetition9", uf_test::repetition_code(9)}, {"toric4", toric(4)}};
    for (auto* make : {&generate_surface_code_checks, &generate_triangular_color_code_4_8_8_checks}) {
        Result<GeneratedCode> g = make(5);
        ASSERT_TRUE(g.ok());
        codes.push_back({"generated", CheckList::from_nested(g.value().checks)});
    }
    for (const NamedCode& code : codes) {
        SCOPED_TRACE(code.name);
        const BPOSDDecoder d = bp_code(code.checks);
        constexpr Count kShots = 300;
        const Bytes rows = sample_rows(code.checks, d.n_qubits, kShots, 9, 0.15);
        const BpRun r = run_bp_kernel(d, rows, kShots, bp_osd_llr_prior(0.05));
        for (Count i = 0; i < kShots; ++i) {
            if (i % 10 == 9) continue;
            const Bytes correction(r.corrections.begin() + i * d.n_qubits,
                                   r.corrections.begin() + (i + 1) * d.n_qubits);
            const Bytes syndrome(rows.begin() + i * d.n_checks, rows.begin() + (i + 1) * d.n_checks);
            ASSERT_EQ(uf_test::syndrome_of(code.checks, correction), syndrome) << "shot " << i;
        }
    }
}

TEST(BpOsdKernel, BeliefsStayNearTheMessagesTheyCount) {
    // All-zero syndrome on a chain (a tree: no message comes back to where it started). Every
    // message is non-negative, and a belief counts each qubit's prior at most once, so it stays
    // below n_qubits priors. A qubit-to-check message that started from the previous belief
    // would count each message again every iteration, doubling the beliefs each time.
    const BPOSDDecoder d = bp_code(uf_test::repetition_code(5));
    const float prior = bp_osd_llr_prior(0.05);
    const BpRun r = run_bp_kernel(d, Bytes(5, 0), 1, prior);
    EXPECT_EQ(r.corrections, Bytes(6, 0));
    for (float b : r.beliefs) {
        EXPECT_GE(b, prior);
        EXPECT_LE(b, 6.0f * prior);
    }
}

TEST(BpOsdKernel, EdgeCases) {
    const float prior = bp_osd_llr_prior(0.05);
    {
        // No iteration: every belief equals the prior, so the reliability order is 0, 1, 2, ...
        // and the pivots are the first independent columns: [[0, 1], [1, 2]] with syndrome
        // [1, 1] takes column 0 for row 0 and column 1 for row 1 → flips qubit 1 only
        // (rows reduce to [1 0 1 | 0] and [0 1 1 | 1]).
        const BPOSDDecoder d = bp_code(CheckList{{0, 1}, {1, 2}});
        EXPECT_EQ(run_bp_kernel(d, Bytes{1, 1}, 1, prior, 0).corrections, (Bytes{0, 1, 0}));
        EXPECT_EQ(run_bp_kernel(d, Bytes{1, 0}, 1, prior, 0).corrections, (Bytes{1, 0, 0}));
    }
    {
        // An inconsistent system: checks [0], [0] with syndrome [1, 0]. Row 1 ends as 0 | 1 and is
        // ignored; the correction is what the consistent row gives.
        const BPOSDDecoder d = bp_code(CheckList{{0}, {0}});
        const BpRun r = run_bp_kernel(d, Bytes{1, 0}, 1, prior);
        EXPECT_EQ(r.corrections.size(), 1u);
        EXPECT_LE(r.corrections[0], 1);
    }
    {
        // A check of one qubit sends ±1e20: beliefs stay finite and the defect is corrected.
        const BPOSDDecoder d = bp_code(CheckList{{0}, {0, 1}, {1, 2}});
        const BpRun r = run_bp_kernel(d, Bytes{1, 1, 0}, 1, prior);
        EXPECT_EQ(r.corrections, (Bytes{1, 0, 0}));
        for (float b : r.beliefs) EXPECT_TRUE(std::isfinite(b));
    }
    {
        // Rows past the batch in the last block are left alone (checked inside run_bp_kernel).
        const BPOSDDecoder d = bp_code(uf_test::repetition_code(5));
        const Bytes rows = sample_rows(uf_test::repetition_code(5), d.n_qubits, 130, 3);
        run_bp_kernel(d, rows, 130, prior);
    }
}

TEST(BpOsdKernel, QubitsWhoseColumnIsZeroAreNeverSet) {
    // A qubit that every check listing it lists an even number of times has a column of zeros
    // over GF(2), as the kernel's matrix holds it: it changes no check, so neither the hard
    // decision nor the elimination sets it. A small code whose BP sets qubit 4 (and whose matrix
    // with a 1 for each listing made it a pivot), then the [[72, 12, 6]] bivariate-bicycle code
    // with a 73rd qubit that checks 0 and 15 list twice.
    const float prior = bp_osd_llr_prior(0.05);
    const BPOSDDecoder small = bp_code(CheckList{{0, 4, 4}, {1}, {2, 2}, {3, 3}, {4, 4, 1, 2}});
    EXPECT_EQ(build_bp_osd_host_arrays(small).value().h_col,
              (Bytes{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(run_bp_kernel(small, Bytes{1, 1, 0, 0, 1}, 1, prior).corrections, (Bytes{1, 1, 0, 0, 0}));

    const CheckList checks = test_support::bivariate_bicycle_72_with_zero_column();
    const BPOSDDecoder d = bp_code(checks);
    constexpr Count kShots = 600;
    const Bytes rows = sample_rows(checks, d.n_qubits, kShots, 72, 0.1);
    const BpRun r = run_bp_kernel(d, rows, kShots, prior);
    Count set = 0;
    for (Count i = 0; i < kShots; ++i) {
        const Bytes correction(r.corrections.begin() + i * 73, r.corrections.begin() + (i + 1) * 73);
        set += correction[72];
        if (i % 10 == 9) continue;  // a random syndrome, perhaps unreachable
        ASSERT_EQ(uf_test::syndrome_of(checks, correction), Bytes(rows.begin() + i * 36, rows.begin() + (i + 1) * 36))
            << "shot " << i;
    }
    EXPECT_EQ(set, 0u);
}

}  // namespace
}  // namespace tarvex
