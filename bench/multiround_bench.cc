// The multi-round decoders, each figure beside its goal:
//
//   - history: one space-time decode of d rounds (SpaceTimeDecoder.decode_history: the rounds
//     pushed, then decoded) on the checks of one type of the rotated surface code, d = 5 .. 15,
//     at p = 0.1 % .. 1 % data and measurement errors per round: timed over a pool of 256
//     histories decoded again and again (against the goal), beside the mean latency of the
//     first pass of a new decoder over that pool (its searches run and leave their orders for
//     later searches from the same nodes) and of one pass over 256 histories it has not seen;
//   - stream: the per-round latency of one update of StreamingDecoder and SlidingWindowDecoder
//     (space-time mode and the deprecated accumulation modes) against the window or history
//     size, measured after 10^2 .. 10^5 rounds pushed: it must stay flat in the rounds pushed,
//     and an update must allocate nothing once warm;
//   - filling: one space-time decode of R = d rounds in engines that span R, R + 1 and 2R rounds
//     (a stream whose window is not yet full): the toric code's vertex checks and the rotated
//     surface code's checks of one type, d = 5, 7, 9; a decode of R rounds in a larger engine
//     must cost about what it costs in an engine of R rounds, and allocate nothing once warm.
//     Every case first decodes --filling-warm histories and the timed pool, then passes once over
//     --filling-count histories it has not seen through counted_decodes, which callgrind counts
//     alone with --toggle-collect='*counted_decodes*' (give --filling-spans one span per run);
//   - ler: the logical error rate of the space-time decode against decodes of the last round
//     alone (union-find, which is the space-time decode's own fallback, and exact matching) on
//     the same sampled histories: repetition and toric codes, d rounds with data errors before
//     every round and measurement errors in every round. A correction is judged as an ideal next
//     round would leave it: that round reads the residual's syndrome without error and exact
//     matching cleans it up; a logical error remains when the cleaned residual is no product of
//     stabilizers. Below threshold the space-time decode must be the better one. With
//     --ler-perfect-last the last round is read without measurement errors instead and the
//     corrections are judged as they are (a residual with a syndrome counts as an error): a
//     setting the engine cannot be told of, shown for comparison only.
//
// Every hot path is checked for allocations with the harness's counting operator new; the
// program fails when one allocates once warm.
//
//   multiround_bench [--only history,stream,filling,ler] [--min-time SEC] [--sizes 5,7,9,11,13,15]
//                    [--rates 0.001,0.003,0.01] [--ler-shots N] [--ler-perfect-last]
//                    [--stream-rounds N] [--filling-codes toric,surface] [--filling-sizes 5,7,9]
//                    [--filling-rates 0.005,0.01]
//                    [--filling-spans same,next,double] [--filling-warm N] [--filling-count N]
//                    [--seed N] [--markdown]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/check_list_test_support.h"
#include "core/matching_weight.h"
#include "harness/harness.h"
#include "matching/blossom.h"
#include "multiround/sliding_window.h"
#include "multiround/space_time_decode.h"
#include "multiround/streaming.h"
#include "union_find/uf_verified.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::CheckList;
using tarvex::Count;
using tarvex::Index;
using Bytes = std::vector<Byte>;

// Goal of one space-time decode on one core. Each detector event's search settles lattice
// nodes in distance order until it has met its k' nearest other events, passing through both
// boundaries (each joined to a whole face of the lattice), so with few events a search covers
// most of the lattice, and with many about k' / events of it: the nodes searched are about
// N × min(events, k' + 1) for a lattice of N nodes. The goal is a fixed part, a part per node
// (events read from every buffered round, the faithfulness test) and a part per node searched.
struct HistoryGoal {
    double base_ns = 1000.0;
    double per_node_ns = 2.0;
    double per_searched_node_ns = 60.0;
    double ns(double nodes, double events) const {
        const double breadth = static_cast<double>(tarvex::search_breadth(static_cast<std::size_t>(events), 4, 2.0));
        return base_ns + per_node_ns * nodes + per_searched_node_ns * nodes * std::min(events, breadth + 1.0);
    }
    std::string describe() const {
        return printf_text("%.0f ns + %.0f ns x nodes + %.0f ns x nodes x min(events, k' + 1)", base_ns, per_node_ns,
                           per_searched_node_ns);
    }
};
constexpr HistoryGoal kHistoryGoal;
// Per-round latency goals of one update: flat in the rounds pushed (the latency after the most
// rounds at most this factor above the latency after the fewest) and, for the accumulation modes,
// a fixed part and a part per check-round of the window (the decay sums and the OR read every
// held round); a space-time update is one history decode of the window.
constexpr double kFlatFactor = 1.25;
constexpr ShotGoal kAccumulationGoal{500.0, 1.0, 150.0};

// ---------------------------------------------------------------------------------------
// Codes and sampled histories

/// The checks of one type (Z) of the distance-d rotated surface code (the shared test generator).
Code rotated_surface_z(unsigned d) {
    return code_from_checks("surface", d, tarvex::test_support::rotated_surface_checks(d), Count{d} * d);
}

/// A history: data flips before every round (cumulative), measurement errors on every check of
/// every round but, with perfect_last, the last.
struct History {
    std::vector<Bytes> rounds;
    Bytes error;  ///< the data error after the last round
    Count events = 0;
};

class HistorySampler {
  public:
    HistorySampler(const Code& code, double p, std::uint64_t seed) : code_(code), flip_(p), rng_(seed) {}

    History sample(Count n_rounds, bool perfect_last) {
        History h;
        h.error.assign(code_.n_qubits, 0);
        Bytes before(code_.checks.size(), 0);
        for (Count t = 0; t < n_rounds; ++t) {
            for (Byte& e : h.error) e ^= static_cast<Byte>(flip_(rng_));
            Bytes s(code_.checks.size());
            for (std::size_t i = 0; i < s.size(); ++i) {
                Byte bit = 0;
                for (const Index q : code_.checks[i]) bit ^= h.error[q];
                if (!(perfect_last && t + 1 == n_rounds)) bit ^= static_cast<Byte>(flip_(rng_));
                s[i] = bit;
                h.events += (s[i] ^ before[i]) & 1;
            }
            before = s;
            h.rounds.push_back(std::move(s));
        }
        return h;
    }

  private:
    const Code& code_;
    std::bernoulli_distribution flip_;
    std::mt19937_64 rng_;
};

tarvex::SpaceTimeDecoder engine_for(const Code& code, Count n_rounds, double p) {
    auto built = tarvex::space_time_decoder_new(code.checks, std::vector<bool>(code.checks.size(), false),
                                                code.n_qubits, n_rounds, std::vector<double>(code.n_qubits, p),
                                                std::vector<double>(code.checks.size(), p));
    if (!built.ok()) die(code.family + ": " + built.error());
    return built.take();
}

struct Extra {
    std::set<std::string> only{"history", "stream", "filling", "ler"};
    Count ler_shots = 20000;
    bool perfect_last = false;
    Count stream_rounds = 100000;
    std::vector<std::string> filling_codes{"toric", "surface"};
    std::vector<unsigned> filling_sizes{5, 7, 9};
    std::vector<double> filling_rates{0.005, 0.01};
    std::vector<std::string> filling_spans{"same", "next", "double"};
    Count filling_warm = 2000;
    Count filling_count = 1000;
};

// ---------------------------------------------------------------------------------------
// history

bool run_history(const Options& opt, GoalTally& tally, bool& clean) {
    std::printf("== history: SpaceTimeDecoder.decode_history of d rounds, rotated surface code checks of one type\n");
    std::printf("goal per decode: %s on one core (nodes = checks x rounds + 2, k' the search breadth)\n\n",
                kHistoryGoal.describe().c_str());
    const Align L = Align::kLeft, R = Align::kRight;
    const PlainTable table({{"d", "", 3, R, R},
                            {"p", "", 6, R, R},
                            {"checks", "", 6, R, R},
                            {"events", "mean", 7, R, R},
                            {"decode_history", "histories/s (goal)", 22, L, L, true},
                            {"latency", "us", 8, L, R, true},
                            {"unseen", "us", 8, L, R, true},
                            {"cold", "us", 8, L, R, true},
                            {"fallback", "share", 8, L, R, true},
                            {"allocs", "per decode", 0, L, L, true}});
    table.print_header();
    MarkdownTable md({{"d"},
                      {"p"},
                      {"checks"},
                      {"mean events"},
                      {"decode_history histories/s / goal"},
                      {"latency (us)"},
                      {"unseen histories (us)"},
                      {"new decoder (us)"},
                      {"fallback share"},
                      {"allocs/decode"}});
    constexpr Count kPool = 256;
    for (const unsigned d : opt.sizes) {
        const Code code = rotated_surface_z(d);
        for (const double p : opt.rates) {
            tarvex::SpaceTimeDecoder engine = engine_for(code, d, p);
            HistorySampler sampler(code, p, case_seed(opt.seed, "surface", d, p));
            std::vector<History> pool;
            double events = 0;
            for (Count i = 0; i < kPool; ++i) {
                pool.push_back(sampler.sample(d, false));
                events += static_cast<double>(pool.back().events);
            }
            events /= kPool;
            std::vector<History> unseen;
            for (Count i = 0; i < kPool; ++i) unseen.push_back(sampler.sample(d, false));
            Bytes correction(code.n_qubits);
            Count fallbacks = 0;
            auto decode = [&](const History& h) {
                tarvex::space_time_reset(engine);
                for (const Bytes& r : h.rounds) (void)tarvex::space_time_push_round(engine, r);
                tarvex::space_time_decode_into(engine, correction);
            };
            // The first pass of the new decoder: its searches run and leave their orders; then a
            // pass over histories it has not seen, whose searches find most of what they need.
            auto t0 = Clock::now();
            for (const History& h : pool) {
                decode(h);
                fallbacks += engine.last_decode_used_fallback.load();
            }
            const double cold_us = 1e6 * seconds_since(t0) / kPool;
            t0 = Clock::now();
            for (const History& h : unseen) decode(h);
            const double unseen_us = 1e6 * seconds_since(t0) / kPool;
            const Timed timed = time_single(kPool, opt.min_time, [&](Count i) { decode(pool[i]); });
            // The goal of the pool: the mean of each history's own goal time.
            double goal_ns = 0;
            const double nodes = static_cast<double>(code.checks.size() * d + 2);
            for (const History& h : pool) goal_ns += kHistoryGoal.ns(nodes, static_cast<double>(h.events)) / kPool;
            const double goal = 1e9 / goal_ns;
            tally.add(timed.shots_per_s, goal);
            clean = clean && timed.allocations == 0;
            const std::string allocs = printf_text("%.2f", per_shot(timed.allocations, timed.shots));
            const std::string share = printf_text("%.3f", static_cast<double>(fallbacks) / kPool);
            table.print_row({printf_text("%u", d), printf_text("%.3f", p), printf_text("%zu", code.checks.size()),
                             printf_text("%.1f", events), versus(timed.shots_per_s, goal),
                             printf_text("%.1f", 1e6 / timed.shots_per_s), printf_text("%.1f", unseen_us),
                             printf_text("%.1f", cold_us), share, allocs});
            md.add_row({printf_text("%u", d), printf_text("%.3f", p), printf_text("%zu", code.checks.size()),
                        printf_text("%.1f", events), markdown_versus(timed.shots_per_s, goal),
                        printf_text("%.1f", 1e6 / timed.shots_per_s), printf_text("%.1f", unseen_us),
                        printf_text("%.1f", cold_us), share, allocs});
        }
    }
    if (opt.markdown) {
        std::printf("\n");
        md.print();
    }
    std::printf("\n");
    return true;
}

// ---------------------------------------------------------------------------------------
// stream

/// One decoder kind of the stream part: built for a window size, fed one round.
struct StreamKind {
    const char* name;
    bool space_time;
    bool sliding;
};

bool run_stream(const Options& opt, const Extra& extra, GoalTally& tally, bool& clean) {
    std::printf("== stream: per-round latency of one update after N rounds pushed\n");
    std::printf(
        "goal: flat (latency after the most rounds at most %.2f x that after the fewest); accumulation "
        "modes also %s with checks = window x checks\n\n",
        kFlatFactor, kAccumulationGoal.describe().c_str());
    const std::vector<Count> checkpoints = [&] {
        std::vector<Count> out;
        for (Count n = 100; n <= extra.stream_rounds; n *= 10) out.push_back(n);
        return out;
    }();
    const std::vector<StreamKind> kinds{{"StreamingDecoder space-time", true, false},
                                        {"StreamingDecoder OR (deprecated)", false, false},
                                        {"SlidingWindowDecoder space-time", true, true},
                                        {"SlidingWindowDecoder decay (deprecated)", false, true}};
    std::vector<MarkdownTable::Column> md_columns{{"decoder", Align::kLeft}, {"code"}, {"window"}};
    for (const Count n : checkpoints)
        md_columns.push_back({printf_text("ns/update after %llu", (unsigned long long)n)});
    md_columns.push_back({"flat: last / first"});
    md_columns.push_back({"allocs/update"});
    MarkdownTable md(md_columns);

    const double p = 0.005;
    const Code code = rotated_surface_z(5);
    const std::size_t n_checks = code.checks.size();
    for (const StreamKind& kind : kinds) {
        for (const Count window : {Count{5}, Count{15}, Count{50}}) {
            // A stationary stream: experiments of 2·window rounds, the data error starting afresh
            // with each, cycled from a pool.
            HistorySampler sampler(code, p, case_seed(opt.seed, kind.name, static_cast<unsigned>(window), p));
            std::vector<Bytes> rounds;
            while (rounds.size() < 4096) {
                History h = sampler.sample(2 * window, false);
                for (Bytes& r : h.rounds) rounds.push_back(std::move(r));
            }
            const std::vector<bool> types(n_checks, false);
            const std::vector<double> p_data(code.n_qubits, p), p_meas(n_checks, p);
            // One decoder per checkpoint, each fed its own count of rounds; then their blocks
            // are timed in turn, five rounds of blocks, keeping each one's best, so that load from
            // the rest of the machine falls on all checkpoints alike.
            struct Stream {
                tarvex::StreamingDecoder streaming;
                tarvex::SlidingWindowDecoder sliding;
                Count pushed = 0;
            };
            auto take = [&](auto built) {
                if (!built.ok()) die(std::string(kind.name) + ": " + built.error());
                return built.take();
            };
            std::vector<Stream> streams(checkpoints.size());
            for (Stream& st : streams) {
                if (kind.sliding) {
                    st.sliding =
                        kind.space_time
                            ? take(tarvex::sliding_window_space_time_new(code.checks, types, code.n_qubits, window,
                                                                         p_data, p_meas))
                            : take(tarvex::sliding_window_decoder_new(code.checks, code.n_qubits, window, 0.8));
                } else {
                    st.streaming = kind.space_time
                                       ? take(tarvex::streaming_space_time_new(code.checks, types, code.n_qubits,
                                                                               window, p_data, p_meas))
                                       : take(tarvex::streaming_decoder_new(code.checks, code.n_qubits, window));
                }
            }
            Bytes correction(code.n_qubits);
            auto update = [&](Stream& st) {
                const Bytes& r = rounds[st.pushed++ % rounds.size()];
                if (kind.sliding) {
                    if (!tarvex::sliding_window_update(st.sliding, r, correction).ok()) die("update refused a round");
                } else {
                    tarvex::streaming_update_into(st.streaming, r, correction);
                }
            };
            // Warm-up: one pass over the pool grows the work areas to every window the stream
            // will show; then each decoder is fed up to its checkpoint and timed from the start of
            // the pool. Allocations are counted over every timed block.
            for (std::size_t i = 0; i < rounds.size(); ++i) update(streams.back());
            if (kind.sliding)
                tarvex::sliding_window_flush(streams.back().sliding);
            else
                tarvex::streaming_reset(streams.back().streaming);
            streams.back().pushed = 0;
            for (std::size_t c = 0; c < checkpoints.size(); ++c) {
                while (streams[c].pushed < checkpoints[c]) update(streams[c]);
                streams[c].pushed = 0;  // every checkpoint is timed on the same rounds
            }
            std::vector<double> ns(checkpoints.size(), 0.0);
            std::uint64_t allocs = 0;
            Count measured = 0;
            constexpr Count kBlock = 400;
            for (int block = -1; block < 5; ++block) {  // block -1: each decoder's first block, untimed
                for (std::size_t c = 0; c < checkpoints.size(); ++c) {
                    if (block < 0) {
                        for (Count i = 0; i < kBlock; ++i) update(streams[c]);
                        continue;
                    }
                    const std::uint64_t a0 = thread_allocations();
                    const auto t0 = Clock::now();
                    for (Count i = 0; i < kBlock; ++i) update(streams[c]);
                    const double block_ns = seconds_since(t0) * 1e9 / kBlock;
                    ns[c] = block == 0 ? block_ns : std::min(ns[c], block_ns);
                    allocs += thread_allocations() - a0;
                    measured += kBlock;
                }
            }
            const double flat = ns.back() / ns.front();
            tally.add(kFlatFactor, flat);
            clean = clean && allocs == 0;
            std::string line = printf_text("%-40s w=%-3llu", kind.name, (unsigned long long)window);
            std::vector<std::string> cells{kind.name, "surface 5", printf_text("%llu", (unsigned long long)window)};
            double goal_ns = 0;
            if (!kind.space_time) {
                goal_ns = 1e9 / kAccumulationGoal.shots_per_s(static_cast<double>(window * n_checks), 0.0);
                tally.add(1.0 / ns.back(), 1.0 / goal_ns);
            }
            for (std::size_t i = 0; i < ns.size(); ++i) {
                line += printf_text("  %9.0f", ns[i]);
                cells.push_back(i + 1 == ns.size() && goal_ns > 0
                                    ? printf_text("%.0f / %.0f%s", ns[i], goal_ns, ns[i] <= goal_ns ? "" : " **SLOW**")
                                    : printf_text("%.0f", ns[i]));
            }
            line +=
                printf_text("   flat %.2f %s  allocs/update %.2f (%llu)", flat, flat <= kFlatFactor ? "ok" : "NOT FLAT",
                            per_shot(allocs, measured), (unsigned long long)allocs);
            if (goal_ns > 0) line += printf_text("  goal %.0f ns %s", goal_ns, ns.back() <= goal_ns ? "ok" : "SLOW");
            std::printf("%s\n", line.c_str());
            cells.push_back(printf_text("%.2f%s", flat, flat <= kFlatFactor ? "" : " **NOT FLAT**"));
            cells.push_back(printf_text("%.2f", per_shot(allocs, measured)));
            md.add_row(cells);
        }
    }
    std::printf("(ns per update after");
    for (const Count n : checkpoints) std::printf(" %llu", (unsigned long long)n);
    std::printf(" rounds pushed; rotated surface code d = 5, %zu checks, p = %.3f)\n", n_checks, p);
    if (opt.markdown) {
        std::printf("\n");
        md.print();
    }
    std::printf("\n");
    return true;
}

// ---------------------------------------------------------------------------------------
// filling

// A decode of R rounds in an engine of more rounds against one in an engine of R: at most this
// factor slower (the same searches on the same graph; what differs is finding its kept parts).
constexpr double kFillingFactor = 1.15;

/// The engine span of a --filling-spans name for R rounds.
Count filling_span(const std::string& name, Count rounds) {
    if (name == "same") return rounds;
    if (name == "next") return rounds + 1;
    if (name == "double") return 2 * rounds;
    die("--filling-spans takes same, next and double, not " + name);
    return rounds;
}

/// Decodes each history (its rounds pushed after a reset); returns the fallbacks.
Count decode_each(tarvex::SpaceTimeDecoder& engine, const std::vector<History>& histories, Bytes& correction) {
    Count fallbacks = 0;
    for (const History& h : histories) {
        tarvex::space_time_reset(engine);
        for (const Bytes& r : h.rounds) (void)tarvex::space_time_push_round(engine, r);
        tarvex::space_time_decode_into(engine, correction);
        fallbacks += engine.last_decode_used_fallback.load();
    }
    return fallbacks;
}

/// The decodes that callgrind counts (--toggle-collect='*counted_decodes*').
[[gnu::noinline]] Count counted_decodes(tarvex::SpaceTimeDecoder& engine, const std::vector<History>& histories,
                                        Bytes& correction) {
    return decode_each(engine, histories, correction);
}

bool run_filling(const Options& opt, const Extra& extra, GoalTally& tally, bool& clean) {
    std::printf("== filling: one space-time decode of R = d rounds in engines spanning R, R + 1 and 2R rounds\n");
    std::printf("goal: at most %.2f x the time of the decode in the engine of R rounds; no allocation once warm\n\n",
                kFillingFactor);
    const Align L = Align::kLeft, R = Align::kRight;
    const PlainTable table({{"code", "", 8, L, L},
                            {"d", "", 3, R, R},
                            {"p", "", 6, R, R},
                            {"span", "", 5, R, R},
                            {"events", "mean", 7, R, R},
                            {"latency", "us", 8, L, R, true},
                            {"vs span R", "(goal)", 16, L, L, true},
                            {"fallback", "share", 8, L, R, true},
                            {"allocs", "per decode", 0, L, L, true}});
    table.print_header();
    MarkdownTable md({{"code", Align::kLeft},
                      {"d"},
                      {"p"},
                      {"span"},
                      {"mean events"},
                      {"latency (us)"},
                      {"time / span R"},
                      {"fallback share"},
                      {"allocs/decode"}});
    constexpr Count kPool = 256;
    for (const std::string& family : extra.filling_codes) {
        if (family != "toric" && family != "surface") die("--filling-codes takes toric and surface, not " + family);
        for (const unsigned d : extra.filling_sizes) {
            const Code code = family == "toric" ? make_code("toric", d) : rotated_surface_z(d);
            for (const double p : extra.filling_rates) {
                const Count rounds = d;
                HistorySampler sampler(code, p, case_seed(opt.seed, "filling-" + family, d, p));
                auto sample = [&](Count n) {
                    std::vector<History> out;
                    for (Count i = 0; i < n; ++i) out.push_back(sampler.sample(rounds, false));
                    return out;
                };
                const std::vector<History> pool = sample(kPool);
                const std::vector<History> warm = sample(extra.filling_warm);
                const std::vector<History> unseen = sample(extra.filling_count);
                double events = 0;
                for (const History& h : pool) events += static_cast<double>(h.events) / kPool;
                double same_us = 0;
                for (const std::string& span_name : extra.filling_spans) {
                    const Count span = filling_span(span_name, rounds);
                    tarvex::SpaceTimeDecoder engine = engine_for(code, span, p);
                    Bytes correction(code.n_qubits);
                    // Warm on the pool too: the timed decodes then find their work areas grown.
                    Count fallbacks = decode_each(engine, warm, correction);
                    fallbacks += decode_each(engine, pool, correction);
                    fallbacks += counted_decodes(engine, unseen, correction);
                    const Timed timed = time_single(kPool, opt.min_time, [&](Count i) {
                        tarvex::space_time_reset(engine);
                        for (const Bytes& r : pool[i].rounds) (void)tarvex::space_time_push_round(engine, r);
                        tarvex::space_time_decode_into(engine, correction);
                    });
                    const double us = 1e6 / timed.shots_per_s;
                    if (span == rounds) same_us = us;
                    clean = clean && timed.allocations == 0;
                    std::string versus_same = "-";
                    std::string md_versus = "-";
                    if (span != rounds && same_us > 0) {
                        const double ratio = us / same_us;
                        tally.add(kFillingFactor, ratio);
                        versus_same =
                            printf_text("%.2f (%.2f)%s", ratio, kFillingFactor, ratio <= kFillingFactor ? "" : " SLOW");
                        md_versus = printf_text("%.2f%s", ratio, ratio <= kFillingFactor ? "" : " **slow**");
                    }
                    const std::string share =
                        printf_text("%.3f", static_cast<double>(fallbacks) /
                                                static_cast<double>(warm.size() + pool.size() + unseen.size()));
                    const std::string allocs = printf_text("%.2f", per_shot(timed.allocations, timed.shots));
                    const std::string span_text = span == rounds ? "R"
                                                  : span == rounds + 1
                                                      ? "R + 1"
                                                      : printf_text("%lluR", (unsigned long long)(span / rounds));
                    table.print_row({family, printf_text("%u", d), printf_text("%.3f", p), span_text,
                                     printf_text("%.1f", events), printf_text("%.1f", us), versus_same, share, allocs});
                    md.add_row({family, printf_text("%u", d), printf_text("%.3f", p), span_text,
                                printf_text("%.1f", events), printf_text("%.1f", us), md_versus, share, allocs});
                }
            }
        }
    }
    if (opt.markdown) {
        std::printf("\n");
        md.print();
    }
    std::printf("\n");
    return true;
}

// ---------------------------------------------------------------------------------------
// ler

/// Whether a residual (correction XOR the data error) is a logical error once an ideal next round
/// has read its syndrome without error and exact matching has cleaned it up: the cleaned residual
/// has zero syndrome, and fails when it is no product of stabilizers.
/// Without a cleanup decoder, a residual with a syndrome is an error.
bool logical_failure(const Code& code, const tarvex::BlossomDecoder* cleanup, Bytes& residual) {
    Bytes syndrome(code.checks.size());
    for (std::size_t i = 0; i < code.checks.size(); ++i) {
        Byte bit = 0;
        for (const Index q : code.checks[i]) bit ^= residual[q];
        syndrome[i] = bit;
    }
    if (cleanup != nullptr) {
        const Bytes cleaned = tarvex::blossom_decode(*cleanup, cleanup->graph, syndrome);
        for (std::size_t q = 0; q < residual.size(); ++q) residual[q] ^= cleaned[q];
        if (!reproduces(code, Bytes(code.checks.size(), 0).data(), residual.data())) die("cleanup left a syndrome");
    } else if (std::any_of(syndrome.begin(), syndrome.end(), [](Byte b) { return b != 0; })) {
        return true;
    }
    if (code.family == "rep") return std::any_of(residual.begin(), residual.end(), [](Byte b) { return b != 0; });
    // Toric vertex checks: a residual cycle is trivial when it crosses the dual loops of column 0
    // (right edges) and of row 0 (down edges) an even number of times.
    const unsigned L = code.d;
    Byte column = 0, row = 0;
    for (unsigned r = 0; r < L; ++r) column ^= residual[2 * (r * L)];
    for (unsigned c = 0; c < L; ++c) row ^= residual[2 * c + 1];
    return column != 0 || row != 0;
}

bool run_ler(const Options& opt, const Extra& extra, GoalTally& tally) {
    std::printf("== ler: logical error rate over %llu histories of d rounds, %s\n", (unsigned long long)extra.ler_shots,
                extra.perfect_last ? "the last read without measurement errors, corrections judged as they are"
                                   : "every round with measurement errors, judged after an ideal next round");
    std::printf("goal: the space-time decode below both last-round decodes%s\n\n",
                extra.perfect_last ? " (not held in this setting)" : "");
    const Align L = Align::kLeft, R = Align::kRight;
    const PlainTable table({{"code", "", 5, L, L},
                            {"d", "", 3, R, R},
                            {"p", "", 6, R, R},
                            {"space-time", "LER", 10, R, R, true},
                            {"fallback", "share", 8, R, R},
                            {"last round UF", "LER", 13, R, R, true},
                            {"last round matching", "LER", 19, R, R, true},
                            {"", "", 0, L, L, true}});
    table.print_header();
    MarkdownTable md({{"code", Align::kLeft},
                      {"d"},
                      {"p"},
                      {"space-time LER"},
                      {"fallback share"},
                      {"last round, union-find LER"},
                      {"last round, matching LER"},
                      {"space-time better"}});
    struct LerCase {
        std::string family;
        unsigned d;
    };
    for (const LerCase& lc :
         {LerCase{"rep", 5}, LerCase{"rep", 9}, LerCase{"toric", 3}, LerCase{"toric", 5}, LerCase{"toric", 7}}) {
        const Code code = make_code(lc.family, lc.d);
        for (const double p : {0.005, 0.01, 0.02}) {
            tarvex::SpaceTimeDecoder engine = engine_for(code, lc.d, p);
            const tarvex::BlossomDecoder blossom =
                tarvex::blossom_decoder_new(code.checks, code.n_qubits, std::nullopt);
            HistorySampler sampler(code, p, case_seed(opt.seed, "ler-" + lc.family, lc.d, p));
            Count st = 0, uf = 0, mw = 0, fallbacks = 0;
            Bytes correction(code.n_qubits), residual(code.n_qubits);
            auto failed = [&](const Bytes& c, const Bytes& error) {
                for (std::size_t q = 0; q < residual.size(); ++q) residual[q] = c[q] ^ error[q];
                return logical_failure(code, extra.perfect_last ? nullptr : &blossom, residual);
            };
            for (Count shot = 0; shot < extra.ler_shots; ++shot) {
                const History h = sampler.sample(lc.d, extra.perfect_last);
                tarvex::space_time_reset(engine);
                for (const Bytes& r : h.rounds) (void)tarvex::space_time_push_round(engine, r);
                tarvex::space_time_decode_into(engine, correction);
                fallbacks += engine.last_decode_used_fallback.load();
                st += failed(correction, h.error);
                const Bytes& last = h.rounds.back();
                uf += failed(tarvex::decode_to_vec(engine.fallback, last.data(), last.size()), h.error);
                mw += failed(tarvex::blossom_decode(blossom, blossom.graph, last), h.error);
            }
            const double n = static_cast<double>(extra.ler_shots);
            const bool better = st < std::min(uf, mw) || (st == 0 && uf == 0 && mw == 0);
            if (!extra.perfect_last) tally.add(better ? 1.0 : 0.0, 1.0);
            const auto ler = [&](Count k) { return printf_text("%.5f", static_cast<double>(k) / n); };
            table.print_row({lc.family, printf_text("%u", lc.d), printf_text("%.3f", p), ler(st),
                             printf_text("%.3f", static_cast<double>(fallbacks) / n), ler(uf), ler(mw),
                             better ? "ok" : "SPACE-TIME NOT BETTER"});
            md.add_row({lc.family, printf_text("%u", lc.d), printf_text("%.3f", p), ler(st),
                        printf_text("%.3f", static_cast<double>(fallbacks) / n), ler(uf), ler(mw),
                        better ? "yes" : "**no**"});
        }
    }
    if (opt.markdown) {
        std::printf("\n");
        md.print();
    }
    std::printf("\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    defaults.sizes = {5, 7, 9, 11, 13, 15};
    defaults.rates = {0.001, 0.003, 0.01};
    Extra extra;
    const Options opt = parse_options(
        "multiround_bench", argc, argv, defaults,
        [&](const std::string& arg, const std::function<std::string()>& value) {
            if (arg == "--only") {
                extra.only.clear();
                for (const std::string& part : comma_list(value())) extra.only.insert(part);
            } else if (arg == "--ler-shots") {
                extra.ler_shots = std::stoull(value());
            } else if (arg == "--ler-perfect-last") {
                extra.perfect_last = true;
            } else if (arg == "--stream-rounds") {
                extra.stream_rounds = std::stoull(value());
            } else if (arg == "--filling-codes") {
                extra.filling_codes = comma_list(value());
            } else if (arg == "--filling-sizes") {
                extra.filling_sizes.clear();
                for (const std::string& d : comma_list(value())) extra.filling_sizes.push_back(std::stoul(d));
            } else if (arg == "--filling-rates") {
                extra.filling_rates.clear();
                for (const std::string& p : comma_list(value())) extra.filling_rates.push_back(std::stod(p));
            } else if (arg == "--filling-spans") {
                extra.filling_spans = comma_list(value());
            } else if (arg == "--filling-warm") {
                extra.filling_warm = std::stoull(value());
            } else if (arg == "--filling-count") {
                extra.filling_count = std::stoull(value());
            } else {
                return false;
            }
            return true;
        },
        "[--only history,stream,filling,ler] [--ler-shots N] [--ler-perfect-last] [--stream-rounds N] "
        "[--filling-codes toric,surface] [--filling-sizes 5,7,9] [--filling-rates 0.005,0.01] [--filling-spans "
        "same,next,double] "
        "[--filling-warm N] [--filling-count N]");
    print_load_average();
    const auto t0 = Clock::now();
    GoalTally tally;
    bool clean = true;
    if (extra.only.count("history")) run_history(opt, tally, clean);
    if (extra.only.count("stream")) run_stream(opt, extra, tally, clean);
    if (extra.only.count("filling")) run_filling(opt, extra, tally, clean);
    if (extra.only.count("ler")) run_ler(opt, extra, tally);
    std::printf("hot-path allocations once warm: %s; measurements below goal: %d of %d; total %.1f s\n",
                clean ? "none" : "SOME (a hot path allocates)", tally.below, tally.total, seconds_since(t0));
    return clean ? 0 : 1;
}
