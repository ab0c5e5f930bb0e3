// The seeded generator shared by the families that draw reproducible numbers (the neural
// predecoders' initial weights, the benchmarks' error samples): the published wyrand
// generator, and the uniform draws built on it. A stream depends on nothing but its seed, so
// it is the same on every machine and in every process.
#pragma once

#include <cstdint>

namespace tarvex {

/// wyrand: a 64-bit state advanced by a fixed odd constant; each output folds the 128-bit
/// product of the new state and the state XOR a second constant.
class WyRand {
  public:
    static constexpr std::uint64_t kIncrement = 0x2d358dccaa6c78a5ull;
    static constexpr std::uint64_t kMix = 0x8bb84b93962eacc9ull;

    explicit WyRand(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        state_ += kIncrement;  // modulo 2^64
        const unsigned __int128 t = static_cast<unsigned __int128>(state_) * (state_ ^ kMix);
        return static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64);
    }

    /// A single-precision draw in [0, 1): the top 63 bits rounded to f32 and scaled by 2^-63;
    /// a draw that rounds up to 1.0 is discarded and the next output taken.
    float uniform_f32();

    /// A double-precision draw in [0, 1): the top 63 bits rounded to f64 and scaled by 2^-63,
    /// with the same redraw rule.
    double uniform_f64();

    std::uint64_t state() const { return state_; }

  private:
    std::uint64_t state_;
};

}  // namespace tarvex
