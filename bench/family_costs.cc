// The family table's cost estimates (by default on each family's cost cases, the matching
// families'; any family with a decoder of its own, at its defaults, when named) against what one
// build and one decode really take, each measurement in a child process of its own (so that
// every build and decode starts from a fresh heap and empty per-thread work areas, as on a new
// budget thread of the tool server):
//
//   - the decoder's bytes: resident memory held after the build, and the peak during it;
//   - the decode's bytes: the peak resident memory during one decode above what was resident
//     before it (the first decode, which grows every work area; the pool's threads running);
//   - the decode's seconds: processor time on one core (a pool of one thread), the first decode
//     and the mean of the decodes after it (what a batch or a benchmark repeats).
//
// Syndromes: every check lit with probability f (toric codes: one more flipped when the count is
// odd). A cost case's row is labelled by the family's name followed by the case's suffix (the
// cases are the family records'). A row is marked LOW where an estimate falls below its
// measurement, and the program then exits 1. The rows are printed as a Markdown table as they
// finish.
//
// Besides the matching graphs of the harness, codes whose structure the estimates must read
// (what a careless or hostile caller sends):
//   star      d checks [0, i + 1]: qubit 0 in every check, a matching graph of every pair of
//             checks; every decode ends in the GF(2) elimination (qubit 0 is a hyperedge);
//   hub       a chain of d checks [q, q + 1] and one check of all its d + 1 qubits: a check with a
//             neighbour in every other, every qubit in three checks (the elimination again);
//   oddtoric  the toric code of size d with an odd number of checks lit: no correction exists,
//             and the decode ends in the elimination of the whole code;
//   twochains two chains of d checks each: defects in both make the sparse decode match every
//             pair.
//
//   family_costs [--families rep,planar,toric,star,hub,oddtoric,twochains] [--sizes ...]
//                [--rates 0.01,0.1,0.25,0.5] [--seed N]
//                [--decoders NAME,...]   (family names, or a name and a cost case's suffix)
//
// With no --families/--sizes, the default cases: chains of 100 to 20,000 qubits, planar codes of
// d = 9 to 101 and toric codes of L = 10 to 100, each at 1, 10, 25 and 50 % of the checks lit;
// then stars of 300 and 1,000 checks (the network-weighted family's features of every pair of
// checks take 0.8 GB at 1,000), hub chains of 1,000 to 10,000, odd tori of L = 20 to 100 and pairs
// of chains of 1,000 and 5,000 checks, at 1 and 10 %.
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "composite/decoder_family.h"
#include "core/env.h"
#include "core/matching_weight.h"
#include "core/pool.h"
#include "harness/harness.h"
#include "server/decode_admission.h"

namespace {

using namespace tarvex::bench;
using tarvex::Byte;
using tarvex::Count;
using tarvex::DecodeCost;
using tarvex::DecoderFamily;
using tarvex::FamilyId;
using tarvex::FamilyParameters;

/// A family as the tool server builds it, with the parameters of the request.
struct Decoder {
    std::string label;
    FamilyId id;
    FamilyParameters parameters;
    /// Measured when no decoder is named.
    bool by_default = false;
};

/// Every family with a decoder of its own: its cost cases, measured by default, labelled by its
/// name and the case's suffix; a family without any at its defaults, measured when named.
std::vector<Decoder> all_decoders() {
    std::vector<Decoder> out;
    for (const DecoderFamily& f : tarvex::decoder_families()) {
        if (f.decodes_as != f.id || f.build == nullptr) continue;
        for (const tarvex::CostCase& c : f.cost_cases) {
            out.push_back({std::string(f.name) + std::string(c.suffix), f.id, c.parameters, true});
        }
        if (f.cost_cases.empty()) out.push_back({std::string(f.name), f.id, {}, false});
    }
    return out;
}

/// What one child measured.
struct Measured {
    Count defects = 0;
    /// Defects times the search breadth.
    double search_edges = 0;
    double build_held = 0, build_peak = 0, decode_peak = 0, first_s = 0, warm_s = 0;
    /// Resident memory still held after the decode (its work areas, the pool's search areas).
    double decode_held = 0;
    DecodeCost estimate;
};

/// A /proc/self/status entry in bytes.
double status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, n, key) == 0) return std::stod(line.substr(n)) * 1024.0;
    }
    die(std::string("no ") + key + " in /proc/self/status");
}

/// Gives the heap's free pages back (those the parent left too), then sets the peak resident
/// size back to the present one.
void reset_peak() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

/// A code of the harness, or one of the structures above.
Code cost_code(const std::string& family, unsigned d) {
    std::vector<std::vector<tarvex::Index>> checks;
    if (family == "star") {
        for (tarvex::Index i = 0; i < d; ++i) checks.push_back({0, i + 1});
        return code_from_checks(family, d, checks, Count{d} + 1);
    }
    if (family == "hub" || family == "twochains") {
        for (tarvex::Index q = 0; q < d; ++q) checks.push_back({q, q + 1});
        std::vector<tarvex::Index> other;
        for (tarvex::Index q = 0; q <= d; ++q) other.push_back(family == "hub" ? q : d + 1 + q);
        if (family == "hub") {
            checks.push_back(other);
            return code_from_checks(family, d, checks, Count{d} + 1);
        }
        for (tarvex::Index q = 0; q < d; ++q) checks.push_back({other[q], other[q + 1]});
        return code_from_checks(family, d, checks, 2 * Count{d} + 2);
    }
    if (family == "oddtoric") {
        Code code = toric_code(d);
        code.family = family;
        return code;
    }
    return make_code(family, d);
}

std::vector<Byte> lit_syndrome(const Code& code, double f, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution lit(f);
    std::vector<Byte> s(code.checks.size());
    Count ones = 0;
    for (Byte& b : s) {
        b = lit(rng) ? 1 : 0;
        ones += b;
    }
    if (code.family == "toric" && ones % 2 == 1) s.back() ^= 1;     // no boundary: an even count
    if (code.family == "oddtoric" && ones % 2 == 0) s.back() ^= 1;  // and an odd one, which no error makes
    return s;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// The memory child's work: one build and one decode with the whole pool, measured.
void measure_memory(const Code& code, const Decoder& decoder, const std::vector<Byte>& syndrome, Measured& m) {
    const DecoderFamily& family = tarvex::decoder_family(decoder.id);
    // Here, not in the parent: an estimate reads the pool's size, which the time child sets.
    m.estimate = family.cost(tarvex::server::code_size(code.checks, code.n_qubits, syndrome), decoder.parameters);
    // The pool's threads are running in the server before any request.
    tarvex::run_pieces(static_cast<Count>(4 * tarvex::pool_concurrency()), 1, [](tarvex::Piece) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its threads settled
    tarvex::CheckList checks = code.checks;
    reset_peak();
    const double before_build = status_bytes("VmRSS:");
    tarvex::Result<tarvex::StageDecoder> built = family.build(std::move(checks), code.n_qubits, decoder.parameters);
    if (!built.ok()) die(decoder.label + ": " + built.error());
    m.build_peak = status_bytes("VmHWM:") - before_build;
    reset_peak();
    const double before_decode = status_bytes("VmRSS:");
    m.build_held = before_decode - before_build;
    const std::vector<Byte> correction = built.value().decode(syndrome);
    m.decode_peak = status_bytes("VmHWM:") - before_decode;
    malloc_trim(0);
    m.decode_held = status_bytes("VmRSS:") - before_decode;
    // No correction reproduces an odd count on the torus.
    if (code.family != "oddtoric" && !reproduces(code, syndrome.data(), correction.data())) {
        die(decoder.label + ": a correction is wrong");
    }
}

/// The time child's work: on one core (a pool of one thread, so the searches run on the calling
/// thread), the first decode, then the mean of the decodes that follow it (at least three, and
/// for at least 20 ms: what a batch or a benchmark repeats), in processor time of the thread.
void measure_time(const Code& code, const Decoder& decoder, const std::vector<Byte>& syndrome, Measured& m) {
    setenv("TARVEX_NUM_THREADS", "1", 1);
    const DecoderFamily& family = tarvex::decoder_family(decoder.id);
    tarvex::Result<tarvex::StageDecoder> built = family.build(code.checks, code.n_qubits, decoder.parameters);
    if (!built.ok()) die(decoder.label + ": " + built.error());
    const tarvex::StageDecoder& stage = built.value();
    std::vector<Byte> correction(stage.n_qubits());
    double t0 = thread_cpu_seconds();
    stage.decode_into(syndrome, correction);
    m.first_s = thread_cpu_seconds() - t0;
    int runs = 0;
    t0 = thread_cpu_seconds();
    double spent = 0;
    while (runs < 3 || spent < 0.02) {
        stage.decode_into(syndrome, correction);
        ++runs;
        spent = thread_cpu_seconds() - t0;
    }
    m.warm_s = spent / runs;
}

/// Runs one measurement in a child process and reads its figures back.
template <class Measure>
void in_child(Measure&& measure, const std::string& what, Measured& m) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(fds[0]);
        measure(m);
        const ssize_t written = write(fds[1], &m, sizeof m);
        _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 3);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], &m, sizeof m);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("the child measuring " + what + " failed");
    }
}

Measured measure(const Code& code, const Decoder& decoder, const std::vector<Byte>& syndrome) {
    Measured m;
    m.defects = tarvex::server::lit_bytes(syndrome);
    m.search_edges = static_cast<double>(m.defects) *
                     static_cast<double>(tarvex::search_breadth(m.defects, 12, tarvex::blossom_k_mult_setting()));
    const std::string what = decoder.label + " on " + code.family + " " + std::to_string(code.d);
    in_child([&](Measured& out) { measure_memory(code, decoder, syndrome, out); }, what, m);
    in_child([&](Measured& out) { measure_time(code, decoder, syndrome, out); }, what, m);
    return m;
}

std::string mb(double bytes) { return printf_text("%.2f", bytes / 1e6); }

/// "estimate / measured" with " **LOW**" when the estimate is below it.
std::string against(double estimate, double measured, const char* unit_format, double unit, bool& low) {
    const bool below = estimate < measured;
    low = low || below;
    return printf_text(unit_format, estimate / unit) + " / " + printf_text(unit_format, measured / unit) +
           (below ? " **LOW**" : "");
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    defaults.rates = {0.01, 0.10, 0.25, 0.50};
    std::vector<std::string> wanted;
    const Options opt = parse_options(
        "family_costs", argc, argv, defaults,
        [&](const std::string& arg, const std::function<std::string()>& value) {
            if (arg != "--decoders") return false;
            wanted = comma_list(value());
            return true;
        },
        "[--decoders NAME,...] (family names, or a name and a cost case's suffix)");
    // By default the families' cost cases; any other family at its defaults when named.
    std::vector<Decoder> decoders;
    for (const Decoder& d : all_decoders()) {
        const bool named = std::find(wanted.begin(), wanted.end(), d.label) != wanted.end();
        if (named || (wanted.empty() && d.by_default)) decoders.push_back(d);
    }
    std::vector<Case> list;
    if (opt.families == defaults.families && opt.sizes == defaults.sizes) {
        for (const double f : opt.rates) {
            for (const unsigned n : {100u, 1000u, 5000u, 10000u, 20000u}) list.push_back({"rep", n, f});
            for (const unsigned d : {9u, 25u, 51u, 101u}) list.push_back({"planar", d, f});
            for (const unsigned d : {10u, 26u, 50u, 100u}) list.push_back({"toric", d, f});
        }
        for (const double f : {0.01, 0.10}) {
            for (const unsigned n : {300u, 1000u}) list.push_back({"star", n, f});
            for (const unsigned n : {1000u, 3000u, 10000u}) list.push_back({"hub", n, f});
            for (const unsigned d : {20u, 50u, 100u}) list.push_back({"oddtoric", d, f});
            for (const unsigned n : {1000u, 5000u}) list.push_back({"twochains", n, f});
        }
    } else {
        list = cases(opt);
    }
    // The parent starts no pool (its children could not use one forked from it).
    std::printf(
        "family_costs: estimate / measured for one build and one decode, each in a process of its own; "
        "TARVEX_NUM_THREADS=%s, %ld processors, seed %llu\n",
        threads_setting(), sysconf(_SC_NPROCESSORS_ONLN), static_cast<unsigned long long>(opt.seed));
    print_load_average();
    std::printf(
        "| decoder | code | size | lit | checks | defects | decoder MB held (peak) | build estimate MB | "
        "decode MB: estimate / peak | decode ms: estimate / warm | first decode ms | MB held after | search edges | "
        "peak bytes / edge | warm µs / edge |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    bool low = false;
    for (const Decoder& decoder : decoders) {
        for (const Case& c : list) {
            const Code code = cost_code(c.family, c.d);
            const std::vector<Byte> syndrome = lit_syndrome(code, c.p, case_seed(opt.seed, c.family, c.d, c.p));
            const Measured m = measure(code, decoder, syndrome);
            bool row_low = false;
            const std::string held = mb(m.build_held) + " (" + mb(m.build_peak) + ")";
            // The build's peak is reserved with the decode's bytes while a decoder is built.
            const std::string build = printf_text("%.2f", m.estimate.build_bytes / 1e6) +
                                      (m.estimate.build_bytes < m.build_held ||
                                               m.estimate.build_bytes + m.estimate.decode_bytes < m.build_peak
                                           ? " **LOW**"
                                           : "");
            row_low = build.find("LOW") != std::string::npos;
            const std::string decode_bytes = against(m.estimate.decode_bytes, m.decode_peak, "%.2f", 1e6, row_low);
            const std::string seconds = against(m.estimate.seconds, m.warm_s, "%.4g", 1e-3, row_low);
            low = low || row_low;
            const std::vector<std::string> cells{decoder.label,
                                                 c.family,
                                                 std::to_string(c.d),
                                                 printf_text("%.2f", c.p),
                                                 std::to_string(code.checks.size()),
                                                 std::to_string(m.defects),
                                                 held,
                                                 build,
                                                 decode_bytes,
                                                 seconds,
                                                 printf_text("%.4g", 1e3 * m.first_s),
                                                 mb(m.decode_held),
                                                 printf_text("%.0f", m.search_edges),
                                                 printf_text("%.0f", m.decode_peak / std::max(1.0, m.search_edges)),
                                                 printf_text("%.3f", 1e6 * m.warm_s / std::max(1.0, m.search_edges))};
            std::string line = "|";
            for (const std::string& cell : cells) line += " " + cell + " |";
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    if (low) std::printf("\nsome estimates are below their measurements (LOW)\n");
    return low ? 1 : 0;
}
