// Helpers shared by the multi-round unit tests: small codes and an engine builder that fails
// the running test on a message.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"
#include "multiround/space_time_decoder.h"

namespace tarvex::multiround_test {

using Bytes = std::vector<Byte>;

/// Repetition code of d qubits: checks [i, i+1]; qubits 0 and d−1 lie in one check each.
inline CheckList repetition(Index d) {
    CheckList c;
    for (Index i = 0; i + 1 < d; ++i) c.add(std::vector<Index>{i, i + 1});
    return c;
}

/// Cycle of d checks [i, i+1 mod d]: every qubit in two checks, no space boundary.
inline CheckList ring(Index d) {
    CheckList c;
    for (Index i = 0; i < d; ++i) c.add(std::vector<Index>{i, (i + 1) % d});
    return c;
}

/// Plaquettes (one check type) of the d × d toric code: qubit 2(r·d + c) is the horizontal edge
/// below vertex (r, c), 2(r·d + c) + 1 the vertical one to its right; every qubit in two checks.
inline CheckList toric_plaquettes(Index d) {
    CheckList c;
    auto h = [&](Index r, Index col) { return 2 * ((r % d) * d + (col % d)); };
    auto v = [&](Index r, Index col) { return 2 * ((r % d) * d + (col % d)) + 1; };
    for (Index r = 0; r < d; ++r) {
        for (Index col = 0; col < d; ++col)
            c.add(std::vector<Index>{h(r, col), h(r + 1, col), v(r, col), v(r, col + 1)});
    }
    return c;
}

/// space_time_decoder_new with one type, equal rates; fails the test on a message.
inline SpaceTimeDecoder engine(const CheckList& checks, Count n_rounds, double p_data, double p_meas,
                               std::optional<std::vector<bool>> types = std::nullopt) {
    Count n_qubits = 0;
    for (const Index id : checks.ids) n_qubits = std::max<Count>(n_qubits, Count{id} + 1);
    Result<SpaceTimeDecoder> r =
        space_time_decoder_new(checks, types.value_or(std::vector<bool>(checks.size(), false)), std::nullopt, n_rounds,
                               std::vector<double>(n_qubits, p_data), std::vector<double>(checks.size(), p_meas));
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return {};
    }
    return r.take();
}

}  // namespace tarvex::multiround_test
