/*
 * Runs the forward pass and the training steps of a message-passing layer and of an edge readout
 * over a detector graph, in f32. pack_rows lays a weight matrix out in blocks of 16 rows, and
 * affine_forward reads those blocks to compute 16 outputs at once in four lane vectors.
 * message_passing_layer_forward_into uses it three ways: it builds two messages per edge (one per
 * end), averages the messages each node receives through the graph's adjacency lists, then applies
 * an update with ReLU, keeping each intermediate in a LayerCache. layer_backward_step and
 * readout_backward_step read that cache and the current weights. Each takes an input gradient with
 * the weights before updating them by SGD with weight decay, and passes gradients through
 * clip_gradient.
 */
#include "neural/gnn_layers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "core/cancellation.h"
#include "core/errors.h"
#include "core/memory.h"

namespace tarvex {

namespace {

/// Four lanes of f32, one SSE register. A lane's operations are the scalar operations of its
/// row, so a block of rows computes exactly what one row at a time would.
typedef float Lanes __attribute__((vector_size(16)));
/// Rows per block of the packed weights: four independent accumulators of four lanes, so the
/// additions of one block do not wait on each other.
constexpr std::size_t kBlock = 16;
/// Multiply-adds between the check points of a layer's pass: a few milliseconds of work.
constexpr std::uint64_t kProductsPerCheck = std::uint64_t{1} << 22;

// memcpy reads four consecutive floats from any address, so rows and panels need no 16-byte
// alignment.
inline Lanes load_lanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Reports both sizes; the forward pass uses it when the state rows and the graph's node count
// differ.
[[noreturn]] void assertion_failed(std::size_t left, std::size_t right) {
    throw InternalError("assertion failed: left == right (left: " + std::to_string(left) +
                        ", right: " + std::to_string(right) + ")");
}

// Returns a × b, or throws InternalError when the product overflows size_t or is more floats than
// a std::vector<float> can hold. Every buffer size made of two counts goes through here first.
std::size_t checked_product(std::size_t a, std::size_t b, const char* what) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out) || out > std::vector<float>().max_size()) {
        throw InternalError(std::string("storage of ") + what + " (" + std::to_string(a) + " × " + std::to_string(b) +
                            " values) cannot be represented");
    }
    return out;
}

}  // namespace

Matrix Matrix::zeros(std::size_t rows, std::size_t cols) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    const std::size_t count = checked_product(rows, cols, "a weight matrix");
    require_allocatable(count, sizeof(float));  // more than the machine holds: std::bad_alloc
    m.data.assign(count, 0.0f);
    return m;
}

// Block b holds rows 16b to 16b + 15, and inside it column c's 16 values sit together at c × 16,
// so one load per four rows reads a column. Example: 20 rows of 3 columns give 2 blocks and 96
// floats; block 1 has rows 16 to 19 in slots 0 to 3 and zeros in slots 4 to 15.
void pack_rows(const Matrix& w, PackedRows& out) {
    out.rows = w.rows;
    out.cols = w.cols;
    // Rounds up, so a partial last block still gets a full 16-row panel.
    const std::size_t blocks = (w.rows + kBlock - 1) / kBlock;
    out.data.resize(blocks * w.cols * kBlock);  // every entry is written below
    for (std::size_t b = 0; b < blocks; ++b) {
        float* block = out.data.data() + b * w.cols * kBlock;
        // in_block is below 16 only in the last block.
        const std::size_t r0 = b * kBlock, in_block = std::min(kBlock, w.rows - r0);
        for (std::size_t j = 0; j < kBlock; ++j) {
            if (j < in_block) {
                const float* src = w.row(r0 + j);
                for (std::size_t c = 0; c < w.cols; ++c) block[c * kBlock + j] = src[c];
            } else {
                for (std::size_t c = 0; c < w.cols; ++c) block[c * kBlock + j] = 0.0f;
            }
        }
    }
}

void affine_forward(const PackedRows& w, std::span<const float> bias, const InputParts& x, std::size_t terms,
                    std::span<float> out) {
    // With zero weight rows the width check is skipped, since no product is computed.
    if (terms > x.size() || (w.rows > 0 && terms > w.cols)) {
        throw InternalError("index out of range: product of " + std::to_string(terms) + " terms over an input of " +
                            std::to_string(x.size()) + " and rows of " + std::to_string(w.cols));
    }
    if (bias.size() < w.rows || out.size() < w.rows) throw InternalError("index out of range: bias or output rows");
    // Padded rows of the last block have zero weights and zero bias; they are computed but never
    // copied out.
    for (std::size_t r0 = 0; r0 < w.rows; r0 += kBlock) {
        const std::size_t in_block = std::min(kBlock, w.rows - r0);
        float lanes[kBlock] = {};
        std::copy_n(bias.data() + r0, in_block, lanes);  // every sum starts from its bias
        Lanes a0 = load_lanes(lanes), a1 = load_lanes(lanes + 4), a2 = load_lanes(lanes + 8),
              a3 = load_lanes(lanes + 12);
        const float* panel = w.data.data() + (r0 / kBlock) * w.cols * kBlock;
        std::size_t c = 0;
        for (const auto& part : x.parts) {
            // c counts the columns read so far across parts; n stops the last part at `terms`.
            const std::size_t n = std::min(part.size(), terms - c);
            const float* xs = part.data();
            const float* q = panel + c * kBlock;
            for (std::size_t i = 0; i < n; ++i, q += kBlock) {
                const float v = xs[i];
                // One input value is spread over all four lanes, each lane holding a different
                // row's weight for this column.
                const Lanes xv = {v, v, v, v};
                a0 = a0 + load_lanes(q) * xv;
                a1 = a1 + load_lanes(q + 4) * xv;
                a2 = a2 + load_lanes(q + 8) * xv;
                a3 = a3 + load_lanes(q + 12) * xv;
            }
            c += n;
            // Once `terms` inputs are read the rest of the parts are skipped; with terms = 0 this
            // breaks at once and each output is its bias.
            if (c == terms) break;
        }
        std::memcpy(lanes, &a0, sizeof(a0));
        std::memcpy(lanes + 4, &a1, sizeof(a1));
        std::memcpy(lanes + 8, &a2, sizeof(a2));
        std::memcpy(lanes + 12, &a3, sizeof(a3));
        // Only the block's real rows are written; out past w.rows is left as it was.
        std::copy_n(lanes, in_block, out.data() + r0);
    }
}

// Reuses the panels and cache buffers from call to call. It needs one state row per graph node and
// one edge-feature row per entry of `ends`; adjacency entries with edge index k are matched to
// ends[k].
void message_passing_layer_forward_into(const GnnLayer& layer, Rows states, const DetectorGraph& adjacency,
                                        Rows edge_features, std::span<const EdgeEnds> ends, LayerPanels& panels,
                                        LayerCache& cache) {
    const std::size_t n = states.count;
    if (n != adjacency.n_nodes) assertion_failed(n, adjacency.n_nodes);
    if (edge_features.count != ends.size()) {
        throw InternalError("edge features (" + std::to_string(edge_features.count) + " rows) and edge ends (" +
                            std::to_string(ends.size()) + ") differ in number");
    }
    const std::size_t hidden = layer.hidden;
    const std::size_t n_ends = ends.size();
    cache.n_nodes = n;
    cache.hidden = hidden;
    cache.in_width = states.width;
    // A pass over a large graph stops at its check points once its run is told to stop: between the
    // products of its edges and nodes (a few milliseconds of work apart), and after each of its
    // buffers is taken, before it is written (a buffer that takes the run past its memory).
    CountedCancelCheck work(kProductsPerCheck);
    // The input states are copied into the cache so the backward step can read them later.
    const std::size_t in_values = checked_product(n, states.width, "node states");
    reserve_at_check_point(cache.h_in, in_values);
    cache.h_in.assign(states.data, states.data + in_values);

    // Messages: slot 2k from the source's state, 2k + 1 from the destination's, each followed
    // by the edge's features; no activation.
    const std::size_t message_terms = states.width + edge_features.width;
    // A weight matrix with zero rows skips the width check, as in affine_forward.
    if (layer.w_message.rows > 0 && message_terms > layer.w_message.cols) {
        throw InternalError("index out of range: a message input of " + std::to_string(message_terms) +
                            " values is longer than the message weight rows of " +
                            std::to_string(layer.w_message.cols));
    }
    pack_rows(layer.w_message, panels.message);
    // 2 × n_ends slots of `hidden` floats each; the product is checked before anything is
    // reserved.
    const std::size_t message_values = checked_product(2 * n_ends, hidden, "messages");
    reserve_at_check_point(cache.messages, message_values);
    reserve_at_check_point(cache.senders, 2 * n_ends);
    cache.messages.resize(message_values);
    cache.senders.resize(2 * n_ends);
    for (std::size_t k = 0; k < n_ends; ++k) {
        // Counts the multiply-adds of the two products below toward the next check point.
        work(2 * hidden * message_terms);
        const EdgeEnds e = ends[k];
        // Both ends are checked against the node count before states[] is indexed.
        check_index(e.src, n, "edge source");
        check_index(e.dst, n, "edge destination");
        float* slot = cache.messages.data() + 2 * k * hidden;
        // The source's message fills slot 2k and the destination's slot 2k + 1; both use the same
        // weights and the same edge features.
        affine_forward(panels.message, layer.b_message, InputParts{{states[e.src], edge_features[k]}}, message_terms,
                       {slot, hidden});
        affine_forward(panels.message, layer.b_message, InputParts{{states[e.dst], edge_features[k]}}, message_terms,
                       {slot + hidden, hidden});
        cache.senders[2 * k] = e.src;
        cache.senders[2 * k + 1] = e.dst;
    }

    // Aggregation: each node averages the messages its neighbours sent it, in adjacency order.
    reserve_at_check_point(cache.aggregated, n * hidden);
    reserve_at_check_point(cache.msg_count, n);
    cache.aggregated.assign(n * hidden, 0.0f);
    cache.msg_count.assign(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
        work(hidden * (1 + adjacency.neighbours(v).size()));
        float* sum = cache.aggregated.data() + v * hidden;
        std::uint64_t count = 0;
        for (const AdjacencyEntry& entry : adjacency.neighbours(v)) {
            const std::uint64_t k = entry.edge;
            // Edges past the end of `ends` are skipped, so `ends` may cover only a prefix of the
            // graph's edges.
            if (k >= n_ends) continue;
            std::size_t slot;
            // The neighbour in the entry is the sender, so its end picks the slot. On a self-loop
            // of node v both entries have node v, which equals the source, so v takes slot 2k
            // twice and counts 2.
            if (entry.node == ends[k].src)
                slot = 2 * k;
            else if (entry.node == ends[k].dst)
                slot = 2 * k + 1;
            else
                continue;
            // With hidden = 0 no message is counted, so msg_count stays 0 for every node.
            if (hidden == 0) continue;  // empty messages are not counted
            const float* m = cache.messages.data() + slot * hidden;
            for (std::size_t i = 0; i < hidden; ++i) sum[i] = sum[i] + m[i];
            ++count;
        }
        // A node without messages keeps an all-zero aggregate instead of dividing by zero.
        if (count > 0) {
            const float divisor = static_cast<float>(count);
            for (std::size_t i = 0; i < hidden; ++i) sum[i] = sum[i] / divisor;
        }
        // The backward step divides each node's gradient by this count.
        cache.msg_count[v] = count;
    }

    // Update: z = b + W · [own state; averaged message], then ReLU (a NaN z gives 0).
    const std::size_t update_terms = states.width + hidden;
    if (layer.w_update.rows > 0 && update_terms > layer.w_update.cols) {
        throw InternalError("index out of range: an update input of " + std::to_string(update_terms) +
                            " values is longer than the update weight rows of " + std::to_string(layer.w_update.cols));
    }
    pack_rows(layer.w_update, panels.update);
    reserve_at_check_point(cache.pre_activation, n * hidden);
    reserve_at_check_point(cache.h_out, n * hidden);
    cache.pre_activation.resize(n * hidden);
    cache.h_out.resize(n * hidden);
    const Rows inputs = cache.inputs();
    for (std::size_t v = 0; v < n; ++v) {
        work(hidden * update_terms);
        float* z = cache.pre_activation.data() + v * hidden;
        affine_forward(panels.update, layer.b_update, InputParts{{inputs[v], cache.aggregated_row(v)}}, update_terms,
                       {z, hidden});
        float* h = cache.h_out.data() + v * hidden;
        for (std::size_t i = 0; i < hidden; ++i) h[i] = z[i] > 0.0f ? z[i] : 0.0f;
    }
}

// Allocates fresh panels and a fresh cache for one call.
LayerCache message_passing_layer_forward(const GnnLayer& layer, Rows states, const DetectorGraph& adjacency,
                                         Rows edge_features, std::span<const EdgeEnds> ends) {
    LayerPanels panels;
    LayerCache cache;
    message_passing_layer_forward_into(layer, states, adjacency, edge_features, ends, panels, cache);
    return cache;
}

// hidden_act = ReLU(b1 + W1 · input) over w1.cols inputs, and the logit = b2[0] + row 0 of w2 ·
// hidden_act. w1 must be readout.w1 packed, and hidden_act must hold at least w1.rows values or
// affine_forward throws. Inputs past w1.cols are ignored; an empty b2 makes at(0) throw.
float edge_readout_logit(const EdgeReadout& readout, const PackedRows& w1, const InputParts& input,
                         std::span<float> hidden_act) {
    const std::size_t hidden = readout.w1.rows;
    if (hidden > 0 && input.size() < readout.w1.cols) {
        throw InternalError("index out of range: a readout input of " + std::to_string(input.size()) +
                            " values is shorter than the readout's " + std::to_string(readout.w1.cols));
    }
    affine_forward(w1, readout.b1, input, hidden > 0 ? readout.w1.cols : 0, hidden_act);
    for (std::size_t r = 0; r < hidden; ++r) hidden_act[r] = hidden_act[r] > 0.0f ? hidden_act[r] : 0.0f;
    // out_dim is 1: the logit is b2[0] + w2[0] · hidden.
    float out = readout.b2.at(0);
    // Only the shorter of w2's first row and the hidden layer is summed.
    const std::size_t terms = std::min(readout.w2.row_width(), hidden);
    const float* w2 = readout.w2.rows > 0 ? readout.w2.row(0) : nullptr;
    for (std::size_t r = 0; r < terms; ++r) out = out + w2[r] * hidden_act[r];
    return out;
}

// Packs w1 on each call. relu_mask records which hidden units were positive, from the post-ReLU
// values.
ReadoutCache edge_readout_forward(const EdgeReadout& readout, std::span<const float> input) {
    PackedRows w1;
    pack_rows(readout.w1, w1);
    ReadoutCache cache;
    cache.input.assign(input.begin(), input.end());
    cache.hidden_act.resize(readout.w1.rows);
    cache.output = {edge_readout_logit(readout, w1, InputParts{{cache.input}}, cache.hidden_act)};
    cache.relu_mask.resize(readout.w1.rows);
    for (std::size_t r = 0; r < cache.relu_mask.size(); ++r) cache.relu_mask[r] = cache.hidden_act[r] > 0.0f;
    return cache;
}

// ---------------------------------------------------------------------------------------
// Training steps

void transposed_product_clipped(const Matrix& w, std::span<const float> g, std::span<float> out) {
    const std::size_t width = w.row_width();
    if (out.size() != width) throw InternalError("index out of range: transposed product width");
    std::fill(out.begin(), out.end(), 0.0f);
    const std::size_t rows = std::min(w.rows, g.size());
    for (std::size_t r = 0; r < rows; ++r) {
        const float gr = g[r];
        const float* row = w.row(r);
        for (std::size_t c = 0; c < width; ++c) out[c] = out[c] + row[c] * gr;
    }
    for (float& v : out) v = clip_gradient(v);
}

// w[r][c] -= lr × (x[c] × g[r] + lambda × w[r][c]); biases get no decay. Only the first min(rows,
// g.size()) rows and min(cols, x.size()) columns move. Example: w = 1, x = 2, g = 0.5, lr = 0.1,
// lambda = 0.01 give w = 1 − 1.01 × 0.1 = 0.899.
void sgd_step(Matrix& w, std::vector<float>& b, const InputParts& x, std::span<const float> g, Rates rates) {
    const std::size_t rows = std::min(w.rows, g.size());
    const std::size_t cols = std::min(w.cols, x.size());
    const float lr = rates.lr, lambda = rates.lambda;
    for (std::size_t r = 0; r < rows; ++r) {
        const float gr = g[r];
        float* row = w.row(r);
        std::size_t c = 0;
        for (const auto& part : x.parts) {
            const std::size_t n = std::min(part.size(), cols - c);
            float* wr = row + c;
            for (std::size_t i = 0; i < n; ++i) wr[i] = wr[i] - ((part[i] * gr) + (wr[i] * lambda)) * lr;
            c += n;
            if (c == cols) break;
        }
    }
    const std::size_t biases = std::min(b.size(), g.size());
    for (std::size_t r = 0; r < biases; ++r) b[r] = b[r] - g[r] * lr;
}

// Returns [0, a), [a, a + b) and the rest. The bounds are tested as b > size − a, so a + b is
// never formed where it could overflow.
std::array<std::span<const float>, 3> split_gradient_in_three(std::span<const float> v, std::size_t a, std::size_t b) {
    if (a > v.size() || b > v.size() - a) {
        throw InternalError("index out of range: split_gradient_in_three of " + std::to_string(v.size()) +
                            " values at " + std::to_string(a) + " and " + std::to_string(a) + " + " +
                            std::to_string(b));
    }
    return {v.subspan(0, a), v.subspan(a, b), v.subspan(a + b)};
}

// g is the gradient of the loss with respect to the logit. d_input must have exactly w1's row
// width, or the transposed product throws.
void readout_backward_step(EdgeReadout& readout, const InputParts& input, std::span<const float> hidden_act, float g,
                           Rates rates, std::span<float> d_input, std::vector<float>& scratch) {
    const std::size_t width = readout.w2.row_width();
    scratch.resize(width);
    std::span<float> d_hidden(scratch.data(), width);
    const float output_gradient[1] = {g};
    transposed_product_clipped(readout.w2, output_gradient, d_hidden);  // before w2 moves
    sgd_step(readout.w2, readout.b2, InputParts{{hidden_act}}, output_gradient, rates);
    // d_pre = clip(d_hidden ⊙ mask), in place over the shorter of the two.
    const std::size_t pre = std::min(width, hidden_act.size());
    for (std::size_t r = 0; r < pre; ++r)
        d_hidden[r] = clip_gradient(d_hidden[r] * (hidden_act[r] > 0.0f ? 1.0f : 0.0f));
    const std::span<const float> d_pre(d_hidden.data(), pre);
    transposed_product_clipped(readout.w1, d_pre, d_input);  // before w1 moves
    sgd_step(readout.w1, readout.b1, input, d_pre, rates);
}

// dh is the gradient of the layer's output states. w_update takes one SGD step per node in node
// order, so node v's input gradient uses weights already moved by nodes 0 to v − 1. dh_prev is
// written only when need_input_gradient is set.
void layer_backward_step(GnnLayer& layer, const LayerCache& cache, const DetectorGraph& adjacency, Rows edge_features,
                         std::span<const EdgeEnds> ends, std::span<const float> dh, Rates rates,
                         bool need_input_gradient, LayerBackwardScratch& s, std::vector<float>& dh_prev) {
    const std::size_t n = cache.n_nodes;
    const std::size_t hidden = cache.hidden;
    const std::size_t n_ends = ends.size();
    if (dh.size() != n * hidden) throw InternalError("index out of range: node gradients of a layer");

    // dz = clip(dh ⊙ ReLU mask).
    s.dz.resize(n * hidden);
    for (std::size_t i = 0; i < n * hidden; ++i) {
        // The mask comes from the cached pre-activations, so a NaN or non-positive z passes no
        // gradient.
        s.dz[i] = clip_gradient(dh[i] * (cache.pre_activation[i] > 0.0f ? 1.0f : 0.0f));
    }

    // Node step: for each node, the gradient of its update input with the current weights,
    // then one update of w_update and b_update.
    const std::size_t du_width = layer.w_update.row_width();
    s.d_u.resize(n * du_width);
    const Rows inputs = cache.inputs();
    for (std::size_t v = 0; v < n; ++v) {
        const std::span<const float> dz(s.dz.data() + v * hidden, hidden);
        transposed_product_clipped(layer.w_update, dz, {s.d_u.data() + v * du_width, du_width});
        sgd_step(layer.w_update, layer.b_update, InputParts{{inputs[v], cache.aggregated_row(v)}}, dz, rates);
    }

    // Split each d_u into the gradient of the node's own state and of its averaged message;
    // each averaged message passes 1/count of its gradient to every slot it took in.
    s.d_msg.assign(2 * n_ends * hidden, 0.0f);
    s.has_msg.assign(2 * n_ends, 0);
    // Each row is first set to the node's own-state gradient below; message-slot gradients are
    // then added to the sender's row.
    if (need_input_gradient) dh_prev.resize(n * layer.in_dim);
    for (std::size_t v = 0; v < n; ++v) {
        // The own-state part has in_dim values and the averaged-message part has hidden; a row
        // narrower than in_dim + hidden throws.
        const auto parts = split_gradient_in_three({s.d_u.data() + v * du_width, du_width}, layer.in_dim, hidden);
        if (need_input_gradient) std::copy(parts[0].begin(), parts[0].end(), dh_prev.begin() + v * layer.in_dim);
        const std::uint64_t count = cache.msg_count[v];
        // A node that received no messages has nothing to hand back to any slot.
        if (count == 0) continue;
        const float inverse = 1.0f / static_cast<float>(count);
        for (const AdjacencyEntry& entry : adjacency.neighbours(v)) {
            const std::uint64_t k = entry.edge;
            if (k >= n_ends) continue;
            std::size_t slot;
            // The slot is matched through the senders recorded in the forward pass, the same
            // choice the aggregation made.
            if (entry.node == cache.senders[2 * k])
                slot = 2 * k;
            else if (entry.node == cache.senders[2 * k + 1])
                slot = 2 * k + 1;
            else
                continue;
            if (hidden == 0) continue;  // an empty cached message takes no gradient
            s.has_msg[slot] = 1;
            float* d = s.d_msg.data() + slot * hidden;
            const std::span<const float> d_agg = parts[1];
            // Adds into the slot, so a slot that fed a node twice (a self-loop) gets twice the
            // share.
            for (std::size_t i = 0; i < hidden; ++i) d[i] = d[i] + d_agg[i] * inverse;
        }
    }

    // Slot step: each slot with a gradient updates the message weights once, after its input
    // gradient was taken with the weights before that update.
    const std::size_t din_width = layer.w_message.row_width();
    s.d_in.resize(din_width);
    // Slots run in order, and each one's SGD step moves w_message before the next slot's input
    // gradient is taken.
    for (std::size_t slot = 0; slot < 2 * n_ends; ++slot) {
        if (!s.has_msg[slot]) continue;
        const std::uint64_t u = cache.senders[slot];
        const std::size_t k = slot / 2;
        const std::span<const float> d_msg(s.d_msg.data() + slot * hidden, hidden);
        if (need_input_gradient) transposed_product_clipped(layer.w_message, d_msg, s.d_in);
        sgd_step(layer.w_message, layer.b_message, InputParts{{inputs[u], edge_features[k]}}, d_msg, rates);
        if (need_input_gradient) {
            const auto parts = split_gradient_in_three(s.d_in, layer.in_dim, layer.edge_dim);
            // Only the sender's state part is kept; the edge-feature part of the input gradient is
            // discarded.
            float* target = dh_prev.data() + u * layer.in_dim;
            for (std::size_t i = 0; i < layer.in_dim; ++i) target[i] = target[i] + parts[0][i];
        }
    }
}

}  // namespace tarvex
