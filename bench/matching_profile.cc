// Where the time of one matching decode goes, stage by stage, beside the floor each stage could
// reach, on one thread:
//
//   - counters per shot (matching_counters): searches, nodes taken from a search frontier,
//     adjacency entries looked at, matcher calls, shots whose first answer failed its check; and,
//     for comparison, the nodes that a full search from every defect would take (search_from_defect
//     up to its k-th find, as every decode ran them before the hop table);
//   - blossom_decode, and its stages timed alone: the matching problem (defect scan, boundary
//     distances, searches, edges: detail::blossom_matching_problem) and the matcher on the same
//     problems (min_weight_perfect_matching); the rest (paths, the check, fallbacks) is the
//     difference;
//   - floors: searches = nodes per shot × the cost of one node in a tight breadth-first loop over
//     the same graph (all sources, every node, plain arrays); matcher = the matcher alone on the
//     same problems; fixed = a decode of a syndrome without defects plus the check of a
//     correction against every check;
//   - sparse_blossom_decode: time, counters, the share of shots answered by its inner blossom
//     decoder, its matching problem (detail::sparse_matching_problem) and matcher timed alone,
//     and its floor: its own nodes (the inner decoder's taken out) × the cost of one node in a
//     tight Dijkstra loop with a binary heap over the same checks, plus the matcher on its
//     problems, plus a decode without defects, plus the share × the blossom decode's floor.
//
//
// With --large, the same for problems of more than 40 defects (defaults: toric d = 25 and 41 at
// 5 and 10 %, the 2,000-qubit chain with half its checks fired, as rep d = 2000 at p = 0.5), on a
// pool of --pool shots: counters per shot (searches, nodes, rounds of matching again that the
// proof of least weight took, rounds of pairs the sparse decode's duals asked for), the decode,
// its matching problem and its solver timed alone on the same problems (the sparse perfect
// matcher on the candidate pairs; on the pairs the sparse decode ended with), the rest (proof,
// paths, check), allocations per shot once warm, and the floor: nodes × the cost of a node of the
// hop search taking a whole graph, plus the solver, plus a decode without defects.
//
// With --chain-memory N, one blossom decode of a chain of N qubits with half its checks fired,
// and the peak resident memory of the process before and after it (getrusage); run it alone.
//
//   matching_profile [--min-time SEC] [--families rep,planar,toric] [--sizes 5,9,13]
//                    [--rates 0.01] [--seed N] [--markdown] [--large] [--pool N]
//                    [--chain-memory N]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <queue>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "matching/blossom.h"
#include "matching/blossom_search.h"
#include "matching/hop_search.h"
#include "matching/matching_counters.h"
#include "matching/mwpm.h"
#include "matching/perfect_matcher.h"
#include "matching/sparse_blossom.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;
using tarvex::MatchingCounters;

struct PerShot {
    double searches = 0, nodes = 0, entries = 0, own = 0, external = 0, fallbacks = 0;
};

PerShot per_shot_counters(const MatchingCounters& before, const MatchingCounters& after, Count shots) {
    const double n = static_cast<double>(shots);
    return {static_cast<double>(after.searches - before.searches) / n,
            static_cast<double>(after.nodes - before.nodes) / n,
            static_cast<double>(after.entries - before.entries) / n,
            static_cast<double>(after.own_matcher - before.own_matcher) / n,
            static_cast<double>(after.external_matcher - before.external_matcher) / n,
            static_cast<double>(after.fallbacks - before.fallbacks) / n};
}

double ns_per_shot(const Timed& t) { return 1e9 / t.shots_per_s; }

/// Nanoseconds per node of a breadth-first search from every node over the whole graph, with
/// what a search must keep per node (hop count, predecessor, qubit) in plain arrays.
double tight_bfs_ns_per_node(const tarvex::MatchingGraph& g, double min_time) {
    const tarvex::GraphRows rows = g.rows();
    const std::size_t n = rows.n_nodes();
    std::vector<std::uint32_t> dist(n, ~0u), pred(n), qubit(n), queue(n);
    std::uint64_t nodes = 0;
    std::uint32_t sink = 0;
    const Timed t = time_single(static_cast<Count>(n), min_time, [&](Count source) {
        std::size_t head = 0, tail = 0;
        queue[tail++] = static_cast<std::uint32_t>(source);
        dist[source] = 0;
        while (head < tail) {
            const std::uint32_t o = queue[head++];
            const std::uint32_t next = dist[o] + 1;
            for (const tarvex::GraphEntry& e : rows.row(o)) {
                if (dist[e.neighbour] == ~0u) {
                    dist[e.neighbour] = next;
                    pred[e.neighbour] = o;
                    qubit[e.neighbour] = e.qubit;
                    queue[tail++] = e.neighbour;
                }
            }
        }
        for (std::size_t i = 0; i < tail; ++i) {
            sink += pred[queue[i]] + qubit[queue[i]];
            dist[queue[i]] = ~0u;
        }
        nodes += tail;
    });
    if (sink == 1) std::printf(" ");
    // time_single ran its warm-up shots and the timed blocks; nodes per source is constant
    // per source, so the mean over the sources it ran gives the cost per node.
    const double per_source = static_cast<double>(nodes) / static_cast<double>(t.shots + std::min<Count>(n, 64));
    return 1e9 / t.shots_per_s / per_source;
}

/// Nanoseconds per node of the large problems' hop search (HopSearch over the neighbour lists, no
/// marks, so it takes every node) from every node.
double tight_hop_ns_per_node(const tarvex::MatchingGraph& g, double min_time) {
    const std::size_t n = g.neighbours.n_nodes();
    const std::vector<std::int32_t> none(n, -1);
    tarvex::HopSearch search;
    std::uint64_t nodes = 0, runs = 0;
    const Timed t = time_single(static_cast<Count>(n), min_time, [&](Count source) {
        search.run(g.neighbours, static_cast<std::uint32_t>(source), none,
                   [](std::int32_t, std::uint32_t) { return true; });
        nodes += search.taken();
        ++runs;
    });
    return 1e9 / t.shots_per_s / (static_cast<double>(nodes) / static_cast<double>(runs));
}

/// Nanoseconds per node of a Dijkstra search with a binary heap from every check over the sparse
/// decoder's neighbour lists, every step costing 1.
double tight_dijkstra_ns_per_node(const tarvex::SparseBlossomDecoder& d, double min_time) {
    const std::size_t n = d.n_checks;
    std::vector<std::uint32_t> dist(n, ~0u), touched;
    touched.reserve(n);
    using Item = std::pair<std::uint32_t, std::uint64_t>;
    std::vector<Item> heap;
    std::uint64_t nodes = 0, runs = 0;
    const Timed t = time_single(static_cast<Count>(n), min_time, [&](Count source) {
        auto later = [](const Item& a, const Item& b) { return a.first > b.first; };
        dist[source] = 0;
        touched.push_back(static_cast<std::uint32_t>(source));
        heap.push_back({0, source});
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            const Item item = heap.back();
            heap.pop_back();
            if (item.first > dist[item.second]) continue;
            ++nodes;
            for (const tarvex::NeighbourEntry& e : d.neighbours(item.second)) {
                const std::uint32_t nd = item.first + 1;
                if (nd < dist[e.check]) {
                    if (dist[e.check] == ~0u) touched.push_back(static_cast<std::uint32_t>(e.check));
                    dist[e.check] = nd;
                    heap.push_back({nd, e.check});
                    std::push_heap(heap.begin(), heap.end(), later);
                }
            }
        }
        for (const std::uint32_t c : touched) dist[c] = ~0u;
        touched.clear();
        ++runs;
    });
    return 1e9 / t.shots_per_s / (static_cast<double>(nodes) / static_cast<double>(runs));
}

}  // namespace

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// One blossom decode of a chain of n qubits whose checks each fire with probability 1/2.
int chain_memory(unsigned n, std::uint64_t seed) {
    const Code code = make_code("rep", n);
    const Count n_checks = code.checks.size();
    Sampler sampler(code, 0.5, case_seed(seed, "rep", n, 0.5));
    std::vector<Byte> syndrome(n_checks);
    const Count defects = sampler.fill(syndrome.data(), 1);
    const tarvex::BlossomDecoder decoder = tarvex::blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
    const double before = peak_rss_mb();
    const auto t0 = Clock::now();
    const std::vector<Byte> correction = tarvex::blossom_decode(decoder, decoder.graph, syndrome);
    const double seconds = seconds_since(t0);
    if (!reproduces(code, syndrome.data(), correction.data())) die("the chain's correction does not reproduce it");
    std::printf("chain of %u qubits, %llu defects: one blossom_decode %.3f s, peak RSS %.1f MB (%.1f MB before it)\n",
                n, static_cast<unsigned long long>(defects), seconds, peak_rss_mb(), before);
    return 0;
}

/// Decodes every shot of the pool once into `out`, dies when a correction does not reproduce its
/// syndrome, and returns the thread's counters before and after.
template <class Shot, class Decode>
std::pair<MatchingCounters, MatchingCounters> checked_pass(const Code& code, Count pool_rows, Shot&& shot,
                                                           Decode&& decode, const std::vector<Byte>& out,
                                                           const char* what) {
    const MatchingCounters before = tarvex::matching_counters();
    for (Count i = 0; i < pool_rows; ++i) {
        decode(i);
        if (!reproduces(code, shot(i).data(), out.data())) {
            die(std::string("a ") + what + " correction does not reproduce its syndrome");
        }
    }
    return {before, tarvex::matching_counters()};
}

/// The large-problem profile (--large).
int large_profile(const Options& opt, const std::vector<Case>& large_cases, Count pool_rows) {
    std::printf(
        "matching_profile --large: problems of more than 40 defects on one thread, %.2f s per timed path, "
        "%lld-shot pool, seed %llu\n",
        opt.min_time, static_cast<long long>(pool_rows), static_cast<unsigned long long>(opt.seed));
    print_load_average();
    MarkdownTable blossom_table({{"code", Align::kLeft},
                                 {"d"},
                                 {"p"},
                                 {"defects"},
                                 {"searches"},
                                 {"nodes"},
                                 {"edges"},
                                 {"proof rounds"},
                                 {"decode µs"},
                                 {"problem µs"},
                                 {"solver µs"},
                                 {"rest µs"},
                                 {"allocs/shot"},
                                 {"ns/node (hop search)"},
                                 {"floor: search + solver + fixed µs"},
                                 {"decode / floor"}});
    MarkdownTable sparse_table({{"code", Align::kLeft},
                                {"d"},
                                {"p"},
                                {"searches"},
                                {"nodes"},
                                {"priced rounds"},
                                {"to inner"},
                                {"decode µs"},
                                {"problem + solver µs"},
                                {"solver alone µs"},
                                {"allocs/shot"}});
    for (const Case& c : large_cases) {
        const Code code = make_code(c.family, c.d);
        const Count n_checks = code.checks.size();
        const tarvex::BlossomDecoder decoder = tarvex::blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
        Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
        std::vector<Byte> pool(pool_rows * n_checks);
        const double defects = static_cast<double>(sampler.fill(pool.data(), pool_rows)) / pool_rows;
        auto shot = [&](Count i) { return std::span<const Byte>(pool.data() + i * n_checks, n_checks); };
        std::vector<Byte> out(code.n_qubits);
        auto decode = [&](Count i) {
            tarvex::DecoderTraits<tarvex::BlossomDecoder>::WorkArea area;
            tarvex::DecoderTraits<tarvex::BlossomDecoder>::decode(decoder, shot(i), area, out);
        };

        const auto [before, after] = checked_pass(code, pool_rows, shot, decode, out, "blossom");
        const PerShot b = per_shot_counters(before, after, pool_rows);
        // Matchings run again to prove the first least over every pair (pairs the duals asked for,
        // or free defects that searched the whole graph), per shot.
        const double rounds =
            static_cast<double>(after.priced_rounds - before.priced_rounds + after.widenings - before.widenings) /
            pool_rows;
        const Timed decoded = time_single(pool_rows, opt.min_time, decode);
        std::vector<tarvex::MatchingEdge> edges;
        const Timed problem = time_single(pool_rows, opt.min_time, [&](Count i) {
            (void)tarvex::detail::blossom_matching_problem(decoder, decoder.graph, shot(i), edges);
        });
        struct Problem {
            std::size_t n = 0;
            std::vector<tarvex::MatchingEdge> edges;
        };
        std::vector<Problem> problems(pool_rows);
        double n_edges = 0;
        for (Count i = 0; i < pool_rows; ++i) {
            problems[i].n = tarvex::detail::blossom_matching_problem(decoder, decoder.graph, shot(i), edges);
            problems[i].edges = edges;
            n_edges += static_cast<double>(edges.size());
        }
        // The matcher of large problems on the candidates alone (the proof's rounds not counted).
        tarvex::PerfectMatcher solver;
        const Timed solved = time_single(pool_rows, opt.min_time,
                                         [&](Count i) { (void)solver.solve(problems[i].n, problems[i].edges, true); });
        const std::vector<Byte> zeros(n_checks, 0), zero_correction(code.n_qubits, 0);
        const Timed fixed = time_single(pool_rows, opt.min_time, [&](Count i) {
            (void)tarvex::blossom_decode(decoder, decoder.graph, zeros);
            if (tarvex::reproduces_syndrome(decoder.check_to_qubits, zero_correction, shot(i))) asm volatile("");
        });
        const double visit = tight_hop_ns_per_node(decoder.graph, std::min(opt.min_time, 0.05));
        const double us = 1e-3;
        const double floor = b.nodes * visit + ns_per_shot(solved) + ns_per_shot(fixed);
        blossom_table.add_row(
            {c.family, printf_text("%u", c.d), printf_text("%.2f", c.p), printf_text("%.1f", defects),
             printf_text("%.1f", b.searches), printf_text("%.0f", b.nodes), printf_text("%.0f", n_edges / pool_rows),
             printf_text("%.3f", rounds), printf_text("%.1f", us * ns_per_shot(decoded)),
             printf_text("%.1f", us * ns_per_shot(problem)), printf_text("%.1f", us * ns_per_shot(solved)),
             printf_text("%.1f", us * (ns_per_shot(decoded) - ns_per_shot(problem) - ns_per_shot(solved))),
             printf_text("%.1f", per_shot(decoded.allocations, decoded.shots)), printf_text("%.2f", visit),
             printf_text("%.1f + %.1f + %.1f", us * b.nodes * visit, us * ns_per_shot(solved), us * ns_per_shot(fixed)),
             printf_text("%.2fx", ns_per_shot(decoded) / floor)});

        const tarvex::SparseBlossomDecoder sparse =
            tarvex::sparse_blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
        auto sparse_decode = [&](Count i) {
            tarvex::DecoderTraits<tarvex::SparseBlossomDecoder>::WorkArea area;
            tarvex::DecoderTraits<tarvex::SparseBlossomDecoder>::decode(sparse, shot(i), area, out);
        };
        const auto [sparse_before, sparse_after] = checked_pass(code, pool_rows, shot, sparse_decode, out, "sparse");
        const PerShot sp = per_shot_counters(sparse_before, sparse_after, pool_rows);
        const double priced = static_cast<double>(sparse_after.priced_rounds - sparse_before.priced_rounds) / pool_rows;
        const double share = static_cast<double>(sparse.fallback_count.load()) / pool_rows;
        const Timed sparse_decoded = time_single(pool_rows, opt.min_time, sparse_decode);
        const Timed sparse_problem = time_single(pool_rows, opt.min_time, [&](Count i) {
            (void)tarvex::detail::sparse_matching_problem(sparse, shot(i), edges);
        });
        std::vector<std::pair<std::size_t, std::vector<tarvex::MatchingEdge>>> sparse_problems(pool_rows);
        for (Count i = 0; i < pool_rows; ++i) {
            sparse_problems[i].first = tarvex::detail::sparse_matching_problem(sparse, shot(i), edges);
            sparse_problems[i].second = edges;
        }
        tarvex::PerfectMatcher matcher;
        const Timed sparse_solved = time_single(pool_rows, opt.min_time, [&](Count i) {
            if (sparse_problems[i].first > 0) (void)matcher.solve(sparse_problems[i].first, sparse_problems[i].second);
        });
        sparse_table.add_row({c.family, printf_text("%u", c.d), printf_text("%.2f", c.p),
                              printf_text("%.1f", sp.searches), printf_text("%.0f", sp.nodes),
                              printf_text("%.2f", priced), printf_text("%.3f", share),
                              printf_text("%.1f", us * ns_per_shot(sparse_decoded)),
                              printf_text("%.1f", us * ns_per_shot(sparse_problem)),
                              printf_text("%.1f", us * ns_per_shot(sparse_solved)),
                              printf_text("%.1f", per_shot(sparse_decoded.allocations, sparse_decoded.shots))});
        std::fprintf(stderr, "%s d=%u p=%.2f done\n", c.family.c_str(), c.d, c.p);
    }
    std::printf(
        "\nBlossomDecoder above 40 defects (counters per shot; times in µs per shot; rest = decode - problem - "
        "solver)\n\n");
    blossom_table.print();
    std::printf(
        "\nSparseBlossomDecoder above 40 defects (counters per shot include the inner decoder's; problem + solver: "
        "the decode's matching with its priced rounds; solver alone: the perfect matcher on the pairs it ended with)"
        "\n\n");
    sparse_table.print();
    return 0;
}

int main(int argc, char** argv) {
    Options defaults;
    defaults.families = {"rep", "planar", "toric"};
    defaults.sizes = {5, 9, 13};
    defaults.rates = {0.01};
    bool large = false;
    Count pool_rows = 64;
    unsigned chain = 0;
    const Options opt = parse_options(
        "matching_profile", argc, argv, defaults,
        [&](const std::string& arg, const std::function<std::string()>& value) {
            if (arg == "--large") {
                large = true;
            } else if (arg == "--pool") {
                pool_rows = std::max<Count>(1, std::stoull(value()));
            } else if (arg == "--chain-memory") {
                chain = static_cast<unsigned>(std::stoul(value()));
            } else {
                return false;
            }
            return true;
        },
        "[--large] [--pool N] [--chain-memory N]");
    if (chain > 0) return chain_memory(chain, opt.seed);
    if (large) {
        // The cases of large problems unless the command line named others.
        std::vector<Case> large_cases = cases(opt);
        if (opt.families == defaults.families && opt.sizes == defaults.sizes && opt.rates == defaults.rates) {
            large_cases = {
                {"toric", 25, 0.05}, {"toric", 25, 0.10}, {"toric", 41, 0.05}, {"toric", 41, 0.10}, {"rep", 2000, 0.5}};
        }
        return large_profile(opt, large_cases, pool_rows);
    }
    std::printf(
        "matching_profile: stages of one decode on one thread, %.2f s per timed path, %lld-shot pool, seed %llu\n",
        opt.min_time, static_cast<long long>(kPoolRows), static_cast<unsigned long long>(opt.seed));
    print_load_average();
    MarkdownTable blossom_table({{"code", Align::kLeft},
                                 {"d"},
                                 {"p"},
                                 {"defects"},
                                 {"searches"},
                                 {"nodes"},
                                 {"entries"},
                                 {"nodes, full searches"},
                                 {"fallback"},
                                 {"decode ns"},
                                 {"problem ns"},
                                 {"matcher ns"},
                                 {"rest ns"},
                                 {"ns/node (tight)"},
                                 {"floor: search + matcher + fixed ns"},
                                 {"decode / floor"}});
    MarkdownTable sparse_table({{"code", Align::kLeft},
                                {"d"},
                                {"p"},
                                {"searches"},
                                {"nodes"},
                                {"entries"},
                                {"to inner"},
                                {"decode ns"},
                                {"problem ns"},
                                {"matcher ns"},
                                {"ns/node (tight)"},
                                {"floor: search + matcher + fixed + share × blossom floor ns"},
                                {"decode / floor"}});
    for (const Case& c : cases(opt)) {
        const Code code = make_code(c.family, c.d);
        const Count n_checks = code.checks.size();
        const tarvex::BlossomDecoder decoder = tarvex::blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
        Sampler sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
        std::vector<Byte> pool(kPoolRows * n_checks);
        const double defects = static_cast<double>(sampler.fill(pool.data(), kPoolRows)) / kPoolRows;
        auto shot = [&](Count i) { return std::span<const Byte>(pool.data() + i * n_checks, n_checks); };

        const MatchingCounters before = tarvex::matching_counters();
        for (Count i = 0; i < kPoolRows; ++i) {
            if (!reproduces(code, shot(i).data(), tarvex::blossom_decode(decoder, decoder.graph, shot(i)).data())) {
                die("a blossom correction does not reproduce its syndrome");
            }
        }
        const PerShot b = per_shot_counters(before, tarvex::matching_counters(), kPoolRows);
        const Timed decode = time_single(
            kPoolRows, opt.min_time, [&](Count i) { (void)tarvex::blossom_decode(decoder, decoder.graph, shot(i)); });
        std::vector<tarvex::MatchingEdge> edges;
        const Timed problem = time_single(kPoolRows, opt.min_time, [&](Count i) {
            (void)tarvex::detail::blossom_matching_problem(decoder, decoder.graph, shot(i), edges);
        });
        std::vector<std::pair<std::size_t, std::vector<tarvex::MatchingEdge>>> problems(kPoolRows);
        for (Count i = 0; i < kPoolRows; ++i) {
            problems[i].first = tarvex::detail::blossom_matching_problem(decoder, decoder.graph, shot(i), edges);
            problems[i].second = edges;
        }
        const Timed matcher = time_single(kPoolRows, opt.min_time, [&](Count i) {
            if (problems[i].first > 0 && problems[i].first <= 40) {
                (void)tarvex::min_weight_perfect_matching(problems[i].first, problems[i].second);
            }
        });
        const std::vector<Byte> zeros(n_checks, 0), zero_correction(code.n_qubits, 0);
        const Timed fixed = time_single(kPoolRows, opt.min_time, [&](Count i) {
            (void)tarvex::blossom_decode(decoder, decoder.graph, zeros);
            if (tarvex::reproduces_syndrome(decoder.check_to_qubits, zero_correction, shot(i))) asm volatile("");
        });
        // The nodes that a search from every defect, each until its k-th find (the decode before
        // the hop table and the later-defect searches), takes per shot.
        double full_nodes = 0;
        {
            const MatchingCounters at = tarvex::matching_counters();
            tarvex::SearchWorkspace ws = tarvex::defect_search_workspace_new(n_checks + 1);
            std::vector<std::int32_t> map(n_checks + 1, -1);
            std::vector<std::uint32_t> defect_nodes;
            for (Count i = 0; i < kPoolRows; ++i) {
                tarvex::find_defects(shot(i), defect_nodes);
                const std::size_t k =
                    tarvex::detail::search_breadth(defect_nodes.size(), decoder.k_base, decoder.k_mult);
                for (std::size_t l = 0; l < defect_nodes.size(); ++l)
                    map[defect_nodes[l]] = static_cast<std::int32_t>(l);
                for (const std::uint32_t source : defect_nodes) {
                    ws.reset();
                    (void)tarvex::search_from_defect(decoder.graph.rows(), source, map, k, decoder.graph.uniform, ws);
                }
                for (const std::uint32_t node : defect_nodes) map[node] = -1;
            }
            full_nodes = static_cast<double>(tarvex::matching_counters().nodes - at.nodes) / kPoolRows;
        }
        const double visit = tight_bfs_ns_per_node(decoder.graph, opt.min_time);
        const double blossom_floor = b.nodes * visit + ns_per_shot(matcher) + ns_per_shot(fixed);
        const double rest = ns_per_shot(decode) - ns_per_shot(problem) - ns_per_shot(matcher);
        blossom_table.add_row(
            {c.family, printf_text("%u", c.d), printf_text("%.2f", c.p), printf_text("%.2f", defects),
             printf_text("%.2f", b.searches), printf_text("%.1f", b.nodes), printf_text("%.1f", b.entries),
             printf_text("%.1f", full_nodes), printf_text("%.4f", b.fallbacks),
             printf_text("%.0f", ns_per_shot(decode)), printf_text("%.0f", ns_per_shot(problem)),
             printf_text("%.0f", ns_per_shot(matcher)), printf_text("%.0f", rest), printf_text("%.2f", visit),
             printf_text("%.0f + %.0f + %.0f", b.nodes * visit, ns_per_shot(matcher), ns_per_shot(fixed)),
             printf_text("%.2fx", ns_per_shot(decode) / blossom_floor)});

        const tarvex::SparseBlossomDecoder sparse =
            tarvex::sparse_blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
        const MatchingCounters sparse_before = tarvex::matching_counters();
        for (Count i = 0; i < kPoolRows; ++i) {
            if (!reproduces(code, shot(i).data(), tarvex::sparse_blossom_decode(sparse, shot(i)).data())) {
                die("a sparse correction does not reproduce its syndrome");
            }
        }
        const PerShot sp = per_shot_counters(sparse_before, tarvex::matching_counters(), kPoolRows);
        const double share = static_cast<double>(sparse.fallback_count.load()) / kPoolRows;
        const Timed sparse_decode = time_single(kPoolRows, opt.min_time,
                                                [&](Count i) { (void)tarvex::sparse_blossom_decode(sparse, shot(i)); });
        const Timed sparse_problem = time_single(kPoolRows, opt.min_time, [&](Count i) {
            (void)tarvex::detail::sparse_matching_problem(sparse, shot(i), edges);
        });
        for (Count i = 0; i < kPoolRows; ++i) {
            problems[i].first = tarvex::detail::sparse_matching_problem(sparse, shot(i), edges);
            problems[i].second = edges;
        }
        const Timed sparse_matcher = time_single(kPoolRows, opt.min_time, [&](Count i) {
            if (problems[i].first > 0) (void)tarvex::min_weight_perfect_matching(problems[i].first, problems[i].second);
        });
        const Timed sparse_fixed =
            time_single(kPoolRows, opt.min_time, [&](Count) { (void)tarvex::sparse_blossom_decode(sparse, zeros); });
        const double dvisit = tight_dijkstra_ns_per_node(sparse, opt.min_time);
        const double own_nodes = std::max(0.0, sp.nodes - share * b.nodes);
        const double sparse_floor =
            own_nodes * dvisit + ns_per_shot(sparse_matcher) + ns_per_shot(sparse_fixed) + share * blossom_floor;
        sparse_table.add_row(
            {c.family, printf_text("%u", c.d), printf_text("%.2f", c.p), printf_text("%.2f", sp.searches),
             printf_text("%.1f", sp.nodes), printf_text("%.1f", sp.entries), printf_text("%.3f", share),
             printf_text("%.0f", ns_per_shot(sparse_decode)), printf_text("%.0f", ns_per_shot(sparse_problem)),
             printf_text("%.0f", ns_per_shot(sparse_matcher)), printf_text("%.2f", dvisit),
             printf_text("%.0f + %.0f + %.0f + %.0f", own_nodes * dvisit, ns_per_shot(sparse_matcher),
                         ns_per_shot(sparse_fixed), share * blossom_floor),
             printf_text("%.2fx", ns_per_shot(sparse_decode) / sparse_floor)});
        std::fprintf(stderr, "%s d=%u p=%.2f done\n", c.family.c_str(), c.d, c.p);
    }
    std::printf("\nBlossomDecoder (counters per shot; times in ns per shot; rest = decode - problem - matcher)\n\n");
    blossom_table.print();
    std::printf(
        "\nSparseBlossomDecoder (counters per shot include the inner decoder's; to inner: share of shots "
        "answered by the inner blossom decoder)\n\n");
    sparse_table.print();
    return 0;
}
