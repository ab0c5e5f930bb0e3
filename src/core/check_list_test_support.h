// Helpers that the unit tests of every decoder family share.
#pragma once

#include <vector>

#include "core/check_list.h"
#include "core/types.h"

namespace tarvex::test_support {

/// The syndrome of `correction`: each check's parity, one byte per check (repeated ids cancel).
inline std::vector<Byte> parity(const CheckList& checks, const std::vector<Byte>& correction) {
    std::vector<Byte> s(checks.size(), 0);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        for (const Index q : checks[i]) s[i] ^= correction[q];
    }
    return s;
}

/// A chain of n_qubits qubits: check i is {i, i + 1}, so the two end qubits lie in one check each.
inline CheckList chain_checks(Count n_qubits) {
    CheckList c;
    for (Count i = 0; i + 1 < n_qubits; ++i)
        c.add(std::vector<Index>{static_cast<Index>(i), static_cast<Index>(i + 1)});
    return c;
}

}  // namespace tarvex::test_support
