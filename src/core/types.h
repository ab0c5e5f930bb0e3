// Width-named numeric types shared by every unit, so the range of each number is
// visible where it is declared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex {

/// Node, edge, check or qubit index inside one graph: 32 bits keeps edge records at 12 bytes.
using Index = std::uint32_t;
/// Generation stamp compared against per-entry marks instead of clearing them.
using Stamp = std::uint32_t;
/// Growth length of weighted union-find; all growth arithmetic is 32-bit float.
using Length = float;
/// Shot counts, byte counts and their products: always 64-bit.
using Count = std::uint64_t;
/// A byte of a syndrome or correction buffer.
using Byte = std::uint8_t;

/// The reserved qubit id: all ones in 32 bits.
inline constexpr Index kInvalidIndex = 0xFFFFFFFFu;

}  // namespace tarvex
