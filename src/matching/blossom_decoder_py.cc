// Python class BlossomDecoder. Its syndrome and shape checks are worded in French, its weight
// checks in English.
#include <cmath>

#include "core/check_list_py.h"
#include "core/text_format.h"
#include "matching/blossom.h"
#include "metrics/metrics.h"
#include "metrics/stopwatch.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

using face::Lock;
using face::Timing;

// Hands the checks and weights over by take(); the n_qubits argument is unwrapped to its optional,
// so None leaves blossom_decoder_new to derive it from the largest index.
std::unique_ptr<BlossomDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                          Arg<"n_qubits", std::optional<Count>> n_qubits,
                                          Arg<"edge_weights", std::optional<std::vector<double>>> edge_weights) {
    return std::make_unique<BlossomDecoder>(
        blossom_decoder_new(check_to_qubits.take(), *n_qubits, edge_weights.take()));
}

// Every weight is checked before either store changes, so a refused list leaves the decoder as it
// was; for n_qubits 3 and weights [1, -0.5, 2] the error names qubit 1.
void set_edge_weights(BlossomDecoder& d, Arg<"weights", std::vector<double>> weights) {
    if (weights->size() != d.n_qubits) {
        raise_value_error(format_message("set_edge_weights expects exactly {} weights (one per qubit), got {}",
                                         d.n_qubits, weights->size()));
    }
    for (std::size_t q = 0; q < weights->size(); ++q) {
        const double w = (*weights)[q];
        if (!std::isfinite(w) || w < 0) {
            raise_value_error(format_message("edge weight for qubit {} must be finite and >= 0, got {}", q, w));
        }
    }
    // Requiring exactly n_qubits weights meets blossom_graph_set_weights' precondition, since the
    // graph holds only qubits below n_qubits.
    blossom_graph_set_weights(d.graph, *weights);
    // Replaces the stored list, so the edge_weights getter then returns exactly n_qubits values
    // even when the constructor was given a longer list.
    d.edge_weights = weights.take();
}

Ref batch_decode_weighted(const BlossomDecoder& d, Arg<"syndromes", ArrayIn<Byte, 2>> syndromes,
                          Arg<"weights", ArrayIn<double, 2>> weights) {
    // Both arrays are read below as flat spans, row after row, so they must be contiguous.
    face::require_contiguous(*syndromes, "Tableau syndromes invalide");
    face::require_contiguous(*weights, "Tableau weights invalide");
    if (static_cast<Count>(syndromes->dim(1)) != d.n_checks) {
        raise_value_error(format_message("syndromes: forme attendue (batch, {}), obtenue {}", d.n_checks,
                                         format_shape(syndromes->shape())));
    }
    // The batch size comes from the syndromes; for n_checks 4 and n_qubits 6, syndromes of shape
    // (10, 4) need weights of shape (10, 6).
    const Count batch = static_cast<Count>(syndromes->dim(0));
    if (static_cast<Count>(weights->dim(0)) != batch || static_cast<Count>(weights->dim(1)) != d.n_qubits) {
        raise_value_error(format_message("weights: forme attendue ({}, {}), obtenue {}", batch, d.n_qubits,
                                         format_shape(weights->shape())));
    }
    // The weights are checked, and the batch decoded, with the interpreter lock released; the
    // latency is recorded also when a weight is refused.
    Stopwatch clock;
    Result<std::vector<Byte>> out =
        without_gil([&] { return blossom_batch_decode_weighted(d, syndromes->span(), weights->span(), batch); });
    record_decode_metrics(batch, clock.elapsed_us());
    // The message is the one blossom_batch_decode_weighted formats, naming the weight's flat
    // index.
    if (!out.ok()) raise_value_error(out.error());
    // The result holds batch × n_qubits bytes, the size of out, copied row after row into the new
    // array.
    Ref result = new_array<Byte>({batch, d.n_qubits});
    std::copy(out.value().begin(), out.value().end(), array_data<Byte>(result.get()));
    return result;
}

Ref edges_getter(const BlossomDecoder& d) {
    // PyList_SET_ITEM takes over the reference it is given, so each tuple is released into its
    // slot; the list is filled in edge order, one (check, check) pair per pair of checks sharing a
    // qubit.
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(d.edges.size()))));
    for (std::size_t i = 0; i < d.edges.size(); ++i) {
        PyObject* pair = to_py_tuple(to_py_int(d.edges[i].first), to_py_int(d.edges[i].second)).release();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

Ref edge_weights_getter(const BlossomDecoder& d) {
    // Returns the full stored weight list, which can be longer than n_qubits after construction.
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(d.edge_weights.size()))));
    for (std::size_t i = 0; i < d.edge_weights.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py_float(d.edge_weights[i]).release());
    }
    return list;
}

// Describes the single and batch decodes for the shared face helpers: the message formats and the
// function each calls. The batch runs blossom_batch_decode_into with the interpreter lock released
// and is timed around that release.
struct BlossomFace {
    static constexpr face::Shot<BlossomDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = "Tableau syndrome invalide",
        .syndrome_length = "Longueur du syndrome ({}) ne correspond pas à n_checks ({})",
        .run = &decode_single<BlossomDecoder>,
        .timing = Timing::kDecode,
    };
    static constexpr face::Rows<BlossomDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .syndromes_invalid = "Tableau syndromes invalide",
        .syndromes_shape = "Forme attendue (batch, {}), obtenue {}",
        .run = &blossom_batch_decode_into,
        .lock = Lock::kReleased,
        .timing = Timing::kAroundRelease,
    };
};

// Doc texts attached to the two methods registered by name below.
constexpr const char* kSetEdgeWeightsDoc =
    "set_edge_weights(weights)\n\n"
    "Replace every qubit weight in place, without rebuilding the matching graph; a later decode\n"
    "equals that of a decoder freshly built with these weights.\n\n"
    "Args:\n"
    "    weights: n_qubits finite floats >= 0, one per qubit.";
constexpr const char* kBatchWeightedDoc =
    "batch_decode_weighted(syndromes, weights)\n\n"
    "Decode row i of syndromes with the matching graph reweighted by row i of weights (one graph\n"
    "copy per piece of pool work; the decoder itself is not changed). The interpreter lock is\n"
    "released for the whole batch, the weight checks included.\n\n"
    "Args:\n"
    "    syndromes: uint8 array of shape (batch, n_checks).\n"
    "    weights: float64 array of shape (batch, n_qubits), finite and >= 0.\n"
    "Returns:\n"
    "    uint8 array of shape (batch, n_qubits).";

}  // namespace

ClassSpec& blossom_decoder_class() {
    // Built once, on the first call, and returned by reference after.
    static ClassSpec spec = class_spec<&construct>(
        "BlossomDecoder", "BlossomDecoder(check_to_qubits, n_qubits, edge_weights)",
        "Minimum-weight matching decoder over nearest-defect searches, with union-find and GF(2) fallbacks.",
        {
            face::method<&BlossomFace::decode>(),
            method<&set_edge_weights>("set_edge_weights($self, weights)", kSetEdgeWeightsDoc),
            face::method<&BlossomFace::batch_decode>(),
            method<&batch_decode_weighted>("batch_decode_weighted($self, syndromes, weights)", kBatchWeightedDoc),
        },
        {
            getter<&edges_getter>("edges"),
            getter<&face::n_checks_getter<BlossomDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<BlossomDecoder>>("n_qubits"),
            getter<&edge_weights_getter>("edge_weights"),
        });
    return spec;
}

}  // namespace tarvex::py
