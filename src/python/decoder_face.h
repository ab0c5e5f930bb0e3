// The standard Python methods of a decoder class, built from a table.
//
// A decoder value type D that offers DecoderTraits<D> (core/decoder.h) gets its single-shot,
// row-batch and flat-batch methods from constant descriptions: the text signature and
// docstring, the prefixes and messages of the argument checks (the texts differ from class
// to class), the driver that decodes, whether the interpreter lock is released, which part
// of the call is timed into the latency record, and whether the call takes the object
// shared (the default) or exclusively. A class declares one constant per method and lists
// them in its method table:
//
//     struct MyFace {
//         static constexpr face::Shot<MyDecoder> decode{
//             .signature = "decode($self, syndrome)",
//             .syndrome_invalid = "Invalid syndrome",
//             .syndrome_length = "Syndrome length {} != n_checks {}",
//             .run = &decode_single<MyDecoder>,
//             .timing = face::Timing::kDecode};
//     };
//     ... methods: {face::method<&MyFace::decode>(), ...}
//
// Messages are format_message templates; each field says which values it is given, in
// order, and a template may pick some of them with "{N}".
//
// Access: a method with `.access = Access::kExclusive` holds the object alone for the whole
// call (another call on it then fails with "Already borrowed" or "Already mutably borrowed",
// also while the interpreter lock is released). Its driver may take the decoder as `D&` and
// change it; a shared method's driver must take `const D&`.
#pragma once

#include <span>

#include "core/decoder.h"
#include "core/text_format.h"
#include "core/types.h"
#include "metrics/metrics.h"
#include "metrics/stopwatch.h"
#include "python/binding.h"

namespace tarvex::py::face {

using py::Access;

/// A method's driver: a function of `const D&` (it only reads the decoder) or of `D&` (it
/// changes it, and then needs exclusive access).
template <class D, class... A>
struct Driver {
    using Reads = void (*)(const D&, A...);
    using Changes = void (*)(D&, A...);
    constexpr Driver(Reads f) : reads(f) {}      // NOLINT(google-explicit-constructor)
    constexpr Driver(Changes f) : changes(f) {}  // NOLINT(google-explicit-constructor)
    Reads reads = nullptr;
    Changes changes = nullptr;
};

enum class Lock : std::uint8_t {
    kHeld,      ///< the decode runs with the interpreter lock held
    kReleased,  ///< the lock is released while the decode runs
};

enum class Timing : std::uint8_t {
    kNone,  ///< nothing is recorded
    /// The clock brackets the decode alone; with the lock released, the sample is recorded
    /// before the lock is taken back.
    kDecode,
    /// The clock starts before the lock is released and stops after it is taken back.
    kAroundRelease,
};

/// (decoder, syndrome, correction)
template <class D>
using ShotDriver = Driver<D, std::span<const Byte>, std::span<Byte>>;
/// (decoder, syndromes, batch, corrections)
template <class D>
using RowsDriver = Driver<D, std::span<const Byte>, Count, std::span<Byte>>;
/// (decoder, syndromes, num_shots, stride, corrections)
template <class D>
using FlatDriver = Driver<D, std::span<const Byte>, Count, Count, std::span<Byte>>;

/// decode(syndrome): a new 1-D correction of n_qubits bytes. Checks: contiguity, length.
template <class D>
struct Shot {
    using Decoder = D;
    const char* signature;
    const char* doc = "";
    const char* syndrome_invalid;  ///< contiguity prefix
    const char* syndrome_length;   ///< given (length, n_checks)
    ShotDriver<D> run;
    Timing timing = Timing::kNone;
    /// The driver writes every byte of the correction, so the result is not zeroed first.
    bool writes_every_byte = false;
    Access access = Access::kShared;
};

/// decode_into(syndrome, correction): writes the caller's 1-D correction array. Checks:
/// syndrome contiguity and length, then correction contiguity and length.
template <class D>
struct ShotInto {
    using Decoder = D;
    const char* signature;
    const char* doc = "";
    const char* syndrome_invalid;
    const char* syndrome_length;  ///< given (length, n_checks)
    const char* correction_invalid;
    const char* correction_length;  ///< given (length, n_qubits)
    ShotDriver<D> run;
    Timing timing = Timing::kNone;
    Access access = Access::kShared;
};

/// A 2-D (batch, n_checks) batch into a new (batch, n_qubits) array. Checks: contiguity,
/// then the shape.
template <class D>
struct Rows {
    using Decoder = D;
    const char* signature;
    const char* doc = "";
    const char* syndromes_invalid;
    const char* syndromes_shape = "Expected shape (batch, {}), got {}";  ///< given (n_checks, shape)
    RowsDriver<D> run;
    Lock lock = Lock::kReleased;
    Timing timing = Timing::kNone;
    /// The driver writes every byte of every row, so the result is not zeroed first (a
    /// zero-filled allocation of a large batch costs as much as a fast decode of it).
    bool writes_every_byte = false;
    Access access = Access::kShared;
};

/// A 2-D batch into the caller's (batch, n_qubits) array. Checks: syndromes shape
/// (n_checks, shape), corrections shape (batch, n_qubits, shape), then the contiguity of
/// each.
template <class D>
struct RowsInto {
    using Decoder = D;
    const char* signature;
    const char* doc = "";
    const char* syndromes_shape;    ///< given (n_checks, shape)
    const char* corrections_shape;  ///< given (batch, n_qubits, shape)
    const char* syndromes_invalid;
    const char* corrections_invalid;
    RowsDriver<D> run;
    Lock lock = Lock::kReleased;
    Timing timing = Timing::kNone;
    Access access = Access::kShared;
};

/// The flat strided batch into a new 1-D array of num_shots × n_qubits bytes. Checks:
/// syndromes contiguity and length, then stride >= n_checks.
template <class D>
struct Flat {
    using Decoder = D;
    const char* signature;
    const char* doc = "";
    const char* syndromes_invalid = "Invalid syndromes array";
    /// given (num_shots × stride, num_shots, stride, length)
    const char* syndromes_length = "Expected {} bytes for {} shots × stride {}, got {}";
    FlatDriver<D> run;
    Lock lock = Lock::kReleased;
    Timing timing = Timing::kNone;
    Access access = Access::kShared;
};

/// The flat strided batch into the caller's 1-D array. Checks: syndromes as in Flat, then
/// corrections contiguity and length, then stride >= n_checks.
template <class D>
struct FlatInto {
    using Decoder = D;
    const char* signature;
    const char* doc = "";
    const char* syndromes_invalid = "Invalid syndromes array";
    /// given (num_shots × stride, num_shots, stride, length)
    const char* syndromes_length = "Expected {} bytes for {} shots × stride {}, got {}";
    const char* corrections_invalid = "Invalid corrections array";
    const char* corrections_length;  ///< given (num_shots × n_qubits, num_shots, n_qubits, length)
    FlatDriver<D> run;
    Lock lock = Lock::kReleased;
    Timing timing = Timing::kNone;
    Access access = Access::kShared;
};

// ---------------------------------------------------------------------------------------
// Checks shared with hand-written methods

/// ValueError "{prefix}: <contiguity text>" for a non-empty array that cannot be read row
/// after row.
void require_contiguous(const ArrayHold& array, const char* prefix);
/// num_shots × width, refusing (OverflowError) products that do not fit in 64 bits.
Count flat_product(Count num_shots, Count width, const char* width_name);
/// Refuses a flat batch whose stride cannot hold a shot, before anything is decoded.
void require_stride(Count num_shots, Count stride, Count n_checks);
/// The syndromes checks of the flat methods: contiguity (prefix `invalid`), then the length
/// num_shots × stride (`length` given expected, num_shots, stride, length).
void check_flat_syndromes(const ArrayHold& syndromes, Count num_shots, Count stride, const char* invalid,
                          const char* length);

/// Runs `decode` for `shots` shots under the lock and timing rules.
template <class F>
void run_decode(Lock lock, Timing timing, Count shots, F&& decode) {
    if (lock == Lock::kHeld || timing == Timing::kAroundRelease) {
        Stopwatch clock;
        if (lock == Lock::kHeld)
            decode();
        else
            without_gil(decode);
        if (timing != Timing::kNone) record_decode_metrics(shots, clock.elapsed_us());
        return;
    }
    without_gil([&] {
        Stopwatch clock;
        decode();
        if (timing != Timing::kNone) record_decode_metrics(shots, clock.elapsed_us());
    });
}

// ---------------------------------------------------------------------------------------
// Method bodies

template <class D>
Count n_checks_of(const D& d) {
    return static_cast<Count>(DecoderTraits<D>::n_checks(d));
}
template <class D>
Count n_qubits_of(const D& d) {
    return static_cast<Count>(DecoderTraits<D>::n_qubits(d));
}

template <auto S>
using DecoderOf = typename std::remove_cvref_t<decltype(*S)>::Decoder;

/// The decoder as the method's body receives it: `D&` under exclusive access, else `const D&`
/// (the binding takes the access from this type).
template <auto S>
using SelfOf = std::conditional_t<S->access == Access::kExclusive, DecoderOf<S>&, const DecoderOf<S>&>;

/// Runs the method's driver on the decoder.
template <auto S, class... A>
void drive(SelfOf<S> d, A... args) {
    if constexpr (S->run.changes != nullptr) {
        static_assert(S->access == Access::kExclusive, "a driver that changes the decoder needs exclusive access");
        S->run.changes(d, args...);
    } else {
        S->run.reads(d, args...);
    }
}

template <auto S>
Ref shot_body(SelfOf<S> d, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome) {
    require_contiguous(*syndrome, S->syndrome_invalid);
    if (syndrome->size() != n_checks_of(d)) {
        raise_value_error(format_message(S->syndrome_length, syndrome->size(), n_checks_of(d)));
    }
    const Count n_qubits = n_qubits_of(d);
    Ref out = S->writes_every_byte ? new_array_to_fill<Byte>({n_qubits}) : new_array<Byte>({n_qubits});
    std::span<Byte> correction(array_data<Byte>(out.get()), n_qubits);
    run_decode(Lock::kHeld, S->timing, 1, [&] { drive<S>(d, syndrome->span(), correction); });
    return out;
}

template <auto S>
void shot_into_body(SelfOf<S> d, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome,
                    Arg<"correction", ArrayOut<Byte, 1>> correction) {
    require_contiguous(*syndrome, S->syndrome_invalid);
    if (syndrome->size() != n_checks_of(d)) {
        raise_value_error(format_message(S->syndrome_length, syndrome->size(), n_checks_of(d)));
    }
    require_contiguous(*correction, S->correction_invalid);
    if (correction->size() != n_qubits_of(d)) {
        raise_value_error(format_message(S->correction_length, correction->size(), n_qubits_of(d)));
    }
    run_decode(Lock::kHeld, S->timing, 1, [&] { drive<S>(d, syndrome->span(), correction->span()); });
}

template <auto S>
Ref rows_body(SelfOf<S> d, Arg<"syndromes", ArrayIn<Byte, 2>> syndromes) {
    require_contiguous(*syndromes, S->syndromes_invalid);
    if (static_cast<Count>(syndromes->dim(1)) != n_checks_of(d)) {
        raise_value_error(format_message(S->syndromes_shape, n_checks_of(d), format_shape(syndromes->shape())));
    }
    const Count batch = static_cast<Count>(syndromes->dim(0));
    const Count n_qubits = n_qubits_of(d);
    Ref out = S->writes_every_byte ? new_array_to_fill<Byte>({batch, n_qubits}) : new_array<Byte>({batch, n_qubits});
    std::span<Byte> corrections(array_data<Byte>(out.get()), checked_rows_bytes(batch, n_qubits));
    run_decode(S->lock, S->timing, batch, [&] { drive<S>(d, syndromes->span(), batch, corrections); });
    return out;
}

template <auto S>
void rows_into_body(SelfOf<S> d, Arg<"syndromes", ArrayIn<Byte, 2>> syndromes,
                    Arg<"corrections", ArrayOut<Byte, 2>> corrections) {
    if (static_cast<Count>(syndromes->dim(1)) != n_checks_of(d)) {
        raise_value_error(format_message(S->syndromes_shape, n_checks_of(d), format_shape(syndromes->shape())));
    }
    const Count batch = static_cast<Count>(syndromes->dim(0));
    if (static_cast<Count>(corrections->dim(0)) != batch || static_cast<Count>(corrections->dim(1)) != n_qubits_of(d)) {
        raise_value_error(
            format_message(S->corrections_shape, batch, n_qubits_of(d), format_shape(corrections->shape())));
    }
    require_contiguous(*syndromes, S->syndromes_invalid);
    require_contiguous(*corrections, S->corrections_invalid);
    run_decode(S->lock, S->timing, batch, [&] { drive<S>(d, syndromes->span(), batch, corrections->span()); });
}

template <auto S>
Ref flat_body(SelfOf<S> d, Arg<"syndromes", ArrayIn<Byte, 1>> syndromes, Arg<"num_shots", Count> num_shots,
              Arg<"stride", Count> stride) {
    check_flat_syndromes(*syndromes, *num_shots, *stride, S->syndromes_invalid, S->syndromes_length);
    require_stride(*num_shots, *stride, n_checks_of(d));
    const Count total = checked_rows_bytes(*num_shots, n_qubits_of(d));
    Ref out = new_array<Byte>({total});
    std::span<Byte> corrections(array_data<Byte>(out.get()), total);
    run_decode(S->lock, S->timing, *num_shots,
               [&] { drive<S>(d, syndromes->span(), *num_shots, *stride, corrections); });
    return out;
}

template <auto S>
void flat_into_body(SelfOf<S> d, Arg<"syndromes", ArrayIn<Byte, 1>> syndromes, Arg<"num_shots", Count> num_shots,
                    Arg<"stride", Count> stride, Arg<"corrections", ArrayOut<Byte, 1>> corrections) {
    check_flat_syndromes(*syndromes, *num_shots, *stride, S->syndromes_invalid, S->syndromes_length);
    require_contiguous(*corrections, S->corrections_invalid);
    const Count expected = flat_product(*num_shots, n_qubits_of(d), "n_qubits");
    if (corrections->size() != expected) {
        raise_value_error(
            format_message(S->corrections_length, expected, *num_shots, n_qubits_of(d), corrections->size()));
    }
    require_stride(*num_shots, *stride, n_checks_of(d));
    run_decode(S->lock, S->timing, *num_shots,
               [&] { drive<S>(d, syndromes->span(), *num_shots, *stride, corrections->span()); });
}

template <template <class> class Kind, class Spec>
inline constexpr bool kIs = false;
template <template <class> class Kind, class D>
inline constexpr bool kIs<Kind, Kind<D>> = true;

/// The method described by the constant `*S`.
template <auto S>
PyMethodDef method() {
    using Spec = std::remove_cvref_t<decltype(*S)>;
    if constexpr (kIs<Shot, Spec>)
        return py::method<&shot_body<S>>(S->signature, S->doc);
    else if constexpr (kIs<ShotInto, Spec>)
        return py::method<&shot_into_body<S>>(S->signature, S->doc);
    else if constexpr (kIs<Rows, Spec>)
        return py::method<&rows_body<S>>(S->signature, S->doc);
    else if constexpr (kIs<RowsInto, Spec>)
        return py::method<&rows_into_body<S>>(S->signature, S->doc);
    else if constexpr (kIs<Flat, Spec>)
        return py::method<&flat_body<S>>(S->signature, S->doc);
    else if constexpr (kIs<FlatInto, Spec>)
        return py::method<&flat_into_body<S>>(S->signature, S->doc);
    else
        static_assert(sizeof(Spec) == 0, "not a standard decoder method");
}

/// The n_checks and n_qubits properties of any decoder.
template <class D>
Ref n_checks_getter(const D& d) {
    return to_py_int(n_checks_of(d));
}
template <class D>
Ref n_qubits_getter(const D& d) {
    return to_py_int(n_qubits_of(d));
}

}  // namespace tarvex::py::face
