#include "bp/bp_iterations.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancellation.h"
#include "core/errors.h"
#include "metrics/stopwatch.h"

namespace tarvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::once_flag g_phi_once;
/// Set (with release order) once the table is complete; phi reads it without locking.
std::atomic<const PhiTable*> g_phi_table{nullptr};

double phi_exact(double x) { return -std::log(std::tanh(x * 0.5)); }

const PhiTable& phi_table() {
    const PhiTable* table = g_phi_table.load(std::memory_order_acquire);
    return table != nullptr ? *table : build_phi_table();
}

/// The stored form of a sum-product check-to-qubit message: sign · the stored magnitude. (A
/// magnitude phi(S) is at most phi of the least positive double, about 745, when finite: of the
/// stored form only the infinite one's 1e6 applies to it.)
inline double signed_message(bool negative, double magnitude) {
    return (negative ? -1.0 : 1.0) * stored_magnitude(magnitude);
}

/// The nodes of a code up to this degree make every pass cheap: a node's sums take at most
/// kShortCode additions per edge, a pass over the 10^7 edges of the largest code some 10^8 (a
/// fraction of a second, between the iterations' check points).
constexpr Count kShortCode = 16;

/// The check points of a pass whose work per node grows with the square of its degree (every
/// outgoing message sums all but one of the incoming ones), on a code with longer nodes
/// (kLongNodes): a node of a million edges takes minutes. Short nodes are looked at in blocks of
/// kNodesPerCheck (some 10^6 additions a block at most), longer ones within, every
/// kAdditionsPerCheck additions (a few milliseconds). Without kLongNodes, none: the passes of
/// ordinary codes stay as they are.
template <bool kLongNodes>
class NodeChecks {
  public:
    /// Before node i.
    void node(Count i) const {
        if constexpr (kLongNodes) {
            if ((i & (kNodesPerCheck - 1)) == 0) check_();
        }
    }
    /// Whether a node of `degree` positions is looked at within, after each of its positions.
    bool within(Count degree) const { return kLongNodes && degree > kShortNode; }
    /// After position j of a node of `degree` positions: its sum took degree - j additions.
    void position(Count degree, Count j) {
        if (within(degree)) work_(degree - j);
    }

  private:
    static constexpr Count kNodesPerCheck = 1024;
    static constexpr Count kShortNode = 32;
    static constexpr std::uint64_t kAdditionsPerCheck = std::uint64_t{1} << 22;
    CancelCheck check_;
    CountedCancelCheck work_{kAdditionsPerCheck};
};

/// The outgoing messages of one qubit whose slots start at `start`: q2c[start + k] = prior plus every
/// gathered message but the k-th.
/// kWithin: with the node's check points.
template <bool kWithin, class Checks>
[[gnu::always_inline]] inline void qubit_sums(const double* gathered, Count degree, double prior, double* q2c,
                                              Count start, Checks& checks) {
    double prefix = prior;
    for (Count k = 0; k < degree; ++k) {
        double sum = prefix;
        for (Count j = k + 1; j < degree; ++j) sum += gathered[j];
        q2c[start + k] = sum;
        prefix += gathered[k];
        if constexpr (kWithin) checks.position(degree, k);
    }
}

/// Step 1 of the flooding schedules: for each qubit, msg_q2c of slot k = prior plus every other
/// incoming message, added in slot order from the prior. The incoming messages are gathered
/// into `scratch` once; each outgoing sum continues the running prefix of the slots before k
/// with the slots after it, which is the same left-to-right sum as adding all but the k-th.
template <bool kLongNodes>
void qubit_to_check(const BPOSDDecoder& d, BpWorkspace& w, double prior) {
    const Count* q_off = d.qubit_to_checks.offsets.data();
    const Index* q_checks = d.qubit_to_checks.ids.data();
    const Count* c_off = d.check_to_qubits.offsets.data();
    const Index* q2c_pos = d.q2c_pos.data();
    const double* c2q = w.msg_c2q.data();
    double* q2c = w.msg_q2c.data();
    double* gathered = w.scratch.data();
    NodeChecks<kLongNodes> checks;
    for (Count q = 0; q < d.n_qubits; ++q) {
        checks.node(q);
        const Count start = q_off[q];
        const Count degree = q_off[q + 1] - start;
        for (Count k = 0; k < degree; ++k) gathered[k] = c2q[c_off[q_checks[start + k]] + q2c_pos[start + k]];
        if (checks.within(degree)) [[unlikely]] {
            qubit_sums<true>(gathered, degree, prior, q2c, start, checks);
        } else {
            qubit_sums<false>(gathered, degree, prior, q2c, start, checks);
        }
    }
}

/// Step 2 of min-sum: sign = syndrome sign times -1 per other negative message (-0 and NaN are
/// not negative); magnitude = the smallest other |m| (NaN passed over). The smallest and second
/// smallest magnitudes give every position's minimum over the others: the first position holding
/// the smallest gets the second smallest, every other position the smallest.
void check_to_qubit_min_sum(const BPOSDDecoder& d, std::span<const Byte> syndrome, BpWorkspace& w) {
    const Count* c_off = d.check_to_qubits.offsets.data();
    const Index* c_qubits = d.check_to_qubits.ids.data();
    const Count* q_off = d.qubit_to_checks.offsets.data();
    const Index* c2q_pos = d.c2q_pos.data();
    const double* q2c = w.msg_q2c.data();
    double* c2q = w.msg_c2q.data();
    double* incoming = w.scratch.data();
    for (Count c = 0; c < d.n_checks; ++c) {
        const Count start = c_off[c];
        const Count degree = c_off[c + 1] - start;
        double m1 = kInf, m2 = kInf;
        Count argmin = 0;
        bool parity = syndrome[c] == 1;
        for (Count k = 0; k < degree; ++k) {
            const double m = q2c[q_off[c_qubits[start + k]] + c2q_pos[start + k]];
            incoming[k] = m;
            const double a = std::fabs(m);
            if (a < m1) {
                m2 = m1;
                m1 = a;
                argmin = k;
            } else if (a < m2) {
                m2 = a;
            }
            parity ^= m < 0;
        }
        // Stored once per check: every position's magnitude is one of the two.
        const double smallest = stored_magnitude(m1), second = stored_magnitude(m2);
        for (Count j = 0; j < degree; ++j) {
            const bool negative = parity ^ (incoming[j] < 0);
            c2q[start + j] = (negative ? -1.0 : 1.0) * (j == argmin ? second : smallest);
        }
    }
}

/// Step 2 of sum-product: sign as for min-sum; magnitude = phi(S), S the sum over the other
/// positions of phi(|m|) in position order from 0 (a zero m contributes +inf). As in
/// qubit_to_check, each sum continues the prefix of the positions before j.
template <bool kLongNodes>
void check_to_qubit_sum_product(const BPOSDDecoder& d, std::span<const Byte> syndrome, BpWorkspace& w) {
    const Count* c_off = d.check_to_qubits.offsets.data();
    const Index* c_qubits = d.check_to_qubits.ids.data();
    const Count* q_off = d.qubit_to_checks.offsets.data();
    const Index* c2q_pos = d.c2q_pos.data();
    const double* q2c = w.msg_q2c.data();
    double* c2q = w.msg_c2q.data();
    double* incoming = w.scratch.data();
    double* phis = w.node_values.data();
    NodeChecks<kLongNodes> checks;
    for (Count c = 0; c < d.n_checks; ++c) {
        checks.node(c);
        const Count start = c_off[c];
        const Count degree = c_off[c + 1] - start;
        bool parity = syndrome[c] == 1;
        for (Count k = 0; k < degree; ++k) {
            const double m = q2c[q_off[c_qubits[start + k]] + c2q_pos[start + k]];
            incoming[k] = m;
            phis[k] = phi(std::fabs(m));
            parity ^= m < 0;
        }
        double prefix = 0.0;
        for (Count j = 0; j < degree; ++j) {
            double sum = prefix;
            for (Count k = j + 1; k < degree; ++k) sum += phis[k];
            const bool negative = parity ^ (incoming[j] < 0);
            c2q[start + j] = signed_message(negative, phi(sum));
            prefix += phis[j];
            checks.position(degree, j);
        }
    }
}

/// Step 3 of the flooding schedules: posterior = prior plus the incoming messages in slot order.
double update_posteriors(const BPOSDDecoder& d, BpWorkspace& w, double prior) {
    const Count* q_off = d.qubit_to_checks.offsets.data();
    const Index* q_checks = d.qubit_to_checks.ids.data();
    const Count* c_off = d.check_to_qubits.offsets.data();
    const Index* q2c_pos = d.q2c_pos.data();
    const double* c2q = w.msg_c2q.data();
    double* posterior = w.posterior.data();
    double largest = 0.0;
    for (Count q = 0; q < d.n_qubits; ++q) {
        const Count start = q_off[q];
        const Count end = q_off[q + 1];
        double sum = prior;
        for (Count j = start; j < end; ++j) sum += c2q[c_off[q_checks[j]] + q2c_pos[j]];
        take_change(largest, std::fabs(sum - posterior[q]));
        posterior[q] = sum;
    }
    return largest;
}

/// The relay (serial) schedule: a layered sum-product.
///
/// Check i is processed with the posteriors as the checks before it in this iteration left them.
/// When it starts, each position k (qubit q_k, stored message v_k) gets its extrinsic input
/// t_k = posterior(q_k) - v_k, taken for all positions before any of them is updated. The new
/// message of position j is then the sum-product message of those inputs:
///   C_j = s · prod_{k != j} sign(t_k) · phi(sum_{k != j} phi(|t_k|)),
/// s = -1 when the check's byte is 1, signs and the phi sum exactly as in the flooding
/// sum-product (a zero t_k contributes +inf, the sum runs in position order from 0, an infinite
/// magnitude is stored as 1e6). Position j's posterior becomes (u - v_j) + C_j with u its current
/// value (for a qubit listed twice, the value the earlier position left). Messages are written
/// back after the whole check, and only where they moved by more than 1e-12. The rule reads no
/// qubit-to-check message, so the relay iteration does not form them.
template <bool kLongNodes>
double relay_iteration(const BPOSDDecoder& d, std::span<const Byte> syndrome, BpWorkspace& w) {
    const Count* c_off = d.check_to_qubits.offsets.data();
    const Index* c_qubits = d.check_to_qubits.ids.data();
    double* c2q = w.msg_c2q.data();
    double* posterior = w.posterior.data();
    double* fresh = w.scratch.data();
    double* phis = w.node_values.data();
    double largest = 0.0;
    NodeChecks<kLongNodes> checks;
    for (Count c = 0; c < d.n_checks; ++c) {
        checks.node(c);
        const Count start = c_off[c];
        const Count degree = c_off[c + 1] - start;
        bool parity = syndrome[c] == 1;
        // Negative inputs are remembered in `fresh` until the position's message replaces them.
        for (Count k = 0; k < degree; ++k) {
            const double t = posterior[c_qubits[start + k]] - c2q[start + k];
            phis[k] = phi(std::fabs(t));
            fresh[k] = t;
            parity ^= t < 0;
        }
        double prefix = 0.0;
        for (Count j = 0; j < degree; ++j) {
            double sum = prefix;
            for (Count k = j + 1; k < degree; ++k) sum += phis[k];
            prefix += phis[j];
            const bool negative = parity ^ (fresh[j] < 0);
            const double message = signed_message(negative, phi(sum));
            fresh[j] = message;
            double& u = posterior[c_qubits[start + j]];
            const double updated = (u - c2q[start + j]) + message;
            take_change(largest, std::fabs(updated - u));
            u = updated;
            checks.position(degree, j);
        }
        for (Count j = 0; j < degree; ++j) {
            if (std::fabs(fresh[j] - c2q[start + j]) > 1e-12) c2q[start + j] = fresh[j];
        }
    }
    return largest;
}

/// One iteration of the decoder's schedule, with the check points of codes with long nodes or
/// without any.
template <bool kLongNodes>
double schedule_iteration(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, BpWorkspace& workspace,
                          double prior) {
    switch (decoder.bp_method) {
        case BpMethod::kMinSum:
            qubit_to_check<kLongNodes>(decoder, workspace, prior);
            check_to_qubit_min_sum(decoder, syndrome, workspace);
            return update_posteriors(decoder, workspace, prior);
        case BpMethod::kExact:
            qubit_to_check<kLongNodes>(decoder, workspace, prior);
            check_to_qubit_sum_product<kLongNodes>(decoder, syndrome, workspace);
            return update_posteriors(decoder, workspace, prior);
        case BpMethod::kRelay:
            return relay_iteration<kLongNodes>(decoder, syndrome, workspace);
    }
    throw InternalError("unknown bp_method code " + std::to_string(static_cast<int>(decoder.bp_method)));
}

}  // namespace

const PhiTable& build_phi_table() {
    std::call_once(g_phi_once, [] {
        auto* table = new PhiTable;  // never freed: read by any thread until the process ends
        for (std::size_t i = 0; i < PhiTable::kSize; ++i) {
            const double x = static_cast<double>(i) * PhiTable::kStep + PhiTable::kStart;
            table->values[i] = phi_exact(x);
        }
        g_phi_table.store(table, std::memory_order_release);
    });
    return *g_phi_table.load(std::memory_order_acquire);
}

bool phi_table_built() { return g_phi_table.load(std::memory_order_acquire) != nullptr; }

double phi(double x) {
    if (x == 0.0) return kInf;
    if (x < PhiTable::kStart) return phi_exact(x);
    if (x >= PhiTable::kEnd) return 0.0;
    if (!(x >= PhiTable::kStart)) return x;  // NaN
    const double t = (x - PhiTable::kStart) / PhiTable::kStep;
    // t < 65535 for every x below 20; the bound keeps T[k + 1] inside the table regardless.
    std::size_t k = static_cast<std::size_t>(t);
    if (k > PhiTable::kSize - 2) k = PhiTable::kSize - 2;
    const double* values = phi_table().values.data();
    return values[k] + (values[k + 1] - values[k]) * (t - static_cast<double>(k));
}

double bp_iteration(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, BpWorkspace& workspace, double prior) {
    return decoder.max_degree > kShortCode ? schedule_iteration<true>(decoder, syndrome, workspace, prior)
                                           : schedule_iteration<false>(decoder, syndrome, workspace, prior);
}

void run_bp(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, Count max_iterations, BpWorkspace& workspace,
            const double* max_latency_ms) {
    if (syndrome.size() != decoder.n_checks) {
        throw InternalError("Syndrome length must match n_checks: syndrome length " + std::to_string(syndrome.size()) +
                            ", n_checks " + std::to_string(decoder.n_checks));
    }
    const double prior = prior_llr(decoder);
    bp_workspace_reset(workspace, decoder);
    bp_init_messages(decoder, workspace, prior);
    std::optional<Stopwatch> clock;  // read only under a budget
    if (max_latency_ms != nullptr) clock.emplace();
    for (Count it = 0; it < max_iterations; ++it) {
        cancellation_point();  // a decode whose owner gave up stops between iterations
        if (clock && *max_latency_ms <= clock->elapsed_us() / 1000.0) break;
        if (bp_iteration(decoder, syndrome, workspace, prior) < kBpConvergence) break;
    }
}

}  // namespace tarvex
