// Checks of a code (`check_to_qubits`) in flat form: one id array plus offsets.
#pragma once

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

}  // namespace tarvex
