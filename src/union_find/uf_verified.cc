/*
 * Checks the plain union-find decode against the graph's kept checks on split-hyperedge graphs,
 * and wraps that in one-call forms. decode_and_verify runs decode_into and keeps a correction that
 * reproduces the syndrome. Otherwise it replaces the correction with a GF(2) solution, or with
 * zeros when there is none. decode_to_vec and decode_into_checked make a fresh scratch on each
 * call, and the stage functions hand the graph to the two-stage decoder operations.
 */
#include "union_find/uf_verified.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/check_list.h"
#include "core/gf2.h"
#include "core/stage_decoder.h"
#include "core/text_format.h"
#include "union_find/uf_core.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

namespace detail {

void decode_and_verify(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                       Byte* correction, Count correction_len) {
    const CheckList& checks = *g.verify_checks;
    // The verification and the GF(2) solve read one byte per check, so a shorter syndrome is
    // refused before decode_into reads it.
    if (syndrome_len < checks.size()) {
        throw InternalError(format_message("verified decode: syndrome length {} is below the check count {}",
                                           syndrome_len, checks.size()));
    }
    decode_into(g, syndrome, syndrome_len, s, correction, correction_len);

    // A correction that passes stands even when a lighter one exists; only a failure reaches the
    // GF(2) path below.
    if (reproduces_syndrome(checks, std::span<const Byte>(correction, static_cast<std::size_t>(correction_len)),
                            std::span<const Byte>(syndrome, static_cast<std::size_t>(syndrome_len)))) {
        return;
    }

    // Checked only here, so a longer buffer is accepted whenever the union-find answer already
    // reproduces the syndrome.
    if (correction_len != g.n_qubits) {
        throw InternalError(format_message("verified decode: correction length {} != n_qubits {} on the GF(2) path",
                                           correction_len, g.n_qubits));
    }
    std::optional<std::vector<Byte>> solution =
        gf2_solve(checks, g.n_qubits, std::span<const Byte>(syndrome, static_cast<std::size_t>(syndrome_len)));
    if (!solution) {
        // No correction reproduces the syndrome, so the whole buffer is cleared rather than left
        // holding the failed union-find answer.
        if (correction_len > 0) std::memset(correction, 0, static_cast<std::size_t>(correction_len));
        return;
    }
    if (static_cast<Count>(solution->size()) != correction_len) {
        throw InternalError(
            format_message("verified decode: GF(2) solution length {} != n_qubits {}", solution->size(), g.n_qubits));
    }
    std::copy(solution->begin(), solution->end(), correction);
}

}  // namespace detail

// The output always has n_qubits bytes, but the syndrome length is not checked here. On a split
// graph a short syndrome makes decode_verified throw InternalError.
std::vector<Byte> decode_to_vec(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len) {
    std::vector<Byte> correction(static_cast<std::size_t>(g.n_qubits), 0);
    UnionFindScratch scratch;
    decode_verified(g, syndrome, syndrome_len, scratch, correction.data(), correction.size());
    return correction;
}

Status decode_into_checked(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, Byte* correction,
                           Count correction_len) {
    if (syndrome_len != g.n_checks) {
        return Error{format_message("Syndrome length {} must match n_checks {}", syndrome_len, g.n_checks)};
    }
    if (correction_len != g.n_qubits) {
        return Error{format_message("Correction buffer length {} must match n_qubits {}", correction_len, g.n_qubits)};
    }
    UnionFindScratch scratch;
    if (g.verify_checks) {
        decode_verified(g, syndrome, syndrome_len, scratch, correction, correction_len);
    } else {
        decode_into(g, syndrome, syndrome_len, scratch, correction, correction_len);
    }
    return Status::success();
}

std::vector<Byte> uf_stage_decode(const UnionFindDecoder& g, std::span<const Byte> syndrome) {
    return stage_decode(g, syndrome);
}

void uf_stage_decode_into(const UnionFindDecoder& g, std::span<const Byte> syndrome, std::span<Byte> correction) {
    stage_decode_into(g, syndrome, correction);
}

}  // namespace tarvex
