// Helpers shared by the multi-round unit tests: small codes and an engine builder that fails
// the running test on a message.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/check_list.h"
#include "core/check_list_test_support.h"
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

/// The d × d toric matching code of the shared test generator, as a check list.
inline CheckList toric(Index d) { return CheckList::from_nested(test_support::toric_checks(d)); }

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
