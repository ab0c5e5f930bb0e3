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

}  // namespace tarvex::test_support
