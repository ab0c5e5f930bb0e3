// The exported C functions of the fast union-find decoder. No C++ exception crosses this
// boundary: every entry point catches everything and answers with a status or NULL, also when
// memory runs out while a failure's message is made. The exported functions never call one
// another: their shared code lives in functions of this file, so that a process holding another
// copy of these names (a program linked with the static library that exports them, beside the
// extension module) never has one copy's entry point run the other copy's code.
#include <pthread.h>

#include <new>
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

using tarvex::Count;

/// The calling thread's last error (null when there is none) and the text most recently handed
/// out, each a NUL-terminated UTF-8 text: a fixed text, which owns nothing, or one made for a
/// failure and owned by its block. The two may share one block, so that handing the text out
/// allocates nothing. Plain pointers with constant initial values: a thread's first use registers
/// nothing (a thread-local with a destructor would be registered with the C allocator on that
/// use, and the C library ends the process when that fails). The blocks a thread keeps are freed
/// at its end through `thread_errors_key()`.
struct ThreadErrors {
    const char* last_error = nullptr;
    std::string* last_block = nullptr;  // owns last_error's text; null for a fixed text
    const char* handed_out = nullptr;
    std::string* handed_block = nullptr;  // owns handed_out's text; null for a fixed text
};

constinit thread_local ThreadErrors t_errors;

/// Frees the blocks of a thread's errors, which stay empty until the thread keeps another one.
void release_thread_errors(void* errors) noexcept {
    auto& e = *static_cast<ThreadErrors*>(errors);
    std::string* const last = e.last_block;
    std::string* const handed = e.handed_block;
    e = ThreadErrors{};
    delete last;
    if (handed != last) delete handed;
}

/// The key whose value, set while a thread keeps a block, frees the thread's blocks at its end.
/// Made once, at the first block any thread keeps; creating a key allocates nothing.
struct ThreadErrorsKey {
    pthread_key_t key{};
    bool made = false;
};

const ThreadErrorsKey& thread_errors_key() noexcept {
    static const ThreadErrorsKey key = [] {
        ThreadErrorsKey k;
        k.made = pthread_key_create(&k.key, release_thread_errors) == 0;
        return k;
    }();
    return key;
}

/// Whether the calling thread's blocks will be freed at its end: false when that cannot be
/// arranged (the thread then keeps fixed texts only).
bool blocks_freed_at_thread_end() noexcept {
    const ThreadErrorsKey& k = thread_errors_key();
    if (!k.made) return false;
    return pthread_getspecific(k.key) != nullptr || pthread_setspecific(k.key, &t_errors) == 0;
}

/// Makes `text`, owned by `block` (null for a fixed text), the thread's last error; the text it
/// replaces is freed unless it is the one handed out.
void store_last_error(const char* text, std::string* block) noexcept {
    std::string* const replaced = t_errors.last_block;
    t_errors.last_error = text;
    t_errors.last_block = block;
    if (replaced != t_errors.handed_block) delete replaced;
}

/// Stores the message that `make` returns as the thread's last error; when it cannot be made or
/// kept (memory ran out), `fallback`, a fixed text that says so, in its place.
template <class Make>
void set_last_error(const char* fallback, const Make& make) noexcept {
    std::string* block = nullptr;
    try {
        if (blocks_freed_at_thread_end()) block = new std::string(make());
    } catch (...) {
    }
    if (block == nullptr) return store_last_error(fallback, nullptr);
    if (block->find('\0') != std::string::npos) {
        delete block;
        return store_last_error("<error message contained NUL>", nullptr);
    }
    store_last_error(block->c_str(), block);
}

void clear_last_error() noexcept { store_last_error(nullptr, nullptr); }

const char* yes_no(const void* p) { return p == nullptr ? "true" : "false"; }

/// The fixed texts of a decode function's failures, for when memory runs out.
struct FailureTexts {
    const char* function;            // "<function>"
    const char* out_of_memory;       // "<function>: out of memory"
    const char* internal_error;      // the text of a failure that is not a standard exception
    const char* internal_no_memory;  // a standard exception's, when its message cannot be made
};

constexpr FailureTexts kDecodeFast{"tarvex_decode_fast", "tarvex_decode_fast: out of memory",
                                   "tarvex_decode_fast: internal error",
                                   "tarvex_decode_fast: internal error (out of memory for its details)"};
constexpr FailureTexts kDecodeBatch{"tarvex_decode_fast_batch", "tarvex_decode_fast_batch: out of memory",
                                    "tarvex_decode_fast_batch: internal error",
                                    "tarvex_decode_fast_batch: internal error (out of memory for its details)"};

/// Runs `decode`: TARVEX_OK with the last error cleared, or TARVEX_ERR_INTERNAL with the failure
/// as the thread's last error (a failure on a pool thread reaches this thread first).
template <class Decode>
int32_t run_decode(const FailureTexts& texts, const Decode& decode) noexcept {
    try {
        decode();
    } catch (const std::bad_alloc&) {
        store_last_error(texts.out_of_memory, nullptr);
        return TARVEX_ERR_INTERNAL;
    } catch (const std::exception& e) {
        set_last_error(texts.internal_no_memory,
                       [&] { return std::string(texts.function) + ": internal error: " + e.what(); });
        return TARVEX_ERR_INTERNAL;
    } catch (...) {
        store_last_error(texts.internal_error, nullptr);
        return TARVEX_ERR_INTERNAL;
    }
    clear_last_error();
    return TARVEX_OK;
}

/// Decodes one row with the caller's scratch, verified when the graph keeps its checks.
void decode_row(const tarvex::UnionFindDecoder& g, const uint8_t* syndrome, Count syndrome_len,
                tarvex::UnionFindScratch& scratch, uint8_t* correction) {
    tarvex::decode_verified(g, syndrome, syndrome_len, scratch, correction, g.n_qubits);
}

/// The decoder of both create functions, or null.
TarvexFastDecoder* make_decoder(const uint32_t* checks_flat, size_t n_checks, size_t check_width, size_t n_qubits,
                                uint32_t mode) noexcept {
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

}  // namespace

extern "C" {

TarvexFastDecoder* tarvex_fast_decoder_create(const uint32_t* checks_flat, size_t n_checks, size_t check_width,
                                              size_t n_qubits) {
    return make_decoder(checks_flat, n_checks, check_width, n_qubits, TARVEX_MODE_REJECT);
}

TarvexFastDecoder* tarvex_fast_decoder_create_ex(const uint32_t* checks_flat, size_t n_checks, size_t check_width,
                                                 size_t n_qubits, uint32_t mode) {
    return make_decoder(checks_flat, n_checks, check_width, n_qubits, mode);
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
        set_last_error("tarvex_decode_fast: null pointer (out of memory for its details)", [&] {
            return tarvex::format_message("tarvex_decode_fast: null pointer (decoder={}, syndrome={}, correction={})",
                                          yes_no(decoder), yes_no(syndrome), yes_no(correction));
        });
        return TARVEX_ERR_NULL_POINTER;
    }
    const auto& g = decoder->graph;
    if (syndrome_len != g.n_checks || correction_len != g.n_qubits) {
        set_last_error("tarvex_decode_fast: length mismatch (out of memory for its details)", [&] {
            return tarvex::format_message(
                "tarvex_decode_fast: length mismatch (syndrome_len={} != n_checks={}, or correction_len={} != "
                "n_qubits={})",
                syndrome_len, g.n_checks, correction_len, g.n_qubits);
        });
        return TARVEX_ERR_LENGTH;
    }
    return run_decode(kDecodeFast, [&] {
        tarvex::UnionFindScratch scratch;
        decode_row(g, syndrome, syndrome_len, scratch, correction);
    });
}

int32_t tarvex_decode_fast_batch(const TarvexFastDecoder* decoder, const uint8_t* syndromes, size_t batch_size,
                                 uint8_t* corrections_out) {
    if (decoder == nullptr || syndromes == nullptr || corrections_out == nullptr) {
        set_last_error("tarvex_decode_fast_batch: null pointer (out of memory for its details)", [&] {
            return tarvex::format_message(
                "tarvex_decode_fast_batch: null pointer (decoder={}, syndromes={}, corrections_out={})",
                yes_no(decoder), yes_no(syndromes), yes_no(corrections_out));
        });
        return TARVEX_ERR_NULL_POINTER;
    }
    const auto& g = decoder->graph;
    size_t syndrome_bytes = 0, correction_bytes = 0;
    if (__builtin_mul_overflow(batch_size, static_cast<size_t>(g.n_checks), &syndrome_bytes)) {
        set_last_error(
            "tarvex_decode_fast_batch: batch_size * n_checks overflows size_t (out of memory for its details)", [&] {
                return tarvex::format_message("tarvex_decode_fast_batch: batch_size {} * n_checks {} overflows size_t",
                                              batch_size, g.n_checks);
            });
        return TARVEX_ERR_OVERFLOW;
    }
    if (__builtin_mul_overflow(batch_size, static_cast<size_t>(g.n_qubits), &correction_bytes)) {
        set_last_error(
            "tarvex_decode_fast_batch: batch_size * n_qubits overflows size_t (out of memory for its details)", [&] {
                return tarvex::format_message("tarvex_decode_fast_batch: batch_size {} * n_qubits {} overflows size_t",
                                              batch_size, g.n_qubits);
            });
        return TARVEX_ERR_OVERFLOW;
    }
    return run_decode(kDecodeBatch, [&] {
        tarvex::decode_rows(g, {syndromes, syndrome_bytes}, g.n_checks, batch_size, {corrections_out, correction_bytes},
                            tarvex::kPlainMinPiece);
    });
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
    // Shares the stored text (a message with a NUL byte was replaced when it was stored): the
    // text handed out before is freed unless it is the stored one, which stays.
    std::string* const replaced = t_errors.handed_block;
    t_errors.handed_out = t_errors.last_error;
    t_errors.handed_block = t_errors.last_block;
    if (replaced != t_errors.handed_block) delete replaced;
    return t_errors.handed_out;
}

}  // extern "C"
