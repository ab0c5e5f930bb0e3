/*
 * Builds, runs, trains and saves the graph predecoder using the layer operations declared in
 * gnn_layers.h. A forward pass rounds the graph's features to f32 in a workspace and runs the
 * message-passing layers in order. It then runs the edge readout once per edge and maps each logit
 * through a clamped softplus to an edge weight. Training repeats that forward pass for each graph,
 * keeping every layer's cache. It then steps the readout edge by edge and the layers from the top
 * down, so those caches must still hold that same graph's forward values. Weights are saved as f64
 * SafeTensors entries named layers.i.* and edge_readout.* and loaded back into a model whose
 * shapes are already set, each problem returned as text.
 */
#include "neural/gnn_predecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/cancellation.h"
#include "core/memory.h"
#include "core/text_format.h"
#include "core/work_area.h"
#include "core/wyrand.h"

namespace tarvex {

namespace {

// The two keys differ, so a layer and the readout with equal hidden size and equal width still get
// different seeds.
constexpr std::uint64_t kLayerSeedKey = 0x9e3779b96e684f51ull;
constexpr std::uint64_t kReadoutSeedKey = 0x9e3779b92a2c0b9dull;
/// Multiply-adds of the edge readout between its check points: a few milliseconds of work.
constexpr std::uint64_t kReadoutProductsPerCheck = std::uint64_t{1} << 22;

// A wrap-around becomes an InternalError instead of a small width: SIZE_MAX + 1 throws rather than
// giving 0, which would let Matrix::zeros build a matrix of the wrong shape.
std::size_t checked_sum(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        throw InternalError("GNN layer width " + std::to_string(a) + " + " + std::to_string(b) +
                            " cannot be represented");
    }
    return out;
}

/// He-uniform weights row by row: ((u + u) − 1) · sqrtf(2 / fan_in) with fan_in = the row
/// length, all in single precision. A matrix without rows or columns draws nothing.
void draw_weights(Matrix& m, WyRand& rng) {
    // A zero-sized matrix returns before any draw, so it takes nothing from the stream and the
    // next matrix drawn from the same rng is unaffected.
    if (m.rows == 0 || m.cols == 0) return;
    // The scale is computed once per matrix from cols, the row length: cols = 8 gives sqrtf(0.25)
    // = 0.5, so a draw u = 0.75 becomes (1.5 − 1)·0.5 = 0.25.
    const float scale = std::sqrt(2.0f / static_cast<float>(m.cols));
    for (float& w : m.data) {
        const float u = rng.uniform_f32();
        // The grouping is kept as written; with no contraction, the result is rounded after the
        // add and again after the multiply.
        w = ((u + u) + (-1.0f)) * scale;
    }
}

// Never returns; both values appear in the message so a mismatch can be read off directly.
[[noreturn]] void assertion_failed(std::size_t left, std::size_t right) {
    throw InternalError("assertion failed: left == right (left: " + std::to_string(left) +
                        ", right: " + std::to_string(right) + ")");
}

/// Rounds the graph's features to f32 and lists its edge ends: what every pass starts from.
void prepare_inputs(const DetectorGraph& graph, GnnForwardWorkspace& ws) {
    // Each buffer is taken before it is written, with a check point between (a run past its memory
    // stops there).
    reserve_at_check_point(ws.node_features, graph.node_features.size());
    reserve_at_check_point(ws.edge_features, graph.edge_features.size());
    reserve_at_check_point(ws.ends, graph.n_edges);
    // Each buffer is resized to exactly this graph's size and every element is overwritten, so
    // values from an earlier graph never leak through.
    ws.node_features.resize(graph.node_features.size());
    for (std::size_t i = 0; i < graph.node_features.size(); ++i) {
        ws.node_features[i] = static_cast<float>(graph.node_features[i]);
    }
    ws.edge_features.resize(graph.edge_features.size());
    for (std::size_t i = 0; i < graph.edge_features.size(); ++i) {
        ws.edge_features[i] = static_cast<float>(graph.edge_features[i]);
    }
    // Both end lists must hold at least n_edges entries before the loop indexes them; with no
    // edges nothing is checked, since n_edges − 1 would wrap.
    if (graph.n_edges > 0) {
        check_index(graph.n_edges - 1, graph.edge_src.size(), "edge_src");
        check_index(graph.n_edges - 1, graph.edge_dst.size(), "edge_dst");
    }
    ws.ends.resize(graph.n_edges);
    for (std::uint64_t k = 0; k < graph.n_edges; ++k) ws.ends[k] = {graph.edge_src[k], graph.edge_dst[k]};
}

// The row count comes from the buffer, not from graph.n_edges: with a width of w, 2w + 1 values
// give 2 rows. The layer forward's assertion compares this count with the ends.
Rows edge_rows(const GnnForwardWorkspace& ws) {
    return {ws.edge_features.data(), ws.edge_features.size() / kEdgeFeatures, kEdgeFeatures};
}

/// The layers over the graph; returns the final node states (the node features themselves
/// without layers).
Rows run_layers(const GNNPredecoder& model, const DetectorGraph& graph, GnnForwardWorkspace& ws) {
    // The first layer reads the f32 node features as rows of graph.node_width; with no layers,
    // these rows are returned unchanged as the final states.
    Rows h{ws.node_features.data(), graph.n_nodes, graph.node_width};
    // Caches and panels grow but never shrink; a workspace reused for a smaller model keeps spare
    // entries, and only the first layers.size() are touched.
    if (ws.caches.size() < model.layers.size()) ws.caches.resize(model.layers.size());
    if (ws.panels.size() < model.layers.size()) ws.panels.resize(model.layers.size());
    const Rows edges = edge_rows(ws);
    for (std::size_t l = 0; l < model.layers.size(); ++l) {
        // Layer l reads h, which points into ws.caches[l − 1].h_out, so these caches must not be
        // resized while h refers to them; training reads all of them again when it steps backward.
        message_passing_layer_forward_into(model.layers[l], h, graph, edges, ws.ends, ws.panels[l], ws.caches[l]);
        h = ws.caches[l].outputs();
    }
    return h;
}

/// The readout input of edge k: [h[src]; h[dst]; f32 features of k].
InputParts readout_input(const DetectorGraph& graph, Rows h, Rows edges, std::uint64_t k) {
    // k is checked against both end lists and each end against the node-state count, so a
    // malformed graph throws InternalError instead of reading outside h.
    check_index(k, graph.edge_src.size(), "edge_src");
    check_index(k, graph.edge_dst.size(), "edge_dst");
    const std::uint64_t s = graph.edge_src[k], d = graph.edge_dst[k];
    check_index(s, h.count, "edge source");
    check_index(d, h.count, "edge destination");
    // The three spans point into h and the workspace's edge features, so the result holds only
    // while those buffers are not resized.
    return InputParts{{h[s], h[d], edges[k]}};
}

// ---------------------------------------------------------------------------------------
// Weights file

std::vector<std::uint64_t> matrix_shape(const Matrix& m) {
    // An empty matrix has shape [0, 0] whatever its other dimension, so a 3 × 0 matrix is saved
    // and expected as [0, 0] alike.
    if (m.rows == 0 || m.cols == 0) return {0, 0};
    return {m.rows, m.cols};
}

// Each f32 widens to f64 exactly, and its bits are written lowest byte first regardless of host
// byte order: 1.0f gives 00 00 00 00 00 00 F0 3F.
std::vector<std::byte> f64_bytes(std::span<const float> values) {
    std::vector<std::byte> out(values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = static_cast<double>(values[i]);
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFF);
    }
    return out;
}

WeightsError io_error(std::string text) {
    WeightsError e;
    e.kind = WeightsError::Kind::kIo;
    e.text = std::move(text);
    return e;
}

WeightsError reader_error(std::string text) {
    WeightsError e;
    e.kind = WeightsError::Kind::kSafeTensors;
    e.text = std::move(text);
    return e;
}

// The message is kept as it is; only the failure's kind decides whether it is shown as an IO error
// or a SafeTensors error.
WeightsError from_read_failure(safetensors::ReadFailure failure) {
    return failure.kind == safetensors::ReadFailure::Kind::kIo ? io_error(std::move(failure.message))
                                                               : reader_error(std::move(failure.message));
}

// layer_name(2, "b_update") gives "layers.2.b_update"; saving and loading both build their names
// here.
std::string layer_name(std::size_t i, const char* field) { return "layers." + std::to_string(i) + "." + field; }

}  // namespace

// The seed depends on shape alone, not on the layer's index: hidden, the key and the input width
// shifted into the upper 32 bits are XORed together. Hidden 32 with in 8 + edge 4 gives 32 ^ key ^
// (12 << 32); equal shapes give equal starting weights.
std::uint64_t gnn_layer_seed(std::size_t hidden_size, std::size_t in_dim, std::size_t edge_feat_dim) {
    const std::uint64_t width = static_cast<std::uint64_t>(in_dim) + static_cast<std::uint64_t>(edge_feat_dim);
    return static_cast<std::uint64_t>(hidden_size) ^ kLayerSeedKey ^ (width << 32);
}

// Same scheme, with the readout's input width 2·hidden + edge_feat_dim and its own key.
std::uint64_t gnn_readout_seed(std::size_t hidden_size, std::size_t edge_feat_dim) {
    const std::uint64_t width = 2 * static_cast<std::uint64_t>(hidden_size) + static_cast<std::uint64_t>(edge_feat_dim);
    return static_cast<std::uint64_t>(hidden_size) ^ kReadoutSeedKey ^ (width << 32);
}

GNNPredecoder gnn_predecoder_new(std::size_t node_feat_dim, std::size_t edge_feat_dim, std::size_t hidden_size,
                                 std::size_t n_layers) {
    GNNPredecoder model;
    model.node_feat_dim = node_feat_dim;
    model.edge_feat_dim = edge_feat_dim;
    model.hidden_size = hidden_size;
    // An oversized n_layers is refused by the vector's limit check and by require_allocatable
    // before reserve is reached.
    if (n_layers > model.layers.max_size()) {
        throw InternalError("storage of " + std::to_string(n_layers) + " GNN layers cannot be represented");
    }
    require_allocatable(n_layers, sizeof(GnnLayer));
    model.layers.reserve(n_layers);
    for (std::size_t i = 0; i < n_layers; ++i) {
        if (i >= 2) {
            // The seed does not depend on the index: every layer above 0 starts as layer 1.
            model.layers.push_back(model.layers[1]);
            continue;
        }
        // Layer 0 reads the node features and every later layer reads hidden states, so only
        // layers 0 and 1 are built. The later copies of layer 1 are equal by value and independent
        // afterwards.
        const std::size_t in_dim = i == 0 ? node_feat_dim : hidden_size;
        GnnLayer layer;
        layer.hidden = hidden_size;
        layer.in_dim = in_dim;
        layer.edge_dim = edge_feat_dim;
        // Widths follow the header: w_message rows cover [sender state; edge features], w_update
        // rows [own state; averaged message], each sum checked for wrap-around.
        layer.w_message = Matrix::zeros(hidden_size, checked_sum(in_dim, edge_feat_dim));
        layer.w_update = Matrix::zeros(hidden_size, checked_sum(hidden_size, in_dim));
        layer.b_message.assign(hidden_size, 0.0f);
        layer.b_update.assign(hidden_size, 0.0f);
        // A fixed seed per shape means two models built with equal arguments start with identical
        // weights.
        WyRand rng(gnn_layer_seed(hidden_size, in_dim, edge_feat_dim));
        draw_weights(layer.w_message, rng);
        draw_weights(layer.w_update, rng);  // the same stream continues
        model.layers.push_back(std::move(layer));
    }
    EdgeReadout& r = model.edge_readout;
    r.hidden = hidden_size;
    // The readout input is [source state; destination state; edge features], so its width is
    // 2·hidden + edge_feat_dim, checked at each addition.
    r.in_dim = checked_sum(checked_sum(hidden_size, hidden_size), edge_feat_dim);
    r.out_dim = 1;
    r.w1 = Matrix::zeros(hidden_size, r.in_dim);
    // One output row: the readout gives a single logit per edge, with out_dim fixed at 1.
    r.w2 = Matrix::zeros(1, hidden_size);
    r.b1.assign(hidden_size, 0.0f);
    r.b2.assign(1, 0.0f);
    WyRand rng(gnn_readout_seed(hidden_size, edge_feat_dim));
    draw_weights(r.w1, rng);
    draw_weights(r.w2, rng);
    // The rates are stored in double and rounded to f32 when training starts.
    model.learning_rate = 0.01;
    model.l2_lambda = 1e-5;
    return model;
}

// Softplus ln(1 + e^z) in double, with shortcuts where the f32 logit is far out: above 40 it
// returns z and below −40 e^z, which differ from the full form by less than double precision
// shows. It is then limited to [1e-6, 100]: z = 0 gives ln 2 ≈ 0.693, z = −20 gives about 2.06e-9,
// raised to 1e-6, and z = 200 gives 100.
double edge_weight_from_logit(float z) {
    const double x = static_cast<double>(z);
    double w;
    if (z > 40.0f)
        w = x;
    else if (z < -40.0f)
        w = std::exp(x);
    else
        w = std::log(std::exp(x) + 1.0);
    if (w < 1e-6) w = 1e-6;  // a NaN fails both comparisons and passes
    if (w > 100.0) w = 100.0;
    return w;
}

// Weights come out in edge order, one per row of edge features. The layer caches are filled as in
// training but are not read again here.
void gnn_forward_into(const GNNPredecoder& model, const DetectorGraph& graph, GnnForwardWorkspace& ws,
                      std::vector<double>& weights) {
    prepare_inputs(graph, ws);
    const Rows h = run_layers(model, graph, ws);
    const Rows edges = edge_rows(ws);
    // w1 is repacked on every call, so a workspace reused after training or with another model
    // never reads stale packed weights.
    pack_rows(model.edge_readout.w1, ws.readout_w1);
    // hidden_act is scratch that every edge overwrites; only the logit of each edge is kept.
    ws.hidden_act.resize(model.edge_readout.w1.rows);
    reserve_at_check_point(weights, edges.count);
    weights.resize(edges.count);
    // The cancel check counts multiply-adds: each edge charges w1's rows × cols, so a check falls
    // about every 2^22 products rather than on every edge.
    CountedCancelCheck work(kReadoutProductsPerCheck);
    for (std::uint64_t k = 0; k < edges.count; ++k) {
        work(model.edge_readout.w1.rows * model.edge_readout.w1.cols);
        const float z =
            edge_readout_logit(model.edge_readout, ws.readout_w1, readout_input(graph, h, edges, k), ws.hidden_act);
        weights[k] = edge_weight_from_logit(z);
    }
}

// A GnnForwardWorkspace is borrowed through with_thread_area for the pass; only the weights vector
// outlives it.
std::vector<double> gnn_forward(const GNNPredecoder& model, const DetectorGraph& graph) {
    std::vector<double> weights;
    with_thread_area<GnnForwardWorkspace>(
        [&](GnnForwardWorkspace& ws) { gnn_forward_into(model, graph, ws, weights); });
    return weights;
}

// Each node's probability is the logistic of (mean weight of its edges − 1): a mean of 1 gives
// 0.5, and a node without edges uses mean 0, giving 1/(e + 1) ≈ 0.269.
EdgeWeightsAndNodeProbs gnn_predict_with_node_probs(const GNNPredecoder& model, const DetectorGraph& graph) {
    EdgeWeightsAndNodeProbs out;
    out.weights = gnn_forward(model, graph);
    const std::uint64_t n = graph.n_nodes;
    std::vector<double> sum(n, 0.0);
    std::vector<std::uint64_t> count(n, 0);
    // m is the shortest of the weights and both end lists, so lists of different lengths are never
    // read past their ends.
    const std::size_t m = std::min({out.weights.size(), graph.edge_src.size(), graph.edge_dst.size()});
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint64_t s = graph.edge_src[k], d = graph.edge_dst[k];
        check_index(s, n, "edge source");
        check_index(d, n, "edge destination");
        // A self-loop adds its weight and its count twice to the same node, which leaves that
        // node's mean unchanged.
        sum[s] += out.weights[k];
        sum[d] += out.weights[k];
        ++count[s];
        ++count[d];
    }
    out.node_probs.resize(n);
    for (std::uint64_t v = 0; v < n; ++v) {
        const double mean = count[v] > 0 ? sum[v] / static_cast<double>(count[v]) : 0.0;
        out.node_probs[v] = 1.0 / (std::exp(1.0 - mean) + 1.0);
    }
    return out;
}

// Per-graph SGD: each graph's forward pass, loss gradient and backward steps finish before the
// next graph starts, so later graphs see weights already updated by earlier ones.
void gnn_train_epochs(GNNPredecoder& model, const std::vector<DetectorGraph>& graphs,
                      const std::vector<std::vector<double>>& targets, unsigned long long n_epochs) {
    // A count mismatch throws before any work is done; zero epochs or no graphs return with the
    // model untouched.
    if (targets.size() != graphs.size()) assertion_failed(targets.size(), graphs.size());
    if (n_epochs == 0 || graphs.empty()) return;
    // lr and λ are rounded to f32 once here, the precision the header's update formulas use.
    const Rates rates{static_cast<float>(model.learning_rate), static_cast<float>(model.l2_lambda)};
    const std::size_t hidden = model.hidden_size;

    // Buffers reused from graph to graph; nothing but the model outlives a graph's step.
    GnnForwardWorkspace ws;
    std::vector<float> hidden_acts;  // per edge, the readout's hidden activations
    std::vector<float> output_gradient;
    std::vector<float> d_input, readout_scratch;
    std::vector<float> dh, dh_prev;
    LayerBackwardScratch layer_scratch;

    const CancelCheck cancel_check;  // a run whose owner stops it ends between graphs
    for (unsigned long long epoch = 0; epoch < n_epochs; ++epoch) {
        for (std::size_t gi = 0; gi < graphs.size(); ++gi) {
            cancel_check();
            const DetectorGraph& graph = graphs[gi];
            const std::vector<double>& target = targets[gi];
            // A graph whose target count differs from its edge count is skipped without error and
            // leaves the model unchanged.
            if (target.size() != graph.n_edges) continue;

            // 1. The forward pass of gnn_forward, keeping every cache.
            prepare_inputs(graph, ws);
            const Rows h = run_layers(model, graph, ws);
            const Rows edges = edge_rows(ws);
            EdgeReadout& readout = model.edge_readout;
            // Each edge keeps its hidden activations in its own slice starting at k ·
            // readout_hidden, because the backward step needs them after all logits are computed.
            const std::size_t readout_hidden = readout.w1.rows;
            pack_rows(readout.w1, ws.readout_w1);
            hidden_acts.resize(edges.count * readout_hidden);
            ws.logits.resize(edges.count);
            for (std::uint64_t k = 0; k < edges.count; ++k) {
                ws.logits[k] = edge_readout_logit(readout, ws.readout_w1, readout_input(graph, h, edges, k),
                                                  {hidden_acts.data() + k * readout_hidden, readout_hidden});
            }

            // 2. Output gradients of (1/E)·Σ(p − t)² through the softplus, in double precision,
            //    all from the forward values before any update.
            const std::uint64_t n_edges = graph.n_edges;
            output_gradient.resize(n_edges);
            for (std::uint64_t k = 0; k < n_edges; ++k) {
                check_index(k, ws.logits.size(), "edge logits");
                const float z = ws.logits[k];
                if (!(z < 100.0f)) {  // also a NaN logit
                    output_gradient[k] = 0.0f;
                    continue;
                }
                const double x = static_cast<double>(z);
                // σ(x), the slope of the softplus, takes exp only of a non-positive number: x ≥ 0
                // uses 1/(e^−x + 1), and x < 0 uses e^x/(e^x + 1).
                const double s = x >= 0.0 ? 1.0 / (std::exp(-x) + 1.0) : std::exp(x) / (std::exp(x) + 1.0);
                // p is the clamped weight that gnn_forward would return; s is used unchanged even
                // where p was clamped.
                const double p = edge_weight_from_logit(z);
                double t = target[k];
                if (t < 1e-6) t = 1e-6;  // a NaN target passes
                if (t > 100.0) t = 100.0;
                // g = σ(z)·2(p − t)/E, then limited to [−1, 1]. With E = 4, z = 0 and t = 1: σ =
                // 0.5, p ≈ 0.693, so g = 0.5·2·(−0.307)/4 ≈ −0.0767.
                double g = (s * ((p - t) * 2.0)) * (1.0 / static_cast<double>(n_edges));
                if (g < -1.0) g = -1.0;
                if (g > 1.0) g = 1.0;
                output_gradient[k] = static_cast<float>(g);
            }

            // 3. The readout, edge by edge; input gradients gathered per node.
            dh.assign(graph.n_nodes * hidden, 0.0f);
            // One edge's readout input gradient: 2·hidden values for the two node states, then
            // those of the edge features.
            d_input.resize(readout.w1.row_width());
            for (std::uint64_t k = 0; k < n_edges; ++k) {
                // The readout moves after each edge, so edge k + 1 steps from weights already
                // changed by edge k, though its activations still come from the forward pass.
                readout_backward_step(readout, readout_input(graph, h, edges, k),
                                      {hidden_acts.data() + k * readout_hidden, readout_hidden}, output_gradient[k],
                                      rates, d_input, readout_scratch);
                const std::uint64_t s = graph.edge_src[k], d = graph.edge_dst[k];
                check_index(s, graph.n_nodes, "edge source");
                check_index(d, graph.n_nodes, "edge destination");
                // With hidden = 0 there are no node-state parts to split. Otherwise, the first
                // hidden values go to the source and the next hidden to the destination, both to
                // one node for a self-loop; the edge-feature part is not used.
                if (hidden > 0) {
                    const auto parts = split_gradient_in_three(d_input, hidden, hidden);
                    for (std::size_t i = 0; i < hidden; ++i) dh[s * hidden + i] = dh[s * hidden + i] + parts[0][i];
                    for (std::size_t i = 0; i < hidden; ++i) dh[d * hidden + i] = dh[d * hidden + i] + parts[1][i];
                }
            }

            // 4. The layers from the top down; the first layer's input gradient is not needed.
            for (std::size_t l = model.layers.size(); l-- > 0;) {
                // ws.caches still hold this graph's forward values, since nothing has run a
                // forward pass since step 1.
                layer_backward_step(model.layers[l], ws.caches[l], graph, edges, ws.ends, dh, rates, l > 0,
                                    layer_scratch, dh_prev);
                // The swap hands this layer's input gradient to the layer below as its output
                // gradient and keeps the other buffer for reuse.
                std::swap(dh, dh_prev);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Weights file

std::string weights_error_display(const WeightsError& e) {
    // Turns each kind into one line of text; a kind value outside the listed cases reaches the
    // throw after the switch.
    switch (e.kind) {
        case WeightsError::Kind::kIo:
            return "IO error: " + e.text;
        case WeightsError::Kind::kSafeTensors:
            return "SafeTensors deserialization error: " + e.text;
        case WeightsError::Kind::kTensorNotFound:
            return "Tensor not found: " + e.text;
        case WeightsError::Kind::kDtypeMismatch:
            return format_message("Dtype mismatch for '{}': expected {}, got {}", e.text,
                                  safetensors::dtype_name(e.expected_dtype), safetensors::dtype_name(e.found_dtype));
        case WeightsError::Kind::kShapeMismatch:
            return format_message("Shape mismatch for '{}': expected {}, got {}", e.text,
                                  format_shape(std::span<const std::uint64_t>(e.expected_shape)),
                                  format_shape(std::span<const std::uint64_t>(e.found_shape)));
    }
    throw InternalError("unknown weights error kind");
}

// An empty matrix is written with shape [0, 0] and no data bytes.
void push_tensor_2d(std::vector<safetensors::TensorEntry>& list, std::string name, const Matrix& matrix) {
    const bool empty = matrix.rows == 0 || matrix.cols == 0;
    list.push_back({std::move(name), safetensors::Dtype::kF64, matrix_shape(matrix),
                    empty ? std::vector<std::byte>() : f64_bytes(matrix.data)});
}

// A vector's shape is [length], so an empty vector is written as [0] with no bytes.
void push_tensor_1d(std::vector<safetensors::TensorEntry>& list, std::string name, std::span<const float> vector) {
    list.push_back({std::move(name), safetensors::Dtype::kF64, {vector.size()}, f64_bytes(vector)});
}

// Checks run in order: presence, shape, dtype, the read itself, then the buffer's alignment and
// length. The first failure is returned, and out is left untouched until every check passes.
std::optional<WeightsError> load_f64_tensor(safetensors::Reader& file, const std::string& name,
                                            std::span<const std::uint64_t> expected_shape, std::vector<double>& out) {
    const safetensors::TensorInfo* info = file.find(name);
    if (info == nullptr) {
        WeightsError e;
        e.kind = WeightsError::Kind::kTensorNotFound;
        e.text = name;
        return e;
    }
    // Shapes must match element by element and in rank: a stored [4, 3] against an expected [4, 3,
    // 1] fails.
    if (!std::equal(info->shape.begin(), info->shape.end(), expected_shape.begin(), expected_shape.end())) {
        WeightsError e;
        e.kind = WeightsError::Kind::kShapeMismatch;
        e.text = name;
        e.expected_shape.assign(expected_shape.begin(), expected_shape.end());
        e.found_shape = info->shape;
        return e;
    }
    if (info->dtype != safetensors::Dtype::kF64) {
        WeightsError e;
        e.kind = WeightsError::Kind::kDtypeMismatch;
        e.text = name;
        e.expected_dtype = safetensors::Dtype::kF64;
        e.found_dtype = info->dtype;
        return e;
    }
    safetensors::TensorBytes bytes;
    if (auto failure = file.read(*info, bytes)) return from_read_failure(std::move(*failure));
    const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
    // The address and the length are both checked before any copy; a failure gives a reader error
    // naming the value that did not fit.
    if (address % 8 != 0) {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(address));
        return reader_error(format_message("Pointer {} is not {}-byte aligned for element type (alignment {})",
                                           std::string(hex), 8, 8));
    }
    if (bytes.size() % 8 != 0) {
        return reader_error(format_message("Buffer length {} is not a multiple of element size {}", bytes.size(), 8));
    }
    // One double per 8 bytes.
    out.resize(bytes.size() / 8);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());  // little-endian host
    return std::nullopt;
}

// The matrix keeps its own shape and the file must match it, so loading never resizes the model. n
// is the smaller of the two counts, so a buffer of another length neither overruns the matrix nor
// is read past its end.
std::optional<std::string> load_tensor_into_rows(safetensors::Reader& file, const std::string& name, Matrix& matrix) {
    const std::vector<std::uint64_t> shape = matrix_shape(matrix);
    std::vector<double> values;
    if (auto e = load_f64_tensor(file, name, shape, values)) return weights_error_display(*e);
    const std::size_t n = std::min(values.size(), matrix.data.size());
    for (std::size_t i = 0; i < n; ++i) matrix.data[i] = static_cast<float>(values[i]);
    return std::nullopt;
}

std::optional<std::string> load_tensor_into_vector(safetensors::Reader& file, const std::string& name,
                                                   std::vector<float>& vector) {
    // The expected shape is the vector's current length, so the model's sizes decide what the file
    // must hold.
    const std::uint64_t shape[1] = {vector.size()};
    std::vector<double> values;
    if (auto e = load_f64_tensor(file, name, shape, values)) return weights_error_display(*e);
    const std::size_t n = std::min(values.size(), vector.size());
    for (std::size_t i = 0; i < n; ++i) vector[i] = static_cast<float>(values[i]);
    return std::nullopt;
}

// Entries are listed as each layer's w_message, b_message, w_update and b_update, then the
// readout's w1, b1, w2 and b2, all widened to f64. An error from serializing or from replacing the
// file at path is returned as its text.
std::optional<std::string> gnn_save_weights(const GNNPredecoder& model, const std::string& path) {
    std::vector<safetensors::TensorEntry> entries;
    for (std::size_t i = 0; i < model.layers.size(); ++i) {
        const GnnLayer& l = model.layers[i];
        push_tensor_2d(entries, layer_name(i, "w_message"), l.w_message);
        push_tensor_1d(entries, layer_name(i, "b_message"), l.b_message);
        push_tensor_2d(entries, layer_name(i, "w_update"), l.w_update);
        push_tensor_1d(entries, layer_name(i, "b_update"), l.b_update);
    }
    const EdgeReadout& r = model.edge_readout;
    push_tensor_2d(entries, "edge_readout.w1", r.w1);
    push_tensor_1d(entries, "edge_readout.b1", r.b1);
    push_tensor_2d(entries, "edge_readout.w2", r.w2);
    push_tensor_1d(entries, "edge_readout.b2", r.b2);
    Result<std::vector<std::byte>> bytes =
        safetensors::serialize(std::move(entries), std::map<std::string, std::string>{});
    if (!bytes.ok()) return bytes.error();
    if (Status written = safetensors::write_file_replacing(path, bytes.value()); !written.ok()) return written.error();
    return std::nullopt;
}

// Loading stops at the first tensor that is missing or does not fit. Tensors loaded before that
// point stay in the model, and later ones keep their old values. The model's layer count decides
// which names are read, so any other tensors in the file are ignored.
std::optional<std::string> gnn_load_weights_from(GNNPredecoder& model, safetensors::Reader& file) {
    for (std::size_t i = 0; i < model.layers.size(); ++i) {
        GnnLayer& l = model.layers[i];
        if (auto e = load_tensor_into_rows(file, layer_name(i, "w_message"), l.w_message)) return e;
        if (auto e = load_tensor_into_vector(file, layer_name(i, "b_message"), l.b_message)) return e;
        if (auto e = load_tensor_into_rows(file, layer_name(i, "w_update"), l.w_update)) return e;
        if (auto e = load_tensor_into_vector(file, layer_name(i, "b_update"), l.b_update)) return e;
    }
    EdgeReadout& r = model.edge_readout;
    if (auto e = load_tensor_into_rows(file, "edge_readout.w1", r.w1)) return e;
    if (auto e = load_tensor_into_vector(file, "edge_readout.b1", r.b1)) return e;
    if (auto e = load_tensor_into_rows(file, "edge_readout.w2", r.w2)) return e;
    if (auto e = load_tensor_into_vector(file, "edge_readout.b2", r.b2)) return e;
    return std::nullopt;
}

// An open failure is shown the same way as a read failure; otherwise loading continues on the
// opened reader.
std::optional<std::string> gnn_load_weights(GNNPredecoder& model, const std::string& path) {
    safetensors::Reader file;
    if (auto failure = safetensors::Reader::open_file(path, file)) {
        return weights_error_display(from_read_failure(std::move(*failure)));
    }
    return gnn_load_weights_from(model, file);
}

}  // namespace tarvex
