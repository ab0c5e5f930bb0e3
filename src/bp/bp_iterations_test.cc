/*
 * Tests the belief-propagation iterations by running them in lockstep with references written out
 * by hand: a flooding reference for min-sum and sum-product, and a layered reference for relay.
 * Each iteration's returned change and all posteriors must match exactly. Further tests pin down
 * edge cases: clamped single-input messages, syndrome bytes other than 1, run_bp's stop rule and
 * cap, finite saturated messages on long runs, and stopping within high-degree nodes. The phi
 * table is checked for its entries and interpolation, and a child process checks when the table
 * gets built. The helpers build a decoder with OSD order 0 and a workspace that has been reset and
 * then initialised, in that order.
 */
#include "bp/bp_iterations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "core/cancellation_test_support.h"
#include "core/check_list_test_support.h"

namespace tarvex {
namespace {

// Serves as phi(0) and as the starting value of the min-sum search for the smallest magnitude.
constexpr double kInf = std::numeric_limits<double>::infinity();
using Bytes = std::vector<Byte>;

BPOSDDecoder make(CheckList checks, BpMethod method, double error_rate = 0.1, std::optional<Count> n = std::nullopt) {
    // OSD order is fixed at 0; the qubit count is inferred from the largest index unless `n` is
    // given.
    Result<BPOSDDecoder> d = bposd_decoder_new(std::move(checks), n, error_rate, method, 0);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.take();
}

/// Prepared and initialised for `d`.
BpWorkspace started(const BPOSDDecoder& d) {
    BpWorkspace w;
    // Reset only grows the buffers, including ones the init does not touch; the init then zeroes
    // every message and sets each posterior to the prior.
    bp_workspace_reset(w, d);
    bp_init_messages(d, w, prior_llr(d));
    return w;
}

// Each check gets between 1 and max_width entries (1 + rng() % 5 gives 1..5), each a qubit index
// in [0, n_qubits).
CheckList random_checks(std::mt19937_64& rng, Index n_qubits, std::size_t n_checks, std::size_t max_width) {
    CheckList checks;
    for (std::size_t c = 0; c < n_checks; ++c) {
        std::vector<Index> ids(1 + rng() % max_width);
        for (Index& q : ids) q = static_cast<Index>(rng() % n_qubits);  // repeats allowed
        checks.add(ids);
    }
    return checks;
}

// ---------------------------------------------------------------------------------------
// An independent flooding reference: messages keyed by (check, position) and found on the
// qubit side by counting earlier occurrences, sums written out literally.

struct Reference {
    // Held by reference, so the CheckList must outlive the Reference.
    const CheckList& checks;
    Count n;
    double prior;
    std::vector<std::vector<double>> c2q, q2c;  // [check][position]
    // Starts at the prior so the first iteration's change is measured against it.
    std::vector<double> posterior;

    Reference(const CheckList& c, Count n_qubits, double p) : checks(c), n(n_qubits), prior(p) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            c2q.emplace_back(c[i].size(), 0.0);
            q2c.emplace_back(c[i].size(), 0.0);
        }
        posterior.assign(n, prior);
    }
    /// Occurrences of qubit q as (check, position), ascending check then position.
    std::vector<std::pair<std::size_t, std::size_t>> occurrences(Index q) const {
        // A qubit listed twice in one check yields two entries, so each copy gets its own message.
        std::vector<std::pair<std::size_t, std::size_t>> out;
        for (std::size_t i = 0; i < checks.size(); ++i)
            for (std::size_t l = 0; l < checks[i].size(); ++l)
                if (checks[i][l] == q) out.emplace_back(i, l);
        return out;
    }
    static double ref_phi(double x) {
        // phi(x) = -log tanh(x/2): zero gives infinity, values below 0.25 use the exact formula,
        // values from 20 up give 0, and only the range between goes to the library's phi.
        if (x == 0) return kInf;
        if (x < 0.25) return -std::log(std::tanh(x * 0.5));
        if (x >= 20) return 0;
        return phi(x);  // the table itself is tested on its own
    }
    // Runs one flooding iteration in three phases: all qubit-to-check messages, then all
    // check-to-qubit messages, then posteriors. It returns the largest absolute change of any
    // posterior.
    double iterate(const Bytes& syndrome, bool sum_product) {
        for (Index q = 0; q < n; ++q) {
            const auto occ = occurrences(q);
            for (std::size_t k = 0; k < occ.size(); ++k) {
                // Extrinsic sum: the message on occurrence k is the prior plus every other
                // incoming message of that qubit; for three occurrences, k = 0 takes those of
                // occurrences 1 and 2.
                double sum = prior;
                for (std::size_t j = 0; j < occ.size(); ++j)
                    if (j != k) sum += c2q[occ[j].first][occ[j].second];
                q2c[occ[k].first][occ[k].second] = sum;
            }
        }
        for (std::size_t i = 0; i < checks.size(); ++i) {
            // Only a byte of exactly 1 flips the sign, so 0, 2 and 255 all act as satisfied.
            const double s = syndrome[i] == 1 ? -1.0 : 1.0;
            for (std::size_t j = 0; j < checks[i].size(); ++j) {
                // The sign and the smallest magnitude serve min-sum, and S accumulates phi of each
                // input for sum-product.
                double sign = s, magnitude = kInf, S = 0.0;
                for (std::size_t k = 0; k < checks[i].size(); ++k) {
                    if (k == j) continue;
                    const double m = q2c[i][k];
                    if (m < 0) sign = -sign;
                    if (std::fabs(m) < magnitude) magnitude = std::fabs(m);
                    S += ref_phi(std::fabs(m));
                }
                if (sum_product) magnitude = ref_phi(S);
                // A check whose only entry is this qubit has no other inputs, so magnitude stays
                // infinite for min-sum and phi(0) is infinite for sum-product; both become 1e6
                // with the syndrome's sign.
                if (std::isinf(magnitude)) magnitude = 1e6;
                c2q[i][j] = sign * magnitude;
            }
        }
        double largest = 0;
        for (Index q = 0; q < n; ++q) {
            double sum = prior;
            for (const auto& [i, l] : occurrences(q)) sum += c2q[i][l];
            // The change is taken against the posterior of the previous iteration, before it is
            // overwritten.
            largest = std::max(largest, std::fabs(sum - posterior[q]));
            posterior[q] = sum;
        }
        return largest;
    }
};

TEST(BpIterations, FloodingSchedulesMatchALiteralReference) {
    std::mt19937_64 rng(20261214);
    // Odd trials use sum-product and even ones min-sum; ASSERT_EQ compares doubles exactly, so the
    // reference must reproduce the same sums.
    for (int trial = 0; trial < 60; ++trial) {
        // n lies in 2..13 and the checks number 1..8, each up to 5 wide; passing n keeps qubits
        // that appear in no check.
        const Index n = 2 + rng() % 12;
        CheckList checks = random_checks(rng, n, 1 + rng() % 8, 5);
        const bool sum_product = trial % 2 == 1;
        const double rate = std::uniform_real_distribution<double>(0.01, 0.45)(rng);
        const BPOSDDecoder d = make(checks, sum_product ? BpMethod::kExact : BpMethod::kMinSum, rate, Count{n});
        Bytes syndrome(checks.size());
        for (Byte& b : syndrome) b = static_cast<Byte>(rng() % 3);  // 2 counts as satisfied
        BpWorkspace w = started(d);
        Reference ref(checks, n, prior_llr(d));
        for (int it = 0; it < 6; ++it) {
            // Decoder and reference advance together for six iterations from the same start.
            const double change = bp_iteration(d, syndrome, w, prior_llr(d));
            const double ref_change = ref.iterate(syndrome, sum_product);
            ASSERT_EQ(change, ref_change) << "trial " << trial << " iteration " << it;
            for (Index q = 0; q < n; ++q) ASSERT_EQ(w.posterior[q], ref.posterior[q]) << "trial " << trial;
        }
    }
}

TEST(BpIterations, MinSumPairWithOneDefect) {
    // checks [[0, 1]], syndrome [1], prior L: both messages -L, both posteriors 0.
    const BPOSDDecoder d = make({{0, 1}}, BpMethod::kMinSum, 0.1);
    const double L = prior_llr(d);
    BpWorkspace w = started(d);
    // Each qubit sits in this check alone, so it sends just L; the defect flips the sign of the
    // other input, giving -L, which cancels the prior.
    bp_iteration(d, Bytes{1}, w, L);
    EXPECT_EQ(w.msg_c2q, (std::vector<double>{-L, -L}));
    EXPECT_EQ(w.posterior, (std::vector<double>{0.0, 0.0}));
}

TEST(BpIterations, SingleQubitCheckSendsTheClampedMessage) {
    for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
        const BPOSDDecoder d = make({{0}, {0, 1}}, method, 0.1);
        for (const Byte byte : {Byte{0}, Byte{1}, Byte{2}, Byte{255}}) {
            BpWorkspace w = started(d);
            bp_iteration(d, Bytes{byte, 0}, w, prior_llr(d));
            // Check {0} has no other inputs, so its message is the clamp, negative only for byte
            // 1.
            EXPECT_EQ(w.msg_c2q[0], byte == 1 ? -1e6 : 1e6) << int(method) << " byte " << int(byte);
        }
    }
}

TEST(BpIterations, SumProductSaturationAndZeroInputs) {
    // Error rate 1e-10: the prior (23.0) is beyond 20, so the other inputs count as certain.
    BPOSDDecoder d = make({{0, 1, 2}}, BpMethod::kExact, 1e-10);
    BpWorkspace w = started(d);
    bp_iteration(d, Bytes{1}, w, prior_llr(d));
    // Every input is at least 20, so each phi is 0, S is 0, phi(0) is infinite and the magnitude
    // saturates, signed negative by the defect.
    EXPECT_EQ(w.msg_c2q, (std::vector<double>{-1e6, -1e6, -1e6}));
    // Error rate 0.5: prior 0, so one other input of exactly 0 gives a message of magnitude 0.
    d = make({{0, 1}}, BpMethod::kExact, 0.5);
    w = started(d);
    EXPECT_EQ(prior_llr(d), 0.0);
    bp_iteration(d, Bytes{0}, w, 0.0);
    // Each input is the prior 0, so S = phi(0) is infinite and phi of infinity is 0.
    EXPECT_EQ(w.msg_c2q[0], 0.0);
    EXPECT_EQ(w.msg_c2q[1], 0.0);
}

TEST(BpIterations, ByteValuesOtherThanOneAreSatisfiedAndIdleQubitsKeepThePrior) {
    for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
        // Qubit 3 appears in no check, so its posterior can only be the prior.
        const BPOSDDecoder d = make({{0, 1}, {1, 2}}, method, 0.1, Count{4});
        BpWorkspace zero = started(d);
        BpWorkspace other = started(d);
        for (int it = 0; it < 4; ++it) {
            bp_iteration(d, Bytes{0, 0}, zero, prior_llr(d));
            // Bytes 2 and 255 must drive exactly the same run as 0.
            bp_iteration(d, Bytes{2, 255}, other, prior_llr(d));
        }
        EXPECT_EQ(zero.posterior, other.posterior);
        EXPECT_EQ(zero.posterior[3], prior_llr(d));
    }
}

TEST(BpIterations, RunBpStopRuleAndIterationCap) {
    const CheckList checks{{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
    const Bytes syndrome{1, 0, 1};
    for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
        const BPOSDDecoder d = make(checks, method, 0.05);
        BpWorkspace w;
        // run_bp prepares this unstarted workspace itself, and a cap of 0 runs no iteration,
        // leaving every posterior at the prior.
        run_bp(d, syndrome, 0, w);
        EXPECT_EQ(w.posterior, std::vector<double>(6, prior_llr(d)));
        // The same rule iterated by hand.
        for (Count cap : {Count{1}, Count{3}, Count{50}}) {
            BpWorkspace manual = started(d);
            for (Count it = 0; it < cap; ++it) {
                // The iteration whose change drops below 1e-6 still counts before the loop stops;
                // otherwise the loop runs to the cap.
                if (bp_iteration(d, syndrome, manual, prior_llr(d)) < 1e-6) break;
            }
            // The same workspace is reused for each cap, so run_bp must start from fresh messages
            // each time to match the manual run.
            run_bp(d, syndrome, cap, w);
            EXPECT_EQ(w.posterior, manual.posterior) << int(method) << " cap " << cap;
        }
    }
    // A run whose first iteration changes nothing stops: prior 0 and single-qubit inputs of 0.
    const BPOSDDecoder flat = make({{0, 1}}, BpMethod::kExact, 0.5);
    BpWorkspace w = started(flat);
    // Prior 0 gives inputs of 0, messages of magnitude 0 and posteriors of 0, so the change is
    // exactly 0.
    EXPECT_EQ(bp_iteration(flat, Bytes{0}, w, 0.0), 0.0);
}

TEST(BpIterations, RunBpRefusesAWrongSyndromeLength) {
    const BPOSDDecoder d = make({{0, 1}, {1, 2}}, BpMethod::kExact);
    BpWorkspace w;
    try {
        run_bp(d, Bytes{1}, 5, w);
        FAIL() << "no error";
    } catch (const InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("Syndrome length must match n_checks"), std::string::npos);
        // The message must also carry the length that was given, 1.
        EXPECT_NE(std::string(e.what()).find("1"), std::string::npos);
    }
}

TEST(BpIterations, MessagesStayFiniteWhenMinSumDoesNotSettle) {
    // Three flips on the bivariate-bicycle code: min-sum does not settle, and its messages grow
    // about twice per iteration (past 1e13 at 50 iterations, near 1e300 at 1,000). Saturated,
    // every message and posterior stays finite however long the run.
    const CheckList checks = test_support::bivariate_bicycle_72();
    Bytes error(72, 0);
    // The syndrome is the parity of these three flipped qubits under the checks.
    error[9] = error[36] = error[61] = 1;
    const Bytes syndrome = test_support::parity(checks, error);
    const BPOSDDecoder d = make(checks, BpMethod::kMinSum, 0.03);
    BpWorkspace w;
    run_bp(d, syndrome, 50, w);
    double largest = 0.0;
    for (const double p : w.posterior) largest = std::max(largest, std::fabs(p));
    EXPECT_GT(largest, 1e13);  // not settled: the messages grow
    run_bp(d, syndrome, 20000, w);
    const auto finite = [](const std::vector<double>& values) {
        return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    };
    EXPECT_TRUE(finite(w.posterior));
    EXPECT_TRUE(finite(w.msg_c2q));
    EXPECT_TRUE(finite(w.msg_q2c));
    double strongest = 0.0;
    for (const double m : w.msg_c2q) strongest = std::max(strongest, std::fabs(m));
    // Exact equality: the largest message sits on the saturation value itself.
    EXPECT_EQ(strongest, kBpMessageSaturation);  // saturated, not merely grown
}

// ---------------------------------------------------------------------------------------
// Relay: the layered rule documented in bp_iterations.cc, written out by hand.

TEST(BpIterations, RelayFollowsTheLayeredRule) {
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 40; ++trial) {
        const Index n = 2 + rng() % 10;
        CheckList checks = random_checks(rng, n, 1 + rng() % 6, 5);
        const BPOSDDecoder d = make(checks, BpMethod::kRelay, 0.08, Count{n});
        Bytes syndrome(checks.size());
        for (Byte& b : syndrome) b = static_cast<Byte>(rng() % 2);
        BpWorkspace w = started(d);
        const double prior = prior_llr(d);
        std::vector<double> post(n, prior);
        std::vector<std::vector<double>> msg;
        for (std::size_t i = 0; i < checks.size(); ++i) msg.emplace_back(checks[i].size(), 0.0);
        // Each sweep visits the checks in order. A check's inputs are the posteriors minus its
        // stored messages, and its fresh sum-product messages replace the stored ones in each
        // posterior at once. Later checks in the same sweep therefore see the updated posteriors.
        for (int it = 0; it < 5; ++it) {
            double largest = 0;
            for (std::size_t i = 0; i < checks.size(); ++i) {
                const auto ids = checks[i];
                std::vector<double> t(ids.size()), fresh(ids.size());
                for (std::size_t k = 0; k < ids.size(); ++k) t[k] = post[ids[k]] - msg[i][k];
                for (std::size_t j = 0; j < ids.size(); ++j) {
                    double sign = syndrome[i] == 1 ? -1.0 : 1.0, S = 0.0;
                    for (std::size_t k = 0; k < ids.size(); ++k) {
                        if (k == j) continue;
                        if (t[k] < 0) sign = -sign;
                        S += Reference::ref_phi(std::fabs(t[k]));
                    }
                    double magnitude = Reference::ref_phi(S);
                    if (std::isinf(magnitude)) magnitude = 1e6;
                    fresh[j] = sign * magnitude;
                    // The old stored message comes out and the fresh one goes in; the change is
                    // taken against the posterior just before the swap.
                    const double updated = (post[ids[j]] - msg[i][j]) + fresh[j];
                    largest = std::max(largest, std::fabs(updated - post[ids[j]]));
                    post[ids[j]] = updated;
                }
                for (std::size_t j = 0; j < ids.size(); ++j)
                    if (std::fabs(fresh[j] - msg[i][j]) > 1e-12) msg[i][j] = fresh[j];
            }
            ASSERT_EQ(bp_iteration(d, syndrome, w, prior), largest) << "trial " << trial;
            ASSERT_EQ(w.posterior, post) << "trial " << trial;
        }
    }
}

TEST(BpIterations, RelayDecodesAChainLikeExact) {
    // On a tree both schedules settle on the same signs.
    const CheckList chain{{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    const Bytes syndrome{0, 1, 0, 0};
    const BPOSDDecoder relay = make(chain, BpMethod::kRelay, 0.1);
    const BPOSDDecoder exact = make(chain, BpMethod::kExact, 0.1);
    BpWorkspace a, b;
    run_bp(relay, syndrome, 50, a);
    run_bp(exact, syndrome, 50, b);
    // Only the sign of each posterior, the hard decision, is compared, not its value.
    for (Index q = 0; q < 5; ++q) EXPECT_EQ(a.posterior[q] < 0, b.posterior[q] < 0) << q;
}

// ---------------------------------------------------------------------------------------
// phi and its table

// Every outgoing message of a node sums all but one of its incoming ones, so a node of degree d
// takes d^2 additions an iteration: a qubit in 100,000 checks takes seconds per iteration. A decode
// told to stop stops within the node.
TEST(BpIterations, ADecodeToldToStopStopsWithinANodeOfHighDegree) {
    struct Case {
        BpMethod method;
        // The two shapes give either qubits of very high degree or one check of very high degree.
        bool one_long_check;  // else checks [0, 1] repeated: two qubits of degree M
        Index size;
    };
    const Case cases[] = {
        {BpMethod::kMinSum, false, 100000},
        {BpMethod::kExact, false, 100000},
        {BpMethod::kExact, true, 150000},
        {BpMethod::kRelay, true, 150000},
    };
    for (const Case& c : cases) {
        CheckList checks;
        if (c.one_long_check) {
            std::vector<Index> all(c.size);
            for (Index q = 0; q < c.size; ++q) all[q] = q;
            checks.add(all);
        } else {
            // 100,000 copies of check [0, 1] put qubits 0 and 1 each in 100,000 checks.
            for (Index i = 0; i < c.size; ++i) checks.add(std::vector<Index>{0, 1});
        }
        const BPOSDDecoder d = make(std::move(checks), c.method);
        Bytes syndrome(d.n_checks, 0);
        // A single defect, so the decode has work to do.
        syndrome[0] = 1;
        Bytes correction(d.n_qubits);
        const test_support::StopOutcome outcome =
            test_support::run_until_raised([&] { bposd_decode_into(d, syndrome, correction); });
        EXPECT_TRUE(outcome.stopped) << static_cast<int>(c.method) << " " << c.one_long_check;
        // The decode must report stopping less than 2 seconds after the stop is raised.
        EXPECT_LT(outcome.seconds_after_raise, 2.0) << static_cast<int>(c.method) << " " << c.one_long_check;
    }
}

TEST(Phi, TableEntriesAndRanges) {
    const PhiTable& t = build_phi_table();
    EXPECT_EQ(PhiTable::kStep, 0.00030136568245975434);
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{12345}, std::size_t{65535}}) {
        // Entry i holds the exact phi at 0.25 + i * kStep.
        const double x = static_cast<double>(i) * PhiTable::kStep + 0.25;
        EXPECT_EQ(t.values[i], -std::log(std::tanh(x * 0.5))) << i;
    }
    EXPECT_EQ(phi(0.25), t.values[0]);
    // Zero gives infinity, values below 0.25 are exact, 20 and infinity give 0, and NaN passes
    // through.
    EXPECT_EQ(phi(0.0), kInf);
    EXPECT_EQ(phi(0.1), -std::log(std::tanh(0.05)));
    EXPECT_EQ(phi(20.0), 0.0);
    EXPECT_EQ(phi(kInf), 0.0);
    EXPECT_TRUE(std::isnan(phi(std::nan(""))));
    const double below20 = std::nextafter(20.0, 0.0);
    const double tk = (below20 - 0.25) / PhiTable::kStep;
    // Just below 20 the truncated index stays at most 65534, so k + 1 is still in the table and
    // the value lies between the last two entries.
    EXPECT_LE(static_cast<std::size_t>(tk), 65534u);
    const double v = phi(below20);
    EXPECT_LE(v, t.values[65534]);
    EXPECT_GE(v, t.values[65535]);
    // Interpolation between entries: k = trunc(t), T[k] + (T[k+1] - T[k]) (t - k).
    const double x = 3.3;
    const double tt = (x - 0.25) / PhiTable::kStep;
    const std::size_t k = static_cast<std::size_t>(tt);
    EXPECT_EQ(phi(x), t.values[k] + (t.values[k + 1] - t.values[k]) * (tt - static_cast<double>(k)));
    // Close to the exact function over the whole tabulated range.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        const double y = std::uniform_real_distribution<double>(0.25, 20.0)(rng);
        // The tolerance is relative for values above 1 and absolute below.
        EXPECT_NEAR(phi(y), -std::log(std::tanh(y * 0.5)), 2e-7 * std::max(1.0, phi(y))) << y;
    }
}

/// The child of the test below: exits 0 when the table appeared only with sum-product work.
[[noreturn]] void phi_table_child() {
    const CheckList checks{{0, 1, 2}, {1, 2, 3}};
    // Min-sum runs for 50 iterations must not build the table (exit 1).
    BPOSDDecoder d = make(checks, BpMethod::kMinSum, 0.1);
    BpWorkspace w;
    run_bp(d, Bytes{1, 0}, 50, w);
    if (phi_table_built()) std::exit(1);
    // Magnitudes outside [0.25, 20) do not need it either.
    if (phi(0.1) <= 0 || phi(25.0) != 0 || phi_table_built()) std::exit(2);
    d = make(checks, BpMethod::kRelay, 0.1);
    // One relay iteration uses the sum-product rule on inputs near log 9, about 2.2, which is
    // inside the tabulated range, so the table must now exist (else exit 3).
    run_bp(d, Bytes{1, 0}, 1, w);
    std::exit(phi_table_built() ? 0 : 3);
}

// Runs in a fresh process (the table is process-wide): min-sum never builds it, the first
// sum-product evaluation in [0.25, 20) does.
TEST(PhiDeathTest, BuiltOnlyWhenASumProductEvaluationNeedsIt) {
    // The threadsafe style runs the child in a newly executed process, so the table starts unbuilt
    // there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(phi_table_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvex
