// Python class GNNTrainer: samples for one code and the training of a GNNPredecoder on them.
#include "core/check_list_py.h"
#include "neural/gnn_trainer.h"
#include "python/binding.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// Builds the trainer straight from the three Python arguments without checking them here; a qubit
// index at or above n_qubits is only reported, as an InternalError, when samples are made, and an
// empty code fails at that point too.
std::unique_ptr<GNNTrainer> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                      Arg<"n_qubits", Count> n_qubits, Arg<"error_rate", double> error_rate) {
    return std::make_unique<GNNTrainer>(GNNTrainer{check_to_qubits.take(), *n_qubits, *error_rate});
}

// Trains the wrapped GNNPredecoder in place through **gnn and returns gnn_trainer_train's lowest
// mean squared error as a Python float; with zero samples that error is 0.0 and the model ends as
// it came in.
Ref train(const GNNTrainer& t, Arg<"gnn", ExclusiveObject<GNNPredecoder>> gnn, Arg<"n_samples", Count> n_samples,
          Arg<"n_epochs", Count> n_epochs) {
    return to_py_float(gnn_trainer_train(t, **gnn, *n_samples, *n_epochs));
}

Ref train_bp(const GNNTrainer& t, Arg<"gnn", ExclusiveObject<GNNPredecoder>> gnn, Arg<"n_samples", Count> n_samples,
             Arg<"n_epochs", Count> n_epochs, Arg<"max_bp_iter", Count> max_bp_iter) {
    return to_py_float(gnn_trainer_train_bp(t, **gnn, *n_samples, *n_epochs, *max_bp_iter));
}

// Makes every sample, holding them all in memory at once, then keeps only their count, so a run
// with n_samples = 5 returns 5 and the samples are dropped on return.
Ref generate_dataset(const GNNTrainer& t, Arg<"n_samples", Count> n_samples) {
    return to_py_int(gnn_generate_dataset(t, *n_samples).size());
}

// The flip rule spelled out here restates trainer_flips and must be changed together with it.
constexpr const char* kClassDoc =
    "GNNTrainer(check_to_qubits, n_qubits, error_rate)\n\n"
    "Trains a GNNPredecoder for one code on samples it makes itself: sample s flips qubit i when\n"
    "error_rate > ((9301 s + 49297 i) mod 233280) / 233280.\n\n"
    "Args:\n"
    "    check_to_qubits: sequence of checks, each a sequence of qubit indices below n_qubits.\n"
    "    n_qubits: number of qubits.\n"
    "    error_rate: error probability per qubit.";
constexpr const char* kTrainDoc =
    "train(gnn, n_samples, n_epochs)\n\n"
    "Targets from the blossom decoder's correction (1.0 for an edge whose qubit it flips, 0.25\n"
    "next to a flipped qubit, else 0.0); six trainings from the same start with halving learning\n"
    "rates, keeping the best. The network ends with that best set and its own learning rate.\n\n"
    "Args:\n"
    "    gnn: GNNPredecoder, trained in place.\n"
    "    n_samples: number of samples.\n"
    "    n_epochs: epochs of each training.\n"
    "Returns:\n"
    "    float: the lowest mean squared error found.";
constexpr const char* kTrainBpDoc =
    "train_bp(gnn, n_samples, n_epochs, max_bp_iter)\n\n"
    "As train, with each edge's target the belief-propagation error marginal of its qubit.\n\n"
    "Args:\n"
    "    gnn: GNNPredecoder, trained in place.\n"
    "    n_samples: number of samples.\n"
    "    n_epochs: epochs of each training.\n"
    "    max_bp_iter: iteration limit of belief propagation.\n"
    "Returns:\n"
    "    float: the lowest mean squared error found.";
constexpr const char* kDatasetDoc =
    "generate_dataset(n_samples)\n\n"
    "Make n_samples samples with matching targets, then discard them.\n\n"
    "Returns:\n"
    "    int: the number of samples made.";

}  // namespace

// The class spec is a function-local static, so it is built once, on the first call, and every
// later call returns that same object; construct supplies the constructor and the three methods
// wrap train, train_bp and generate_dataset.
ClassSpec& gnn_trainer_class() {
    static ClassSpec spec = class_spec<&construct>(
        "GNNTrainer", "GNNTrainer(check_to_qubits, n_qubits, error_rate)", kClassDoc,
        {
            method<&train>("train($self, gnn, n_samples, n_epochs)", kTrainDoc),
            method<&train_bp>("train_bp($self, gnn, n_samples, n_epochs, max_bp_iter)", kTrainBpDoc),
            method<&generate_dataset>("generate_dataset($self, n_samples)", kDatasetDoc),
        },
        {});
    return spec;
}

}  // namespace tarvex::py
