#include "neural/gnn_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/errors.h"

namespace tarvex {
namespace {

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

Matrix random_matrix(std::size_t rows, std::size_t cols, std::mt19937& rng) {
    Matrix m = Matrix::zeros(rows, cols);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (float& v : m.data) v = d(rng);
    return m;
}

std::vector<float> random_vector(std::size_t n, std::mt19937& rng) {
    std::vector<float> v(n);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(AffineForward, BlocksOfRowsGiveTheBitsOfOneRowAtATime) {
    std::mt19937 rng(7);
    for (std::size_t rows : {1u, 7u, 8u, 9u, 17u, 64u}) {
        for (std::size_t terms : {0u, 1u, 5u, 18u}) {
            const Matrix w = random_matrix(rows, 18, rng);
            const std::vector<float> bias = random_vector(rows, rng);
            const std::vector<float> a = random_vector(10, rng), b = random_vector(8, rng);
            PackedRows packed;
            pack_rows(w, packed);
            std::vector<float> out(rows);
            affine_forward(packed, bias, InputParts{{a, b}}, terms, out);
            for (std::size_t r = 0; r < rows; ++r) {
                float acc = bias[r];  // from the bias, one term at a time
                for (std::size_t c = 0; c < terms; ++c) acc = acc + w.row(r)[c] * (c < 10 ? a[c] : b[c - 10]);
                ASSERT_EQ(bits(out[r]), bits(acc)) << rows << " rows, " << terms << " terms, row " << r;
            }
        }
    }
}

/// A layer whose messages are the sender's state (w_message = [1, 0], no bias) and whose update
/// returns the averaged message (w_update = [0, 1]): h_out is ReLU of the neighbours' mean.
GnnLayer averaging_layer() {
    GnnLayer l;
    l.hidden = 1;
    l.in_dim = 1;
    l.edge_dim = 1;
    l.w_message = Matrix::zeros(1, 2);
    l.w_message.data = {1.0f, 0.0f};
    l.b_message = {0.0f};
    l.w_update = Matrix::zeros(1, 2);
    l.w_update.data = {0.0f, 1.0f};
    l.b_update = {0.0f};
    return l;
}

std::vector<EdgeEnds> ends_of(const DetectorGraph& g) {
    std::vector<EdgeEnds> out;
    for (std::uint64_t k = 0; k < g.n_edges; ++k) out.push_back({g.edge_src[k], g.edge_dst[k]});
    return out;
}

TEST(MessagePassingLayer, AveragesIncomingMessagesAndResolvesSelfLoopsToTheSourceSlot) {
    // Qubit 7 in checks 0, 0, 1: edges (0,0) self-loop, (0,1), (0,1); check 2 has no qubit.
    const DetectorGraph g = detector_graph_from_checks({{7, 7}, {7}, {}}, std::vector<Byte>{0, 0, 0}, std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(g.n_edges, 3u);
    const std::vector<float> states = {1.0f, 3.0f, 5.0f};
    const std::vector<float> edges(3, 0.0f);
    const auto ends = ends_of(g);
    const LayerCache c =
        message_passing_layer_forward(averaging_layer(), Rows{states.data(), 3, 1}, g, Rows{edges.data(), 3, 1}, ends);
    // Node 0 takes the self-loop's source slot twice and node 1's state twice: (1+1+3+3)/4;
    // node 1 takes node 0's state from both edges; node 2 has no messages.
    EXPECT_EQ(c.h_out, (std::vector<float>{2.0f, 1.0f, 0.0f}));
    EXPECT_EQ(c.msg_count, (std::vector<std::uint64_t>{4, 2, 0}));
    EXPECT_EQ(c.senders, (std::vector<std::uint64_t>{0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(c.h_in, states);
    EXPECT_EQ(c.aggregated, (std::vector<float>{2.0f, 1.0f, 0.0f}));
}

TEST(MessagePassingLayer, ReluTurnsNanAndNegativesToZero) {
    // Two separate pairs of nodes: (0, 1) and (2, 3).
    const DetectorGraph g = detector_graph_from_checks({{0, 1}, {1, 2}, {3, 4}, {4, 5}}, std::vector<Byte>(4, 0),
                                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(g.n_edges, 2u);
    const std::vector<float> edges(2, 0.0f);
    const auto ends = ends_of(g);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> states = {1.0f, nan, 1.0f, -4.0f};
    const LayerCache c =
        message_passing_layer_forward(averaging_layer(), Rows{states.data(), 4, 1}, g, Rows{edges.data(), 2, 1}, ends);
    EXPECT_EQ(c.h_out, (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_TRUE(std::isnan(c.pre_activation[0]));
    EXPECT_TRUE(std::isnan(c.pre_activation[1]));  // its own NaN state meets a weight of 0
    EXPECT_EQ(c.pre_activation[2], -4.0f);
}

TEST(MessagePassingLayer, RefusesInputsThatDoNotFit) {
    const DetectorGraph g = detector_graph_from_checks({{0, 1}, {1, 2}}, std::vector<Byte>{0, 0}, std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt);
    const GnnLayer l = averaging_layer();
    const auto ends = ends_of(g);
    const std::vector<float> wide(2 * 2, 1.0f), narrow(2, 1.0f), edges(1, 0.0f);
    // A state wider than in_dim makes the message input longer than its weight rows.
    EXPECT_THROW(message_passing_layer_forward(l, Rows{wide.data(), 2, 2}, g, Rows{edges.data(), 1, 1}, ends),
                 InternalError);
    // Node states and nodes of different counts, edge rows and ends of different counts.
    EXPECT_THROW(message_passing_layer_forward(l, Rows{narrow.data(), 1, 1}, g, Rows{edges.data(), 1, 1}, ends),
                 InternalError);
    EXPECT_THROW(message_passing_layer_forward(l, Rows{narrow.data(), 2, 1}, g, Rows{edges.data(), 0, 1}, ends),
                 InternalError);
    // An edge end outside the nodes.
    const std::vector<EdgeEnds> bad = {{0, 2}};
    EXPECT_THROW(message_passing_layer_forward(l, Rows{narrow.data(), 2, 1}, g, Rows{edges.data(), 1, 1}, bad),
                 InternalError);
    // A state narrower than the weight rows expect is read as it is: the edge feature meets the
    // weight of the state's missing second value.
    const std::vector<float> edge_two(1, 2.0f);
    GnnLayer wide_layer = l;
    wide_layer.w_message = Matrix::zeros(1, 3);
    wide_layer.w_message.data = {0.0f, 1.0f, 0.0f};
    const LayerCache c =
        message_passing_layer_forward(wide_layer, Rows{narrow.data(), 2, 1}, g, Rows{edge_two.data(), 1, 1}, ends);
    EXPECT_EQ(c.messages, (std::vector<float>{2.0f, 2.0f}));
}

EdgeReadout small_readout() {
    EdgeReadout r;
    r.hidden = 2;
    r.in_dim = 5;  // 2·2 + 1
    r.w1 = Matrix::zeros(2, 5);
    r.w1.data = {1, 0, 0, 0, 1, 0, 1, 0, 0, -1};
    r.b1 = {0.5f, 0.0f};
    r.w2 = Matrix::zeros(1, 2);
    r.w2.data = {2.0f, 3.0f};
    r.b2 = {0.25f};
    return r;
}

TEST(EdgeReadout, ReadsExactlyInDimValues) {
    const EdgeReadout r = small_readout();
    const ReadoutCache c = edge_readout_forward(r, std::vector<float>{1, 2, 3, 4, 5});
    // a = (0.5 + 1 + 5, 0 + 2 - 5) → hidden (6.5, 0); output 0.25 + 2·6.5.
    EXPECT_EQ(c.hidden_act, (std::vector<float>{6.5f, 0.0f}));
    EXPECT_EQ(c.relu_mask, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(c.output, (std::vector<float>{13.25f}));
    // A longer input is read up to in_dim; a shorter one is refused.
    EXPECT_EQ(edge_readout_forward(r, std::vector<float>{1, 2, 3, 4, 5, 99}).output, c.output);
    EXPECT_THROW(edge_readout_forward(r, std::vector<float>{1, 2, 3, 4}), InternalError);
}

TEST(TrainingSteps, TransposedProductStartsFromPositiveZeroAndClips) {
    Matrix w = Matrix::zeros(2, 3);
    w.data = {-0.0f, 4.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f, 4.0f, 1.0f};
    std::vector<float> out(3);
    transposed_product_clipped(w, std::vector<float>{1.0f, 2.0f}, out);
    EXPECT_EQ(bits(out[0]), bits(0.0f));                            // +0 + (−0) + (−0) is +0
    EXPECT_EQ(out[1], 10.0f);                                       // 12 clipped
    EXPECT_EQ(out[2], 0.0f);                                        // NaN becomes 0
    transposed_product_clipped(w, std::vector<float>{-5.0f}, out);  // only as many rows as gradients
    EXPECT_EQ(out[1], -10.0f);
    EXPECT_THROW(transposed_product_clipped(w, std::vector<float>{1.0f}, std::span<float>(out.data(), 2)),
                 InternalError);
}

TEST(TrainingSteps, SgdDecaysEveryWeightButLeavesBiasesWithoutGradient) {
    Matrix w = Matrix::zeros(1, 2);
    w.data = {1.0f, -2.0f};
    std::vector<float> b = {0.75f};
    const Rates rates{0.5f, 0.25f};
    sgd_step(w, b, InputParts{{std::vector<float>{3.0f, 4.0f}}}, std::vector<float>{0.0f}, rates);
    EXPECT_EQ(w.data, (std::vector<float>{0.875f, -1.75f}));  // w − (0 + w/4)/2
    EXPECT_EQ(b, (std::vector<float>{0.75f}));
    sgd_step(w, b, InputParts{{std::vector<float>{2.0f}}}, std::vector<float>{1.0f}, rates);
    // Only the column with an input moves: 0.875 − (2 + 0.21875)·0.5; the bias by 0.5.
    EXPECT_EQ(w.data[0], 0.875f - (2.0f + 0.875f * 0.25f) * 0.5f);
    EXPECT_EQ(w.data[1], -1.75f);
    EXPECT_EQ(b[0], 0.25f);
}

TEST(TrainingSteps, SplitInThree) {
    const std::vector<float> v = {1, 2, 3, 4, 5};
    const auto p = split_gradient_in_three(v, 2, 2);
    EXPECT_EQ(p[0].size(), 2u);
    EXPECT_EQ(p[1][0], 3.0f);
    EXPECT_EQ(p[2].size(), 1u);
    EXPECT_EQ(split_gradient_in_three(v, 5, 0)[2].size(), 0u);
    EXPECT_THROW(split_gradient_in_three(v, 6, 0), InternalError);
    EXPECT_THROW(split_gradient_in_three(v, 3, 3), InternalError);
    EXPECT_THROW(split_gradient_in_three({}, 1, 0), InternalError);
}

TEST(MatrixStorage, SizesThatCannotBeRepresentedAreInternalErrors) {
    EXPECT_THROW(Matrix::zeros(std::size_t{1} << 40, std::size_t{1} << 40), InternalError);
    EXPECT_EQ(Matrix::zeros(3, 0).row_width(), 0u);
    EXPECT_EQ(Matrix::zeros(0, 4).row_width(), 0u);
}

}  // namespace
}  // namespace tarvex
