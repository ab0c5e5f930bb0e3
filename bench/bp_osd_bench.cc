// Throughput of the BP-OSD decoder on codes that are not matching graphs' worth of work for the
// other families: the rotated surface code (Z checks only, d x d qubits) and hypergraph-product
// codes of random (3, 4)-regular classical codes (size = classical block length), each figure
// beside its goal:
//
//   - single shots through bposd_standard_decode with one reused workspace (allocations counted:
//     the hot path must not allocate once the workspace has grown),
//   - batches through bposd_parallel_batch_decode on the shared pool,
//   - the ordered-statistics stage alone on stored posteriors, with the combination sweep from
//     the reduced system (what decodes use) and with one full GF(2) solve per subset (the
//     reference form), the share of shots that reach the post-processing past the early
//     acceptance, the stage's time per such shot (reduced form; allocations counted) and the
//     share of them whose correction the sweep made lighter than OSD-0's.
//
// Syndromes are sampled from independent bit flips with a fixed seed; every correction of the
// single-shot pool is checked against its syndrome before timing.
//
//   bp_osd_bench [--min-time SEC] [--families surface,hgp] [--sizes 9,13,17] [--rates 0.01,0.03,0.05]
//                [--method exact|min_sum|relay] [--osd-order W] [--seed N] [--markdown]
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bp/bp_iterations.h"
#include "bp/bp_osd.h"
#include "bp/osd.h"
#include "core/pool.h"
#include "harness/harness.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;
using tarvex::Index;

// One decode on one core: a fixed part, 40 ns per check per pass of the schedule's few dozen
// iterations' worth of edges, and 2 us per defect (uncertain messages near defects keep the
// iterations going, and a defect-heavy shot more often reaches the post-processing).
constexpr ShotGoal kGoal{2000.0, 40.0, 2000.0};

/// Z checks of the distance-d rotated surface code (the same construction as bp_codes.py).
Code surface_code(unsigned d) {
    std::vector<std::vector<Index>> checks;
    for (unsigned i = 0; i <= d; ++i) {
        for (unsigned j = 0; j <= d; ++j) {
            if ((i + j) % 2 == 0) continue;
            std::vector<Index> qubits;
            for (int r = static_cast<int>(i) - 1; r <= static_cast<int>(i); ++r)
                for (int c = static_cast<int>(j) - 1; c <= static_cast<int>(j); ++c)
                    if (r >= 0 && c >= 0 && r < static_cast<int>(d) && c < static_cast<int>(d))
                        qubits.push_back(static_cast<Index>(r * static_cast<int>(d) + c));
            if (qubits.size() == 4 || (qubits.size() == 2 && (j == 0 || j == d))) checks.push_back(qubits);
        }
    }
    return code_from_checks("surface", d, checks, Count{d} * d);
}

/// Z checks of the hypergraph product of a random (3, 4)-regular classical code of block length
/// n (n divisible by 4) with itself: n^2 + m^2 qubits, m = 3n/4.
Code hgp_code(unsigned n) {
    const unsigned m = 3 * n / 4;
    std::mt19937_64 rng(1000 + n);
    std::vector<std::vector<unsigned>> rows;
    for (;;) {
        std::vector<unsigned> sockets;
        for (unsigned q = 0; q < n; ++q)
            for (int k = 0; k < 3; ++k) sockets.push_back(q);
        std::shuffle(sockets.begin(), sockets.end(), rng);
        rows.assign(m, {});
        bool ok = true;
        for (unsigned r = 0; r < m && ok; ++r) {
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned q = sockets[r * 4 + k];
                for (unsigned x : rows[r]) ok = ok && x != q;
                rows[r].push_back(q);
            }
        }
        if (ok) break;
    }
    // hz = [I_n ⊗ h | h^T ⊗ I_m]: check (a, r) for a < n, r < m.
    std::vector<std::vector<Index>> checks;
    for (unsigned a = 0; a < n; ++a) {
        for (unsigned r = 0; r < m; ++r) {
            std::vector<Index> qubits;
            for (unsigned c : rows[r]) qubits.push_back(a * n + c);
            for (unsigned rr = 0; rr < m; ++rr) {
                for (unsigned c : rows[rr])
                    if (c == a) qubits.push_back(n * n + rr * m + r);
            }
            checks.push_back(qubits);
        }
    }
    return code_from_checks("hgp", n, checks, Count{n} * n + Count{m} * m);
}

Code make_bp_code(const std::string& family, unsigned size) {
    if (family == "surface") return surface_code(size);
    if (family == "hgp") {
        if (size % 4 != 0) die("hgp sizes must be multiples of 4");
        return hgp_code(size);
    }
    die("unknown family " + family + " (surface, hgp)");
}

struct CaseResult {
    Count n_qubits = 0, n_checks = 0;
    double mean_defects = 0;
    Timed single;
    double batch_shots_per_s = 0;
    double osd_reduced = 0, osd_literal = 0, sweep_share = 0;
    /// Microseconds of the OSD stage per shot past the early acceptance (0: no such shot), the
    /// allocations of those timed shots, and the share of them that the sweep made lighter.
    double osd_us_post = 0, sweep_lighter = 0;
    std::uint64_t osd_post_allocations = 0;
    double goal_single = 0, goal_batch = 0;
    bool correct = true;
};

CaseResult run_case(const Case& c, const Options& opt, tarvex::BpMethod method, Count osd_order) {
    CaseResult res;
    const Code code = make_bp_code(c.family, c.d);
    const Count n_checks = code.checks.size();
    res.n_qubits = code.n_qubits;
    res.n_checks = n_checks;
    tarvex::Result<tarvex::BPOSDDecoder> built =
        tarvex::bposd_decoder_new(code.checks, code.n_qubits, c.p, method, osd_order);
    if (!built.ok()) die(built.error());
    const tarvex::BPOSDDecoder decoder = built.take();
    const tarvex::BPOSDDecoder order_zero =
        tarvex::bposd_decoder_new(code.checks, code.n_qubits, c.p, method, 0).take();

    Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
    std::vector<Byte> pool(kPoolRows * n_checks);
    res.mean_defects = static_cast<double>(sampler.fill(pool.data(), kPoolRows)) / kPoolRows;
    tarvex::BpWorkspace workspace;
    std::vector<Byte> out(code.n_qubits);
    const auto shot = [&](Count i) { return std::span<const Byte>(pool.data() + i * n_checks, n_checks); };
    for (Count i = 0; i < kPoolRows; ++i) {
        tarvex::bposd_standard_decode(decoder, shot(i), workspace, out);
        if (!reproduces(code, shot(i).data(), out.data())) res.correct = false;
    }
    res.single = time_single(kPoolRows, opt.min_time,
                             [&](Count i) { tarvex::bposd_standard_decode(decoder, shot(i), workspace, out); });

    // The post-processing alone, on the posteriors of the first 512 shots.
    constexpr Count kOsdRows = 512;
    std::vector<double> posteriors(kOsdRows * code.n_qubits);
    Count swept = 0;
    for (Count i = 0; i < kOsdRows; ++i) {
        tarvex::run_bp(decoder, shot(i), tarvex::kBpOsdIterations, workspace);
        std::copy_n(workspace.posterior.begin(), code.n_qubits, posteriors.begin() + i * code.n_qubits);
    }
    std::vector<Byte> literal_out(code.n_qubits), zero_out(code.n_qubits);
    std::vector<Count> post_rows;
    Count lighter = 0;
    for (Count i = 0; i < kOsdRows; ++i) {
        const std::span<const double> post(posteriors.data() + i * code.n_qubits, code.n_qubits);
        workspace.column_order.clear();
        tarvex::osd_decode(decoder, post, shot(i), workspace, out, tarvex::OsdSweep::kReduced);
        if (!workspace.column_order.empty()) {
            ++swept;
            post_rows.push_back(i);
        }
        tarvex::osd_decode(decoder, post, shot(i), workspace, literal_out, tarvex::OsdSweep::kLiteral);
        if (out != literal_out) res.correct = false;
        tarvex::osd_decode(order_zero, post, shot(i), workspace, zero_out);
        lighter += std::count(out.begin(), out.end(), Byte{1}) < std::count(zero_out.begin(), zero_out.end(), Byte{1});
    }
    res.sweep_share = static_cast<double>(swept) / kOsdRows;
    if (!post_rows.empty()) {
        res.sweep_lighter = static_cast<double>(lighter) / static_cast<double>(post_rows.size());
        const Timed t = time_single(post_rows.size(), opt.min_time / 2, [&](Count j) {
            const Count i = post_rows[j];
            tarvex::osd_decode(decoder, {posteriors.data() + i * code.n_qubits, code.n_qubits}, shot(i), workspace,
                               out);
        });
        res.osd_us_post = 1e6 / t.shots_per_s;
        res.osd_post_allocations = t.allocations;
    }
    for (const auto form : {tarvex::OsdSweep::kReduced, tarvex::OsdSweep::kLiteral}) {
        const Timed t = time_single(kOsdRows, opt.min_time / 2, [&](Count i) {
            tarvex::osd_decode(decoder, {posteriors.data() + i * code.n_qubits, code.n_qubits}, shot(i), workspace, out,
                               form);
        });
        (form == tarvex::OsdSweep::kReduced ? res.osd_reduced : res.osd_literal) = t.shots_per_s;
    }

    const std::size_t threads = tarvex::pool_concurrency();
    const Count rows = std::min<Count>(batch_rows_for(res.single.shots_per_s, threads, n_checks), 200000);
    std::vector<Byte> batch(rows * n_checks);
    sampler.fill(batch.data(), rows);
    std::vector<Byte> corrections;
    res.batch_shots_per_s =
        best_batch_rate(rows, 2, 0, [&] { corrections = tarvex::bposd_parallel_batch_decode(decoder, batch, rows); });
    if (!reproduces_rows(code, batch.data(), corrections.data(), rows, 97)) res.correct = false;

    res.goal_single = kGoal.shots_per_s(static_cast<double>(n_checks), res.mean_defects);
    res.goal_batch = batch_goal(res.goal_single, threads, kGoalParallelEfficiency);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    defaults.families = {"surface", "hgp"};
    defaults.sizes = {9, 13, 16};
    defaults.rates = {0.01, 0.03, 0.05};
    std::string method_name = "exact";
    Count osd_order = 4;
    const Options opt = parse_options(
        "bp_osd_bench", argc, argv, defaults,
        [&](const std::string& arg, const std::function<std::string()>& value) {
            if (arg == "--method") {
                method_name = value();
                return true;
            }
            if (arg == "--osd-order") {
                osd_order = std::stoull(value());
                return true;
            }
            return false;
        },
        "[--method exact|min_sum|relay] [--osd-order W]");
    const tarvex::Result<tarvex::BpMethod> method = tarvex::parse_bp_method(method_name);
    if (!method.ok()) die(method.error());
    const std::size_t threads = tarvex::pool_concurrency();
    print_run_header(
        ("BP-OSD decode throughput, bp_method " + method_name + ", osd_order " + std::to_string(osd_order)).c_str(),
        opt.min_time, opt.seed, threads, kGoal, kGoalParallelEfficiency);
    const Align L = Align::kLeft, R = Align::kRight;
    const PlainTable table({
        {"code", "", 7, L, L},
        {"size", "", 4, R, R},
        {"p", "", 4, R, R},
        {"qubits", "", 6, R, R},
        {"checks", "", 6, R, R},
        {"defects", "", 7, R, R},
        {"decode shots/s", "measured (goal)", 22, L, L, true},
        {"parallel batch", "measured (goal)", 22, L, L, true},
        {"OSD reduced", "shots/s", 11, L, R, true},
        {"OSD literal", "shots/s", 11, L, R, true},
        {"to OSD", "share", 6, L, R, true},
        {"OSD/post", "us", 8, L, R, true},
        {"lighter", "share", 7, L, R, true},
        {"allocs/shot", "", 0, L, L, true},
    });
    table.print_header();
    MarkdownTable markdown({{"code", Align::kLeft},
                            {"size"},
                            {"p"},
                            {"qubits"},
                            {"checks"},
                            {"mean defects"},
                            {"decode shots/s / goal"},
                            {printf_text("parallel batch shots/s / goal (%zu thr)", threads)},
                            {"OSD stage, reduced sweep"},
                            {"OSD stage, literal sweep"},
                            {"share past early acceptance"},
                            {"OSD stage per shot past it (µs)"},
                            {"sweep lighter than OSD-0 (share of those)"},
                            {"allocs/shot"}});
    const auto t0 = Clock::now();
    GoalTally tally;
    bool correct = true;
    for (const Case& c : cases(opt)) {
        if (c.family == "hgp" && c.d % 4 != 0) continue;
        const CaseResult r = run_case(c, opt, method.value(), osd_order);
        const std::string allocs = printf_text("%.1f%s", per_shot(r.single.allocations, r.single.shots),
                                               r.correct ? "" : "  WRONG CORRECTIONS");
        const std::vector<std::string> common = {c.family,
                                                 printf_text("%u", c.d),
                                                 printf_text("%.2f", c.p),
                                                 printf_text("%llu", static_cast<unsigned long long>(r.n_qubits)),
                                                 printf_text("%llu", static_cast<unsigned long long>(r.n_checks)),
                                                 printf_text("%.2f", r.mean_defects)};
        std::vector<std::string> plain = common, md = common;
        const std::string post_us = r.osd_us_post > 0 ? printf_text("%.1f", r.osd_us_post) : "-";
        const std::string lighter = r.osd_us_post > 0 ? printf_text("%.2f", r.sweep_lighter) : "-";
        plain.insert(plain.end(), {versus(r.single.shots_per_s, r.goal_single),
                                   versus(r.batch_shots_per_s, r.goal_batch), rate(r.osd_reduced), rate(r.osd_literal),
                                   printf_text("%.2f", r.sweep_share), post_us, lighter, allocs});
        md.insert(md.end(), {markdown_versus(r.single.shots_per_s, r.goal_single),
                             markdown_versus(r.batch_shots_per_s, r.goal_batch), rate(r.osd_reduced),
                             rate(r.osd_literal), printf_text("%.2f", r.sweep_share), post_us, lighter, allocs});
        table.print_row(plain);
        markdown.add_row(md);
        tally.add(r.single.shots_per_s, r.goal_single);
        tally.add(r.batch_shots_per_s, r.goal_batch);
        correct = correct && r.correct && r.single.allocations == 0 && r.osd_post_allocations == 0;
    }
    if (opt.markdown) {
        std::printf("\n");
        markdown.print();
    }
    std::printf(
        "\ncorrections reproduce their syndromes, reduced sweep = literal sweep, no hot-path allocation: %s; "
        "measurements below goal: %d of %d; total %.1f s\n",
        correct ? "yes" : "NO", tally.below, tally.total, seconds_since(t0));
    return correct ? 0 : 1;
}
