/*
 * Helpers shared by the window decoders: picking a mode from which optional inputs were given,
 * building the engine and union-find fallback together, and turning a ring of bit-packed rounds
 * into detector events by unpacking each round and differencing the sequence.
 */
#include "multiround/legacy_window.h"

#include <utility>

#include "core/bitpack.h"
#include "utils/utils.h"

namespace tarvex {

WindowMode choose_window_mode(bool check_types_given, bool p_data_given, bool p_meas_given) {
    // Only all three inputs or none of them is a valid choice. Any partial set falls through to
    // kMixed.
    if (check_types_given && p_data_given && p_meas_given) return WindowMode::kSpaceTime;
    if (!check_types_given && !p_data_given && !p_meas_given) return WindowMode::kLegacy;
    return WindowMode::kMixed;
}

Result<SpaceTimeParts> space_time_parts_new(CheckList check_to_qubits, CheckTypes check_types,
                                            std::optional<Count> n_qubits, Count window, std::vector<double> p_data,
                                            std::vector<double> p_meas) {
    // The engine is built first, so its error wins. check_to_qubits is passed here as an lvalue
    // and moved only into the fallback.
    Result<SpaceTimeDecoder> engine = space_time_decoder_new(check_to_qubits, std::move(check_types), n_qubits, window,
                                                             std::move(p_data), std::move(p_meas));
    if (!engine) return Error{engine.error()};
    Result<UnionFindDecoder> fallback = union_find_decoder_new(std::move(check_to_qubits), n_qubits);
    if (!fallback) return Error{fallback.error()};
    return SpaceTimeParts{engine.take(), fallback.take()};
}

std::vector<std::vector<Byte>> packed_detector_history(const RoundRing<std::uint64_t>& rounds, Count n_checks) {
    std::vector<std::vector<Byte>> unpacked;
    unpacked.reserve(static_cast<std::size_t>(rounds.size()));
    for (Count age = 0; age < rounds.size(); ++age) {
        // Each round is unpacked into exactly n_checks bytes before differencing.
        std::vector<Byte> round(static_cast<std::size_t>(n_checks));
        unpack_bits(rounds.row(age), round);
        unpacked.push_back(std::move(round));
    }
    return compute_detector_differences(unpacked);
}

}  // namespace tarvex
