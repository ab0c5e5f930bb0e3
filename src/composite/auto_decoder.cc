#include "composite/auto_decoder.h"

#include <cmath>
#include <utility>

#include "bp/bp_osd.h"
#include "composite/lookup_table.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

std::string_view auto_backend_name(AutoBackendKind kind) {
    switch (kind) {
        case AutoBackendKind::kFastUnionFind:
            return "FastUnionFind";
        case AutoBackendKind::kBlossom:
            return "Blossom";
        case AutoBackendKind::kSparseBlossom:
            return "SparseBlossom";
        case AutoBackendKind::kBpOsd:
            return "BP-OSD";
        case AutoBackendKind::kLookupTable:
            return "LookupTable";
        case AutoBackendKind::kCPUBatch:
            return "CPUBatch";
    }
    throw InternalError("unknown backend kind");
}

namespace {

struct Chosen {
    AutoBackendKind kind;
    StageDecoder backend;
};

Result<Chosen> union_find_backend(const CheckList& checks, std::optional<Count> n_qubits, AutoBackendKind kind) {
    Result<UnionFindDecoder> built = union_find_decoder_new(checks, n_qubits);
    if (!built.ok()) return Error{built.error()};
    return Chosen{kind, StageDecoder(built.take())};
}

Chosen sparse_backend(const CheckList& checks, std::optional<Count> n_qubits) {
    return Chosen{AutoBackendKind::kSparseBlossom,
                  StageDecoder(sparse_blossom_decoder_new(checks, n_qubits, std::nullopt))};
}

Result<Chosen> choose(const CheckList& checks, std::optional<Count> n_qubits, Count implied_qubits, Count distance,
                      double noise_rate, Count batch_size, bool is_qldpc) {
    if (is_qldpc) {
        Result<BPOSDDecoder> bp =
            bposd_decoder_new(checks, n_qubits, std::fmax(noise_rate, 1e-6), BpMethod::kExact, /*osd_order=*/0);
        if (!bp.ok()) return Error{bp.error()};
        return Chosen{AutoBackendKind::kBpOsd, StageDecoder(bp.take())};
    }
    if (batch_size > 1024) {
        Result<Chosen> uf = union_find_backend(checks, n_qubits, AutoBackendKind::kCPUBatch);
        if (uf.ok() || distance <= 12) return uf;
        return sparse_backend(checks, n_qubits);
    }
    if (distance <= 3 && implied_qubits <= 16) {
        Result<LookupTableDecoder> table = lookup_table_decoder_new(checks, n_qubits);
        if (table.ok()) return Chosen{AutoBackendKind::kLookupTable, StageDecoder(table.take())};
        return union_find_backend(checks, n_qubits, AutoBackendKind::kFastUnionFind);
    }
    if (distance <= 5 && noise_rate < 0.05) {
        return Chosen{AutoBackendKind::kBlossom, StageDecoder(blossom_decoder_new(checks, n_qubits, std::nullopt))};
    }
    if (distance <= 12) return union_find_backend(checks, n_qubits, AutoBackendKind::kFastUnionFind);
    return sparse_backend(checks, n_qubits);
}

}  // namespace

Result<AutoDecoder> auto_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits, Count distance,
                                     double noise_rate, Count batch_size, bool is_qldpc) {
    // The matching backends cannot be built without a check; every other backend refuses such a
    // list with this message, so it is refused here whichever backend the hints would pick.
    if (check_to_qubits.empty()) return Error{"check_to_qubits must be non-empty"};
    const Count qubits = n_qubits.value_or(implied_n_qubits(check_to_qubits));
    Result<Chosen> chosen = choose(check_to_qubits, n_qubits, qubits, distance, noise_rate, batch_size, is_qldpc);
    if (!chosen.ok()) return Error{chosen.error()};
    Chosen c = chosen.take();
    return AutoDecoder{std::move(c.backend), c.kind, distance, check_to_qubits.size(), qubits, is_qldpc};
}

std::vector<Byte> auto_decode(const AutoDecoder& d, std::span<const Byte> syndrome) {
    return d.backend.decode(syndrome);
}

std::vector<Byte> auto_batch_decode(const AutoDecoder& d, std::span<const Byte> syndromes, Count batch) {
    return d.backend.decode_batch(syndromes, batch);
}

}  // namespace tarvex
