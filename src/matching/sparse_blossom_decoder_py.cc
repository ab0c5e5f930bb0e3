// Python class SparseBlossomDecoder.
#include "core/check_list_py.h"
#include "core/text_format.h"
#include "matching/sparse_blossom.h"
#include "metrics/metrics.h"
#include "metrics/stopwatch.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

using face::Timing;
using SparseArray = Array<Byte, ArrayHold::kAnyDims>;

// Builds the C++ decoder behind the Python object from the three constructor arguments.
// check_to_qubits and edge_weights are moved out of their Arg wrappers with take().
std::unique_ptr<SparseBlossomDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                                Arg<"n_qubits", std::optional<Count>> n_qubits,
                                                Arg<"edge_weights", std::optional<std::vector<double>>> edge_weights) {
    return std::make_unique<SparseBlossomDecoder>(
        sparse_blossom_decoder_new(check_to_qubits.take(), *n_qubits, edge_weights.take()));
}

// Shared by decode and decode_with_weights so that both report a bad syndrome with the same text.
constexpr const char* kInvalidSyndrome = "Invalid syndrome";
// The two {} take the given length, then n_checks. For example, a 3-byte syndrome on a 2-check
// decoder gives "Syndrome length mismatch: 3 != 2".
constexpr const char* kSyndromeLength = "Syndrome length mismatch: {} != {}";

struct SparseFace {
    // Describes the single-shot decode as data. face::method turns it into the bound method,
    // decode_single does the work, and the time is recorded as a decode.
    static constexpr face::Shot<SparseBlossomDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = kInvalidSyndrome,
        .syndrome_length = kSyndromeLength,
        .run = &decode_single<SparseBlossomDecoder>,
        .timing = Timing::kDecode,
    };
};

/// Weights are (qubit, weight) tuples; a list in their place is refused by the conversion.
Ref decode_with_weights(SparseBlossomDecoder& d, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome,
                        Arg<"weights", std::vector<std::tuple<std::uint32_t, double>>> weights) {
    // Contiguity is checked first because the core call below reads the syndrome through span().
    face::require_contiguous(*syndrome, kInvalidSyndrome);
    // A wrong length raises ValueError before any weight is converted, any output is allocated or
    // any metric is recorded.
    if (syndrome->size() != d.n_checks) {
        raise_value_error(format_message(kSyndromeLength, syndrome->size(), d.n_checks));
    }
    // Converts the Python (uint32, double) tuples into the (Index, double) pairs the core call
    // takes. Reserving up front avoids regrowth during the loop.
    std::vector<std::pair<Index, double>> pairs;
    pairs.reserve(weights->size());
    for (const auto& [q, w] : *weights) pairs.emplace_back(q, w);
    // The clock starts after argument conversion, so only the allocation and the decode are timed.
    Stopwatch clock;
    Ref out = new_array<Byte>({d.n_qubits});
    // d is non-const because the weighted decode leaves every weight unset afterwards, as
    // kDecodeWithWeightsDoc states. Later plain decodes are changed by this call.
    sparse_blossom_decode_with_weights(d, syndrome->span(), pairs, {array_data<Byte>(out.get()), d.n_qubits});
    // Records one decode directly, without going through face::run_decode as batch_decode does.
    record_decode_metrics(1, clock.elapsed_us());
    return out;
}

// Invalid scales (zero, negative, infinite or NaN) are dropped inside the core setter, so no error
// reaches Python.
void set_weight_scale(SparseBlossomDecoder& d, Arg<"scale", double> scale) { set_sparse_weight_scale(d, *scale); }

Ref k_nearest(const SparseBlossomDecoder& d, Arg<"defects", std::vector<std::uint64_t>> defects,
              Arg<"k", std::uint64_t> k) {
    // A defect index at or beyond n_checks raises InternalError here, before any list is built.
    const std::vector<RadixPair> pairs = k_nearest_via_radix(d, *defects, *k);
    // check() turns a failed allocation into an error. PyList_SET_ITEM steals each tuple's
    // reference, which is why release() hands ownership over rather than freeing it.
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const RadixPair& p = pairs[i];
        PyList_SET_ITEM(
            list.get(), static_cast<Py_ssize_t>(i),
            to_py_tuple(to_py_int(p.source), to_py_int(p.target), to_py_int(p.distance), to_py_int(p.observables))
                .release());
    }
    return list;
}

/// Any number of dimensions converts; a shape other than (batch, n_checks) is a ValueError.
Ref batch_decode(const SparseBlossomDecoder& d, Arg<"syndromes", SparseArray> syndromes) {
    face::require_contiguous(*syndromes, "Invalid syndromes");
    // Only a 2-D array whose second dimension is n_checks passes. With 4 checks, shape (8, 4) is
    // accepted, while (32,) or (8, 5) raise ValueError naming the expected and actual shape.
    if (syndromes->ndim() != 2 || static_cast<Count>(syndromes->dim(1)) != d.n_checks) {
        raise_value_error(
            format_message("Expected shape (batch, {}), got {}", d.n_checks, format_shape(syndromes->shape())));
    }
    const Count batch = static_cast<Count>(syndromes->dim(0));
    Ref out = new_array<Byte>({batch, d.n_qubits});
    // The span covers batch rows of n_qubits bytes each. For example, a batch of 64 with 5 qubits
    // gives 320 bytes.
    const std::span<Byte> corrections(array_data<Byte>(out.get()), checked_rows_bytes(batch, d.n_qubits));
    // The core call fills corrections row by row while run_decode releases the lock. The lambda
    // touches only d, the syndrome span and the output span.
    face::run_decode(face::Lock::kReleased, Timing::kAroundRelease, batch,
                     [&] { sparse_blossom_batch_decode_into(d, syndromes->span(), batch, corrections); });
    return out;
}

// The counters are atomics read with load(), so a read here can overlap a batch decode running
// with the lock released.
Ref decode_count_getter(const SparseBlossomDecoder& d) { return to_py_int(d.decode_count.load()); }
Ref fallback_count_getter(const SparseBlossomDecoder& d) { return to_py_int(d.fallback_count.load()); }
Ref weight_scale_getter(const SparseBlossomDecoder& d) { return to_py_float(d.weight_scale); }

constexpr const char* kSetWeightScaleDoc =
    "Set the fixed-point scale factor used when converting GNN float\n"
    "weights into integer edge costs (`cost = scale / weight`). Default\n"
    "is 1000.0. Must be positive and finite; invalid values are ignored.";
constexpr const char* kDecodeWithWeightsDoc =
    "Decode with per-qubit weights for this call only: `weights` is a sequence of\n"
    "(qubit, weight) tuples, each weight used as a likelihood (a larger weight makes a\n"
    "step cheaper: cost = weight_scale / weight). Afterwards every weight is unset,\n"
    "including the weights given to the constructor, so later plain decodes step at cost 1.";
constexpr const char* kNearestDoc =
    "Discover the k nearest defects of each given defect with a radix-queue search and return\n"
    "a list of (source, target, distance, observables) tuples sorted by ascending distance.";

}  // namespace

ClassSpec& sparse_blossom_decoder_class() {
    // Static, so the spec is built once on first use. The C++ k_nearest is exposed to Python as
    // k_nearest_via_radix.
    static ClassSpec spec = class_spec<&construct>(
        "SparseBlossomDecoder", "SparseBlossomDecoder(check_to_qubits, n_qubits=None, edge_weights=None)", "",
        {
            face::method<&SparseFace::decode>(),
            method<&decode_with_weights>("decode_with_weights($self, syndrome, weights)", kDecodeWithWeightsDoc),
            method<&set_weight_scale>("set_weight_scale($self, scale)", kSetWeightScaleDoc),
            method<&k_nearest>("k_nearest_via_radix($self, defects, k)", kNearestDoc),
            method<&batch_decode>("batch_decode($self, syndromes)"),
        },
        {
            getter<&face::n_checks_getter<SparseBlossomDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<SparseBlossomDecoder>>("n_qubits"),
            getter<&decode_count_getter>("decode_count"),
            getter<&weight_scale_getter>("weight_scale"),
            getter<&fallback_count_getter>("fallback_count"),
        });
    return spec;
}

}  // namespace tarvex::py
