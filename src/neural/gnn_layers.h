// The layers of the graph network: the message-passing layer and the per-edge readout, their
// forward passes with the caches training needs, and their gradient and update steps.
//
// All arithmetic is single precision, in a fixed order that is part of the behaviour (the build
// never contracts or reassociates floating-point operations):
//   - a forward product starts from the bias and adds weight × input terms in ascending input
//     index; the rows of one product are independent, so several are computed side by side
//     over a packed copy of the weights without changing a bit;
//   - a transposed product (the gradient of a layer's input) starts from +0.0f and adds the
//     terms in ascending row index;
//   - a weight moves by w ← w − ((x·g) + (w·λ))·lr, a bias by b ← b − g·lr.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "neural/gnn_graph.h"

namespace tarvex {

/// A matrix of f32, row after row: row r holds the weights of output unit r, element c of a
/// row multiplies input c. Every row has `cols` elements.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;

    /// A rows × cols matrix of zeros; a size that cannot be represented is an InternalError.
    static Matrix zeros(std::size_t rows, std::size_t cols);
    float* row(std::size_t r) { return data.data() + r * cols; }
    const float* row(std::size_t r) const { return data.data() + r * cols; }
    /// The length of its rows as a list of rows sees it: 0 without rows.
    std::size_t row_width() const { return rows == 0 ? 0 : cols; }
    bool operator==(const Matrix&) const = default;
};

/// Message-passing layer i: in_dim = node_feat_dim for i = 0, hidden_size above.
struct GnnLayer {
    Matrix w_message;  ///< hidden × (in_dim + edge_dim): [sender state; edge features]
    std::vector<float> b_message;
    Matrix w_update;  ///< hidden × (hidden + in_dim): [own state; averaged message]
    std::vector<float> b_update;
    std::size_t hidden = 0;
    std::size_t in_dim = 0;
    std::size_t edge_dim = 0;
    bool operator==(const GnnLayer&) const = default;
};

/// The per-edge output network: [source state; destination state; edge features] → one logit.
struct EdgeReadout {
    Matrix w1;  ///< hidden × (2·hidden + edge_dim)
    std::vector<float> b1;
    Matrix w2;  ///< 1 × hidden
    std::vector<float> b2;
    std::size_t in_dim = 0;
    std::size_t hidden = 0;
    std::size_t out_dim = 1;
    bool operator==(const EdgeReadout&) const = default;
};

/// Rows of equal width over one flat buffer of f32.
struct Rows {
    const float* data = nullptr;
    std::size_t count = 0;
    std::size_t width = 0;
    std::span<const float> operator[](std::size_t i) const { return {data + i * width, width}; }
};

/// One input vector given as up to three consecutive pieces, read as their concatenation.
struct InputParts {
    std::array<std::span<const float>, 3> parts{};
    std::size_t size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
};

struct EdgeEnds {
    std::uint64_t src = 0;
    std::uint64_t dst = 0;
};

/// The weights of a matrix repacked for the forward products: blocks of 16 rows, each block
/// column after column (row r + j of column c at block(r / 16)[c · 16 + j]), zero-padded.
struct PackedRows {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;
};
void pack_rows(const Matrix& w, PackedRows& out);

/// out[r] = bias[r] + Σ_{c < terms} w[r][c] · x[c] for every row r, the terms added one at a
/// time in ascending c; x must have at least `terms` elements.
void affine_forward(const PackedRows& w, std::span<const float> bias, const InputParts& x, std::size_t terms,
                    std::span<float> out);

/// What one layer computed, kept for training. Buffers are reused from call to call.
struct LayerCache {
    std::size_t n_nodes = 0;
    std::size_t hidden = 0;
    std::size_t in_width = 0;              ///< width of the input node states
    std::vector<float> h_out;              ///< n_nodes × hidden: max(z, 0), NaN giving 0
    std::vector<float> h_in;               ///< n_nodes × in_width: a copy of the input
    std::vector<float> messages;           ///< 2E × hidden: slot 2k sent by edge k's source, 2k+1 by its destination
    std::vector<std::uint64_t> senders;    ///< 2E: the sender of each slot
    std::vector<std::uint64_t> msg_count;  ///< n_nodes: messages averaged into each node
    std::vector<float> aggregated;         ///< n_nodes × hidden: the averaged messages
    std::vector<float> pre_activation;     ///< n_nodes × hidden: z before the activation
    /// A node's update input is [h_in row; aggregated row]; its ReLU mask is 1.0 where its
    /// pre-activation is above 0, else 0.0.
    Rows inputs() const { return {h_in.data(), n_nodes, in_width}; }
    Rows outputs() const { return {h_out.data(), n_nodes, hidden}; }
    std::span<const float> aggregated_row(std::size_t v) const { return {aggregated.data() + v * hidden, hidden}; }
    std::span<const float> pre_activation_row(std::size_t v) const {
        return {pre_activation.data() + v * hidden, hidden};
    }
};

/// Scratch of a layer's forward pass: its weights repacked.
struct LayerPanels {
    PackedRows message;
    PackedRows update;
};

/// Runs one layer: a message per edge end, the average of each node's incoming messages, then
/// the update with ReLU. Node states must be as many as the graph's nodes and edge-feature
/// rows as many as the edge ends (assertions); an edge end outside the nodes, or a message or
/// update input longer than its weight rows, is an InternalError.
void message_passing_layer_forward_into(const GnnLayer& layer, Rows states, const DetectorGraph& adjacency,
                                        Rows edge_features, std::span<const EdgeEnds> ends, LayerPanels& panels,
                                        LayerCache& cache);
LayerCache message_passing_layer_forward(const GnnLayer& layer, Rows states, const DetectorGraph& adjacency,
                                         Rows edge_features, std::span<const EdgeEnds> ends);

/// What the readout computed for one edge.
struct ReadoutCache {
    std::vector<float> output;      ///< out_dim values: the logit
    std::vector<float> input;       ///< a copy of the input
    std::vector<float> hidden_act;  ///< hidden values after ReLU
    std::vector<float> relu_mask;   ///< 1.0 where the hidden pre-activation is above 0
};

/// The readout on one input: hidden = ReLU(b1 + w1 · input[0 .. in_dim)) into hidden_act,
/// returns b2[0] + w2[0] · hidden. An input shorter than in_dim is an InternalError when the
/// readout has hidden units; a longer one is read up to in_dim.
float edge_readout_logit(const EdgeReadout& readout, const PackedRows& w1, const InputParts& input,
                         std::span<float> hidden_act);
ReadoutCache edge_readout_forward(const EdgeReadout& readout, std::span<const float> input);

// ---------------------------------------------------------------------------------------
// Training steps

/// The two training rates in single precision.
struct Rates {
    float lr = 0;
    float lambda = 0;
};

/// NaN → 0, then limited to [−10, 10].
inline float clip_gradient(float x) {
    if (x != x) return 0.0f;
    return x < -10.0f ? -10.0f : (x > 10.0f ? 10.0f : x);
}

/// out[c] = clip(Σ_r w[r][c] · g[r]) for c < w.row_width(), each sum from +0.0f over r in
/// ascending order, r < min(rows, g.size()).
void transposed_product_clipped(const Matrix& w, std::span<const float> g, std::span<float> out);

/// One online step: w[r][c] ← w − ((x[c]·g[r]) + (w·λ))·lr for r < min(rows, g.size()) and
/// c < min(cols, x.size()); b[r] ← b − g[r]·lr. The decay applies also where g is 0.
void sgd_step(Matrix& w, std::vector<float>& b, const InputParts& x, std::span<const float> g, Rates rates);

/// (v[0, a), v[a, a + b), v[a + b, end)); a or a + b beyond the length is an InternalError.
std::array<std::span<const float>, 3> split_gradient_in_three(std::span<const float> v, std::size_t a, std::size_t b);

/// Backward through the readout for one edge with output gradient g (unclipped): updates w2,
/// b2, w1 and b1, and writes the clipped gradient of the readout input into d_input
/// (w1.row_width() values, computed before w1 moves). `scratch` is reused between calls.
void readout_backward_step(EdgeReadout& readout, const InputParts& input, std::span<const float> hidden_act, float g,
                           Rates rates, std::span<float> d_input, std::vector<float>& scratch);

/// Scratch of one layer's backward pass.
struct LayerBackwardScratch {
    std::vector<float> dz;      ///< n_nodes × hidden
    std::vector<float> d_u;     ///< n_nodes × w_update.row_width()
    std::vector<float> d_msg;   ///< 2E × hidden
    std::vector<char> has_msg;  ///< 2E: the slot's gradient exists
    std::vector<float> d_in;    ///< w_message.row_width()
};

/// Backward through one layer, from dh (n_nodes × hidden, the gradient of its output) to
/// dh_prev (n_nodes × in_dim, the gradient of its input, unless `need_input_gradient` is false),
/// updating w_update and b_update once per node, then w_message and b_message once per message
/// slot that received a gradient.
void layer_backward_step(GnnLayer& layer, const LayerCache& cache, const DetectorGraph& adjacency, Rows edge_features,
                         std::span<const EdgeEnds> ends, std::span<const float> dh, Rates rates,
                         bool need_input_gradient, LayerBackwardScratch& scratch, std::vector<float>& dh_prev);

}  // namespace tarvex
