/*
 * Turns the Python constructor and weight arguments into calls on the decoding-graph builders, and
 * raises ValueError with the builder's own message when one fails. construct_with_policy maps the
 * policy string to the enum; construct_reject_only always uses Reject. Both take the weighted
 * builder only when edge_weights is given, so a build message always comes before a weight
 * message. set_edge_weights and is_weighted_getter act on a graph that is already built.
 */
#include "union_find/decoding_graph_py.h"

#include "core/text_format.h"

namespace tarvex::py {

namespace {
// The graph is moved into a heap object only after the result has been checked for an error.
std::unique_ptr<UnionFindDecoder> finish(Result<UnionFindDecoder> built) {
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<UnionFindDecoder>(built.take());
}
}  // namespace

std::unique_ptr<UnionFindDecoder> construct_with_policy(
    Arg<"check_to_qubits", CheckList> check_to_qubits, Arg<"n_qubits", std::optional<Count>> n_qubits,
    Arg<"hyperedge_policy", std::optional<std::string>> policy_text,
    Arg<"edge_weights", std::optional<std::vector<double>>> weights) {
    HyperedgePolicy policy = HyperedgePolicy::Reject;
    // None and "reject" both keep Reject; any other text except "best_effort_verified" raises.
    if (policy_text->has_value() && **policy_text != "reject") {
        if (**policy_text != "best_effort_verified") {
            raise_value_error(format_message(
                "unknown hyperedge_policy '{}': expected 'reject' or 'best_effort_verified'", **policy_text));
        }
        policy = HyperedgePolicy::BestEffortVerified;
    }
    // With weights, the build runs first, so a bad check list is reported before any bad weight.
    if (weights->has_value()) {
        return finish(union_find_decoder_weighted(check_to_qubits.take(), *n_qubits, **weights, policy));
    }
    return finish(union_find_decoder_with_policy(check_to_qubits.take(), *n_qubits, policy));
}

std::unique_ptr<UnionFindDecoder> construct_reject_only(
    Arg<"check_to_qubits", CheckList> check_to_qubits, Arg<"n_qubits", std::optional<Count>> n_qubits,
    Arg<"edge_weights", std::optional<std::vector<double>>> weights) {
    if (weights->has_value()) {
        return finish(
            union_find_decoder_weighted(check_to_qubits.take(), *n_qubits, **weights, HyperedgePolicy::Reject));
    }
    return finish(union_find_decoder_new(check_to_qubits.take(), *n_qubits));
}

void set_edge_weights(UnionFindDecoder& graph, Arg<"edge_weights", std::vector<double>> edge_weights) {
    // set_qubit_weights leaves the graph untouched on failure, so a raised error keeps the earlier
    // weights, or keeps the graph unweighted.
    Status st = set_qubit_weights(graph, *edge_weights);
    if (!st.ok()) raise_value_error(st.error());
}

Ref is_weighted_getter(const UnionFindDecoder& graph) { return to_py(graph.weighted()); }

}  // namespace tarvex::py
