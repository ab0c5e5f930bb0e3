#include "server/warmup.h"

#include <chrono>
#include <optional>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/stage_decoder.h"
#include "server/info_tools.h"

namespace tarvex::server {
namespace {

const CheckList& warmup_checks() {
    static const CheckList checks{{0, 1}, {1, 2}};
    return checks;
}
constexpr Count kWarmupQubits = 3;
constexpr std::array<Byte, 2> kWarmupSyndrome{1, 0};

/// Builds `family`'s decoder (default parameters) and decodes once: the microseconds both took,
/// or nothing when the build gives no decoder. The decoder is released after the second clock
/// reading.
std::optional<double> time_family(const DecoderFamily& family) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Result<StageDecoder> decoder = decoding_family(family).build(warmup_checks(), kWarmupQubits, FamilyParameters{});
    if (!decoder.ok()) return std::nullopt;
    (void)decoder.value().decode(std::span<const Byte>(kWarmupSyndrome));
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
    for (const DecoderFamily& family : decoder_families()) {
        if (!family.warmed_up) continue;
        if (const std::optional<double> latency = time_family(family)) {
            out.emplace_back(std::string(family.health.name), *latency);
        }
    }
    return out;
}

void mcp_warmup_thread(Channel<bool>::Sender done) {
    try {
        warmup_state().store(run_warmup_backends());
    } catch (...) {
        // A failing backend leaves the record as it was; the server is still told.
    }
    // The GPU probe that get_backend_health reuses, made here rather than on the reading thread.
    (void)refresh_gpu_probe();
    done.send(true);
}

}  // namespace tarvex::server
