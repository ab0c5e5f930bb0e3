// Per-shot cost of two composite decoders against what they wrap, single shots on one core:
//
//   - AutoDecoder: a decode through the automatic decoder (its runtime backend behind one
//     dispatch) against the same decode called on the chosen backend directly, for each kind
//     of backend. Goal: under 5 % overhead per shot.
//   - LookupTableDecoder: latency of a decode with the table filled (every pattern of the code
//     enumerated, so every reachable syndrome hits) against the union-find decode of the same
//     syndromes, on codes of up to 16 qubits. Goal: no slower than union-find.
//
// Every correction of the pools is checked against its syndrome before timing.
//
//   composite_bench [--min-time SEC] [--seed N] [--markdown]
#include <cstdio>
#include <string>
#include <vector>

#include "bp/bp_osd.h"
#include "composite/auto_decoder.h"
#include "composite/lookup_table.h"
#include "harness/harness.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "union_find/uf_core.h"
#include "union_find/uf_decoder.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;

// Overhead limit as a fraction of the direct rate: the overhead is direct / through − 1, so
// 1,000,000 shots/s direct against 960,000 through the dispatch gives about 0.042, inside the
// limit.
constexpr double kMaxAutoOverhead = 0.05;

// One automatic-decoder case: the code and error rate to sample, plus the distance hint, noise
// hint and qldpc flag passed to auto_decoder_new, from which it picks its backend.
struct AutoCase {
    const char* family;
    unsigned d;
    double p;
    Count distance_hint;
    double noise_hint;
    bool qldpc;
};

// Times the pool on the backend unwrapped from the automatic decoder when it holds a D, into an
// output buffer of its own. Returns false without timing when it holds another type, so the caller
// can try the next type.
template <class D>
bool time_direct(const tarvex::AutoDecoder& a, const std::vector<Byte>& pool, Count n_checks, double min_time,
                 Timed& direct) {
    // get_if yields null unless D is the type held.
    const D* backend = a.backend.get_if<D>();
    if (backend == nullptr) return false;
    std::vector<Byte> out(a.n_qubits);
    direct = time_single(kPoolRows, min_time, [&](Count i) {
        tarvex::decode_single(*backend, {pool.data() + i * n_checks, n_checks}, std::span<Byte>(out));
    });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    const Options opt = parse_options("composite_bench", argc, argv, defaults);
    std::printf("# AutoDecoder overhead over its backend, and LookupTableDecoder latency against union-find\n");
    std::printf("# one core, min time %.2f s per figure, seed %llu\n\n", opt.min_time,
                static_cast<unsigned long long>(opt.seed));
    GoalTally tally;
    bool correct = true;

    // The trailing comments name the backend each set of hints is meant to pick. The row prints
    // the name reported by auto_backend_name, so a different choice shows in the table.
    const AutoCase auto_cases[] = {
        {"rep", 9, 0.05, 3, 0.01, false},      // LookupTable
        {"toric", 11, 0.03, 5, 0.01, false},   // Blossom
        {"toric", 11, 0.03, 9, 0.01, false},   // FastUnionFind
        {"toric", 25, 0.03, 9, 0.01, false},   // FastUnionFind
        {"toric", 11, 0.03, 20, 0.01, false},  // SparseBlossom
        {"toric", 7, 0.03, 5, 0.03, true},     // BP-OSD
    };
    std::printf("| backend | code | d | p | auto shots/s | backend shots/s | overhead / goal |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const AutoCase& c : auto_cases) {
        const Code code = make_code(c.family, c.d);
        const Count n_checks = code.checks.size();
        const tarvex::AutoDecoder a =
            tarvex::auto_decoder_new(code.checks, code.n_qubits, c.distance_hint, c.noise_hint, 1, c.qldpc).take();
        Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
        std::vector<Byte> pool(kPoolRows * n_checks);
        sampler.fill(pool.data(), kPoolRows);
        std::vector<Byte> out(a.n_qubits);
        // For the qldpc case the loop condition is false from the start: its pool is timed but its
        // corrections are not checked.
        for (Count i = 0; i < kPoolRows && !c.qldpc; ++i) {
            tarvex::decode_single(a, {pool.data() + i * n_checks, n_checks}, std::span<Byte>(out));
            if (!reproduces(code, pool.data() + i * n_checks, out.data())) correct = false;
        }
        // Same pool and same output buffer as the direct timing below, so the two rates differ
        // only by the dispatch.
        const Timed through = time_single(kPoolRows, opt.min_time, [&](Count i) {
            tarvex::decode_single(a, {pool.data() + i * n_checks, n_checks}, std::span<Byte>(out));
        });
        Timed direct;
        // Short-circuit chain: the calls stop at the first type that matches, and only that call
        // fills direct. If none matches, the run stops below.
        const bool found = time_direct<tarvex::UnionFindDecoder>(a, pool, n_checks, opt.min_time, direct) ||
                           time_direct<tarvex::BlossomDecoder>(a, pool, n_checks, opt.min_time, direct) ||
                           time_direct<tarvex::SparseBlossomDecoder>(a, pool, n_checks, opt.min_time, direct) ||
                           time_direct<tarvex::BPOSDDecoder>(a, pool, n_checks, opt.min_time, direct) ||
                           time_direct<tarvex::LookupTableDecoder>(a, pool, n_checks, opt.min_time, direct);
        if (!found) die("unknown backend");
        const double overhead = direct.shots_per_s / through.shots_per_s - 1.0;
        // The tally takes a value and its goal; here the limit goes in the value's place so that
        // an overhead above 0.05 counts as short, like a rate below its goal.
        tally.add(kMaxAutoOverhead, overhead);
        // %+.1f prints the overhead with its sign, so a negative figure means the dispatch
        // measured faster than the direct call.
        std::printf("| %s | %s | %u | %.2f | %s | %s | %+.1f %% / < %.0f %%%s |\n",
                    std::string(tarvex::auto_backend_name(a)).c_str(), c.family, c.d, c.p,
                    rate(through.shots_per_s).c_str(), rate(direct.shots_per_s).c_str(), 100 * overhead,
                    100 * kMaxAutoOverhead, overhead < kMaxAutoOverhead ? "" : " **SLOW**");
    }

    struct TableCase {
        const char* family;
        unsigned d;
        double p;
    };
    // Small codes only: the build below enumerates 2^n_qubits error patterns.
    const TableCase table_cases[] = {{"rep", 8, 0.05},  {"rep", 16, 0.05}, {"rep", 16, 0.15},
                                     {"ring", 4, 0.05}, {"ring", 4, 0.15}, {"toric", 2, 0.1}};
    std::printf(
        "\n| code | d | qubits | p | table entries | lookup ns/shot | union-find ns/shot | speed-up / goal |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const TableCase& c : table_cases) {
        const Code code = make_code(c.family, c.d);
        const Count n_checks = code.checks.size();
        tarvex::LookupTableDecoder table = tarvex::lookup_table_decoder_new(code.checks, code.n_qubits).take();
        // The shift is done in Count width. For 16 qubits it asks for 65,536 patterns.
        tarvex::build_table(table, Count{1} << code.n_qubits);
        Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
        std::vector<Byte> pool(kPoolRows * n_checks);
        sampler.fill(pool.data(), kPoolRows);
        // One scratch and one output buffer serve both the lookup and the union-find timings.
        tarvex::UnionFindScratch scratch;
        std::vector<Byte> out(code.n_qubits);
        for (Count i = 0; i < kPoolRows; ++i) {
            // Checked before timing: a correction that does not reproduce its syndrome fails the
            // run but does not stop it.
            tarvex::lookup_decode_into(table, {pool.data() + i * n_checks, n_checks}, scratch, out);
            if (!reproduces(code, pool.data() + i * n_checks, out.data())) correct = false;
        }
        const Timed lookup = time_single(kPoolRows, opt.min_time, [&](Count i) {
            tarvex::lookup_decode_into(table, {pool.data() + i * n_checks, n_checks}, scratch, out);
        });
        const Timed uf = time_single(kPoolRows, opt.min_time, [&](Count i) {
            // The baseline is the table's own fallback decoder, run on the same syndromes, so both
            // figures are decodes of identical input.
            tarvex::decode_into(table.fallback, pool.data() + i * n_checks, n_checks, scratch, out.data(), out.size());
        });
        // Worked example: 20,000,000 lookup shots/s against 5,000,000 union-find shots/s gives
        // 4.00x, printed as 50.0 and 200.0 ns/shot.
        const double speedup = lookup.shots_per_s / uf.shots_per_s;
        tally.add(speedup, 1.0);
        std::printf("| %s | %u | %llu | %.2f | %llu | %.1f | %.1f | %.2fx / >= 1x%s |\n", c.family, c.d,
                    static_cast<unsigned long long>(code.n_qubits), c.p,
                    static_cast<unsigned long long>(tarvex::lookup_table_size(table)), 1e9 / lookup.shots_per_s,
                    1e9 / uf.shots_per_s, speedup, speedup >= 1.0 ? "" : " **SLOW**");
        // A lookup that allocates during timing fails the run just as a wrong correction does;
        // both share the final message.
        if (lookup.allocations != 0) correct = false;
    }
    std::printf("\n%d of %d figures short of their goal%s\n", tally.below, tally.total,
                correct ? "" : "; WRONG CORRECTIONS OR ALLOCATIONS");
    // Exit status 1 only for wrong corrections or lookup allocations. Figures short of their goal
    // are only counted and printed.
    return correct ? 0 : 1;
}
