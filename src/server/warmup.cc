#include "server/warmup.h"

#include <chrono>
#include <optional>

#include "bp/bp_osd.h"
#include "core/check_list.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_verified.h"

namespace tarvex::server {
namespace {

const CheckList& warmup_checks() {
    static const CheckList checks{{0, 1}, {1, 2}};
    return checks;
}
constexpr Count kWarmupQubits = 3;
constexpr std::array<Byte, 2> kWarmupSyndrome{1, 0};

/// Times build() plus one decode; nothing when the build gives no decoder. The decoder is
/// released after the second clock reading.
template <class Build, class Decode>
std::optional<double> time_backend(Build build, Decode decode) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto decoder = build();
    if (!decoder) return std::nullopt;
    (void)decode(*decoder, std::span<const Byte>(kWarmupSyndrome));
    const Clock::time_point end = Clock::now();
    if (end < start) return 0.0;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

void WarmupState::store(WarmupLatencies latencies) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return;
    prewarmed_ = true;
    latencies_ = std::move(latencies);
}

bool WarmupState::prewarmed() {
    auto guard = mutex_.lock();
    return !guard.poisoned() && prewarmed_;
}

WarmupSnapshot WarmupState::snapshot() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return {};
    return {prewarmed_, latencies_};
}

void WarmupState::poison_for_test() { mutex_.poison_for_test(); }

WarmupState& warmup_state() {
    static WarmupState* state = new WarmupState();
    return *state;
}

WarmupLatencies run_warmup_backends() {
    WarmupLatencies out;
    const auto add = [&](const char* name, std::optional<double> latency) {
        if (latency) out.emplace_back(name, *latency);
    };
    add("FAST_UNION_FIND",
        time_backend(
            [] {
                auto r = union_find_decoder_new(warmup_checks(), kWarmupQubits);
                return r.ok() ? std::optional<UnionFindDecoder>(r.take()) : std::nullopt;
            },
            [](const UnionFindDecoder& d, std::span<const Byte> s) { return decode_to_vec(d, s.data(), s.size()); }));
    add("EXACT_BLOSSOM",
        time_backend(
            [] {
                return std::optional<BlossomDecoder>(blossom_decoder_new(warmup_checks(), kWarmupQubits, std::nullopt));
            },
            [](const BlossomDecoder& d, std::span<const Byte> s) { return blossom_decode(d, d.graph, s); }));
    add("SPARSE_BLOSSOM",
        time_backend(
            [] {
                return std::optional<SparseBlossomDecoder>(
                    sparse_blossom_decoder_new(warmup_checks(), kWarmupQubits, std::nullopt));
            },
            [](const SparseBlossomDecoder& d, std::span<const Byte> s) { return sparse_blossom_decode(d, s); }));
    add("BPOSD", time_backend(
                     [] {
                         auto r = bposd_decoder_new(warmup_checks(), kWarmupQubits, 0.01, BpMethod::kExact, 0);
                         return r.ok() ? std::optional<BPOSDDecoder>(r.take()) : std::nullopt;
                     },
                     [](const BPOSDDecoder& d, std::span<const Byte> s) { return bposd_decode(d, s); }));
    return out;
}

void mcp_warmup_thread(Channel<bool>::Sender done) {
    try {
        warmup_state().store(run_warmup_backends());
    } catch (...) {
        // A failing backend leaves the record as it was; the server is still told.
    }
    done.send(true);
}

}  // namespace tarvex::server
