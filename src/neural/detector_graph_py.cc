// Python class DetectorGraph: the detector graph of one syndrome, refreshed for later
// syndromes, enriched to the 13-feature layout, and read as lists.
#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "core/text_format.h"
#include "neural/gnn_graph.h"
#include "python/binding.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

using Positions = std::optional<std::vector<CheckPosition>>;
using Types = std::optional<std::vector<CheckTypeFlag>>;
using Floats = std::optional<std::vector<double>>;

// Raises a Python ValueError naming both lengths. It is shared by the constructor and the enriched
// factory, so both report a bad syndrome the same way.
void require_syndrome_length(std::size_t length, std::size_t n_checks) {
    if (length != n_checks) raise_value_error(format_message("syndrome length {} != n_checks {}", length, n_checks));
}

// Validates the syndrome, positions and types lengths against the number of checks before
// building. The Python caller then gets a ValueError naming the mismatched argument instead of the
// error the builder raises.
std::unique_ptr<DetectorGraph> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                         Arg<"syndrome", std::vector<Byte>> syndrome,
                                         Arg<"check_positions", Positions> check_positions,
                                         Arg<"check_types", Types> check_types,
                                         Arg<"base_weights", Floats> base_weights,
                                         Arg<"n_qubits", std::optional<Count>> n_qubits) {
    const std::size_t n_checks = check_to_qubits->size();
    require_syndrome_length(syndrome->size(), n_checks);
    // A None argument skips the check. A list longer than the number of checks is rejected here,
    // while the enriched factory accepts it.
    if (*check_positions && (*check_positions)->size() != n_checks) {
        raise_value_error(
            format_message("check_positions length {} != n_checks {}", (*check_positions)->size(), n_checks));
    }
    if (*check_types && (*check_types)->size() != n_checks) {
        raise_value_error(format_message("check_types length {} != n_checks {}", (*check_types)->size(), n_checks));
    }
    // The built graph is moved into a heap object and returned to the class binding.
    return std::make_unique<DetectorGraph>(detector_graph_from_checks(
        *check_to_qubits, *syndrome, *check_positions, check_type_list(*check_types), *base_weights, *n_qubits));
}

// The feature widths exposed as static methods: 10 columns in the base node layout, 13 after
// enrichment, and 8 per edge, as the docstrings state.
Ref node_feature_dim() { return to_py_int(kNodeFeatures); }
Ref node_feature_dim_v2() { return to_py_int(kNodeFeaturesV2); }
Ref edge_feature_dim() { return to_py_int(kEdgeFeatures); }

Ref from_check_to_qubits_enriched(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                  Arg<"syndrome", std::vector<Byte>> syndrome,
                                  Arg<"check_positions", Positions> check_positions,
                                  Arg<"check_types", Types> check_types, Arg<"base_weights", Floats> base_weights,
                                  Arg<"n_qubits", std::optional<Count>> n_qubits,
                                  Arg<"llr_priors", Floats> llr_priors) {
    // Only the syndrome is checked here: shorter positions or types are the builder's internal
    // error, longer ones are read up to the number of checks.
    require_syndrome_length(syndrome->size(), check_to_qubits->size());
    // Builds and then enriches in one call, so the returned graph has kNodeFeatures + 3 columns
    // per node.
    auto graph = std::make_unique<DetectorGraph>(detector_graph_from_checks(
        *check_to_qubits, *syndrome, *check_positions, check_type_list(*check_types), *base_weights, *n_qubits));
    enrich_node_features_v2(*graph, *llr_priors);
    return new_object(std::move(graph));
}

// n_nodes is the check count the graph was built with. Checking it here gives a ValueError instead
// of the refresh's internal error on a mismatch.
void update_syndrome(DetectorGraph& g, Arg<"syndrome", std::vector<Byte>> syndrome) {
    if (syndrome->size() != g.n_nodes) {
        raise_value_error(format_message("syndrome length {} != n_nodes {}", syndrome->size(), g.n_nodes));
    }
    // Rewrites only column 3 (the syndrome byte) and column 8 (the two-hop defect count) of each
    // row. It steps by node_width, so it also works on enriched graphs and leaves the other
    // columns untouched.
    refresh_syndrome_features(g, *syndrome);
}

// Appends three columns on every call with no guard: a 10-column graph becomes 13 columns, and a
// second call makes it 16.
void enrich_features(DetectorGraph& g, Arg<"llr_priors", Floats> llr_priors) {
    enrich_node_features_v2(g, *llr_priors);
}

// Converts a row-major flat vector into a list of row lists of Python floats, with element (r, c)
// read from flat[r * width + c].
Ref float_rows(const std::vector<double>& flat, std::size_t rows, std::size_t width) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(rows))));
    for (std::size_t r = 0; r < rows; ++r) {
        Ref row(check(PyList_New(static_cast<Py_ssize_t>(width))));
        for (std::size_t c = 0; c < width; ++c) {
            // PyList_SET_ITEM takes over the reference, hence release(). The slots of a fresh list
            // are empty, so nothing is overwritten.
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), to_py_float(flat[r * width + c]).release());
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return list;
}

// Converts each index to a Python int. It serves the edge endpoints and the edge qubit ids.
template <class T>
Ref int_list(const std::vector<T>& values) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py_int(values[i]).release());
    }
    return list;
}

Ref n_nodes_getter(const DetectorGraph& g) { return to_py_int(g.n_nodes); }
Ref n_edges_getter(const DetectorGraph& g) { return to_py_int(g.n_edges); }
// Node rows use node_width rather than kNodeFeatures, so they track enrichment. Edge rows always
// have kEdgeFeatures columns.
Ref node_features_getter(const DetectorGraph& g) { return float_rows(g.node_features, g.n_nodes, g.node_width); }
Ref edge_features_getter(const DetectorGraph& g) { return float_rows(g.edge_features, g.n_edges, kEdgeFeatures); }
Ref edge_src_getter(const DetectorGraph& g) { return int_list(g.edge_src); }
Ref edge_dst_getter(const DetectorGraph& g) { return int_list(g.edge_dst); }
Ref edge_qubit_id_getter(const DetectorGraph& g) { return int_list(g.edge_qubit_id); }

// Describes the 10-column layout that the constructor produces; enrichment later widens it.
constexpr const char* kClassDoc =
    "DetectorGraph(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, "
    "n_qubits=None)\n\n"
    "The detector graph of one syndrome: one node per check, one edge per pair of checks sharing a\n"
    "qubit (per shared qubit), 10 features per node and 8 per edge.\n\n"
    "Args:\n"
    "    check_to_qubits: sequence of checks, each a sequence of qubit indices.\n"
    "    syndrome: bytes, bytearray or sequence of integers 0..255, one per check.\n"
    "    check_positions: sequence of (x, y) tuples of floats, one per check, or None.\n"
    "    check_types: sequence of booleans, one per check, or None.\n"
    "    base_weights: sequence of floats indexed by qubit, or None (1.0 for every qubit).\n"
    "    n_qubits: number of qubits, or None (1 + the largest index).";
constexpr const char* kEnrichedDoc =
    "from_check_to_qubits_enriched(check_to_qubits, syndrome, check_positions=None, check_types=None, "
    "base_weights=None, n_qubits=None, llr_priors=None)\n\n"
    "A new DetectorGraph with 13 node features: the graph of the constructor, enriched.\n\n"
    "Args:\n"
    "    llr_priors: sequence of floats indexed by check (the source node of an edge), or None.\n"
    "    The other arguments are those of the constructor.\n"
    "Returns:\n"
    "    DetectorGraph.";
constexpr const char* kUpdateDoc =
    "update_syndrome(syndrome)\n\n"
    "Rewrite the syndrome byte and the count of defects within two hops of every node.\n\n"
    "Args:\n"
    "    syndrome: bytes, bytearray or sequence of integers 0..255, one per node.";
// The three appended values are written in this order by enrich_node_features_v2.
constexpr const char* kEnrichDoc =
    "enrich_features(llr_priors)\n\n"
    "Append three features to every node: 0.0, the spread of its neighbours' degrees and the\n"
    "spread of its edge weights.\n\n"
    "Args:\n"
    "    llr_priors: sequence of floats indexed by check, or None.";

}  // namespace

// Built once, in a function-local static, on the first call. It ties the constructor to four
// static methods (three widths and the enriched factory), two instance methods, and seven getters
// that copy the graph's data into new Python lists on each access.
ClassSpec& detector_graph_class() {
    static ClassSpec spec = class_spec<&construct>(
        "DetectorGraph",
        "DetectorGraph(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, "
        "n_qubits=None)",
        kClassDoc,
        {
            static_method<&node_feature_dim>("node_feature_dim()", "node_feature_dim()\n\nReturns:\n    10."),
            static_method<&node_feature_dim_v2>("node_feature_dim_v2()", "node_feature_dim_v2()\n\nReturns:\n    13."),
            static_method<&edge_feature_dim>("edge_feature_dim()", "edge_feature_dim()\n\nReturns:\n    8."),
            static_method<&from_check_to_qubits_enriched>(
                "from_check_to_qubits_enriched(check_to_qubits, syndrome, check_positions=None, check_types=None, "
                "base_weights=None, n_qubits=None, llr_priors=None)",
                kEnrichedDoc),
            method<&update_syndrome>("update_syndrome($self, syndrome)", kUpdateDoc),
            method<&enrich_features>("enrich_features($self, llr_priors)", kEnrichDoc),
        },
        {
            getter<&n_nodes_getter>("n_nodes"),
            getter<&n_edges_getter>("n_edges"),
            getter<&node_features_getter>("node_features"),
            getter<&edge_features_getter>("edge_features"),
            getter<&edge_src_getter>("edge_src"),
            getter<&edge_dst_getter>("edge_dst"),
            getter<&edge_qubit_id_getter>("edge_qubit_id"),
        });
    return spec;
}

}  // namespace tarvex::py
