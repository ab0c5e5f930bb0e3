// What several decoders take beside check_to_qubits, one entry per check: its type
// (`check_types`) and its position (`check_positions`).
#pragma once

#include <utility>
#include <vector>

namespace tarvex {

/// One entry per check: false marks a check of type 0, true a check of type 1 (in the
/// two-stage decoder, the checks of stage 1).
using CheckTypes = std::vector<bool>;

/// A check's position (x, y).
using CheckPosition = std::pair<double, double>;

}  // namespace tarvex
