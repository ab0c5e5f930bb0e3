/*
 * Sets up the shared store state and reads its used budget under the mutex.
 */
#include "multiround/lower_layers.h"

namespace tarvex {

LowerLayers::LowerLayers(Count n_rounds, Count max_bytes) {
    state_ = std::make_unique<State>();
    State& s = *state_;
    // Clamping to one keeps the slot count n_rounds − 1 from going negative; one round has no
    // slots.
    s.n_rounds = std::max<Count>(n_rounds, 1);
    s.capacity = max_bytes;
    s.slots = std::make_unique<Slot[]>(static_cast<std::size_t>(s.n_rounds - 1));
}

Count LowerLayers::used_bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->used;
}

}  // namespace tarvex
