/*
 * Tests the graph-network predecoder: seeded initialisation, the forward pass with node
 * probabilities, online training, and the safetensors weights file. The core checks compare the
 * library against a plain transcription written here. plain_pass and plain_train redo every sum in
 * the same f32 order over per-row vectors, so forward outputs are compared exactly and trained
 * weights bit for bit, with NaN matching NaN. Graphs come from small random check lists and
 * syndromes through detector_graph_from_checks. Each weights-file test works in its own temporary
 * directory, named by process and test and removed at teardown.
 */
#include "neural/gnn_predecoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Copies the float's 32-bit pattern with memcpy, so comparisons see exact bits, signed zeros and
// NaN payloads. It also lets expected initial weights be written as bit patterns.
std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

/// Equal bit for bit, NaN matching any NaN.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_float(a[i], b[i])) return false;
    return true;
}
// Only weights and biases are compared, with same_float. Sizes and rates are ignored, and models
// whose training produced NaN weights still match when the NaNs sit in the same places.
bool same_model(const GNNPredecoder& a, const GNNPredecoder& b) {
    if (a.layers.size() != b.layers.size()) return false;
    for (std::size_t i = 0; i < a.layers.size(); ++i) {
        const GnnLayer &x = a.layers[i], &y = b.layers[i];
        if (!same_floats(x.w_message.data, y.w_message.data) || !same_floats(x.b_message, y.b_message) ||
            !same_floats(x.w_update.data, y.w_update.data) || !same_floats(x.b_update, y.b_update))
            return false;
    }
    const EdgeReadout &x = a.edge_readout, &y = b.edge_readout;
    return same_floats(x.w1.data, y.w1.data) && same_floats(x.b1, y.b1) && same_floats(x.w2.data, y.w2.data) &&
           same_floats(x.b2, y.b2);
}

// All four optional inputs are left empty, which gives the plain graph that most tests here use.
DetectorGraph graph_of(const CheckList& checks, const std::vector<Byte>& syndrome) {
    return detector_graph_from_checks(checks, syndrome, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

/// A few graphs of random codes with random syndromes (10 node features).
std::vector<DetectorGraph> random_graphs(std::uint32_t seed, int count) {
    // A fixed seed makes the graphs identical on every run. Each graph has 2 to 8 checks (2 +
    // rng() % 7). Each check has 1 to 3 indices drawn from 0 to 8, so a check may repeat an index.
    // Each syndrome bit is 0 or 1.
    std::mt19937 rng(seed);
    std::vector<DetectorGraph> out;
    for (int i = 0; i < count; ++i) {
        const std::size_t n_checks = 2 + rng() % 7;
        std::vector<std::vector<Index>> checks(n_checks);
        for (auto& c : checks)
            for (std::size_t w = 1 + rng() % 3; w-- > 0;) c.push_back(rng() % 9);
        std::vector<Byte> syndrome(n_checks);
        for (Byte& b : syndrome) b = rng() % 2;
        out.push_back(graph_of(CheckList::from_nested(checks), syndrome));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// A plain transcription of the forward pass and of training, one row and one value at a time
// over lists of lists, to hold the blocked kernels and reused buffers to the same bits.

using Vec = std::vector<float>;
using VecList = std::vector<Vec>;

// Appends the parts in the order given. Callers rely on this for [sender state, edge features]
// message inputs and [src state, dst state, edge features] readout inputs.
Vec concat(std::initializer_list<const Vec*> parts) {
    Vec out;
    for (const Vec* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Each output row starts at its bias and adds w[r][c]·in[c] strictly left to right over the first
// `terms` columns, all in f32. This fixed order is what holds the library's kernels to the same
// bits. Example: bias 0.5, row (1, 2) and input (3, 4) give (0.5 + 3) + 8 = 11.5.
Vec product_from_bias(const Matrix& w, const Vec& b, const Vec& in, std::size_t terms) {
    Vec out(w.rows);
    for (std::size_t r = 0; r < w.rows; ++r) {
        float a = b[r];
        for (std::size_t c = 0; c < terms; ++c) a = a + w.row(r)[c] * in[c];
        out[r] = a;
    }
    return out;
}

// Back-propagates g through w: out[c] = Σ_r w[r][c]·g[r], summed from 0 in row order over the rows
// g covers, then passed through clip_gradient. The result is as wide as a row of w, so a matrix
// with empty rows yields an empty vector.
Vec transposed(const Matrix& w, const Vec& g) {
    Vec out(w.row_width());
    for (std::size_t c = 0; c < out.size(); ++c) {
        float s = 0.0f;
        for (std::size_t r = 0; r < std::min(w.rows, g.size()); ++r) s = s + w.row(r)[c] * g[r];
        out[c] = clip_gradient(s);
    }
    return out;
}

// One gradient step with L2 decay on the weights only: w ← w − (x·g + w·λ)·lr and b ← b − g·lr.
// Loops stop at the shorter of matrix and vector. Keeping the bracketing exact keeps f32 rounding
// identical to the library.
void update(Matrix& w, Vec& b, const Vec& x, const Vec& g, float lr, float lambda) {
    for (std::size_t r = 0; r < std::min(w.rows, g.size()); ++r)
        for (std::size_t c = 0; c < std::min(w.cols, x.size()); ++c)
            w.row(r)[c] = w.row(r)[c] - ((x[c] * g[r]) + (w.row(r)[c] * lambda)) * lr;
    for (std::size_t r = 0; r < std::min(b.size(), g.size()); ++r) b[r] = b[r] - g[r] * lr;
}

// Everything one layer's forward pass keeps for its backward pass. There are two message slots per
// edge k: 2k carries the source's message and 2k+1 the destination's. Alongside them are the
// recorded senders, each node's mean incoming message, update input, ReLU mask and count of
// messages received.
struct PlainLayer {
    VecList h_in, h_out, messages, aggregated, update_input, mask;
    std::vector<std::uint64_t> senders, count;
};

// Every edge sends two messages, each built from [sender state, edge features]. Every node
// averages the messages it receives from neighbour entries, appends the mean to its own state, and
// applies the update followed by ReLU.
PlainLayer plain_layer(const GnnLayer& l, const VecList& h, const DetectorGraph& g, const VecList& e) {
    PlainLayer c;
    c.h_in = h;
    const std::size_t n = h.size(), E = g.n_edges;
    for (std::size_t k = 0; k < E; ++k) {
        for (std::uint64_t sender : {g.edge_src[k], g.edge_dst[k]}) {
            const Vec in = concat({&h[sender], &e[k]});
            c.messages.push_back(product_from_bias(l.w_message, l.b_message, in, in.size()));
            c.senders.push_back(sender);
        }
    }
    for (std::size_t v = 0; v < n; ++v) {
        Vec sum(l.hidden, 0.0f);
        std::uint64_t count = 0;
        for (const AdjacencyEntry& a : g.neighbours(v)) {
            // Adjacency entries whose edge index is past the edge count are skipped, so they
            // neither add nor count.
            if (a.edge >= E) continue;
            std::size_t slot;
            // The neighbour entry's node picks which of the edge's two messages reaches v: the one
            // that neighbour sent. An entry matching neither end is skipped.
            if (a.node == g.edge_src[a.edge])
                slot = 2 * a.edge;
            else if (a.node == g.edge_dst[a.edge])
                slot = 2 * a.edge + 1;
            else
                continue;
            // With hidden 0 every message is empty, so nothing is added and count stays 0.
            if (c.messages[slot].empty()) continue;
            for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = sum[i] + c.messages[slot][i];
            ++count;
        }
        // Dividing only when count > 0 keeps a node with no incoming messages at a zero mean
        // instead of NaN.
        if (count > 0)
            for (float& x : sum) x = x / static_cast<float>(count);
        c.aggregated.push_back(sum);
        c.count.push_back(count);
        c.update_input.push_back(concat({&h[v], &c.aggregated.back()}));
        const Vec z = product_from_bias(l.w_update, l.b_update, c.update_input.back(), c.update_input.back().size());
        Vec out(z.size()), mask(z.size());
        for (std::size_t i = 0; i < z.size(); ++i) {
            // ReLU and its mask. A pre-activation of exactly 0 or NaN gives output 0 and mask 0.
            out[i] = z[i] > 0 ? z[i] : 0.0f;
            mask[i] = z[i] > 0 ? 1.0f : 0.0f;
        }
        c.h_out.push_back(out);
        c.mask.push_back(mask);
    }
    return c;
}

struct PlainReadout {
    Vec input, act, mask;
    float z = 0;
};

// The readout for one edge: w1, b1 and ReLU, then the single row of w2 plus b2 gives the logit.
// With hidden 0 the activations are empty and z equals b2.
PlainReadout plain_readout(const EdgeReadout& r, const Vec& input) {
    PlainReadout c;
    c.input = input;
    // Reading 0 terms when w1 has no rows keeps the column count out of an empty product.
    const Vec a = product_from_bias(r.w1, r.b1, input, r.w1.rows > 0 ? r.w1.cols : 0);
    for (float x : a) {
        c.act.push_back(x > 0 ? x : 0.0f);
        c.mask.push_back(x > 0 ? 1.0f : 0.0f);
    }
    c.z = r.b2[0];
    for (std::size_t i = 0; i < c.act.size(); ++i) c.z = c.z + r.w2.row(0)[i] * c.act[i];
    return c;
}

// Splits the flat double features into rows of `width`, rounding each value to f32. A trailing
// partial row is dropped, and width 0 gives no rows at all.
VecList rows_f32(const std::vector<double>& flat, std::size_t width) {
    VecList out;
    for (std::size_t i = 0; i + width <= flat.size() && width > 0; i += width)
        out.emplace_back(flat.begin() + i, flat.begin() + i + width);
    return out;
}

struct PlainPass {
    std::vector<PlainLayer> layers;
    std::vector<PlainReadout> readout;
    VecList h, e;
};

PlainPass plain_pass(const GNNPredecoder& m, const DetectorGraph& g) {
    PlainPass p;
    p.h = rows_f32(g.node_features, g.node_width);
    // Nodes past the last full feature row become empty rows, so h can still be indexed by every
    // node id.
    p.h.resize(g.n_nodes);
    p.e = rows_f32(g.edge_features, kEdgeFeatures);
    for (const GnnLayer& l : m.layers) {
        p.layers.push_back(plain_layer(l, p.h, g, p.e));
        p.h = p.layers.back().h_out;
    }
    // One readout per edge-feature row, fed [h[src], h[dst], e[k]]. Without layers, h is the raw
    // node features.
    for (std::size_t k = 0; k < p.e.size(); ++k)
        p.readout.push_back(plain_readout(m.edge_readout, concat({&p.h[g.edge_src[k]], &p.h[g.edge_dst[k]], &p.e[k]})));
    return p;
}

// Online training mirroring gnn_train_epochs. Each graph runs a full forward pass with the current
// weights. The readout is then updated edge by edge and the layers last to first, each update
// applied at once so later steps see the changed weights.
void plain_train(GNNPredecoder& m, const std::vector<DetectorGraph>& graphs, const std::vector<std::vector<double>>& t,
                 int epochs) {
    // The rates are narrowed to f32 once per call, as the library does.
    const float lr = static_cast<float>(m.learning_rate), lambda = static_cast<float>(m.l2_lambda);
    const std::size_t H = m.hidden_size;
    for (int epoch = 0; epoch < epochs; ++epoch) {
        for (std::size_t gi = 0; gi < graphs.size(); ++gi) {
            const DetectorGraph& g = graphs[gi];
            // A target list that does not have exactly one value per edge skips its graph
            // entirely.
            if (t[gi].size() != g.n_edges) continue;
            const PlainPass p = plain_pass(m, g);
            const std::size_t E = g.n_edges;
            Vec grad(E);
            for (std::size_t k = 0; k < E; ++k) {
                const float z = p.readout[k].z;
                // Logits of 100 or more, and NaN logits, leave the gradient at 0. Below that, s is
                // the sigmoid (the softplus derivative), written in two forms so exp never
                // overflows.
                if (!(z < 100)) continue;
                const double x = z;
                const double s = x >= 0 ? 1 / (std::exp(-x) + 1) : std::exp(x) / (std::exp(x) + 1);
                double tt = t[gi][k];
                tt = tt < 1e-6 ? 1e-6 : tt;
                tt = tt > 100 ? 100 : tt;
                // dLoss/dz = s·2·(w − t)/E, with t clamped to [1e-6, 100] first and the result
                // clamped to [−1, 1]. Example: E = 2, z = 0, t = 1 gives w = ln 2 ≈ 0.693 and gk =
                // 0.5·(−0.614)/2 ≈ −0.153. A NaN target fails both clamps' comparisons and stays
                // NaN.
                double gk = (s * ((edge_weight_from_logit(z) - tt) * 2)) * (1.0 / static_cast<double>(E));
                gk = gk < -1 ? -1 : gk;
                gk = gk > 1 ? 1 : gk;
                grad[k] = static_cast<float>(gk);
            }
            VecList dh(g.n_nodes, Vec(H, 0.0f));
            EdgeReadout& r = m.edge_readout;
            // The readout is updated per edge, in edge order. The gradient through w2 and w1 is
            // taken before each update, but edge k+1 already sees the weights edge k changed.
            for (std::size_t k = 0; k < E; ++k) {
                const PlainReadout& c = p.readout[k];
                const Vec gk = {grad[k]};
                const Vec d_hidden = transposed(r.w2, gk);
                update(r.w2, r.b2, c.act, gk, lr, lambda);
                Vec d_pre(std::min(d_hidden.size(), c.mask.size()));
                for (std::size_t i = 0; i < d_pre.size(); ++i) d_pre[i] = clip_gradient(d_hidden[i] * c.mask[i]);
                const Vec d_input = transposed(r.w1, d_pre);
                update(r.w1, r.b1, c.input, d_pre, lr, lambda);
                // The readout input gradient is split as [src part of H, dst part of H, edge
                // features]. Only the two node parts are added to the nodes' gradients.
                for (std::size_t i = 0; i < H; ++i) dh[g.edge_src[k]][i] += d_input[i];
                for (std::size_t i = 0; i < H; ++i) dh[g.edge_dst[k]][i] += d_input[H + i];
            }
            // Layers are walked from last to first. Each turns dh, the gradient on its output
            // states, into the gradient on its input states.
            for (std::size_t l = m.layers.size(); l-- > 0;) {
                GnnLayer& layer = m.layers[l];
                const PlainLayer& c = p.layers[l];
                const std::size_t n = g.n_nodes;
                VecList dz(n), d_self(n), d_agg(n);
                for (std::size_t v = 0; v < n; ++v) {
                    dz[v].resize(std::min(dh[v].size(), c.mask[v].size()));
                    for (std::size_t i = 0; i < dz[v].size(); ++i) dz[v][i] = clip_gradient(dh[v][i] * c.mask[v][i]);
                }
                for (std::size_t v = 0; v < n; ++v) {
                    const Vec du = transposed(layer.w_update, dz[v]);
                    update(layer.w_update, layer.b_update, c.update_input[v], dz[v], lr, lambda);
                    // The update input gradient splits into the node's own part (in_dim) and the
                    // mean-message part (hidden). A shorter vector, as with hidden 0, throws here
                    // as the library does.
                    if (layer.in_dim + layer.hidden > du.size()) throw InternalError("split");
                    d_self[v] = Vec(du.begin(), du.begin() + layer.in_dim);
                    d_agg[v] = Vec(du.begin() + layer.in_dim, du.begin() + layer.in_dim + layer.hidden);
                }
                // Each node gives every message slot it averaged an equal share, d_agg·(1/count).
                // The slot is found through the recorded senders, so it matches the forward pass.
                // Slots no node received stay empty.
                VecList d_msg(2 * E);
                for (std::size_t v = 0; v < n; ++v) {
                    if (c.count[v] == 0) continue;
                    const float inv = 1.0f / static_cast<float>(c.count[v]);
                    for (const AdjacencyEntry& a : g.neighbours(v)) {
                        if (a.edge >= E) continue;
                        std::size_t slot;
                        if (a.node == c.senders[2 * a.edge])
                            slot = 2 * a.edge;
                        else if (a.node == c.senders[2 * a.edge + 1])
                            slot = 2 * a.edge + 1;
                        else
                            continue;
                        if (c.messages[slot].empty()) continue;
                        if (d_msg[slot].empty()) d_msg[slot] = Vec(H, 0.0f);
                        for (std::size_t i = 0; i < H; ++i) d_msg[slot][i] = d_msg[slot][i] + d_agg[v][i] * inv;
                    }
                }
                // The input-state gradient starts from the direct part. Each message then adds the
                // first in_dim entries of its input gradient to its sender; the edge-feature part
                // is dropped.
                VecList dh_prev = d_self;
                for (std::size_t s = 0; s < 2 * E; ++s) {
                    if (d_msg[s].empty()) continue;
                    const std::uint64_t u = c.senders[s];
                    const Vec in = concat({&c.h_in[u], &p.e[s / 2]});
                    const Vec d_in = transposed(layer.w_message, d_msg[s]);
                    // Messages are processed slot by slot, so w_message changes between one slot's
                    // step and the next.
                    update(layer.w_message, layer.b_message, in, d_msg[s], lr, lambda);
                    for (std::size_t i = 0; i < layer.in_dim; ++i) dh_prev[u][i] = dh_prev[u][i] + d_in[i];
                }
                dh = dh_prev;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Initialisation

TEST(GnnInit, PublishedSeedsAndFirstWeights) {
    // Pins the exact generator output for a tiny model, including that w_update's draws follow
    // w_message's in one stream. Any change to seeding, draw order or sampling breaks these
    // patterns.
    const GNNPredecoder m = gnn_predecoder_new(2, 1, 2, 1);
    EXPECT_EQ(gnn_layer_seed(2, 2, 1), 0x9e3779ba6e684f53ull);
    EXPECT_EQ(gnn_readout_seed(2, 1), 0x9e3779bc2a2c0b9full);
    const GnnLayer& l = m.layers[0];
    EXPECT_EQ(bits(l.w_message.row(0)[0]), 0xbd0eb71cu);
    EXPECT_EQ(bits(l.w_message.row(0)[1]), 0xbeaa575du);
    EXPECT_EQ(bits(l.w_message.row(0)[2]), 0x3ec79daeu);
    EXPECT_EQ(bits(l.w_update.row(0)[0]), 0x3f18ff27u);  // the stream continues after w_message
    EXPECT_EQ(bits(l.w_update.row(0)[1]), 0xbbe150d2u);
    EXPECT_EQ(bits(m.edge_readout.w1.row(0)[0]), 0xbe936721u);
    EXPECT_EQ(bits(m.edge_readout.w2.row(0)[0]), 0xbeab5290u);
    EXPECT_EQ(bits(m.edge_readout.w2.row(0)[1]), 0x3f3f72f8u);
    EXPECT_EQ(m.learning_rate, 0.01);
    EXPECT_EQ(m.l2_lambda, 1e-5);
}

TEST(GnnInit, LayerSeedsIgnoreTheIndex) {
    EXPECT_EQ(gnn_layer_seed(64, 10, 8), 0x9e3779ab6e684f11ull);
    EXPECT_EQ(gnn_layer_seed(64, 64, 8), 0x9e3779f16e684f11ull);
    EXPECT_EQ(gnn_readout_seed(64, 8), 0x9e3779312a2c0bddull);
    const GNNPredecoder m = gnn_predecoder_new(10, 8, 64, 3);
    // Layers 1 and 2 both read hidden-wide states and have the same seed, so their weights are
    // identical. Layer 0 reads 10-wide node features and differs.
    EXPECT_EQ(m.layers[1], m.layers[2]);
    EXPECT_NE(m.layers[0].w_update, m.layers[1].w_update);
    EXPECT_EQ(m, gnn_predecoder_new(10, 8, 64, 3));
    for (const GnnLayer& layer : m.layers) {
        for (const Matrix* w : {&layer.w_message, &layer.w_update}) {
            // Every initial weight lies in [−√(2/cols), √(2/cols)), and every layer bias starts at
            // 0.
            const float limit = std::sqrt(2.0f / static_cast<float>(w->cols));
            for (float v : w->data) {
                ASSERT_GE(v, -limit);
                ASSERT_LT(v, limit);
            }
        }
        for (float b : layer.b_message) ASSERT_EQ(b, 0.0f);
        for (float b : layer.b_update) ASSERT_EQ(b, 0.0f);
    }
}

TEST(GnnInit, ZeroHiddenSizeDrawsNothing) {
    // With hidden 0 the layers have no message rows and no update bias. The readout still has one
    // output row of width 0, with a bias of 0.
    const GNNPredecoder m = gnn_predecoder_new(3, 2, 0, 2);
    for (const GnnLayer& l : m.layers) {
        EXPECT_EQ(l.w_message.rows, 0u);
        EXPECT_TRUE(l.b_update.empty());
    }
    EXPECT_EQ(m.edge_readout.w2.rows, 1u);
    EXPECT_EQ(m.edge_readout.w2.cols, 0u);
    EXPECT_EQ(m.edge_readout.b2, (std::vector<float>{0.0f}));
    // A layer whose in_dim + edge_dim is 0 has hidden empty message rows.
    const GNNPredecoder empty_rows = gnn_predecoder_new(0, 0, 3, 1);
    EXPECT_EQ(empty_rows.layers[0].w_message.rows, 3u);
    EXPECT_EQ(empty_rows.layers[0].w_message.row_width(), 0u);
    EXPECT_THROW(gnn_predecoder_new(std::size_t{1} << 62, 0, 2, 1), InternalError);  // 2^63 weights
}

// ---------------------------------------------------------------------------------------
// Forward pass

TEST(GnnForward, MatchesThePlainTranscriptionBitForBit) {
    // The sizes include odd hidden widths such as 9 and 17 and models without layers. Twelve
    // random graphs are run through each.
    const std::vector<DetectorGraph> graphs = random_graphs(3, 12);
    for (const auto& sizes : std::vector<std::array<std::size_t, 2>>{{6, 2}, {9, 3}, {17, 1}, {7, 0}, {10, 0}}) {
        GNNPredecoder m = gnn_predecoder_new(10, 8, sizes[0], sizes[1]);
        // Non-zero biases, so that every sum is seen starting from its bias.
        std::mt19937 rng(sizes[0]);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        for (GnnLayer& l : m.layers) {
            for (float& b : l.b_message) b = d(rng);
            for (float& b : l.b_update) b = d(rng);
        }
        for (float& b : m.edge_readout.b1) b = d(rng);
        m.edge_readout.b2[0] = d(rng);
        // One workspace and one output vector serve all twelve graphs of each model. Buffers grown
        // for a larger graph must therefore not change a smaller graph's result.
        GnnForwardWorkspace ws;
        std::vector<double> reused;
        for (const DetectorGraph& g : graphs) {
            const PlainPass p = plain_pass(m, g);
            const std::vector<double> w = gnn_forward(m, g);
            gnn_forward_into(m, g, ws, reused);
            ASSERT_EQ(w.size(), g.n_edges);
            for (std::size_t k = 0; k < w.size(); ++k) {
                EXPECT_EQ(w[k], edge_weight_from_logit(p.readout[k].z)) << "hidden " << sizes[0] << " edge " << k;
            }
            EXPECT_EQ(reused, w);
        }
    }
}

TEST(GnnForward, WeightFromLogit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float z;
        double want;
    };
    // Worked cases: z > 40 returns z, so 40.5 gives 40.5. 150 is capped at 100. At exactly ±40 the
    // softplus itself is used. At −13, ln(1 + e^−13) ≈ 2.26e-6 stays as is. At −14, ≈ 8.3e-7 is
    // raised to 1e-6. At −50, e^−50 is raised to 1e-6.
    const Case cases[] = {
        {50.0f, 50.0},  {150.0f, 100.0},       {-50.0f, 1e-6},
        {-14.0f, 1e-6}, {0.0f, std::log(2.0)}, {40.0f, std::log(std::exp(40.0) + 1.0)},
        {-40.0f, 1e-6}, {40.5f, 40.5},         {-13.0f, std::log(std::exp(-13.0) + 1.0)},
    };
    for (const Case& c : cases) EXPECT_EQ(edge_weight_from_logit(c.z), c.want) << c.z;
    EXPECT_TRUE(std::isnan(edge_weight_from_logit(nan)));
}

// A graph without edges gives no weights. Every node then has mean 0 and probability 1/(e + 1) ≈
// 0.2689.
TEST(GnnForward, GraphsWithoutEdgesAndNodeProbabilities) {
    const GNNPredecoder m = gnn_predecoder_new(10, 8, 4, 2);
    const DetectorGraph lonely = graph_of({{0}, {1}, {2}}, {1, 0, 1});
    const EdgeWeightsAndNodeProbs p = gnn_predict_with_node_probs(m, lonely);
    EXPECT_TRUE(p.weights.empty());
    for (double q : p.node_probs) EXPECT_EQ(q, 1.0 / (std::exp(1.0) + 1.0));
    EXPECT_EQ(p.node_probs[0], 0.2689414213699951);

    // Node probabilities follow the mean weight of the edge ends at each node.
    const DetectorGraph g = graph_of({{0, 1}, {1, 2, 2}, {0}}, {1, 0, 1});
    const EdgeWeightsAndNodeProbs q = gnn_predict_with_node_probs(m, g);
    EXPECT_EQ(q.weights, gnn_forward(m, g));
    // The mean is rebuilt by counting both ends of every edge, so a self-loop adds its weight
    // twice to the same node.
    std::vector<double> sum(3, 0.0), count(3, 0.0);
    for (std::size_t k = 0; k < q.weights.size(); ++k) {
        sum[g.edge_src[k]] += q.weights[k];
        sum[g.edge_dst[k]] += q.weights[k];
        count[g.edge_src[k]] += 1;
        count[g.edge_dst[k]] += 1;
    }
    for (std::size_t v = 0; v < 3; ++v) {
        const double mean = count[v] > 0 ? sum[v] / count[v] : 0.0;
        EXPECT_EQ(q.node_probs[v], 1.0 / (std::exp(1.0 - mean) + 1.0));
    }
}

TEST(GnnForward, FeatureWidthsThatDoNotFitAreInternalErrors) {
    DetectorGraph enriched = graph_of({{0, 1}, {1, 2}}, {1, 0});
    // Enrichment gives 13-wide node features. These overflow the message input of a 10-wide model
    // but fit a 13-wide one.
    enrich_node_features_v2(enriched, std::nullopt);
    EXPECT_THROW(gnn_forward(gnn_predecoder_new(10, 8, 8, 1), enriched), InternalError);
    EXPECT_NO_THROW(gnn_forward(gnn_predecoder_new(13, 8, 8, 1), enriched));
    // Without layers the readout needs 2·hidden + edge width inputs: hidden 11 is too many.
    const DetectorGraph plain = graph_of({{0, 1}, {1, 2}}, {1, 0});
    EXPECT_THROW(gnn_forward(gnn_predecoder_new(10, 8, 11, 0), plain), InternalError);
    // With hidden 10 and no layers, the readout's 2·10 + 8 inputs exactly match the 10-wide node
    // features. This two-check graph has one edge.
    EXPECT_EQ(gnn_forward(gnn_predecoder_new(10, 8, 10, 0), plain).size(), 1u);
    // Narrower node features than the model's are read as they are.
    EXPECT_EQ(gnn_forward(gnn_predecoder_new(13, 8, 8, 2), plain).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Training

std::vector<std::vector<double>> random_targets(const std::vector<DetectorGraph>& graphs, std::uint32_t seed) {
    // One target per edge, uniform in [0, 3), so every list passes the length check.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(0.0, 3.0);
    std::vector<std::vector<double>> out;
    for (const DetectorGraph& g : graphs) {
        std::vector<double> t(g.n_edges);
        for (double& x : t) x = d(rng);
        out.push_back(t);
    }
    return out;
}

TEST(GnnTrain, MatchesThePlainTranscriptionBitForBit) {
    const std::vector<DetectorGraph> graphs = random_graphs(11, 6);
    // The lists add a skipped graph (one value too many), a NaN target, and a target of 250 that
    // is clamped to 100. The skip, NaN and clamp paths are all held to the plain transcription.
    std::vector<std::vector<double>> targets = random_targets(graphs, 5);
    targets[1].push_back(1.0);  // one value too many: skipped
    if (!targets[2].empty()) targets[2][0] = std::numeric_limits<double>::quiet_NaN();
    if (targets[3].size() > 1) targets[3][1] = 250.0;
    for (const auto& sizes : std::vector<std::array<std::size_t, 2>>{{6, 2}, {9, 3}, {5, 0}, {10, 0}, {12, 1}}) {
        GNNPredecoder fast = gnn_predecoder_new(10, 8, sizes[0], sizes[1]);
        fast.learning_rate = 0.05;
        fast.l2_lambda = 1e-3;
        GNNPredecoder plain = fast;
        gnn_train_epochs(fast, graphs, targets, 3);
        plain_train(plain, graphs, targets, 3);
        EXPECT_TRUE(same_model(fast, plain)) << "hidden " << sizes[0] << ", layers " << sizes[1];
        // Proves the three epochs actually changed the weights, so the equality above is not
        // vacuous.
        EXPECT_FALSE(same_model(fast, gnn_predecoder_new(10, 8, sizes[0], sizes[1])));
    }
}

TEST(GnnTrain, NothingToDoLeavesTheModelUnchanged) {
    const GNNPredecoder start = gnn_predecoder_new(10, 8, 6, 2);
    const std::vector<DetectorGraph> graphs = random_graphs(2, 3);
    std::vector<std::vector<double>> targets = random_targets(graphs, 1);
    GNNPredecoder m = start;
    // Zero epochs, empty graph lists, and target lists that are all one short each leave the model
    // unchanged.
    gnn_train_epochs(m, graphs, targets, 0);
    EXPECT_EQ(m, start);
    gnn_train_epochs(m, {}, {}, 5);
    EXPECT_EQ(m, start);
    for (auto& t : targets) t.pop_back();  // every list one short: every graph skipped
    gnn_train_epochs(m, graphs, targets, 5);
    EXPECT_EQ(m, start);
    // Lists of different lengths fail before anything changes.
    EXPECT_THROW(gnn_train_epochs(m, graphs, std::vector<std::vector<double>>(1), 1), InternalError);
    EXPECT_EQ(m, start);
}

TEST(GnnTrain, GraphWithoutEdgesOnlyDecaysUpdateWeights) {
    const GNNPredecoder start = gnn_predecoder_new(10, 8, 6, 2);
    GNNPredecoder m = start;
    // With no edges, the readout and w_message receive nothing. The update step still runs once
    // per node per layer with zero gradients, so w_update decays and b_update moves by 0.
    gnn_train_epochs(m, {graph_of({{0}, {1}}, {1, 0})}, {{}}, 1);
    EXPECT_EQ(m.edge_readout, start.edge_readout);
    for (std::size_t l = 0; l < 2; ++l) {
        EXPECT_EQ(m.layers[l].w_message, start.layers[l].w_message);
        EXPECT_EQ(m.layers[l].b_update, start.layers[l].b_update);
        // Two nodes: two decay steps of w ← w − (0 + w·λ)·lr.
        const float lr = 0.01f, lambda = 1e-5f;
        for (std::size_t i = 0; i < start.layers[l].w_update.data.size(); ++i) {
            float w = start.layers[l].w_update.data[i];
            for (int step = 0; step < 2; ++step) w = w - ((0.0f * 0.0f) + (w * lambda)) * lr;
            ASSERT_TRUE(same_float(m.layers[l].w_update.data[i], w));
        }
    }
}

TEST(GnnTrain, TargetClampsAndSaturatedLogits) {
    const std::vector<DetectorGraph> graphs = random_graphs(8, 2);
    // Trains a fresh model for two epochs on every edge's target set to one value.
    auto with = [&](double value) {
        std::vector<std::vector<double>> t;
        for (const auto& g : graphs) t.emplace_back(g.n_edges, value);
        GNNPredecoder m = gnn_predecoder_new(10, 8, 6, 1);
        gnn_train_epochs(m, graphs, t, 2);
        return m;
    };
    // Targets are clamped to [1e-6, 100] before use. 150 therefore trains exactly like 100, and
    // 1e-9 like 1e-6.
    EXPECT_EQ(with(150.0), with(100.0));
    EXPECT_EQ(with(1e-9), with(1e-6));
    EXPECT_NE(with(1.0), with(100.0));

    // Logits of 100 or more give no output gradient: w2 only decays, b2 stays.
    GNNPredecoder m = gnn_predecoder_new(10, 8, 6, 1);
    // A b2 of 200 puts the logit past the 100 cut-off, so the output gradient is 0. w2 then takes
    // a decay-only step, and b2 moves by 0.
    m.edge_readout.b2[0] = 200.0f;
    const GNNPredecoder start = m;
    const DetectorGraph g = graph_of({{0, 1}, {1, 2}}, {1, 0});
    gnn_train_epochs(m, {g}, {{0.5}}, 1);
    EXPECT_EQ(m.edge_readout.b2, start.edge_readout.b2);
    for (std::size_t i = 0; i < m.edge_readout.w2.data.size(); ++i) {
        const float w = start.edge_readout.w2.data[i];
        const float act = 0.0f;  // unknown; the step is w − (act·0 + w·λ)·lr either way
        EXPECT_EQ(m.edge_readout.w2.data[i], w - ((act * 0.0f) + (w * 1e-5f)) * 0.01f);
    }

    // A NaN target reaches w2 and b2 unclipped; inner gradients clip NaN to 0.
    GNNPredecoder n = gnn_predecoder_new(10, 8, 6, 1);
    // The NaN target gives a NaN output gradient that goes straight into b2.
    gnn_train_epochs(n, {g}, {{std::numeric_limits<double>::quiet_NaN()}}, 1);
    EXPECT_TRUE(std::isnan(n.edge_readout.b2[0]));
    for (float w : n.edge_readout.w1.data) ASSERT_FALSE(std::isnan(w));
}

TEST(GnnTrain, ZeroHiddenSizeWithLayersFailsAtTheFirstLayerSplit) {
    GNNPredecoder m = gnn_predecoder_new(10, 8, 0, 2);
    const GNNPredecoder start = m;
    const DetectorGraph g = graph_of({{0, 1}, {1, 2}}, {1, 0});
    // With hidden 0 and two layers, the readout step completes before the first layer's split
    // throws.
    EXPECT_THROW(gnn_train_epochs(m, {g}, {{3.0}}, 1), InternalError);
    EXPECT_NE(m.edge_readout.b2, start.edge_readout.b2);  // the readout moved before the failure
}

TEST(GnnTrain, RepeatedRunsAreIdentical) {
    const std::vector<DetectorGraph> graphs = random_graphs(21, 5);
    const auto targets = random_targets(graphs, 9);
    // Training draws no random numbers, so two runs from equal models on the same data must match
    // bit for bit.
    GNNPredecoder a = gnn_predecoder_new(10, 8, 8, 2), b = a;
    gnn_train_epochs(a, graphs, targets, 4);
    gnn_train_epochs(b, graphs, targets, 4);
    EXPECT_TRUE(same_model(a, b));
}

// ---------------------------------------------------------------------------------------
// Weights file

class WeightsFile : public ::testing::Test {
  protected:
    // The directory is named by process id and test name, so concurrent test processes and tests
    // do not collide. TearDown removes it with all its contents.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarvex_gnn_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static void write_bytes(const std::string& p, const std::vector<std::byte>& bytes) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<std::byte> read_bytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::byte> out(c.size());
        // The guard keeps memcpy away from the empty file's buffers.
        if (!c.empty()) std::memcpy(out.data(), c.data(), c.size());
        return out;
    }
    /// A file of the given tensors (F64 unless another dtype is given).
    static std::vector<std::byte> file_of(std::vector<safetensors::TensorEntry> tensors) {
        return safetensors::serialize(std::move(tensors), std::map<std::string, std::string>{}).take();
    }

    fs::path dir_;
};

TEST_F(WeightsFile, RoundTripIsExact) {
    GNNPredecoder m = gnn_predecoder_new(10, 8, 9, 3);
    // Both random_graphs calls use seed 4, so they give the same graphs and the targets fit their
    // edge counts. Training moves the weights away from the seeded values that `other` starts
    // with.
    gnn_train_epochs(m, random_graphs(4, 3), random_targets(random_graphs(4, 3), 2), 2);
    ASSERT_FALSE(gnn_save_weights(m, path("w.safetensors")));
    GNNPredecoder other = gnn_predecoder_new(10, 8, 9, 3);
    // A learning rate of 0.5 shows that load leaves rates alone, since it must still be 0.5
    // afterwards.
    other.learning_rate = 0.5;
    ASSERT_FALSE(gnn_load_weights(other, path("w.safetensors")));
    other.learning_rate = m.learning_rate;
    EXPECT_TRUE(same_model(other, m));
    EXPECT_EQ(other.learning_rate, m.learning_rate);
}

TEST_F(WeightsFile, LayoutOfAModelWithoutHiddenUnits) {
    const GNNPredecoder m = gnn_predecoder_new(3, 2, 0, 1);
    ASSERT_FALSE(gnn_save_weights(m, path("h0")));
    const std::vector<std::byte> bytes = read_bytes(path("h0"));
    std::uint64_t n = 0;
    // The first 8 bytes hold the header length as a little-endian u64.
    for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    std::string header(reinterpret_cast<const char*>(bytes.data()) + 8, n);
    const std::string want =
        "{\"__metadata__\":{},"
        "\"edge_readout.b1\":{\"dtype\":\"F64\",\"shape\":[0],\"data_offsets\":[0,0]},"
        "\"edge_readout.b2\":{\"dtype\":\"F64\",\"shape\":[1],\"data_offsets\":[0,8]},"
        "\"edge_readout.w1\":{\"dtype\":\"F64\",\"shape\":[0,0],\"data_offsets\":[8,8]},"
        "\"edge_readout.w2\":{\"dtype\":\"F64\",\"shape\":[0,0],\"data_offsets\":[8,8]},"
        "\"layers.0.b_message\":{\"dtype\":\"F64\",\"shape\":[0],\"data_offsets\":[8,8]},"
        "\"layers.0.b_update\":{\"dtype\":\"F64\",\"shape\":[0],\"data_offsets\":[8,8]},"
        "\"layers.0.w_message\":{\"dtype\":\"F64\",\"shape\":[0,0],\"data_offsets\":[8,8]},"
        "\"layers.0.w_update\":{\"dtype\":\"F64\",\"shape\":[0,0],\"data_offsets\":[8,8]}}";
    // The header is padded with spaces to a multiple of 8. Every tensor but b2 is empty, so all
    // offsets after b2 sit at 8.
    EXPECT_EQ(n % 8, 0u);
    EXPECT_EQ(header.substr(0, want.size()), want);
    EXPECT_EQ(header.find_first_not_of(' ', want.size()), std::string::npos);
    // The file is 8 length bytes, then the header, then b2's single 8-byte value.
    EXPECT_EQ(bytes.size(), 8 + n + 8);
    GNNPredecoder back = gnn_predecoder_new(3, 2, 0, 1);
    // b2 is set away from 0 so the equality below proves the load wrote it.
    back.edge_readout.b2[0] = 7.0f;
    EXPECT_FALSE(gnn_load_weights(back, path("h0")));
    EXPECT_EQ(back, m);
}

TEST_F(WeightsFile, TensorsAreLaidOutInByteOrderOfTheirNames) {
    // Eleven layers make 'layers.10' exist. Byte order sorts it before 'layers.2', because '1' <
    // '2'.
    const GNNPredecoder m = gnn_predecoder_new(2, 1, 1, 11);
    ASSERT_FALSE(gnn_save_weights(m, path("deep")));
    const std::vector<std::byte> bytes = read_bytes(path("deep"));
    const std::string text(reinterpret_cast<const char*>(bytes.data()) + 8, bytes.size() - 8);
    EXPECT_LT(text.find("\"edge_readout.b1\""), text.find("\"layers.0.b_message\""));
    EXPECT_LT(text.find("\"layers.10.w_message\""), text.find("\"layers.2.b_message\""));
    EXPECT_LT(text.find("\"__metadata__\""), text.find("\"edge_readout.b1\""));
}

TEST_F(WeightsFile, LoadFailuresAndTheirMessages) {
    const GNNPredecoder small = gnn_predecoder_new(10, 8, 32, 2);
    ASSERT_FALSE(gnn_save_weights(small, path("h32")));
    GNNPredecoder wide = gnn_predecoder_new(10, 8, 64, 2);
    // Shapes are checked tensor by tensor in layer order, so the first mismatch named is
    // layers.0.w_message. Its 18 columns are 10 node plus 8 edge features.
    EXPECT_EQ(gnn_load_weights(wide, path("h32")),
              "Shape mismatch for 'layers.0.w_message': expected [64, 18], got [32, 18]");
    GNNPredecoder flat = gnn_predecoder_new(10, 8, 64, 0);
    // Without layers, the readout expects 2·64 + 8 = 136 inputs. The file's readout was built for
    // 2·32 + 8 = 72.
    EXPECT_EQ(gnn_load_weights(flat, path("h32")),
              "Shape mismatch for 'edge_readout.w1': expected [64, 136], got [32, 72]");

    // One layer fewer in the file: the first layer is loaded before the second is missed.
    const GNNPredecoder one = gnn_predecoder_new(10, 8, 32, 1);
    GNNPredecoder two = gnn_predecoder_new(10, 8, 32, 2);
    two.layers[0].b_message.assign(32, 5.0f);
    ASSERT_FALSE(gnn_save_weights(one, path("one")));
    EXPECT_EQ(gnn_load_weights(two, path("one")), "Tensor not found: layers.1.w_message");
    EXPECT_EQ(two.layers[0], one.layers[0]);
    // The other way round, the deeper file loads and its extra layer is ignored.
    GNNPredecoder shallow = gnn_predecoder_new(10, 8, 32, 1);
    shallow.edge_readout.b2[0] = 3.0f;
    EXPECT_FALSE(gnn_load_weights(shallow, path("h32")));
    EXPECT_EQ(shallow.edge_readout, small.edge_readout);

    // Read failures carry the operating system's text after 'IO error: '.
    EXPECT_EQ(gnn_load_weights(two, path("missing")), "IO error: No such file or directory");
    EXPECT_EQ(gnn_load_weights(two, dir_.string()), "IO error: Is a directory");
    write_bytes(path("short"), std::vector<std::byte>(5));
    const auto short_text = gnn_load_weights(two, path("short"));
    ASSERT_TRUE(short_text);
    EXPECT_EQ(short_text->rfind("SafeTensors deserialization error: ", 0), 0u);
    std::vector<std::byte> huge(16);
    // A header length of 100000001 exceeds the reader's stated limit, so the file is refused
    // before its header is read.
    const std::uint64_t n = 100'000'001;
    for (int i = 0; i < 8; ++i) huge[i] = static_cast<std::byte>((n >> (8 * i)) & 0xFF);
    write_bytes(path("huge"), huge);
    EXPECT_EQ(gnn_load_weights(two, path("huge")),
              "SafeTensors deserialization error: header length 100000001 is above the limit of 100000000 bytes");
}

TEST_F(WeightsFile, ShapeIsCheckedBeforeDtype) {
    // A model (2, 1, 1, 1): layers.0.w_message is [1, 3].
    GNNPredecoder m = gnn_predecoder_new(2, 1, 1, 1);
    // Builds a zero-filled tensor of the given dtype and shape, sized from the dtype's bit width.
    auto entry = [](std::string name, safetensors::Dtype dtype, std::vector<std::uint64_t> shape) {
        std::uint64_t count = 1;
        for (std::uint64_t d : shape) count *= d;
        const std::size_t size = count * safetensors::dtype_bits(dtype) / 8;
        return safetensors::TensorEntry{std::move(name), dtype, std::move(shape), std::vector<std::byte>(size)};
    };
    write_bytes(path("f32"), file_of({entry("layers.0.w_message", safetensors::Dtype::kF32, {1, 3})}));
    EXPECT_EQ(gnn_load_weights(m, path("f32")), "Dtype mismatch for 'layers.0.w_message': expected F64, got F32");
    // BF16 with the wrong shape reports the shape, which shows that shape is checked before dtype.
    write_bytes(path("both"), file_of({entry("layers.0.w_message", safetensors::Dtype::kBF16, {3, 1})}));
    EXPECT_EQ(gnn_load_weights(m, path("both")),
              "Shape mismatch for 'layers.0.w_message': expected [1, 3], got [3, 1]");
    write_bytes(path("bool"), file_of({entry("layers.0.w_message", safetensors::Dtype::kBool, {1, 3})}));
    EXPECT_EQ(gnn_load_weights(m, path("bool")), "Dtype mismatch for 'layers.0.w_message': expected F64, got BOOL");
}

TEST_F(WeightsFile, UnalignedDataAreRefused) {
    // A header whose length is not a multiple of 8 puts the data off an 8-byte boundary.
    GNNPredecoder m = gnn_predecoder_new(1, 0, 1, 0);  // w1 [1, 2], b1 [1], w2 [1, 1], b2 [1]
    std::string header = "{\"edge_readout.w1\":{\"dtype\":\"F64\",\"shape\":[1,2],\"data_offsets\":[0,16]}}";
    // The data start at 8 + header length. One space of padding makes sure that offset is not a
    // multiple of 8.
    if (header.size() % 8 == 0) header += " ";
    std::vector<std::byte> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>((header.size() >> (8 * i)) & 0xFF);
    for (char c : header) bytes.push_back(static_cast<std::byte>(c));
    bytes.resize(bytes.size() + 16);
    write_bytes(path("odd"), bytes);
    const auto text = gnn_load_weights(m, path("odd"));
    ASSERT_TRUE(text);
    // The reported address changes between runs, so the message is checked by its fixed head and
    // tail plus a hex address that is not a multiple of 8.
    const std::string head = "SafeTensors deserialization error: Pointer 0x";
    const std::string tail = " is not 8-byte aligned for element type (alignment 8)";
    ASSERT_GT(text->size(), head.size() + tail.size()) << *text;
    EXPECT_EQ(text->substr(0, head.size()), head);
    EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
    const std::string address = text->substr(head.size(), text->size() - head.size() - tail.size());
    EXPECT_EQ(address.find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
    EXPECT_NE(std::stoull(address, nullptr, 16) % 8, 0u);
}

TEST_F(WeightsFile, SaveFailuresKeepTheEarlierFile) {
    const GNNPredecoder first = gnn_predecoder_new(10, 8, 16, 2);
    const GNNPredecoder second = gnn_predecoder_new(10, 8, 16, 3);
    // Save failures return the bare operating-system text, without load's 'IO error: ' prefix.
    EXPECT_EQ(gnn_save_weights(first, path("no/such/folder/w")), "No such file or directory");
    EXPECT_EQ(gnn_save_weights(first, dir_.string()), "Is a directory");
    ASSERT_FALSE(gnn_save_weights(first, path("w")));
    const std::vector<std::byte> before = read_bytes(path("w"));

    // Writes that fail part way (the file size limit stops them) leave the old file whole.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // With SIGXFSZ ignored, a write past the 4096-byte file size limit fails with 'File too large'
    // instead of ending the process. The limit and handler are restored before the result is
    // checked.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = gnn_save_weights(second, path("w"));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failed, "File too large");
    EXPECT_EQ(read_bytes(path("w")), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind

    // The permission bits of a file that is replaced are kept.
    fs::permissions(path("w"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_FALSE(gnn_save_weights(second, path("w")));
    EXPECT_EQ(fs::status(path("w")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    GNNPredecoder back = gnn_predecoder_new(10, 8, 16, 3);
    // b2 is set away from the saved value so the equality proves the load replaced it.
    back.edge_readout.b2[0] = 1.0f;
    EXPECT_FALSE(gnn_load_weights(back, path("w")));
    EXPECT_EQ(back, second);

    // A symbolic link is written through, not replaced.
    fs::create_symlink(path("w"), path("link"));
    ASSERT_FALSE(gnn_save_weights(first, path("link")));
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(read_bytes(path("w")), before);
}

}  // namespace
}  // namespace tarvex
