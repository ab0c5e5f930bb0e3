// Throughput of the blossom decode (minimum-weight matching over nearest-defect searches) and
// of the sparse blossom decode (integer costs on the check graph, the blossom decode as its
// safety net) on matching graphs (repetition, ring and toric vertex checks), each figure
// beside its goal:
//
//   - single shots through blossom_decode on the calling thread,
//   - batches through blossom_batch_decode on the shared pool,
//   - single shots through sparse_blossom_decode, with the share answered by the fallback.
//
// Syndromes are sampled from independent bit flips with a fixed seed; every correction of the
// single-shot pool is checked against its syndrome before timing. A decode allocates its
// candidate lists and result per shot, so allocations per shot are reported, not held to 0.
//
//   blossom_bench [--min-time SEC] [--families rep,ring,toric] [--sizes 11,25]
//                 [--rates 0.01,0.05,0.1] [--seed N] [--markdown]
#include <cstdio>
#include <string>
#include <vector>

#include "core/pool.h"
#include "harness/harness.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;

// Goal figures for one core: a fixed part (defect scan, result), a part per check (the syndrome
// and the final check of the correction against every check) and a part per defect (one
// bounded search each, the matching problem grows as defects × breadth). A batch should reach
// the single-shot goal on every pool thread at 85 % parallel efficiency.
constexpr ShotGoal kGoal{500.0, 2.0, 2000.0};
// The sparse decode runs one shortest-path search per defect over the check graph before its
// exact matching, and falls back to the blossom decode whenever a boundary is involved.
constexpr ShotGoal kSparseGoal{500.0, 4.0, 5000.0};

struct CaseResult {
    Case c;
    Count n_qubits = 0, n_checks = 0;
    double mean_defects = 0;
    Timed single;
    Timed sparse;
    double sparse_fallback_share = 0;
    double batch_shots_per_s = 0;
    Count batch_rows = 0;
    double goal_single = 0, goal_batch = 0, goal_sparse = 0;
    bool correct = true;
};

CaseResult run_case(const Case& c, const Options& opt) {
    CaseResult res;
    res.c = c;
    const Code code = make_code(c.family, c.d);
    const Count n_checks = code.checks.size();
    res.n_qubits = code.n_qubits;
    res.n_checks = n_checks;
    const tarvex::BlossomDecoder decoder = tarvex::blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);

    Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
    std::vector<Byte> pool(kPoolRows * n_checks);
    res.mean_defects = static_cast<double>(sampler.fill(pool.data(), kPoolRows)) / kPoolRows;
    for (Count i = 0; i < kPoolRows; ++i) {
        const std::span<const Byte> s(pool.data() + i * n_checks, n_checks);
        const std::vector<Byte> correction = tarvex::blossom_decode(decoder, decoder.graph, s);
        if (!reproduces(code, s.data(), correction.data())) res.correct = false;
    }
    res.single = time_single(kPoolRows, opt.min_time, [&](Count i) {
        const std::vector<Byte> out =
            tarvex::blossom_decode(decoder, decoder.graph, {pool.data() + i * n_checks, n_checks});
        if (out.size() != code.n_qubits) die("blossom_decode returned a wrong length");
    });

    const tarvex::SparseBlossomDecoder sparse =
        tarvex::sparse_blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
    for (Count i = 0; i < kPoolRows; ++i) {
        const std::span<const Byte> s(pool.data() + i * n_checks, n_checks);
        if (!reproduces(code, s.data(), tarvex::sparse_blossom_decode(sparse, s).data())) res.correct = false;
    }
    res.sparse_fallback_share = static_cast<double>(sparse.fallback_count.load()) / kPoolRows;
    res.sparse = time_single(kPoolRows, opt.min_time, [&](Count i) {
        const std::vector<Byte> out = tarvex::sparse_blossom_decode(sparse, {pool.data() + i * n_checks, n_checks});
        if (out.size() != code.n_qubits) die("sparse_blossom_decode returned a wrong length");
    });

    const std::size_t threads = tarvex::pool_concurrency();
    res.batch_rows = batch_rows_for(res.single.shots_per_s, threads, n_checks);
    std::vector<Byte> batch(res.batch_rows * n_checks);
    sampler.fill(batch.data(), res.batch_rows);
    std::vector<Byte> out;
    res.batch_shots_per_s = best_batch_rate(
        res.batch_rows, 2, 0, [&] { out = tarvex::blossom_batch_decode(decoder, batch, res.batch_rows); });
    if (!reproduces_rows(code, batch.data(), out.data(), res.batch_rows, 97)) res.correct = false;

    res.goal_single = kGoal.shots_per_s(static_cast<double>(n_checks), res.mean_defects);
    res.goal_batch = batch_goal(res.goal_single, threads, kGoalParallelEfficiency);
    res.goal_sparse = kSparseGoal.shots_per_s(static_cast<double>(n_checks), res.mean_defects);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    defaults.sizes = {11, 25};
    const Options opt = parse_options("blossom_bench", argc, argv, defaults);
    const std::size_t threads = tarvex::pool_concurrency();
    print_run_header("blossom and sparse blossom decode throughput", opt.min_time, opt.seed, threads, kGoal,
                     kGoalParallelEfficiency);
    const Align L = Align::kLeft, R = Align::kRight;
    const PlainTable table({
        {"code", "", 5, L, L},
        {"d", "", 3, R, R},
        {"p", "", 4, R, R},
        {"qubits", "", 6, R, R},
        {"checks", "", 6, R, R},
        {"defects", "", 7, R, R},
        {"blossom_decode shots/s", "measured (goal)", 22, L, L, true},
        {"blossom_batch_decode", "measured (goal)", 22, L, L, true},
        {"sparse_blossom_decode", "measured (goal)", 22, L, L, true},
        {"fallback", "share", 8, L, R, true},
        {"allocs/shot", "", 0, L, L, true},
    });
    table.print_header();
    MarkdownTable markdown({{"code", Align::kLeft},
                            {"d"},
                            {"p"},
                            {"qubits"},
                            {"checks"},
                            {"mean defects"},
                            {"blossom_decode shots/s / goal"},
                            {printf_text("blossom_batch_decode shots/s / goal (%zu thr)", threads)},
                            {"sparse_blossom_decode shots/s / goal"},
                            {"sparse fallback share"},
                            {"allocs/shot"}});

    const auto t0 = Clock::now();
    GoalTally tally;
    bool correct = true;
    for (const Case& c : cases(opt)) {
        const CaseResult r = run_case(c, opt);
        const std::string allocs = printf_text("%.1f%s", per_shot(r.single.allocations, r.single.shots),
                                               r.correct ? "" : "  WRONG CORRECTIONS");
        table.print_row({c.family, printf_text("%u", c.d), printf_text("%.2f", c.p),
                         printf_text("%llu", static_cast<unsigned long long>(r.n_qubits)),
                         printf_text("%llu", static_cast<unsigned long long>(r.n_checks)),
                         printf_text("%.2f", r.mean_defects), versus(r.single.shots_per_s, r.goal_single),
                         versus(r.batch_shots_per_s, r.goal_batch), versus(r.sparse.shots_per_s, r.goal_sparse),
                         printf_text("%.2f", r.sparse_fallback_share), allocs});
        markdown.add_row({c.family, printf_text("%u", c.d), printf_text("%.2f", c.p),
                          printf_text("%llu", static_cast<unsigned long long>(r.n_qubits)),
                          printf_text("%llu", static_cast<unsigned long long>(r.n_checks)),
                          printf_text("%.1f", r.mean_defects), markdown_versus(r.single.shots_per_s, r.goal_single),
                          markdown_versus(r.batch_shots_per_s, r.goal_batch),
                          markdown_versus(r.sparse.shots_per_s, r.goal_sparse),
                          printf_text("%.2f", r.sparse_fallback_share), allocs});
        tally.add(r.single.shots_per_s, r.goal_single);
        tally.add(r.batch_shots_per_s, r.goal_batch);
        tally.add(r.sparse.shots_per_s, r.goal_sparse);
        correct = correct && r.correct;
    }
    if (opt.markdown) {
        std::printf("\n");
        markdown.print();
    }
    std::printf("\ncorrections reproduce their syndromes: %s; measurements below goal: %d of %d; total %.1f s\n",
                correct ? "yes" : "NO", tally.below, tally.total, seconds_since(t0));
    return correct ? 0 : 1;
}
