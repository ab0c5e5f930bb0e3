// Codes to benchmark on, syndromes sampled from independent bit flips, and the check that a
// correction reproduces its syndrome.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"

namespace tarvex::bench {

/// A code as its checks (`check_to_qubits`). The built-in families are matching graphs whose
/// checks all have the same width, so the C interface's flat form takes them as they are.
struct Code {
    std::string family;
    unsigned d = 0;
    CheckList checks;
    Count n_qubits = 0;
    /// Width of the first check: the row width of the flat form when all checks share it.
    std::size_t width = 0;
};

/// The built-in families, all matching graphs (every qubit in at most two checks):
///   rep    the repetition code, d qubits, d - 1 checks, two boundary edges;
///   ring   one cycle of d·d checks over d·d qubits, no boundary;
///   toric  vertex checks of a d x d torus, 2·d·d edge qubits, each in exactly two checks;
///   planar the planar surface code's checks of one type, d x (d - 1) checks, d² + (d - 1)²
///          qubits, those of the left and right edges in one check each (checks of width 2 to 4).
/// Exits through die() on an unknown family or a refused size.
Code make_code(const std::string& family, unsigned d);

/// A code of a benchmark's own from nested checks; exits through die() when there are none.
Code code_from_checks(const std::string& family, unsigned d, const std::vector<std::vector<Index>>& checks,
                      Count n_qubits);

/// Vertex checks of an L x L torus: qubit 2v is the edge from vertex v to its right neighbour,
/// qubit 2v + 1 the edge to the vertex below.
Code toric_code(unsigned L);

/// The seed of one case, derived from the run's base seed, so that a case gives the same
/// syndromes whatever else runs.
std::uint64_t case_seed(std::uint64_t base, const std::string& family, unsigned d, double p);

/// Independent flips with probability p, drawn as geometric gaps so that large batches cost
/// about n·p draws per shot; s_i = XOR of e_q over the qubits q of check i. The code must outlive
/// the sampler.
class Sampler {
  public:
    Sampler(const Code& code, double p, std::uint64_t seed);

    /// Fills `rows` syndromes of n_checks bytes each; returns the total number of defects.
    Count fill(Byte* out, Count rows);

  private:
    Count next_gap();

    const Code& code_;
    double p_;
    double log_q_;
    std::mt19937_64 rng_;
    /// The error of the current shot, one byte per qubit.
    std::vector<Byte> error_;
};

/// True when H·c = s for the correction c (n_qubits bytes) of syndrome s (n_checks bytes; only
/// the low bit of each byte counts).
bool reproduces(const Code& code, const Byte* syndrome, const Byte* correction);

/// True when rows 0, stride, 2·stride, ... of a batch (syndromes of n_checks bytes, corrections
/// of n_qubits bytes, row-major) all reproduce their syndromes.
bool reproduces_rows(const Code& code, const Byte* syndromes, const Byte* corrections, Count rows, Count stride = 1);

}  // namespace tarvex::bench
