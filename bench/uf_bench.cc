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
// correction of the single-shot pool is checked against its syndrome before timing. The global
// operator new/delete are replaced by counting versions: once a scratch has grown, the two
// single-shot paths must allocate nothing per shot, and the program fails when they do.
//
//   uf_bench [--min-time SEC] [--families rep,ring,toric] [--sizes 11,25,41]
//            [--rates 0.01,0.05,0.1] [--seed N] [--markdown]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/pool.h"
#include "core/types.h"
#include "tarvex_decoder_v3.h"
#include "union_find/batch.h"
#include "union_find/uf_core.h"
#include "utils/utils.h"

// ---------------------------------------------------------------------------------------------
// Counting allocator: every operator new of the program goes through here. The per-thread count
// lets the single-shot loops be checked while the pool's threads sit idle elsewhere.

namespace {
std::atomic<std::uint64_t> g_allocations{0};
thread_local std::uint64_t t_allocations = 0;

void* counted_alloc(std::size_t n) noexcept {
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t al) noexcept {
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = std::max(static_cast<std::size_t>(al), sizeof(void*));
    const std::size_t size = (std::max<std::size_t>(n, 1) + a - 1) / a * a;
    return std::aligned_alloc(a, size);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t al) {
    if (void* p = counted_aligned_alloc(n, al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
    if (void* p = counted_aligned_alloc(n, al)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(n, al);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using tarvex::Byte;
using tarvex::CheckList;
using tarvex::Count;
using tarvex::Index;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "uf_bench: %s\n", message.c_str());
    std::exit(2);
}

// ---------------------------------------------------------------------------------------------
// Codes: every check has the same width, so the C interface's flat form takes them as they are.

struct Code {
    std::string family;
    unsigned d = 0;
    CheckList checks;
    Count n_qubits = 0;
    std::size_t width = 0;
};

Code from_generated(const std::string& family, unsigned d, tarvex::Result<tarvex::GeneratedCode> generated) {
    if (!generated.ok()) die(family + ": " + generated.error());
    tarvex::GeneratedCode g = generated.take();
    if (g.checks.empty()) die(family + ": no checks at d = " + std::to_string(d));
    Code code{family, d, CheckList::from_nested(g.checks), g.n_qubits, g.checks.front().size()};
    return code;
}

/// Vertex checks of an L x L torus: qubit 2v is the edge from vertex v to its right neighbour,
/// qubit 2v + 1 the edge to the vertex below, so every qubit lies in exactly two checks.
Code toric_code(unsigned L) {
    std::vector<std::vector<Index>> checks(static_cast<std::size_t>(L) * L);
    for (unsigned r = 0; r < L; ++r) {
        for (unsigned c = 0; c < L; ++c) {
            const Index v = r * L + c;
            const Index right = 2 * v, down = 2 * v + 1;
            checks[v].push_back(right);
            checks[v].push_back(down);
            checks[r * L + (c + 1) % L].push_back(right);
            checks[((r + 1) % L) * L + c].push_back(down);
        }
    }
    return Code{"toric", L, CheckList::from_nested(checks), Count{2} * L * L, 4};
}

Code make_code(const std::string& family, unsigned d) {
    if (family == "rep") return from_generated(family, d, tarvex::generate_repetition_code_checks(d));
    if (family == "ring") return from_generated(family, d, tarvex::generate_ring_code_checks(d));
    if (family == "toric") return toric_code(d);
    die("unknown family " + family + " (rep, ring, toric)");
}

// ---------------------------------------------------------------------------------------------
// Sampling: independent flips with probability p, drawn as geometric gaps so that large batches
// cost about n·p draws per shot; s_i = XOR of e_q over the qubits q of check i.

class Sampler {
  public:
    Sampler(const Code& code, double p, std::uint64_t seed)
        : code_(code), p_(p), log_q_(std::log1p(-p)), rng_(seed), error_(code.n_qubits) {}

    /// Fills `rows` syndromes of n_checks bytes each; returns the total number of defects.
    Count fill(Byte* out, Count rows) {
        const std::size_t n_checks = code_.checks.size();
        Count defects = 0;
        for (Count r = 0; r < rows; ++r) {
            std::fill(error_.begin(), error_.end(), Byte{0});
            for (Count q = next_gap(); q < code_.n_qubits; q += 1 + next_gap()) error_[q] = 1;
            Byte* s = out + r * n_checks;
            for (std::size_t i = 0; i < n_checks; ++i) {
                Byte bit = 0;
                for (const Index q : code_.checks[i]) bit ^= error_[q];
                s[i] = bit;
                defects += bit;
            }
        }
        return defects;
    }

  private:
    Count next_gap() {
        if (p_ <= 0.0) return code_.n_qubits;
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        const double g = std::floor(std::log1p(-u) / log_q_);
        return g >= static_cast<double>(code_.n_qubits) ? code_.n_qubits : static_cast<Count>(g);
    }

    const Code& code_;
    double p_;
    double log_q_;
    std::mt19937_64 rng_;
    std::vector<Byte> error_;
};

/// True when H·c = s for the correction c of syndrome s.
bool reproduces(const Code& code, const Byte* syndrome, const Byte* correction) {
    for (std::size_t i = 0; i < code.checks.size(); ++i) {
        Byte bit = 0;
        for (const Index q : code.checks[i]) bit ^= correction[q];
        if (bit != (syndrome[i] & 1)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Goal figures. One decode costs a fixed part, a sweep over the syndrome and the correction
// (linear in the check count), and cluster growth and peeling per defect: a decode whose work
// per round follows the cluster boundaries stays near-linear in the defects on every family.
// The constants are targets for one core of a current x86-64 server (150 ns per defect is what
// the one-dimensional families reach at their densest); a case below its goal is marked "SLOW".
// A batch should reach the single-shot goal on every pool thread at 85 % parallel efficiency.

constexpr double kGoalBaseNs = 60.0;
constexpr double kGoalPerCheckNs = 0.5;
constexpr double kGoalPerDefectNs = 150.0;
constexpr double kGoalParallelEfficiency = 0.85;

double single_goal(const Code& code, double mean_defects) {
    const double ns =
        kGoalBaseNs + kGoalPerCheckNs * static_cast<double>(code.checks.size()) + kGoalPerDefectNs * mean_defects;
    return 1e9 / ns;
}

// ---------------------------------------------------------------------------------------------
// Measurements.

struct Timed {
    double shots_per_s = 0;
    Count shots = 0;
    std::uint64_t allocations = 0;  ///< On the calling thread during the timed loop.
};

/// Runs decode_one over the pool of syndromes, cycling, in five blocks of min_time / 5 each, and
/// keeps the best block's rate (the least disturbed by whatever else the machine runs). Counts the
/// calling thread's allocations over all blocks.
template <class F>
Timed time_single(Count pool_rows, double min_time, F&& decode_one) {
    for (Count i = 0; i < std::min<Count>(pool_rows, 64); ++i) decode_one(i);  // grow the work area
    constexpr int kBlocks = 5;
    constexpr int kShotsPerClockRead = 64;
    Timed out;
    const std::uint64_t a0 = t_allocations;
    Count next = 0;
    for (int b = 0; b < kBlocks; ++b) {
        Count shots = 0;
        double elapsed = 0;
        const auto t0 = Clock::now();
        do {
            for (int k = 0; k < kShotsPerClockRead; ++k) {
                decode_one(next);
                if (++next == pool_rows) next = 0;
            }
            shots += kShotsPerClockRead;
            elapsed = seconds_since(t0);
        } while (elapsed < min_time / kBlocks);
        out.shots += shots;
        out.shots_per_s = std::max(out.shots_per_s, static_cast<double>(shots) / elapsed);
    }
    out.allocations = t_allocations - a0;
    return out;
}

double per_shot(std::uint64_t allocations, Count shots) {
    return static_cast<double>(allocations) / static_cast<double>(shots);
}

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

struct Options {
    double min_time = 0.25;
    std::vector<std::string> families{"rep", "ring", "toric"};
    std::vector<unsigned> sizes{11, 25, 41};
    std::vector<double> rates{0.01, 0.05, 0.10};
    std::uint64_t seed = 20260611;
    bool markdown = false;
};

/// The single-shot pool: enough distinct shots that the loop does not replay a few syndromes.
constexpr Count kPoolRows = 4096;
/// Batch size: about 0.15 s of pool work, within [2·10^4, 2·10^6] rows and 256 MB of syndromes.
Count batch_rows_for(double single_shots_per_s, std::size_t threads, Count n_checks) {
    double rows = single_shots_per_s * static_cast<double>(threads) * 0.15;
    rows = std::clamp(rows, 2e4, 2e6);
    const double cap = 256e6 / static_cast<double>(std::max<Count>(n_checks, 1));
    return static_cast<Count>(std::min(rows, cap));
}

CaseResult run_case(const std::string& family, unsigned d, double p, const Options& opt) {
    CaseResult res;
    const Code code = make_code(family, d);
    const Count n_checks = code.checks.size();
    res.family = family;
    res.d = d;
    res.p = p;
    res.n_qubits = code.n_qubits;
    res.n_checks = n_checks;

    auto built = tarvex::union_find_decoder_new(code.checks, code.n_qubits);
    if (!built.ok()) die(family + ": " + built.error());
    const tarvex::UnionFindDecoder graph = built.take();

    TarvexFastDecoder* handle = tarvex_fast_decoder_create(code.checks.ids.data(), n_checks, code.width, code.n_qubits);
    if (handle == nullptr) die(family + ": tarvex_fast_decoder_create refused the checks");
    TarvexScratch* work = tarvex_create_scratch();
    if (work == nullptr) die("tarvex_create_scratch failed");

    // Seed per case, so that a case gives the same syndromes whatever else runs.
    const std::uint64_t seed =
        opt.seed ^ (std::hash<std::string>{}(family) + 0x9E3779B97F4A7C15ull * d + static_cast<std::uint64_t>(p * 1e6));
    Sampler sampler(code, p, seed);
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
        std::vector<Byte> c = tarvex::decode_to_vec(graph, pool.data() + i * n_checks, n_checks);
        if (c.size() != code.n_qubits) die("decode_to_vec returned a wrong length");
    });
    res.to_vec_shots_per_s = to_vec.shots_per_s;
    res.to_vec_allocs_per_shot = per_shot(to_vec.allocations, to_vec.shots);

    // Batch: distinct sampled rows, best of two runs of uf_batch_decode.
    const std::size_t threads = tarvex::pool_concurrency();
    res.batch_rows = batch_rows_for(res.into.shots_per_s, threads, n_checks);
    std::vector<Byte> batch(res.batch_rows * n_checks);
    sampler.fill(batch.data(), res.batch_rows);
    double best = 0;
    std::vector<Byte> out;
    for (int rep = 0; rep < 2; ++rep) {
        const auto t0 = Clock::now();
        out = tarvex::uf_batch_decode(graph, batch, res.batch_rows);
        best = std::max(best, static_cast<double>(res.batch_rows) / seconds_since(t0));
    }
    res.batch_shots_per_s = best;
    // The same rows into one output buffer that stays mapped between runs.
    std::vector<Byte> reused(res.batch_rows * code.n_qubits);
    best = 0;
    for (int rep = 0; rep < 3; ++rep) {  // the first run maps the buffer's pages
        const auto t0 = Clock::now();
        tarvex::decode_rows(graph, batch, n_checks, res.batch_rows, reused, tarvex::kPlainMinPiece);
        if (rep > 0) best = std::max(best, static_cast<double>(res.batch_rows) / seconds_since(t0));
    }
    res.rows_shots_per_s = best;
    if (reused != out) res.correct = false;
    for (Count i = 0; i < res.batch_rows; i += 97) {
        if (!reproduces(code, batch.data() + i * n_checks, out.data() + i * code.n_qubits)) res.correct = false;
    }

    res.goal_single = single_goal(code, res.mean_defects);
    res.goal_batch = res.goal_single * static_cast<double>(threads) * kGoalParallelEfficiency;

    tarvex_free_scratch(work);
    tarvex_fast_decoder_free(handle);
    return res;
}

// ---------------------------------------------------------------------------------------------
// Output.

std::string rate(double v) {
    char buf[32];
    if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
    } else if (v >= 1e3) {
        std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    }
    return buf;
}

const char* mark(double measured, double goal) { return measured >= goal ? "ok" : "SLOW"; }

void print_plain_header() {
    std::printf("%-5s %3s %4s %6s %6s %7s | %-22s | %-22s | %-22s | %-9s | %-8s | %s\n", "code", "d", "p", "qubits",
                "checks", "defects", "decode_into shots/s", "C handle shots/s", "uf_batch_decode", "reused", "to_vec",
                "allocs/shot");
    std::printf("%-5s %3s %4s %6s %6s %7s | %-22s | %-22s | %-22s | %-9s | %-8s | %s\n", "", "", "", "", "", "",
                "measured (goal)", "measured (goal)", "measured (goal)", "buffer", "shots/s", "hot; to_vec");
}

std::string versus(double measured, double goal) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%7s (%7s) %-4s", rate(measured).c_str(), rate(goal).c_str(), mark(measured, goal));
    return buf;
}

void print_plain(const CaseResult& r) {
    std::printf("%-5s %3u %4.2f %6llu %6llu %7.2f | %s | %s | %s | %9s | %8s | %.3g, %.3g; %.0f%s\n", r.family.c_str(),
                r.d, r.p, static_cast<unsigned long long>(r.n_qubits), static_cast<unsigned long long>(r.n_checks),
                r.mean_defects, versus(r.into.shots_per_s, r.goal_single).c_str(),
                versus(r.handle.shots_per_s, r.goal_single).c_str(), versus(r.batch_shots_per_s, r.goal_batch).c_str(),
                rate(r.rows_shots_per_s).c_str(), rate(r.to_vec_shots_per_s).c_str(),
                per_shot(r.into.allocations, r.into.shots), per_shot(r.handle.allocations, r.handle.shots),
                r.to_vec_allocs_per_shot, r.correct ? "" : "  WRONG CORRECTIONS");
    std::fflush(stdout);
}

std::string cell(double measured, double goal) {
    return rate(measured) + " / " + rate(goal) + (measured >= goal ? "" : " **SLOW**");
}

void print_markdown(const std::vector<CaseResult>& results, std::size_t threads) {
    std::printf(
        "\n| code | d | p | qubits | checks | mean defects | decode_into shots/s / goal | "
        "C handle shots/s / goal | uf_batch_decode shots/s / goal (%zu thr) | decode_rows, reused buffer | "
        "decode_to_vec shots/s | hot-path allocs |\n",
        threads);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const CaseResult& r : results) {
        std::printf("| %s | %u | %.2f | %llu | %llu | %.1f | %s | %s | %s | %s | %s | %llu |\n", r.family.c_str(), r.d,
                    r.p, static_cast<unsigned long long>(r.n_qubits), static_cast<unsigned long long>(r.n_checks),
                    r.mean_defects, cell(r.into.shots_per_s, r.goal_single).c_str(),
                    cell(r.handle.shots_per_s, r.goal_single).c_str(), cell(r.batch_shots_per_s, r.goal_batch).c_str(),
                    rate(r.rows_shots_per_s).c_str(), rate(r.to_vec_shots_per_s).c_str(),
                    static_cast<unsigned long long>(r.into.allocations + r.handle.allocations));
    }
}

template <class T, class Parse>
std::vector<T> parse_list(const std::string& text, Parse parse) {
    std::vector<T> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(parse(item));
    }
    if (out.empty()) die("empty list: " + text);
    return out;
}

Options parse_options(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--min-time") {
            opt.min_time = std::stod(value());
        } else if (arg == "--families") {
            opt.families = parse_list<std::string>(value(), [](const std::string& s) { return s; });
        } else if (arg == "--sizes") {
            opt.sizes = parse_list<unsigned>(value(), [](const std::string& s) { return unsigned(std::stoul(s)); });
        } else if (arg == "--rates") {
            opt.rates = parse_list<double>(value(), [](const std::string& s) { return std::stod(s); });
        } else if (arg == "--seed") {
            opt.seed = std::stoull(value());
        } else if (arg == "--markdown") {
            opt.markdown = true;
        } else {
            die("unknown argument " + arg +
                " (--min-time SEC, --families a,b, --sizes 11,25, --rates 0.01,0.1, --seed N, --markdown)");
        }
    }
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    const std::size_t threads = tarvex::pool_concurrency();
    std::printf(
        "uf_bench: union-find decode throughput; pool threads %zu (TARVEX_NUM_THREADS=%s), %.2f s per "
        "single-shot path (best of 5 blocks), %llu-shot single-shot pool, seed %llu\n",
        threads, std::getenv("TARVEX_NUM_THREADS") ? std::getenv("TARVEX_NUM_THREADS") : "unset", opt.min_time,
        static_cast<unsigned long long>(kPoolRows), static_cast<unsigned long long>(opt.seed));
    std::printf(
        "goal per shot: %.0f ns + %.1f ns x checks + %.0f ns x defects on one core; batch goal = single goal "
        "x %zu threads x %.0f %%\n\n",
        kGoalBaseNs, kGoalPerCheckNs, kGoalPerDefectNs, threads, kGoalParallelEfficiency * 100);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    print_plain_header();

    const auto t0 = Clock::now();
    std::vector<CaseResult> results;
    for (const std::string& family : opt.families) {
        for (const unsigned d : opt.sizes) {
            for (const double p : opt.rates) {
                results.push_back(run_case(family, d, p, opt));
                print_plain(results.back());
            }
        }
    }

    std::uint64_t hot_allocations = 0, hot_shots = 0;
    int slow = 0;
    bool correct = true;
    for (const CaseResult& r : results) {
        hot_allocations += r.into.allocations + r.handle.allocations;
        hot_shots += r.into.shots + r.handle.shots;
        slow += (r.into.shots_per_s < r.goal_single) + (r.handle.shots_per_s < r.goal_single) +
                (r.batch_shots_per_s < r.goal_batch);
        correct = correct && r.correct;
    }
    if (opt.markdown) print_markdown(results, threads);
    std::printf(
        "\nhot-path allocations after warm-up (decode_into + tarvex_decode_fast_handle): %llu over %llu shots "
        "(%s)\n",
        static_cast<unsigned long long>(hot_allocations), static_cast<unsigned long long>(hot_shots),
        hot_allocations == 0 ? "none per shot, as required" : "FAIL: the hot path allocates");
    std::printf("corrections reproduce their syndromes: %s; measurements below goal: %d of %zu; total %.1f s\n",
                correct ? "yes" : "NO", slow, 3 * results.size(), seconds_since(t0));
    return (hot_allocations == 0 && correct) ? 0 : 1;
}
