// Python class GNNPredecoder: build, run, train, save and load the graph network.
#include "neural/gnn_predecoder.h"
#include "python/binding.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// Backs the Python constructor. Each Count argument is unwrapped and passed unchecked to
// gnn_predecoder_new, so a size of 0 is accepted. Sizes too large to store raise that function's
// InternalError. The resulting model is moved into a heap object owned by the Python instance.
std::unique_ptr<GNNPredecoder> construct(Arg<"node_feat_dim", Count> node_feat_dim,
                                         Arg<"edge_feat_dim", Count> edge_feat_dim,
                                         Arg<"hidden_size", Count> hidden_size, Arg<"n_layers", Count> n_layers) {
    return std::make_unique<GNNPredecoder>(gnn_predecoder_new(*node_feat_dim, *edge_feat_dim, *hidden_size, *n_layers));
}

// The list is created at its final length because PyList_SET_ITEM writes into an existing slot and
// takes over the reference. That is why each float's Ref is released instead of kept. check()
// handles a failed PyList_New before any slot is written.
Ref float_list(const std::vector<double>& values) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py_float(values[i]).release());
    }
    return list;
}

// Returns one float per edge-feature row of the graph, in edge order. Each value is in [1e-6, 100]
// or NaN.
Ref forward(const GNNPredecoder& m, Arg<"graph", SharedObject<DetectorGraph>> graph) {
    return float_list(gnn_forward(m, **graph));
}

// Both lists come from the same call, so the first element equals what forward returns for this
// graph. The second element has one probability per node.
Ref predict_with_node_probs(const GNNPredecoder& m, Arg<"graph", SharedObject<DetectorGraph>> graph) {
    EdgeWeightsAndNodeProbs out = gnn_predict_with_node_probs(m, **graph);
    return to_py_tuple(float_list(out.weights), float_list(out.node_probs));
}

// gnn_train_epochs wants a plain vector of graphs, so each converted graph is moved out of its
// wrapper into one list. Lists of different lengths raise InternalError before the model changes.
void train(GNNPredecoder& m, Arg<"graphs", std::vector<CopiedObject<DetectorGraph>>> graphs,
           Arg<"targets", std::vector<std::vector<double>>> targets, Arg<"n_epochs", Count> n_epochs) {
    std::vector<DetectorGraph> copies;
    copies.reserve(graphs->size());
    for (CopiedObject<DetectorGraph>& g : *graphs) copies.push_back(std::move(g.value));
    gnn_train_epochs(m, copies, *targets, *n_epochs);
}

// Success returns None. The operating system's or writer's text becomes a RuntimeError, and the
// old file stays whole.
void save_weights(const GNNPredecoder& m, Arg<"path", FilePath> path) {
    if (std::optional<std::string> error = gnn_save_weights(m, path->text)) raise_runtime_error(*error);
}

// A failed load keeps every tensor read before the failure in the model. Sizes and rates are never
// changed.
void load_weights(GNNPredecoder& m, Arg<"path", FilePath> path) {
    if (std::optional<std::string> error = gnn_load_weights(m, path->text)) raise_runtime_error(*error);
}

// Rates are stored as doubles without any check. Training narrows them to f32 once per call, so
// values below f32 precision are lost at that point.
Ref learning_rate_getter(const GNNPredecoder& m) { return to_py_float(m.learning_rate); }
void learning_rate_setter(GNNPredecoder& m, Arg<"lr", double> lr) { m.learning_rate = *lr; }
Ref l2_lambda_getter(const GNNPredecoder& m) { return to_py_float(m.l2_lambda); }
void l2_lambda_setter(GNNPredecoder& m, Arg<"val", double> val) { m.l2_lambda = *val; }

constexpr const char* kClassDoc =
    "GNNPredecoder(node_feat_dim, edge_feat_dim, hidden_size, n_layers)\n\n"
    "A message-passing graph network that gives every edge of a DetectorGraph a weight in\n"
    "[1e-6, 100] for a matching decoder. Weights start from generators seeded by the four sizes.\n\n"
    "Args:\n"
    "    node_feat_dim: width of the node features (10, or 13 for enriched graphs).\n"
    "    edge_feat_dim: width of the edge features (8).\n"
    "    hidden_size: width of the node states after each layer.\n"
    "    n_layers: number of message-passing layers (0: the readout reads the node features).";
constexpr const char* kForwardDoc =
    "forward(graph)\n\n"
    "Args:\n"
    "    graph: DetectorGraph.\n"
    "Returns:\n"
    "    list of floats, one weight per edge in edge order.";
constexpr const char* kPredictDoc =
    "predict_with_node_probs(graph)\n\n"
    "Args:\n"
    "    graph: DetectorGraph.\n"
    "Returns:\n"
    "    (edge weights, node probabilities): the weights of forward and, per node,\n"
    "    1 / (exp(1 - m) + 1) with m the mean weight of its edges.";
constexpr const char* kTrainDoc =
    "train(graphs, targets, n_epochs)\n\n"
    "Online gradient descent on the mean squared error of the edge weights, with L2 decay, at\n"
    "learning_rate and l2_lambda. The graphs are copied first; a graph whose target list does not\n"
    "have one value per edge is skipped.\n\n"
    "Args:\n"
    "    graphs: sequence of DetectorGraph.\n"
    "    targets: sequence of sequences of floats, one per graph.\n"
    "    n_epochs: number of passes over the graphs.";
constexpr const char* kSaveDoc =
    "save_weights(path)\n\n"
    "Write every weight and bias as a safetensors file of 64-bit floats. The file is replaced only\n"
    "once the new one is complete.\n\n"
    "Args:\n"
    "    path: str.";
constexpr const char* kLoadDoc =
    "load_weights(path)\n\n"
    "Read the weights and biases from a safetensors file made for a network of the same sizes. A\n"
    "load that fails part way keeps the tensors read before the failure.\n\n"
    "Args:\n"
    "    path: str.";

}  // namespace

// The function-local static builds the class description on the first call, and every later call
// returns the same object. It binds construct, the five methods and the two rate properties.
ClassSpec& gnn_predecoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "GNNPredecoder", "GNNPredecoder(node_feat_dim, edge_feat_dim, hidden_size, n_layers)", kClassDoc,
        {
            method<&forward>("forward($self, graph)", kForwardDoc),
            method<&predict_with_node_probs>("predict_with_node_probs($self, graph)", kPredictDoc),
            method<&train>("train($self, graphs, targets, n_epochs)", kTrainDoc),
            method<&save_weights>("save_weights($self, path)", kSaveDoc),
            method<&load_weights>("load_weights($self, path)", kLoadDoc),
        },
        {
            property<&learning_rate_getter, &learning_rate_setter>("learning_rate", "Step size of training (float)."),
            property<&l2_lambda_getter, &l2_lambda_setter>("l2_lambda", "Weight-decay factor of training (float)."),
        });
    return spec;
}

}  // namespace tarvex::py
