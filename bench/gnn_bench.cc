// Throughput of the graph-network predecoder, each figure beside its goal:
//
//   - the hybrid decoder's hot path on the calling thread: rewrite the syndrome features of a
//     detector graph (refresh_syndrome_features with a reused scratch), then one forward pass
//     through a reused workspace (gnn_forward_into); it must allocate nothing once grown;
//   - online training (gnn_train_epochs), one epoch over a set of the code's graphs with
//     matching targets, in graphs per second.
//
// Goals are in multiply-adds: a forward pass costs, per layer, 2E message products of
// hidden × (in + 8) and N update products of hidden × (hidden + in), and E readout products of
// hidden × (2·hidden + 8) (E edges, N nodes). Every forward result is checked bit for bit
// against gnn_forward before anything is timed.
//
//   gnn_bench [--min-time SEC] [--families rep,ring,toric] [--sizes 5,9,13] [--rates 0.05]
//             [--seed N] [--markdown] [--hidden 64] [--layers 3] [--train-graphs 32]
#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "neural/gnn_predecoder.h"
#include "neural/gnn_trainer.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;

// One core should sustain 5 G multiply-adds per second through a forward pass (16 rows at a
// time in four SSE registers of 4 lanes), on top of 2 µs per pass for the syndrome refresh, the
// weight packing, the feature rounding and the softplus of every edge. Training runs a forward
// pass, then per weight product a transposed product and an update: about 3 × the forward work,
// at 2.5 G multiply-adds per second.
constexpr double kForwardMacsPerSecond = 5e9;
constexpr double kForwardBaseNs = 2000.0;
constexpr double kTrainMacsPerSecond = 2.5e9;

struct Sizes {
    std::size_t hidden = 64;
    std::size_t layers = 3;
    Count train_graphs = 32;
};

/// Multiply-adds of one forward pass of `m` on `g`.
double forward_macs(const tarvex::GNNPredecoder& m, const tarvex::DetectorGraph& g) {
    const double e = static_cast<double>(g.n_edges), n = static_cast<double>(g.n_nodes);
    const double h = static_cast<double>(m.hidden_size);
    double macs = 0;
    double in = static_cast<double>(g.node_width);
    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        macs += 2 * e * h * (in + 8) + n * h * (h + in);
        in = h;
    }
    return macs + e * h * (2 * h + 8);
}

struct CaseResult {
    Case c;
    Count n_checks = 0, n_edges = 0;
    double macs = 0;
    Timed forward;
    double goal_forward = 0;
    double train_graphs_per_s = 0, goal_train = 0;
    bool identical = true;
};

CaseResult run_case(const Case& c, const Options& opt, const Sizes& sizes) {
    CaseResult res;
    res.c = c;
    const Code code = make_code(c.family, c.d);
    const Count n_checks = code.checks.size();
    res.n_checks = n_checks;
    Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
    std::vector<Byte> pool(kPoolRows * n_checks);
    sampler.fill(pool.data(), kPoolRows);
    auto row = [&](Count i) { return std::span<const Byte>(pool.data() + i * n_checks, n_checks); };

    tarvex::DetectorGraph graph = tarvex::detector_graph_from_checks(code.checks, row(0), std::nullopt, std::nullopt,
                                                                     std::nullopt, code.n_qubits);
    res.n_edges = graph.n_edges;
    const tarvex::GNNPredecoder model = tarvex::gnn_predecoder_new(10, 8, sizes.hidden, sizes.layers);
    res.macs = forward_macs(model, graph);

    tarvex::GraphSearchScratch scratch;
    tarvex::GnnForwardWorkspace ws;
    std::vector<double> weights;
    for (Count i = 0; i < 64; ++i) {
        tarvex::refresh_syndrome_features(graph, row(i), scratch);
        tarvex::gnn_forward_into(model, graph, ws, weights);
        if (weights != tarvex::gnn_forward(model, graph)) res.identical = false;
    }
    res.forward = time_single(kPoolRows, opt.min_time, [&](Count i) {
        tarvex::refresh_syndrome_features(graph, row(i), scratch);
        tarvex::gnn_forward_into(model, graph, ws, weights);
    });
    res.goal_forward = 1e9 / (kForwardBaseNs + res.macs / kForwardMacsPerSecond * 1e9);

    // Training: one epoch over a set of graphs of this code with matching targets.
    const tarvex::GNNTrainer trainer{code.checks, code.n_qubits, c.p};
    std::vector<tarvex::DetectorGraph> graphs;
    std::vector<std::vector<double>> targets;
    for (tarvex::TrainingSample& s : tarvex::gnn_generate_dataset(trainer, sizes.train_graphs)) {
        graphs.push_back(std::move(s.graph));
        targets.push_back(std::move(s.targets));
    }
    res.train_graphs_per_s = best_batch_rate(sizes.train_graphs, 3, 0, [&] {
        tarvex::GNNPredecoder copy = model;
        tarvex::gnn_train_epochs(copy, graphs, targets, 1);
    });
    res.goal_train = kTrainMacsPerSecond / (3 * res.macs);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    defaults.families = {"rep", "ring", "toric"};
    defaults.sizes = {5, 9, 13};
    defaults.rates = {0.05};
    Sizes sizes;
    auto extra = [&](const std::string& arg, const std::function<std::string()>& value) {
        if (arg == "--hidden") {
            sizes.hidden = std::stoul(value());
        } else if (arg == "--layers") {
            sizes.layers = std::stoul(value());
        } else if (arg == "--train-graphs") {
            sizes.train_graphs = std::stoull(value());
        } else {
            return false;
        }
        return true;
    };
    const Options opt =
        parse_options("gnn_bench", argc, argv, defaults, extra, "[--hidden 64] [--layers 3] [--train-graphs 32]");
    std::printf(
        "gnn_bench: graph-network predecoder throughput; node features 10, edge features 8, hidden %zu, %zu "
        "layers; %.2f s per forward path (best of 5 blocks), %llu-shot syndrome pool, seed %llu\n"
        "goal: forward = %.1f G multiply-adds/s + %.0f ns per pass on one core; training = %.1f G multiply-adds/s "
        "of 3 x the forward work\n",
        sizes.hidden, sizes.layers, opt.min_time, static_cast<unsigned long long>(kPoolRows),
        static_cast<unsigned long long>(opt.seed), kForwardMacsPerSecond / 1e9, kForwardBaseNs,
        kTrainMacsPerSecond / 1e9);
    print_load_average();
    const Align L = Align::kLeft, R = Align::kRight;
    const PlainTable table({
        {"code", "", 5, L, L},
        {"d", "", 3, R, R},
        {"p", "", 4, R, R},
        {"checks", "", 6, R, R},
        {"edges", "", 6, R, R},
        {"MMAC", "/pass", 7, R, R},
        {"refresh+forward passes/s", "measured (goal)", 24, L, L, true},
        {"GMAC/s", "", 6, L, R, true},
        {"training graphs/s", "measured (goal)", 22, L, L, true},
        {"allocs/pass", "", 0, L, L, true},
    });
    table.print_header();
    MarkdownTable markdown({{"code", Align::kLeft},
                            {"d"},
                            {"p"},
                            {"checks"},
                            {"edges"},
                            {"M multiply-adds / pass"},
                            {"refresh + forward passes/s / goal"},
                            {"G multiply-adds/s"},
                            {"training graphs/s / goal"},
                            {"allocs/pass"}});
    const auto t0 = Clock::now();
    GoalTally tally;
    bool clean = true;
    for (const Case& c : cases(opt)) {
        const CaseResult r = run_case(c, opt, sizes);
        const double allocs = per_shot(r.forward.allocations, r.forward.shots);
        const bool ok = r.identical && r.forward.allocations == 0;
        const std::string alloc_text =
            printf_text("%.1f%s", allocs, r.identical ? "" : "  RESULTS DIFFER FROM gnn_forward");
        const std::string rate = printf_text("%.2f", r.forward.shots_per_s * r.macs / 1e9);
        table.print_row({c.family, printf_text("%u", c.d), printf_text("%.2f", c.p),
                         printf_text("%llu", static_cast<unsigned long long>(r.n_checks)),
                         printf_text("%llu", static_cast<unsigned long long>(r.n_edges)),
                         printf_text("%.2f", r.macs / 1e6), versus(r.forward.shots_per_s, r.goal_forward), rate,
                         versus(r.train_graphs_per_s, r.goal_train), alloc_text});
        markdown.add_row({c.family, printf_text("%u", c.d), printf_text("%.2f", c.p),
                          printf_text("%llu", static_cast<unsigned long long>(r.n_checks)),
                          printf_text("%llu", static_cast<unsigned long long>(r.n_edges)),
                          printf_text("%.2f", r.macs / 1e6), markdown_versus(r.forward.shots_per_s, r.goal_forward),
                          rate, markdown_versus(r.train_graphs_per_s, r.goal_train), alloc_text});
        tally.add(r.forward.shots_per_s, r.goal_forward);
        tally.add(r.train_graphs_per_s, r.goal_train);
        clean = clean && ok;
    }
    if (opt.markdown) {
        std::printf("\n");
        markdown.print();
    }
    std::printf(
        "\nforward results identical to gnn_forward and no allocation per pass: %s; measurements below goal: %d of "
        "%d; total %.1f s\n",
        clean ? "yes" : "NO", tally.below, tally.total, seconds_since(t0));
    return clean ? 0 : 1;
}
