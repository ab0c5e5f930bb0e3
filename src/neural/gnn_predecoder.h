// The graph-network predecoder: a message-passing network that gives every edge of a
// DetectorGraph a positive weight for a matching decoder. This unit holds the model with its
// seeded construction, the forward pass and node probabilities, online training, and the
// weights file (safetensors, every tensor as 64-bit floats).
//
// The model keeps its weights in single precision and computes in single precision; features
// are rounded to f32 once per call and the results are widened to f64.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "neural/gnn_graph.h"
#include "neural/gnn_layers.h"
#include "neural/safetensors.h"

namespace tarvex {

struct GNNPredecoder {
    std::vector<GnnLayer> layers;  ///< applied in order
    EdgeReadout edge_readout;
    std::size_t node_feat_dim = 0;
    std::size_t edge_feat_dim = 0;
    std::size_t hidden_size = 0;
    /// Training rates; changed only by the class's setters and the trainer's restarts.
    double learning_rate = 0.01;
    double l2_lambda = 1e-5;
    bool operator==(const GNNPredecoder&) const = default;
};

/// A new model of the given sizes (none validated, 0 allowed for each; n_layers 0 makes the
/// readout read the node features directly), weights drawn from generators seeded by the sizes
/// alone: every layer from index 1 on starts with the same weights. Sizes whose storage cannot
/// be represented are an InternalError.
GNNPredecoder gnn_predecoder_new(std::size_t node_feat_dim, std::size_t edge_feat_dim, std::size_t hidden_size,
                                 std::size_t n_layers);

/// The seeds of layer generators and of the readout generator (for tests).
std::uint64_t gnn_layer_seed(std::size_t hidden_size, std::size_t in_dim, std::size_t edge_feat_dim);
std::uint64_t gnn_readout_seed(std::size_t hidden_size, std::size_t edge_feat_dim);

/// The reusable buffers of forward passes. A pass through a workspace allocates nothing once
/// its buffers have grown to the graph and model at hand.
struct GnnForwardWorkspace {
    std::vector<float> node_features;  ///< the graph's node features rounded to f32
    std::vector<float> edge_features;  ///< the graph's edge features rounded to f32
    std::vector<EdgeEnds> ends;
    std::vector<LayerCache> caches;  ///< one per layer
    std::vector<LayerPanels> panels;
    PackedRows readout_w1;
    std::vector<float> hidden_act;  ///< readout scratch (forward-only path)
    std::vector<float> logits;      ///< one per edge
};

/// The weight of edge k from logit z: softplus ln(exp(z) + 1) in double precision, z itself
/// above 40 and exp(z) below −40 (thresholds compared in f32), then max(1e-6, ·) and
/// min(100, ·), both letting NaN through.
double edge_weight_from_logit(float z);

/// One weight per edge-feature row of the graph, in edge order, each in [1e-6, 100] or NaN.
/// Feature widths are not compared with the model's sizes: too wide or, without layers, too
/// narrow features are InternalErrors (see message_passing_layer_forward, edge_readout_logit).
std::vector<double> gnn_forward(const GNNPredecoder& model, const DetectorGraph& graph);
/// The same into `weights` (resized to the edge count) through `workspace`.
void gnn_forward_into(const GNNPredecoder& model, const DetectorGraph& graph, GnnForwardWorkspace& workspace,
                      std::vector<double>& weights);

/// The weights of gnn_forward and, per node, 1 / (exp(1 − m) + 1) where m is the mean weight of
/// its incident edge ends (0 without any; a self-loop counts twice).
struct EdgeWeightsAndNodeProbs {
    std::vector<double> weights;
    std::vector<double> node_probs;
};
EdgeWeightsAndNodeProbs gnn_predict_with_node_probs(const GNNPredecoder& model, const DetectorGraph& graph);

/// Online training for n_epochs epochs over the graphs in order, targets[g] holding one value per
/// edge of graph g (a graph whose list has another length is skipped). Mean squared error of the
/// predicted weights through the softplus, gradient steps with L2 decay at the model's rates (as
/// f32), from the readout down to the first layer, one edge, node and message slot at a time.
/// Target and graph lists of different lengths are an InternalError raised before any change;
/// an InternalError later leaves the updates made before it in the model.
void gnn_train_epochs(GNNPredecoder& model, const std::vector<DetectorGraph>& graphs,
                      const std::vector<std::vector<double>>& targets, unsigned long long n_epochs);

// ---------------------------------------------------------------------------------------
// Weights file

/// The failures of reading a weights file.
struct WeightsError {
    enum class Kind : std::uint8_t { kIo, kSafeTensors, kTensorNotFound, kDtypeMismatch, kShapeMismatch };
    Kind kind = Kind::kSafeTensors;
    std::string text;  ///< system text (kIo), reader text (kSafeTensors), or the tensor name
    safetensors::Dtype expected_dtype = safetensors::Dtype::kF64;
    safetensors::Dtype found_dtype = safetensors::Dtype::kF64;
    std::vector<std::uint64_t> expected_shape;
    std::vector<std::uint64_t> found_shape;
};
/// "IO error: {}", "SafeTensors deserialization error: {}", "Tensor not found: {}",
/// "Dtype mismatch for '{}': expected {}, got {}", "Shape mismatch for '{}': expected {}, got {}".
std::string weights_error_display(const WeightsError& error);

/// Appends (name, shape, f64 bytes) of a matrix ([rows, cols], or [0, 0] without rows or with
/// empty rows) or of a vector ([length]); each f32 is widened exactly.
void push_tensor_2d(std::vector<safetensors::TensorEntry>& list, std::string name, const Matrix& matrix);
void push_tensor_1d(std::vector<safetensors::TensorEntry>& list, std::string name, std::span<const float> vector);

/// The tensor `name` as f64 values when it has `expected_shape`; checks in order: name, shape,
/// dtype F64, alignment of its data to 8 bytes, length a multiple of 8.
std::optional<WeightsError> load_f64_tensor(safetensors::Reader& file, const std::string& name,
                                            std::span<const std::uint64_t> expected_shape, std::vector<double>& out);
/// The tensor narrowed to f32 into the matrix rows / the vector; nothing, or the message.
std::optional<std::string> load_tensor_into_rows(safetensors::Reader& file, const std::string& name, Matrix& matrix);
std::optional<std::string> load_tensor_into_vector(safetensors::Reader& file, const std::string& name,
                                                   std::vector<float>& vector);

/// Writes every weight and bias as a safetensors file (F64, tensors in name order, an empty
/// __metadata__ map), replacing `path` only once the new file is complete. Nothing, or the
/// operating system's text (or the writer's own).
std::optional<std::string> gnn_save_weights(const GNNPredecoder& model, const std::string& path);
/// Overwrites the weights and biases from the file, tensor by tensor in layer order then the
/// readout; the first failure ends the call and leaves the tensors loaded before it in place.
/// Sizes and rates are not touched. Nothing, or the weights_error_display text.
std::optional<std::string> gnn_load_weights(GNNPredecoder& model, const std::string& path);
/// gnn_load_weights from a file already opened (also for files held in memory).
std::optional<std::string> gnn_load_weights_from(GNNPredecoder& model, safetensors::Reader& file);

}  // namespace tarvex
