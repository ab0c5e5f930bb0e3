// Throughput of the union-find decode on matching graphs (repetition, ring and toric vertex
// checks), with a goal figure beside every measured one so that a slowdown stands out:
//
//   - single shots through decode_into with one reused scratch,
//   - single shots through the C hot path tarvex_decode_fast_handle with one reused work area,
//   - batches through uf_batch_decode on the shared pool (a new output list per call), and the
//     same rows through decode_rows into one reused output buffer, which shows how much of a
//     batch goes to allocating and zero-filling its output,
//   - for contrast, decode_to_vec, the one-call form with a new scratch per shot.
//
// Syndromes come from sampled independent bit flips (s = H e mod 2) with a fixed seed, and every
// correction of the single-shot pool is checked against its syndrome before timing. The harness
// replaces the global operator new/delete by counting versions: once a scratch has grown, the two
// single-shot paths must allocate nothing per shot, and the program fails when they do.
//
//   uf_bench [--min-time SEC] [--families rep,ring,toric] [--sizes 11,25,41]
//            [--rates 0.01,0.05,0.1] [--seed N] [--markdown]
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/pool.h"
#include "core/types.h"
#include "harness/harness.h"
#include "tarvex_decoder_v3.h"
#include "union_find/batch.h"
#include "union_find/uf_core.h"
#include "union_find/uf_verified.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;

// Goal figures. One decode costs a fixed part, a sweep over the syndrome and the correction
// (linear in the check count), and cluster growth and peeling per defect: a decode whose work
// per round follows the cluster boundaries stays near-linear in the defects on every family.
// The constants are targets for one core of a current x86-64 server (150 ns per defect is what
// the one-dimensional families reach at their densest); a case below its goal is marked "SLOW".
// A batch should reach the single-shot goal on every pool thread at 85 % parallel efficiency.
constexpr ShotGoal kGoal{60.0, 0.5, 150.0};

struct CaseResult {
    std::string family;
    unsigned d = 0;
    double p = 0;
    Count n_qubits = 0, n_checks = 0;
    double mean_defects = 0;
    Timed into, handle;
    double batch_shots_per_s = 0;
    double rows_shots_per_s = 0;  ///< decode_rows into a reused buffer.
    Count batch_rows = 0;
    double goal_single = 0, goal_batch = 0;
    double to_vec_shots_per_s = 0;
    double to_vec_allocs_per_shot = 0;
    bool correct = true;
};

CaseResult run_case(const Case& c, const Options& opt) {
    CaseResult res;
    const Code code = make_code(c.family, c.d);
    const Count n_checks = code.checks.size();
    res.family = c.family;
    res.d = c.d;
    res.p = c.p;
    res.n_qubits = code.n_qubits;
    res.n_checks = n_checks;

    auto built = tarvex::union_find_decoder_new(code.checks, code.n_qubits);
    if (!built.ok()) die(c.family + ": " + built.error());
    const tarvex::UnionFindDecoder graph = built.take();

    TarvexFastDecoder* handle = tarvex_fast_decoder_create(code.checks.ids.data(), n_checks, code.width, code.n_qubits);
    if (handle == nullptr) die(c.family + ": tarvex_fast_decoder_create refused the checks");
    TarvexScratch* work = tarvex_create_scratch();
    if (work == nullptr) die("tarvex_create_scratch failed");

    Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
    std::vector<Byte> pool(kPoolRows * n_checks);
    res.mean_defects = static_cast<double>(sampler.fill(pool.data(), kPoolRows)) / kPoolRows;
    std::vector<Byte> correction(code.n_qubits);

    // Correctness first, untimed: both single-shot paths reproduce every syndrome and agree.
    tarvex::UnionFindScratch scratch;
    std::vector<Byte> other(code.n_qubits);
    for (Count i = 0; i < kPoolRows; ++i) {
        const Byte* s = pool.data() + i * n_checks;
        tarvex::decode_into(graph, s, n_checks, scratch, correction.data(), correction.size());
        if (tarvex_decode_fast_handle(handle, s, n_checks, work, other.data()) != TARVEX_OK)
            die("handle decode failed");
        if (!reproduces(code, s, correction.data()) || correction != other) res.correct = false;
    }

    res.into = time_single(kPoolRows, opt.min_time, [&](Count i) {
        tarvex::decode_into(graph, pool.data() + i * n_checks, n_checks, scratch, correction.data(), correction.size());
    });
    res.handle = time_single(kPoolRows, opt.min_time, [&](Count i) {
        tarvex_decode_fast_handle(handle, pool.data() + i * n_checks, n_checks, work, correction.data());
    });

    // For contrast: the one-call form with a new scratch per shot (what UnionFindDecoder.decode
    // runs), timed, with its allocations per shot.
    Timed to_vec = time_single(kPoolRows, opt.min_time / 2, [&](Count i) {
        std::vector<Byte> out = tarvex::decode_to_vec(graph, pool.data() + i * n_checks, n_checks);
        if (out.size() != code.n_qubits) die("decode_to_vec returned a wrong length");
    });
    res.to_vec_shots_per_s = to_vec.shots_per_s;
    res.to_vec_allocs_per_shot = per_shot(to_vec.allocations, to_vec.shots);

    // Batch: distinct sampled rows, best of two runs of uf_batch_decode.
    const std::size_t threads = tarvex::pool_concurrency();
    res.batch_rows = batch_rows_for(res.into.shots_per_s, threads, n_checks);
    std::vector<Byte> batch(res.batch_rows * n_checks);
    sampler.fill(batch.data(), res.batch_rows);
    std::vector<Byte> out;
    res.batch_shots_per_s =
        best_batch_rate(res.batch_rows, 2, 0, [&] { out = tarvex::uf_batch_decode(graph, batch, res.batch_rows); });
    // The same rows into one output buffer that stays mapped between runs; the first run maps
    // the buffer's pages.
    std::vector<Byte> reused(res.batch_rows * code.n_qubits);
    res.rows_shots_per_s = best_batch_rate(res.batch_rows, 3, 1, [&] {
        tarvex::decode_rows(graph, batch, n_checks, res.batch_rows, reused, tarvex::kPlainMinPiece);
    });
    if (reused != out) res.correct = false;
    if (!reproduces_rows(code, batch.data(), out.data(), res.batch_rows, 97)) res.correct = false;

    res.goal_single = kGoal.shots_per_s(static_cast<double>(n_checks), res.mean_defects);
    res.goal_batch = batch_goal(res.goal_single, threads, kGoalParallelEfficiency);

    tarvex_free_scratch(work);
    tarvex_fast_decoder_free(handle);
    return res;
}

// ---------------------------------------------------------------------------------------------
// Output.

PlainTable plain_table() {
    const Align L = Align::kLeft, R = Align::kRight;
    return PlainTable({
        {"code", "", 5, L, L},
        {"d", "", 3, R, R},
        {"p", "", 4, R, R},
        {"qubits", "", 6, R, R},
        {"checks", "", 6, R, R},
        {"defects", "", 7, R, R},
        {"decode_into shots/s", "measured (goal)", 22, L, L, true},
        {"C handle shots/s", "measured (goal)", 22, L, L, true},
        {"uf_batch_decode", "measured (goal)", 22, L, L, true},
        {"reused", "buffer", 9, L, R, true},
        {"to_vec", "shots/s", 8, L, R, true},
        {"allocs/shot", "hot; to_vec", 0, L, L, true},
    });
}

std::vector<std::string> plain_row(const CaseResult& r) {
    return {r.family,
            printf_text("%u", r.d),
            printf_text("%.2f", r.p),
            printf_text("%llu", static_cast<unsigned long long>(r.n_qubits)),
            printf_text("%llu", static_cast<unsigned long long>(r.n_checks)),
            printf_text("%.2f", r.mean_defects),
            versus(r.into.shots_per_s, r.goal_single),
            versus(r.handle.shots_per_s, r.goal_single),
            versus(r.batch_shots_per_s, r.goal_batch),
            rate(r.rows_shots_per_s),
            rate(r.to_vec_shots_per_s),
            printf_text("%.3g, %.3g; %.0f%s", per_shot(r.into.allocations, r.into.shots),
                        per_shot(r.handle.allocations, r.handle.shots), r.to_vec_allocs_per_shot,
                        r.correct ? "" : "  WRONG CORRECTIONS")};
}

void print_markdown(const std::vector<CaseResult>& results, std::size_t threads) {
    MarkdownTable table({
        {"code", Align::kLeft},
        {"d"},
        {"p"},
        {"qubits"},
        {"checks"},
        {"mean defects"},
        {"decode_into shots/s / goal"},
        {"C handle shots/s / goal"},
        {printf_text("uf_batch_decode shots/s / goal (%zu thr)", threads)},
        {"decode_rows, reused buffer"},
        {"decode_to_vec shots/s"},
        {"hot-path allocs"},
    });
    for (const CaseResult& r : results) {
        table.add_row(
            {r.family, printf_text("%u", r.d), printf_text("%.2f", r.p),
             printf_text("%llu", static_cast<unsigned long long>(r.n_qubits)),
             printf_text("%llu", static_cast<unsigned long long>(r.n_checks)), printf_text("%.1f", r.mean_defects),
             markdown_versus(r.into.shots_per_s, r.goal_single), markdown_versus(r.handle.shots_per_s, r.goal_single),
             markdown_versus(r.batch_shots_per_s, r.goal_batch), rate(r.rows_shots_per_s), rate(r.to_vec_shots_per_s),
             printf_text("%llu", static_cast<unsigned long long>(r.into.allocations + r.handle.allocations))});
    }
    std::printf("\n");
    table.print();
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options("uf_bench", argc, argv);
    const std::size_t threads = tarvex::pool_concurrency();
    print_run_header("union-find decode throughput", opt.min_time, opt.seed, threads, kGoal, kGoalParallelEfficiency);
    const PlainTable table = plain_table();
    table.print_header();

    const auto t0 = Clock::now();
    std::vector<CaseResult> results;
    for (const Case& c : cases(opt)) {
        results.push_back(run_case(c, opt));
        table.print_row(plain_row(results.back()));
    }

    std::uint64_t hot_allocations = 0, hot_shots = 0;
    GoalTally tally;
    bool correct = true;
    for (const CaseResult& r : results) {
        hot_allocations += r.into.allocations + r.handle.allocations;
        hot_shots += r.into.shots + r.handle.shots;
        tally.add(r.into.shots_per_s, r.goal_single);
        tally.add(r.handle.shots_per_s, r.goal_single);
        tally.add(r.batch_shots_per_s, r.goal_batch);
        correct = correct && r.correct;
    }
    if (opt.markdown) print_markdown(results, threads);
    std::printf(
        "\nhot-path allocations after warm-up (decode_into + tarvex_decode_fast_handle): %llu over %llu shots "
        "(%s)\n",
        static_cast<unsigned long long>(hot_allocations), static_cast<unsigned long long>(hot_shots),
        hot_allocations == 0 ? "none per shot, as required" : "FAIL: the hot path allocates");
    std::printf("corrections reproduce their syndromes: %s; measurements below goal: %d of %d; total %.1f s\n",
                correct ? "yes" : "NO", tally.below, tally.total, seconds_since(t0));
    return (hot_allocations == 0 && correct) ? 0 : 1;
}
