// The small interface that every decoder family offers to the shared drivers: its sizes, its
// work-area type and a decode of one syndrome span into one correction span. Batch drivers
// and the per-thread single-shot decode are written once against it.
//
// A family specialises DecoderTraits beside its decoder value type:
//
//     template <> struct DecoderTraits<MyDecoder> {
//         using WorkArea = MyScratch;   // default-constructible, grown by decode, reused
//         static Count n_checks(const MyDecoder&);
//         static Count n_qubits(const MyDecoder&);
//         static void decode(const MyDecoder&, std::span<const Byte> syndrome, WorkArea&,
//                            std::span<Byte> correction);   // correction: n_qubits bytes
//
//         // Optional, read by the runtime decoder (core/stage_decoder.h):
//         static constexpr StageLengths stage_lengths = StageLengths::kZeroFill;  // the default
//         static Count batch_min_piece(const MyDecoder&);  // shortest piece of a pool batch; 1 if absent
//         // A whole batch in one call (a device decoder's launch), instead of rows over the pool:
//         static void decode_batch(const MyDecoder&, std::span<const Byte> syndromes, Count batch,
//                                  std::span<Byte> corrections);
//     };
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "core/cancellation.h"
#include "core/errors.h"
#include "core/pool.h"
#include "core/types.h"
#include "core/work_area.h"

namespace tarvex {

template <class D>
struct DecoderTraits;

/// What a family's stage operations (core/stage_decoder.h) do with a syndrome that is not
/// n_checks bytes long or an output buffer that is not n_qubits bytes long.
enum class StageLengths : std::uint8_t {
    /// Any wrong length gives an all-zero correction (the whole buffer zeroed); the family's
    /// decode never sees it.
    kZeroFill,
    /// The family's decode judges the syndrome itself; its correction is copied into as many
    /// bytes as the buffer and the correction both have, the rest of the buffer left as it was.
    kCopyWhatFits,
    /// The answers of kZeroFill, given by the family's decode itself: it writes every byte of
    /// the buffer, all zeros for any wrong length, so the stage adds no check or fill of its own.
    kZeroFillInDecode,
};

template <class D>
concept SpanDecoder = requires(const D& d, typename DecoderTraits<D>::WorkArea& w, std::span<const Byte> s,
                               std::span<Byte> c) {
    { DecoderTraits<D>::n_checks(d) } -> std::convertible_to<Count>;
    { DecoderTraits<D>::n_qubits(d) } -> std::convertible_to<Count>;
    DecoderTraits<D>::decode(d, s, w, c);
};

/// rows × width, or an InternalError when it does not fit in a signed 64-bit count.
inline Count checked_rows_bytes(Count rows, Count width) {
    constexpr Count kMax = static_cast<Count>(std::numeric_limits<std::int64_t>::max());
    if (width != 0 && rows > kMax / width) {
        throw InternalError("batch of " + std::to_string(rows) + " rows × " + std::to_string(width) +
                            " qubits does not fit in memory sizes");
    }
    return rows * width;
}

/// The checks of a row batch before it is cut into pieces: a decoder of at least one qubit,
/// and a syndrome row of n_checks bytes for each of the `batch` rows; an InternalError otherwise.
inline void require_batch_rows(Count n_checks, Count n_qubits, std::span<const Byte> syndromes, Count batch) {
    if (n_qubits == 0) throw InternalError("batch decode needs n_qubits >= 1");
    if (n_checks != 0 && syndromes.size() / n_checks < batch) {
        throw InternalError("index out of range: " + std::to_string(batch) + " syndrome rows exceed the buffer");
    }
}

/// Decodes rows [piece.begin, piece.end) in ascending order with one work area: shot i reads
/// the n_checks bytes at i × stride and writes the n_qubits bytes at i × n_qubits. A row
/// reaching past either buffer is an InternalError, raised before it is read or written.
template <SpanDecoder D>
void decode_piece(const D& decoder, std::span<const Byte> syndromes, Count stride, Piece piece,
                  std::span<Byte> corrections, typename DecoderTraits<D>::WorkArea& area) {
    using T = DecoderTraits<D>;
    const Count n_checks = T::n_checks(decoder), n_qubits = T::n_qubits(decoder);
    const CancelCheck cancelled;
    for (Count i = piece.begin; i < piece.end; ++i) {
        cancelled();  // a batch whose owner gave up stops between rows
        // The products cannot overflow: the callers sized the buffers from them.
        const Count s0 = i * stride;
        if (s0 > syndromes.size() || syndromes.size() - s0 < n_checks) {
            throw InternalError("index out of range: syndrome row " + std::to_string(i) + " ends past the buffer of " +
                                std::to_string(syndromes.size()) + " bytes");
        }
        const Count c0 = i * n_qubits;
        if (c0 > corrections.size() || corrections.size() - c0 < n_qubits) {
            throw InternalError("index out of range: correction row " + std::to_string(i) + " ends past the buffer");
        }
        T::decode(decoder, syndromes.subspan(s0, n_checks), area, corrections.subspan(c0, n_qubits));
    }
}

/// Decodes `rows` shots split over the shared pool with pieces of at least `min_piece` rows,
/// each piece with a work area of its own (a run that is not split stays on the calling
/// thread). Layout as in decode_piece.
template <SpanDecoder D>
void decode_rows(const D& decoder, std::span<const Byte> syndromes, Count stride, Count rows,
                 std::span<Byte> corrections, Count min_piece) {
    if (rows == 0) return;
    if (DecoderTraits<D>::n_qubits(decoder) == 0) throw InternalError("batch decode needs n_qubits >= 1");
    run_pieces(rows, min_piece, [&](Piece piece) {
        typename DecoderTraits<D>::WorkArea area;
        decode_piece(decoder, syndromes, stride, piece, corrections, area);
    });
}

/// One shot with the calling thread's reusable work area for single-shot calls (one per
/// decoder family), so that a decode allocates nothing once that area has grown; a fresh
/// area when it is already in use on this thread or the thread is being torn down. A family
/// whose work area holds nothing (a composite whose parts keep their own) gets a fresh one,
/// which costs nothing, instead of the per-thread lookup.
template <SpanDecoder D>
void decode_single(const D& decoder, std::span<const Byte> syndrome, std::span<Byte> correction) {
    using T = DecoderTraits<D>;
    using Area = typename T::WorkArea;
    if constexpr (std::is_empty_v<Area> && std::is_trivially_default_constructible_v<Area>) {
        Area area;
        T::decode(decoder, syndrome, area, correction);
    } else {
        struct SingleShotTag;
        with_thread_area<Area, SingleShotTag>([&](Area& area) { T::decode(decoder, syndrome, area, correction); });
    }
}

}  // namespace tarvex
