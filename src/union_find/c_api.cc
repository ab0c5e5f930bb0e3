// The exported C functions of the fast union-find decoder. No C++ exception crosses this
// boundary: every entry point catches everything and answers with a status or NULL.
#include <cstring>
#include <optional>
#include <string>

#include "core/text_format.h"
#include "tarvex_decoder_v3.h"
#include "union_find/batch.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_scratch.h"
#include "union_find/uf_verified.h"

struct TarvexFastDecoder {
    tarvex::UnionFindDecoder graph;
};
struct TarvexScratch {
    tarvex::UnionFindScratch scratch;
};

namespace {

using tarvex::Byte;
using tarvex::Count;

/// The thread's last error, and the copy most recently handed out.
thread_local std::optional<std::string> t_last_error;
thread_local std::string t_handed_out;

void set_last_error(std::string message) noexcept {
    try {
        t_last_error = std::move(message);
    } catch (...) {
        t_last_error.reset();
    }
}

void clear_last_error() noexcept { t_last_error.reset(); }

const char* yes_no(const void* p) { return p == nullptr ? "true" : "false"; }

/// Decodes one row with the caller's scratch, verified when the graph keeps its checks.
void decode_row(const tarvex::UnionFindDecoder& g, const uint8_t* syndrome, Count syndrome_len,
                tarvex::UnionFindScratch& scratch, uint8_t* correction) {
    tarvex::decode_verified(g, syndrome, syndrome_len, scratch, correction, g.n_qubits);
}

}  // namespace

extern "C" {

TarvexFastDecoder* tarvex_fast_decoder_create(const uint32_t* checks_flat, size_t n_checks, size_t check_width,
                                              size_t n_qubits) {
    return tarvex_fast_decoder_create_ex(checks_flat, n_checks, check_width, n_qubits, TARVEX_MODE_REJECT);
}

TarvexFastDecoder* tarvex_fast_decoder_create_ex(const uint32_t* checks_flat, size_t n_checks, size_t check_width,
                                                 size_t n_qubits, uint32_t mode) {
    if (checks_flat == nullptr) return nullptr;
    if (mode != TARVEX_MODE_REJECT && mode != TARVEX_MODE_BEST_EFFORT_VERIFIED) return nullptr;
    size_t total = 0;
    if (check_width == 0 || __builtin_mul_overflow(n_checks, check_width, &total)) return nullptr;
    try {
        tarvex::CheckList checks;
        checks.ids.assign(checks_flat, checks_flat + total);
        checks.offsets.resize(n_checks + 1);
        for (size_t i = 0; i <= n_checks; ++i) checks.offsets[i] = i * check_width;
        auto policy =
            mode == TARVEX_MODE_REJECT ? tarvex::HyperedgePolicy::Reject : tarvex::HyperedgePolicy::BestEffortVerified;
        auto built = tarvex::union_find_decoder_with_policy(std::move(checks), Count{n_qubits}, policy);
        if (!built.ok()) return nullptr;
        return new TarvexFastDecoder{built.take()};
    } catch (...) {
        return nullptr;
    }
}

void tarvex_fast_decoder_free(TarvexFastDecoder* decoder) { delete decoder; }

TarvexScratch* tarvex_create_scratch(void) {
    try {
        return new TarvexScratch();
    } catch (...) {
        return nullptr;
    }
}

void tarvex_free_scratch(TarvexScratch* scratch) { delete scratch; }

int32_t tarvex_decode_fast(const TarvexFastDecoder* decoder, const uint8_t* syndrome, size_t syndrome_len,
                           uint8_t* correction, size_t correction_len) {
    if (decoder == nullptr || syndrome == nullptr || correction == nullptr) {
        set_last_error(
            tarvex::format_message("tarvex_decode_fast: null pointer (decoder={}, syndrome={}, correction={})",
                                   yes_no(decoder), yes_no(syndrome), yes_no(correction)));
        return TARVEX_ERR_NULL_POINTER;
    }
    const auto& g = decoder->graph;
    if (syndrome_len != g.n_checks || correction_len != g.n_qubits) {
        set_last_error(tarvex::format_message(
            "tarvex_decode_fast: length mismatch (syndrome_len={} != n_checks={}, or correction_len={} != n_qubits={})",
            syndrome_len, g.n_checks, correction_len, g.n_qubits));
        return TARVEX_ERR_LENGTH;
    }
    try {
        tarvex::UnionFindScratch scratch;
        decode_row(g, syndrome, syndrome_len, scratch, correction);
    } catch (const std::exception& e) {
        set_last_error(std::string("tarvex_decode_fast: internal error: ") + e.what());
        return TARVEX_ERR_INTERNAL;
    } catch (...) {
        set_last_error("tarvex_decode_fast: internal error");
        return TARVEX_ERR_INTERNAL;
    }
    clear_last_error();
    return TARVEX_OK;
}

int32_t tarvex_decode_fast_batch(const TarvexFastDecoder* decoder, const uint8_t* syndromes, size_t batch_size,
                                 uint8_t* corrections_out) {
    if (decoder == nullptr || syndromes == nullptr || corrections_out == nullptr) {
        set_last_error(tarvex::format_message(
            "tarvex_decode_fast_batch: null pointer (decoder={}, syndromes={}, corrections_out={})", yes_no(decoder),
            yes_no(syndromes), yes_no(corrections_out)));
        return TARVEX_ERR_NULL_POINTER;
    }
    const auto& g = decoder->graph;
    size_t syndrome_bytes = 0, correction_bytes = 0;
    if (__builtin_mul_overflow(batch_size, static_cast<size_t>(g.n_checks), &syndrome_bytes)) {
        set_last_error(tarvex::format_message("tarvex_decode_fast_batch: batch_size {} * n_checks {} overflows size_t",
                                              batch_size, g.n_checks));
        return TARVEX_ERR_OVERFLOW;
    }
    if (__builtin_mul_overflow(batch_size, static_cast<size_t>(g.n_qubits), &correction_bytes)) {
        set_last_error(tarvex::format_message("tarvex_decode_fast_batch: batch_size {} * n_qubits {} overflows size_t",
                                              batch_size, g.n_qubits));
        return TARVEX_ERR_OVERFLOW;
    }
    try {
        tarvex::decode_rows(g, {syndromes, syndrome_bytes}, g.n_checks, batch_size, {corrections_out, correction_bytes},
                            tarvex::kPlainMinPiece);
    } catch (const std::exception& e) {
        set_last_error(std::string("tarvex_decode_fast_batch: internal error: ") + e.what());
        return TARVEX_ERR_INTERNAL;
    } catch (...) {
        set_last_error("tarvex_decode_fast_batch: internal error");
        return TARVEX_ERR_INTERNAL;
    }
    clear_last_error();
    return TARVEX_OK;
}

int32_t tarvex_decode_fast_handle(const TarvexFastDecoder* decoder, const uint8_t* syndrome, size_t syndrome_len,
                                  TarvexScratch* scratch, uint8_t* correction) {
    if (decoder == nullptr || syndrome == nullptr || scratch == nullptr || correction == nullptr) {
        return TARVEX_ERR_NULL_POINTER;
    }
    // The one check of the hot path: a syndrome of another length would be read past its end.
    if (syndrome_len != decoder->graph.n_checks) return TARVEX_ERR_LENGTH;
    try {
        decode_row(decoder->graph, syndrome, syndrome_len, scratch->scratch, correction);
    } catch (...) {
        return TARVEX_ERR_INTERNAL;
    }
    return TARVEX_OK;
}

const char* tarvex_last_error_message(void) {
    if (!t_last_error) return nullptr;
    try {
        const std::string& msg = *t_last_error;
        std::string copy = msg.find('\0') == std::string::npos ? msg : std::string("<error message contained NUL>");
        t_handed_out = std::move(copy);  // releases the copy handed out before
        return t_handed_out.c_str();
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
