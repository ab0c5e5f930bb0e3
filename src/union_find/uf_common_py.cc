/*
 * Construction and argument checks shared by the Python union-find decoder classes. The
 * constructors parse the arguments and turn a failed build into a ValueError. set_edge_weights and
 * the getters change or read an existing graph. The batch helpers check contiguity, shape, 64-bit
 * size products and stride before any decoding starts. Every check raises a Python exception
 * instead of returning, so a decode runs only after all checks have passed. The order of the
 * checks decides which message a call with several faults sees.
 */
#include "union_find/uf_common_py.h"

#include <cstring>

#include "core/text_format.h"
#include "metrics/metrics.h"
#include "union_find/batch.h"

namespace tarvex::py {

namespace {
// A failed Result becomes a ValueError carrying its error text; a successful one is moved into a
// new heap-allocated graph.
std::unique_ptr<UnionFindDecoder> finish(Result<UnionFindDecoder> built) {
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<UnionFindDecoder>(built.take());
}
}  // namespace

std::unique_ptr<UnionFindDecoder> construct_with_policy(Args& a) {
    CheckList checks = a.check_to_qubits(0);
    std::optional<Count> n_qubits = a.optional_count(1);
    std::optional<std::string> policy_text = a.optional_str(2);
    std::optional<std::vector<double>> weights = a.optional_floats(3);
    // With no policy or "reject", the policy stays Reject; "best_effort_verified" is the only
    // other accepted text, and any other string raises.
    HyperedgePolicy policy = HyperedgePolicy::Reject;
    if (policy_text && *policy_text != "reject") {
        if (*policy_text != "best_effort_verified") {
            raise_value_error(format_message(
                "unknown hyperedge_policy '{}': expected 'reject' or 'best_effort_verified'", *policy_text));
        }
        policy = HyperedgePolicy::BestEffortVerified;
    }
    // With edge weights, the weighted builder gets the chosen policy; without them, the policy
    // builder builds an unweighted graph.
    if (weights) return finish(union_find_decoder_weighted(std::move(checks), n_qubits, *weights, policy));
    return finish(union_find_decoder_with_policy(std::move(checks), n_qubits, policy));
}

std::unique_ptr<UnionFindDecoder> construct_reject_only(Args& a) {
    CheckList checks = a.check_to_qubits(0);
    std::optional<Count> n_qubits = a.optional_count(1);
    std::optional<std::vector<double>> weights = a.optional_floats(2);
    // This constructor has no policy argument, so edge_weights moves to position 2 and a weighted
    // build always uses Reject.
    if (weights) {
        return finish(union_find_decoder_weighted(std::move(checks), n_qubits, *weights, HyperedgePolicy::Reject));
    }
    return finish(union_find_decoder_new(std::move(checks), n_qubits));
}

PyObject* set_edge_weights(UnionFindDecoder& graph, Args& a) {
    std::vector<double> weights = a.floats(0);
    // The weights are replaced on the existing graph; a refusal from set_qubit_weights becomes a
    // ValueError.
    Status st = set_qubit_weights(graph, weights);
    if (!st.ok()) raise_value_error(st.error());
    Py_RETURN_NONE;
}

PyObject* get_n_checks(const UnionFindDecoder& graph) { return to_py_int(graph.n_checks).release(); }
PyObject* get_n_qubits(const UnionFindDecoder& graph) { return to_py_int(graph.n_qubits).release(); }
PyObject* get_is_weighted(const UnionFindDecoder& graph) { return to_py(graph.weighted()).release(); }

void require_contiguous(const ByteArray& array, const char* prefix) {
    // An empty array passes whatever its layout, so a zero-length input is never refused here.
    if (!array.empty() && !array.c_contiguous()) raise_value_error(format_message("{}: {}", prefix, kContiguityText));
}

Ref bytes_to_array(const std::vector<Byte>& bytes, std::initializer_list<Count> shape) {
    Ref arr = new_byte_array(shape);
    // Copies bytes.size() bytes, so the product of shape must be at least that; an empty vector
    // skips the copy.
    if (!bytes.empty()) std::memcpy(byte_array_data(arr.get()), bytes.data(), bytes.size());
    return arr;
}

Count flat_product(Count num_shots, Count width, const char* width_name) {
    Count out = 0;
    // __builtin_mul_overflow reports any product beyond the type instead of letting it wrap; for
    // example 2^32 shots × width 2^32 = 2^64 raises OverflowError.
    if (__builtin_mul_overflow(num_shots, width, &out)) {
        raise(PyExc_OverflowError,
              format_message("num_shots {} × {} {} does not fit in 64 bits", num_shots, width_name, width));
    }
    return out;
}

void require_stride(Count num_shots, Count stride, Count n_checks) {
    // Zero shots pass with any stride because no row is read; 4 shots with stride 3 and n_checks 5
    // are refused.
    if (num_shots > 0 && stride < n_checks) {
        raise_value_error(format_message("stride {} must be >= n_checks {}", stride, n_checks));
    }
}

void check_flat_syndromes(const ByteArray& syndromes, Count num_shots, Count stride) {
    require_contiguous(syndromes, "Invalid syndromes array");
    // The array must hold exactly num_shots × stride bytes; for example 4 shots with stride 6 need
    // 24 bytes, even though the last row reads only n_checks of its 6.
    Count expected = flat_product(num_shots, stride, "stride");
    if (syndromes.size() != expected) {
        raise_value_error(format_message("Expected {} bytes for {} shots × stride {}, got {}", expected, num_shots,
                                         stride, syndromes.size()));
    }
}

namespace {
/// Decodes a flat strided batch into `out` with the interpreter lock released, timing the
/// decode and recording it while the lock is still released.
void decode_flat_timed(const UnionFindDecoder& g, const ByteArray& syndromes, Count num_shots, Count stride,
                       std::span<Byte> out) {
    std::span<const Byte> input(syndromes.data(), syndromes.size());
    // The metrics are recorded inside the released section, so record_decode_metrics runs without
    // the interpreter lock.
    without_gil([&] {
        Stopwatch clock;
        // The stride is the step between the starts of shots, so bytes between n_checks and stride
        // in each row are skipped.
        decode_rows(g, input, stride, num_shots, out, kPlainMinPiece);
        record_decode_metrics(num_shots, clock.elapsed_us());
    });
}
}  // namespace

RowBatch prepare_row_batch(const UnionFindDecoder& g, const ByteArray& syndromes, const char* contiguity_prefix) {
    require_contiguous(syndromes, contiguity_prefix);
    // Only the second dimension is checked; a batch of zero rows passes and gives a (0, n_qubits)
    // result.
    if (static_cast<Count>(syndromes.dim(1)) != g.n_checks) {
        raise_value_error(
            format_message("Expected shape (batch, {}), got {}", g.n_checks, format_shape(syndromes.shape())));
    }
    RowBatch rb;
    rb.batch = static_cast<Count>(syndromes.dim(0));
    rb.syndromes = {syndromes.data(), syndromes.size()};
    rb.result = new_byte_array({rb.batch, g.n_qubits});
    // The span covers the new array's memory, and its size comes from checked_output_size(batch,
    // n_qubits).
    rb.corrections = {byte_array_data(rb.result.get()), checked_output_size(rb.batch, g.n_qubits)};
    return rb;
}

PyObject* decode_batch_flat_method(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 1);
    Count num_shots = a.count(1);
    Count stride = a.count(2);
    // Syndrome contiguity and length are checked before the stride, so a wrongly sized array is
    // reported even when the stride is also too short.
    check_flat_syndromes(syndromes, num_shots, stride);
    require_stride(num_shots, stride, g.n_checks);
    // The output holds num_shots rows of n_qubits bytes, packed with no stride.
    Count total = checked_output_size(num_shots, g.n_qubits);
    Ref out = new_byte_array({total});
    decode_flat_timed(g, syndromes, num_shots, stride, {byte_array_data(out.get()), total});
    return out.release();
}

PyObject* decode_batch_into_flat_method(const UnionFindDecoder& g, Args& a, FlatCorrectionsWording wording) {
    ByteArray syndromes = a.array(0, 1);
    Count num_shots = a.count(1);
    Count stride = a.count(2);
    ByteArray corrections = a.array_mut(3, 1);
    // Order: syndromes, then corrections contiguity and length, then stride; the caller's array is
    // written only after all of these pass.
    check_flat_syndromes(syndromes, num_shots, stride);
    require_contiguous(corrections, "Invalid corrections array");
    Count expected = flat_product(num_shots, g.n_qubits, "n_qubits");
    if (corrections.size() != expected) {
        // For 3 shots and 5 qubits with 10 bytes, kShotsAndQubits gives "Expected 15 bytes for 3
        // shots × 5 qubits, got 10".
        raise_value_error(wording == FlatCorrectionsWording::kShotsAndQubits
                              ? format_message("Expected {} bytes for {} shots × {} qubits, got {}", expected,
                                               num_shots, g.n_qubits, corrections.size())
                              : format_message("Expected {} bytes for {} shots, got {}", expected, num_shots,
                                               corrections.size()));
    }
    require_stride(num_shots, stride, g.n_checks);
    // The decode writes straight into the caller's array, and the method returns None.
    decode_flat_timed(g, syndromes, num_shots, stride, {corrections.mutable_data(), corrections.size()});
    Py_RETURN_NONE;
}

}  // namespace tarvex::py
