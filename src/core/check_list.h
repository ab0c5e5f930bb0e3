// Checks of a code (`check_to_qubits`) in flat form: one id array plus offsets.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/types.h"

namespace tarvex {

/// A list of checks, each a list of qubit ids, kept as written by the caller (order and
/// repeated ids preserved). Check i is ids[offsets[i] .. offsets[i+1]).
struct CheckList {
    /// Qubit ids of all checks back to back.
    std::vector<Index> ids;
    /// size() + 1 running offsets into `ids`, starting with 0.
    std::vector<Count> offsets{0};

    CheckList() = default;
    CheckList(std::initializer_list<std::initializer_list<Index>> checks) {
        for (const auto& c : checks) add(std::span<const Index>(c.begin(), c.size()));
    }
    static CheckList from_nested(const std::vector<std::vector<Index>>& checks) {
        CheckList out;
        for (const auto& c : checks) out.add(c);
        return out;
    }

    /// Appends one check.
    void add(std::span<const Index> check) {
        ids.insert(ids.end(), check.begin(), check.end());
        offsets.push_back(ids.size());
    }
    std::size_t size() const { return offsets.size() - 1; }
    bool empty() const { return size() == 0; }
    std::span<const Index> operator[](std::size_t i) const {
        return {ids.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
    }
    std::vector<std::vector<Index>> to_nested() const {
        std::vector<std::vector<Index>> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i].begin(), (*this)[i].end());
        return out;
    }
    bool operator==(const CheckList&) const = default;
};

/// The qubit count that check lists imply when none is given: the largest id + 1 in 64-bit
/// arithmetic, or 1 when no check names a qubit.
inline Count implied_n_qubits(const CheckList& checks) {
    Count n = 1;
    for (const Index q : checks.ids) n = q >= n ? Count{q} + 1 : n;
    return n;
}

/// The transpose of a check list: for each qubit below n_qubits, the indices of the checks that
/// list it, in check order (a check twice when it names the qubit twice); larger ids are left
/// out. The caller sizes n_qubits (n_qubits + 1 offsets are made).
inline CheckList checks_of_qubits(const CheckList& checks, Count n_qubits) {
    CheckList out;
    out.offsets.assign(static_cast<std::size_t>(n_qubits) + 1, 0);
    for (const Index q : checks.ids) {
        if (q < n_qubits) ++out.offsets[q + 1];
    }
    for (std::size_t q = 0; q < n_qubits; ++q) out.offsets[q + 1] += out.offsets[q];
    out.ids.resize(static_cast<std::size_t>(out.offsets.back()));
    std::vector<Count> fill(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        for (const Index q : checks[c]) {
            if (q < n_qubits) out.ids[fill[q]++] = static_cast<Index>(c);
        }
    }
    return out;
}

/// Per qubit below n_qubits: 1 when its column of the check matrix over GF(2) is all zeros (no
/// check lists it, or each lists it an even number of times), else 0. Such a qubit changes no
/// check's parity. Larger ids are left out.
inline std::vector<Byte> zero_columns(const CheckList& checks, Count n_qubits) {
    const std::size_t n = static_cast<std::size_t>(n_qubits);
    std::vector<Byte> zero(n, 1), odd(n, 0);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        for (const Index q : checks[c]) {
            if (q < n) odd[q] ^= 1;
        }
        // Each id of the check once more: an odd count marks the column and is cleared for the
        // next check.
        for (const Index q : checks[c]) {
            if (q < n && odd[q] != 0) {
                zero[q] = 0;
                odd[q] = 0;
            }
        }
    }
    return zero;
}

/// True when every check's parity of `correction` (indices at or beyond its length count as 0)
/// equals that check's syndrome byte, compared as a whole byte (2 or 3 never matches), and the
/// syndrome has a byte for every check.
inline bool reproduces_syndrome(const CheckList& checks, std::span<const Byte> correction,
                                std::span<const Byte> syndrome) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        Byte parity = 0;
        for (const Index q : checks[i])
            if (q < correction.size()) parity ^= correction[q];
        if (i >= syndrome.size() || parity != syndrome[i]) return false;
    }
    return true;
}

/// The faithfulness test of the tool server and the benchmarks: true when, for every check
/// below the syndrome's length, the lowest bit of the XOR of `correction`'s bytes at the check's
/// qubits (indices at or beyond its length skipped) equals the lowest bit of the check's
/// syndrome byte. Checks at or beyond the syndrome's length are not compared.
inline bool correction_is_faithful(const CheckList& checks, std::span<const Byte> syndrome,
                                   std::span<const Byte> correction) {
    const std::size_t compared = std::min(checks.size(), syndrome.size());
    for (std::size_t i = 0; i < compared; ++i) {
        Byte parity = 0;
        for (const Index q : checks[i])
            if (q < correction.size()) parity ^= correction[q];
        if (((parity ^ syndrome[i]) & 1) != 0) return false;
    }
    return true;
}

}  // namespace tarvex
