// The tool server's round trip: decode_syndrome on a cached d = 5 surface code, pipelined from
// one client over pipes into run_mcp_server_on with 1 .. N workers; and BenchmarkSuite's cost
// over the bare decode loop that it times.
//
// The client keeps as many requests in flight as the server has workers (all of them busy, none
// refused), writes prebuilt request lines from one thread and reads the response lines on
// another, matching them by id; the writer spins while the window is full. Latency is from the write of a request line
// to the read of its response line; throughput is the requests answered per second.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark_suite.h"
#include "benchmark/ler_benchmark.h"
#include "harness/harness.h"
#include "server/mcp_server.h"
#include "server/time_budget.h"

namespace {

using namespace tarvex;
using namespace tarvex::bench;
using Clock = std::chrono::steady_clock;

/// Median round trip with every worker busy (microseconds).
constexpr double kGoalRoundTripP50Us = 20.0;
/// Throughput at W workers against W × the one-worker figure, up to the machine's cores.
constexpr double kGoalScalingEfficiency = 0.7;
/// BenchmarkSuite.run time over the bare loop of the decodes it times.
constexpr double kGoalSuiteOverhead = 0.10;

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        r = fds[0];
        w = fds[1];
    }
};

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, data, n);
        if (k <= 0) std::abort();
        data += k;
        n -= static_cast<std::size_t>(k);
    }
}

struct RoundTrip {
    double p50_us = 0, p99_us = 0, per_s = 0;
    bool all_ok = true;
};

/// Median time for a byte to pass around a ring of `hops` threads joined by pipes, each thread
/// asleep until its byte arrives: what `hops` hand-offs cost on this machine, with no work.
double ring_us(std::size_t hops, std::size_t rounds) {
    std::vector<Pipe> pipes(hops);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k + 1 < hops; ++k) {
        threads.emplace_back([&, k] {
            char c;
            for (std::size_t i = 0; i < rounds; ++i) {
                if (::read(pipes[k].r, &c, 1) != 1) std::abort();
                write_all(pipes[k + 1].w, &c, 1);
            }
        });
    }
    std::vector<double> us(rounds);
    char c = 'x';
    for (std::size_t i = 0; i < rounds; ++i) {
        const Clock::time_point t0 = Clock::now();
        write_all(pipes[0].w, &c, 1);
        if (::read(pipes[hops - 1].r, &c, 1) != 1) std::abort();
        us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    for (std::thread& t : threads) t.join();
    for (Pipe& p : pipes) {
        ::close(p.r);
        ::close(p.w);
    }
    std::sort(us.begin(), us.end());
    return us[rounds / 2];
}

/// A decode_syndrome call with `arguments`, or a ping when they are empty.
std::string request_line(std::uint64_t id, const std::string& arguments) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id);
    if (arguments.empty()) return head + ",\"method\":\"ping\"}\n";
    return head + ",\"method\":\"tools/call\",\"params\":{\"name\":\"decode_syndrome\",\"arguments\":" + arguments +
           "}}\n";
}

/// `total` pipelined requests (the first `untimed` not measured) with `window` in flight.
RoundTrip run_round_trips(std::size_t workers, const std::string& arguments, std::size_t total, std::size_t untimed) {
    Pipe in, out;
    server::ServerOptions options;
    options.input_fd = in.r;
    options.output_fd = out.w;
    options.workers = workers;
    std::thread server([&] {
        server::run_mcp_server_on(options);
        ::close(out.w);
    });

    std::vector<std::string> lines(total);
    for (std::size_t i = 0; i < total; ++i) lines[i] = request_line(i, arguments);
    std::vector<Clock::time_point> sent(total), received(total);
    std::atomic<std::size_t> in_flight{0};
    std::atomic<bool> all_ok{true};

    std::thread reader([&] {
        FILE* f = ::fdopen(out.r, "r");
        std::vector<char> buf(1 << 20);
        for (std::size_t n = 0; n < total; ++n) {
            if (std::fgets(buf.data(), static_cast<int>(buf.size()), f) == nullptr) std::abort();
            const Clock::time_point now = Clock::now();
            const char* id = std::strstr(buf.data(), "\"id\":");
            const std::size_t i = std::strtoull(id + 5, nullptr, 10);
            if (std::strstr(buf.data(), "\"result\"") == nullptr) all_ok = false;
            received[i] = now;
            in_flight.fetch_sub(1, std::memory_order_release);
        }
        std::fclose(f);
    });
    Clock::time_point start;
    for (std::size_t i = 0; i < total; ++i) {
        // The client spins for room rather than sleeping, so that its own hand-offs stay out of
        // the figures.
        while (in_flight.load(std::memory_order_acquire) >= workers) __builtin_ia32_pause();
        in_flight.fetch_add(1, std::memory_order_relaxed);
        if (i == untimed) start = Clock::now();
        sent[i] = Clock::now();
        write_all(in.w, lines[i].data(), lines[i].size());
    }
    reader.join();
    const double seconds = seconds_since(start);
    ::close(in.w);
    server.join();
    ::close(in.r);
    server::wait_for_budget_threads();

    std::vector<double> us;
    for (std::size_t i = untimed; i < total; ++i) {
        us.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], static_cast<double>(total - untimed) / seconds, all_ok};
}

std::string json_list(const CheckList& checks) {
    std::string s = "[";
    for (std::size_t c = 0; c < checks.size(); ++c) {
        s += c ? ",[" : "[";
        for (std::size_t k = 0; k < checks[c].size(); ++k) {
            if (k) s += ',';
            s += std::to_string(checks[c][k]);
        }
        s += "]";
    }
    return s + "]";
}

/// The suite's run against the same decodes in a bare loop: r decodes of every sampled shot.
double suite_overhead(const CheckList& checks, std::uint64_t n_samples, double* suite_s, double* bare_s) {
    BenchmarkSuite suite =
        benchmark_suite_new(checks, std::nullopt, n_samples, 42, 0.01, decoder_family(FamilyId::kBlossom).name).take();
    const auto [syndromes, defects] = benchmark_sample_syndromes(suite);
    const Count n = checks.size();
    const std::uint64_t r = benchmark_repetitions(n);
    std::vector<Byte> correction(suite.n_qubits);
    double best_suite = 1e30, best_bare = 1e30;
    for (int round = 0; round < 3; ++round) {
        Clock::time_point t0 = Clock::now();
        for (std::uint64_t s = 0; s < n_samples; ++s) {
            const std::span<const Byte> row(syndromes.data() + s * n, n);
            for (std::uint64_t k = 0; k < r; ++k) suite.decoder.decode_into(row, correction);
        }
        best_bare = std::min(best_bare, seconds_since(t0));
        t0 = Clock::now();
        (void)benchmark_suite_run(suite);
        best_suite = std::min(best_suite, seconds_since(t0));
    }
    *suite_s = best_suite;
    *bare_s = best_bare;
    return best_suite / best_bare - 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options defaults;
    const Options opt = parse_options("mcp_server_bench", argc, argv, defaults);
    // The d = 5 rotated surface code's checks of one type (the first twelve of the full code):
    // a matching graph, as the default union-find family needs.
    const LerCode rotated = ler_build_code(LerCodeKind::kRotatedSurface, 5);
    CheckList checks;
    for (std::size_t c = 0; c < 12; ++c) checks.add(rotated.check_to_qubits[c]);
    // Two defects of a single error on qubit 12.
    std::vector<int> syndrome(checks.size(), 0);
    for (std::size_t c = 0; c < checks.size(); ++c)
        for (const Index q : checks[c]) syndrome[c] ^= q == 12;
    std::string arguments = "{\"check_to_qubits\":" + json_list(checks) + ",\"syndrome\":[";
    for (std::size_t c = 0; c < syndrome.size(); ++c) {
        if (c) arguments += ',';
        arguments += std::to_string(syndrome[c]);
    }
    arguments += "]}";

    const std::size_t cores = std::thread::hardware_concurrency();
    const std::size_t total = opt.min_time >= 1.0 ? 40000 : 10000;
    std::printf("decode_syndrome round trip, d = 5 surface code (%zu checks, one type), one client, window = workers\n",
                checks.size());
    print_load_average();
    std::printf("goals: p50 < %.0f us with every worker busy; throughput >= %.0f %% of workers x one worker\n\n",
                kGoalRoundTripP50Us, 100 * kGoalScalingEfficiency);
    MarkdownTable md({{"workers"}, {"p50 µs (goal)"}, {"p99 µs"}, {"requests/s"}, {"vs workers × 1 worker (goal)"}});
    GoalTally tally;
    double one = 0;
    bool ok = true;
    for (std::size_t w = 1; w <= cores; w *= 2) {
        const RoundTrip rt = run_round_trips(w, arguments, total, 500);
        ok = ok && rt.all_ok;
        if (w == 1) one = rt.per_s;
        const double scale = rt.per_s / (one * static_cast<double>(w));
        tally.add(kGoalRoundTripP50Us, rt.p50_us);  // lower is better: goal as the measure
        tally.add(scale, kGoalScalingEfficiency);
        std::printf("workers %2zu  p50 %8.1f us (%s)  p99 %8.1f us  %10.0f req/s  scaling %.2f (%s)\n", w, rt.p50_us,
                    rt.p50_us <= kGoalRoundTripP50Us ? "ok" : "SLOW", rt.p99_us, rt.per_s, scale,
                    scale >= kGoalScalingEfficiency ? "ok" : "SLOW");
        md.add_row({std::to_string(w),
                    printf_text("%.1f (< %.0f)%s", rt.p50_us, kGoalRoundTripP50Us,
                                rt.p50_us <= kGoalRoundTripP50Us ? "" : " **SLOW**"),
                    printf_text("%.1f", rt.p99_us), printf_text("%.0f", rt.per_s),
                    printf_text("%.2f (>= %.2f)%s", scale, kGoalScalingEfficiency,
                                scale >= kGoalScalingEfficiency ? "" : " **SLOW**")});
    }

    // For reference: the transport alone, a ping answered by the worker without a tool.
    std::printf("\nping, for reference (no tool, no budget thread):\n");
    for (std::size_t w : {std::size_t{1}, cores}) {
        const RoundTrip rt = run_round_trips(w, "", total, 500);
        std::printf("workers %2zu  p50 %8.1f us  p99 %8.1f us  %10.0f req/s\n", w, rt.p50_us, rt.p99_us, rt.per_s);
        md.add_row({printf_text("ping, %zu", w), printf_text("%.1f", rt.p50_us), printf_text("%.1f", rt.p99_us),
                    printf_text("%.0f", rt.per_s), ""});
    }

    // The floor that thread hand-offs set here: a decode request passes six (client to reader,
    // reader to worker, worker to budget thread and back, worker to writer, writer to client), a
    // ping four.
    const double ring6 = ring_us(6, 20000), ring4 = ring_us(4, 20000);
    std::printf("\nhand-offs between sleeping threads, no work: 6 in %.1f us, 4 in %.1f us (median)\n", ring6, ring4);
    md.add_row({"6 hand-offs, no work", printf_text("%.1f", ring6), "", "", ""});
    md.add_row({"4 hand-offs, no work", printf_text("%.1f", ring4), "", "", ""});

    double suite_s = 0, bare_s = 0;
    const double overhead = suite_overhead(checks, 10000, &suite_s, &bare_s);
    tally.add(kGoalSuiteOverhead, overhead);
    std::printf(
        "\nBenchmarkSuite.run, blossom on the same code, 10000 samples x %llu repetitions: %.3f s against "
        "%.3f s for the bare loop: +%.1f %% (goal < %.0f %%) %s\n",
        static_cast<unsigned long long>(benchmark_repetitions(checks.size())), suite_s, bare_s, 100 * overhead,
        100 * kGoalSuiteOverhead, overhead < kGoalSuiteOverhead ? "ok" : "SLOW");
    if (opt.markdown) {
        std::printf("\n");
        md.print();
        std::printf(
            "\n| BenchmarkSuite.run | bare loop | overhead (goal) |\n|---|---|---|\n| %.3f s | %.3f s | "
            "%.1f %% (< %.0f %%)%s |\n",
            suite_s, bare_s, 100 * overhead, 100 * kGoalSuiteOverhead,
            overhead < kGoalSuiteOverhead ? "" : " **SLOW**");
    }
    std::printf("\n%d of %d figures short of their goals\n", tally.below, tally.total);
    return ok ? 0 : 1;
}
