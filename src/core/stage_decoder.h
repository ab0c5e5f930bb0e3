// The runtime decoder: one owning handle for a decoder chosen at run time (a composite's
// stage, the automatic decoder's backend, the tool server's cached decoder), written once
// over DecoderTraits (core/decoder.h), so any decoder with traits can be held by it and none
// is dispatched on by name.
//
// Its two decode operations, in this slot order, are those the two-stage decoder drives its
// stages with:
//   decode(syndrome)             -> a new correction of n_qubits bytes
//   decode_into(syndrome, out)   -> the correction written into the caller's buffer
// What they do with lengths other than n_checks and n_qubits is the family's rule
// (DecoderTraits<D>::stage_lengths, see StageLengths). The handle also decodes row batches
// over the shared pool and tells its sizes.
//
// Holding one:
//     StageDecoder stage(std::move(blossom_decoder));   // takes the decoder over
//     stage.decode_into(syndrome, correction);
//     StageDecoder copy = stage;                        // a copy of the held decoder
//
// A copy holds a copy of the decoder value and decodes exactly as the original; what the
// value shares through shared ownership (a BlossomDecoder's own worker pool) stays shared.
// The const operations read the held decoder only, so several threads may use one handle at
// once whenever the decoder's own decode allows it (every family's does).
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/decoder.h"
#include "core/errors.h"
#include "core/pool.h"
#include "core/types.h"

namespace tarvex {

namespace detail {

template <SpanDecoder D>
constexpr StageLengths stage_lengths_of() {
    if constexpr (requires { DecoderTraits<D>::stage_lengths; }) {
        return DecoderTraits<D>::stage_lengths;
    } else {
        return StageLengths::kZeroFill;
    }
}

template <SpanDecoder D>
Count batch_min_piece_of(const D& decoder) {
    if constexpr (requires { DecoderTraits<D>::batch_min_piece(decoder); }) {
        return DecoderTraits<D>::batch_min_piece(decoder);
    } else {
        return 1;
    }
}

}  // namespace detail

/// `decode` of the family's stage: n_qubits bytes. Under kZeroFill a syndrome whose length is
/// not n_checks gives zeros; under kCopyWhatFits and kZeroFillInDecode the family's decode
/// judges the syndrome itself. Otherwise one shot with the calling thread's work area
/// (decode_single).
template <SpanDecoder D>
std::vector<Byte> stage_decode(const D& decoder, std::span<const Byte> syndrome) {
    using T = DecoderTraits<D>;
    std::vector<Byte> correction(static_cast<std::size_t>(T::n_qubits(decoder)), 0);
    if (detail::stage_lengths_of<D>() == StageLengths::kZeroFill && syndrome.size() != T::n_checks(decoder)) {
        return correction;
    }
    decode_single(decoder, syndrome, std::span<Byte>(correction));
    return correction;
}

/// `decode_into` of the family's stage. Under kZeroFill (and kZeroFillInDecode) a syndrome
/// length other than n_checks or a buffer length other than n_qubits leaves the buffer all
/// zeros; under kCopyWhatFits the correction of stage_decode is copied into as many bytes as
/// both have and the rest of the buffer is left as it was.
template <SpanDecoder D>
void stage_decode_into(const D& decoder, std::span<const Byte> syndrome, std::span<Byte> out) {
    using T = DecoderTraits<D>;
    if constexpr (detail::stage_lengths_of<D>() == StageLengths::kZeroFillInDecode) {
        decode_single(decoder, syndrome, out);  // the decode checks both lengths and writes every byte
        return;
    }
    const Count n_qubits = T::n_qubits(decoder);
    if constexpr (detail::stage_lengths_of<D>() == StageLengths::kZeroFill) {
        std::fill(out.begin(), out.end(), Byte{0});
        if (syndrome.size() != T::n_checks(decoder) || out.size() != n_qubits) return;
        decode_single(decoder, syndrome, out);
    } else if (out.size() == n_qubits) {
        std::fill(out.begin(), out.end(), Byte{0});
        decode_single(decoder, syndrome, out);
    } else {
        const std::vector<Byte> correction = stage_decode(decoder, syndrome);
        std::copy_n(correction.begin(), std::min(out.size(), correction.size()), out.begin());
    }
}

/// `batch` rows of n_checks bytes laid end to end into batch × n_qubits bytes, row i the
/// correction of syndrome row i, over the shared pool with pieces of at least the family's
/// batch_min_piece rows (one work area per piece). Every output byte is written. A decoder of
/// no qubit has nothing to write. Syndromes shorter than batch rows, or corrections of another
/// size than batch × n_qubits, are InternalErrors raised before anything is decoded.
template <SpanDecoder D>
void stage_decode_batch_into(const D& decoder, std::span<const Byte> syndromes, Count batch,
                             std::span<Byte> corrections) {
    using T = DecoderTraits<D>;
    const Count n_checks = T::n_checks(decoder), n_qubits = T::n_qubits(decoder);
    if (corrections.size() != checked_rows_bytes(batch, n_qubits)) {
        throw InternalError("batch decode: the corrections hold " + std::to_string(corrections.size()) +
                            " bytes, not " + std::to_string(batch) + " rows of " + std::to_string(n_qubits));
    }
    if (batch == 0 || n_qubits == 0) return;
    require_batch_rows(n_checks, n_qubits, syndromes, batch);
    if constexpr (requires { T::decode_batch(decoder, syndromes, batch, corrections); }) {
        T::decode_batch(decoder, syndromes, batch, corrections);  // a family that decodes a batch at once
        return;
    }
    run_pieces(batch, detail::batch_min_piece_of(decoder), [&](Piece piece) {
        // Rows are zeroed in the piece that decodes them: the family's decode need not write
        // every byte, and the memory is then warm in the thread that writes it.
        std::fill(corrections.begin() + static_cast<std::ptrdiff_t>(piece.begin * n_qubits),
                  corrections.begin() + static_cast<std::ptrdiff_t>(piece.end * n_qubits), Byte{0});
        typename T::WorkArea area;
        decode_piece(decoder, syndromes, n_checks, piece, corrections, area);
    });
}

/// The owning runtime handle. Built from any decoder value with DecoderTraits, taken over;
/// copyable (a copy of the value) and movable. A moved-from handle may only be assigned to or
/// destroyed; any other use is an InternalError.
class StageDecoder {
  public:
    template <SpanDecoder D>
    explicit StageDecoder(D decoder) : held_(std::make_unique<Held<D>>(std::move(decoder))) {}

    StageDecoder(const StageDecoder& other) : held_(other.held().clone()) {}
    StageDecoder& operator=(const StageDecoder& other) {
        if (this != &other) held_ = other.held().clone();
        return *this;
    }
    StageDecoder(StageDecoder&&) noexcept = default;
    StageDecoder& operator=(StageDecoder&&) noexcept = default;
    ~StageDecoder() = default;

    /// The stage's decode (stage_decode of the held decoder).
    std::vector<Byte> decode(std::span<const Byte> syndrome) const { return held().decode(syndrome); }
    /// The stage's decode into a caller's buffer (stage_decode_into of the held decoder).
    void decode_into(std::span<const Byte> syndrome, std::span<Byte> out) const { held().decode_into(syndrome, out); }
    /// stage_decode_batch_into of the held decoder.
    void decode_batch_into(std::span<const Byte> syndromes, Count batch, std::span<Byte> corrections) const {
        held().decode_batch_into(syndromes, batch, corrections);
    }
    /// decode_batch_into a new list of batch × n_qubits bytes.
    std::vector<Byte> decode_batch(std::span<const Byte> syndromes, Count batch) const {
        std::vector<Byte> out(static_cast<std::size_t>(checked_rows_bytes(batch, n_qubits())));
        decode_batch_into(syndromes, batch, out);
        return out;
    }

    Count n_checks() const { return held().n_checks(); }
    Count n_qubits() const { return held().n_qubits(); }

    /// The held decoder when it is a D, else nothing.
    template <class D>
    const D* get_if() const {
        const auto* h = dynamic_cast<const Held<D>*>(&held());
        return h == nullptr ? nullptr : &h->value;
    }

  private:
    // The slot order of the interface: decode, then decode_into.
    struct Interface {
        virtual ~Interface() = default;
        virtual std::vector<Byte> decode(std::span<const Byte> syndrome) const = 0;
        virtual void decode_into(std::span<const Byte> syndrome, std::span<Byte> out) const = 0;
        virtual void decode_batch_into(std::span<const Byte> syndromes, Count batch,
                                       std::span<Byte> corrections) const = 0;
        virtual Count n_checks() const = 0;
        virtual Count n_qubits() const = 0;
        virtual std::unique_ptr<Interface> clone() const = 0;
    };

    template <SpanDecoder D>
    struct Held final : Interface {
        explicit Held(D v) : value(std::move(v)) {}
        std::vector<Byte> decode(std::span<const Byte> syndrome) const override {
            return stage_decode(value, syndrome);
        }
        void decode_into(std::span<const Byte> syndrome, std::span<Byte> out) const override {
            stage_decode_into(value, syndrome, out);
        }
        void decode_batch_into(std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections) const override {
            stage_decode_batch_into(value, syndromes, batch, corrections);
        }
        Count n_checks() const override { return DecoderTraits<D>::n_checks(value); }
        Count n_qubits() const override { return DecoderTraits<D>::n_qubits(value); }
        std::unique_ptr<Interface> clone() const override { return std::make_unique<Held>(value); }
        D value;
    };

    const Interface& held() const {
        if (!held_) throw InternalError("a moved-from StageDecoder was used");
        return *held_;
    }

    std::unique_ptr<Interface> held_;
};

}  // namespace tarvex
