/*
 * C interface of the tarvex_decoder_v3 fast union-find decoder.
 *
 * C and C++ programs link the static library libtarvex_decoder_v3.a that
 * `cmake --install <build> --prefix <prefix>` installs beside this header, with the flags of
 * its pkg-config file:
 *   cc demo.c $(pkg-config --cflags --libs tarvex_decoder_v3) -o demo
 * or, in CMake (a project with C++ enabled), find_package(tarvex_decoder_v3) and the target
 * tarvex_decoder_v3::tarvex_decoder_v3. Nothing of Python is needed to link or run. The
 * extension module (tarvex_decoder_v3.cpython-*.so) exports the same functions, for ctypes; each
 * of its functions runs the module's own code, also in a program that exports this library's
 * copy of the names (linked with -rdynamic). None of them touches the Python interpreter; all
 * may be called from any thread.
 *
 * No C++ exception leaves a function: each answers with its status or NULL whatever fails,
 * memory running out included. When memory runs out while a failure's message is made, the
 * message stored names the function and the failure and says "out of memory" in place of the
 * details.
 *
 * Every check of a decoder has the same number of qubits, check_width: a code whose checks
 * have different sizes cannot be passed. Padding a short check by repeating one of its qubits
 * does not work either: a qubit listed twice in a check counts as two memberships.
 */
#ifndef TARVEX_DECODER_V3_H_
#define TARVEX_DECODER_V3_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TARVEX_API __attribute__((visibility("default")))
#else
#define TARVEX_API
#endif

/* Status codes. */
#define TARVEX_OK 0
#define TARVEX_ERR_NULL_POINTER (-1) /* a required pointer is null */
#define TARVEX_ERR_LENGTH (-2)       /* a length does not match the decoder */
#define TARVEX_ERR_OVERFLOW (-3)     /* a batch size product overflows size_t */
#define TARVEX_ERR_INTERNAL (-4)     /* an internal failure, such as memory running out */

/* Hyperedge modes of tarvex_fast_decoder_create_ex. */
#define TARVEX_MODE_REJECT 0u
#define TARVEX_MODE_BEST_EFFORT_VERIFIED 1u

/* Opaque decoder: a union-find decoding graph, read-only after creation. */
typedef struct TarvexFastDecoder TarvexFastDecoder;
/* Opaque reusable work area; one call at a time. */
typedef struct TarvexScratch TarvexScratch;

/*
 * Builds a decoder from n_checks checks of check_width qubit indices each (row-major; every
 * check has exactly check_width entries). Every index must be below n_qubits. Returns NULL
 * when checks_flat is null, mode is not 0 or 1, check_width is 0, n_checks * check_width
 * overflows, the checks are refused (no check, an index >= n_qubits, a qubit in more than
 * two checks under mode 0), or memory runs out. Never stores a last-error message.
 */
TARVEX_API TarvexFastDecoder* tarvex_fast_decoder_create(const uint32_t* checks_flat, size_t n_checks,
                                                         size_t check_width, size_t n_qubits);
TARVEX_API TarvexFastDecoder* tarvex_fast_decoder_create_ex(const uint32_t* checks_flat, size_t n_checks,
                                                            size_t check_width, size_t n_qubits, uint32_t mode);
/* Releases a decoder; NULL is ignored. */
TARVEX_API void tarvex_fast_decoder_free(TarvexFastDecoder* decoder);

/* A new empty work area (NULL only when memory is exhausted); release with tarvex_free_scratch. */
TARVEX_API TarvexScratch* tarvex_create_scratch(void);
TARVEX_API void tarvex_free_scratch(TarvexScratch* scratch);

/*
 * Decodes one syndrome of syndrome_len == n_checks bytes into correction_len == n_qubits
 * bytes. Returns 0, TARVEX_ERR_NULL_POINTER or TARVEX_ERR_LENGTH (correction untouched), or
 * TARVEX_ERR_INTERNAL ("tarvex_decode_fast: out of memory" when memory ran out). A failure
 * stores the thread's last error; success clears it.
 */
TARVEX_API int32_t tarvex_decode_fast(const TarvexFastDecoder* decoder, const uint8_t* syndrome, size_t syndrome_len,
                                      uint8_t* correction, size_t correction_len);

/*
 * Decodes batch_size rows (syndromes: batch_size * n_checks bytes; corrections_out:
 * batch_size * n_qubits bytes) on the shared worker pool. Returns 0,
 * TARVEX_ERR_NULL_POINTER or TARVEX_ERR_OVERFLOW, or TARVEX_ERR_INTERNAL, also for a failure on
 * a thread of the pool, the rows then left partly written:
 * "tarvex_decode_fast_batch: out of memory" when memory ran out, and
 * "tarvex_decode_fast_batch: internal error: pthread_create has failed: " followed by the
 * system's reason when the pool could not start one of its threads, for want of memory or of
 * threads (later batches still decode, possibly on fewer threads). Failure stores the last error;
 * success clears it.
 */
TARVEX_API int32_t tarvex_decode_fast_batch(const TarvexFastDecoder* decoder, const uint8_t* syndromes,
                                            size_t batch_size, uint8_t* corrections_out);

/*
 * Hot-path decode with a caller-kept work area: no allocation once the area has grown.
 * correction must hold n_qubits bytes. Returns 0, TARVEX_ERR_NULL_POINTER,
 * TARVEX_ERR_LENGTH when syndrome_len != n_checks, or TARVEX_ERR_INTERNAL when the area cannot
 * grow. Never touches the last error.
 */
TARVEX_API int32_t tarvex_decode_fast_handle(const TarvexFastDecoder* decoder, const uint8_t* syndrome,
                                             size_t syndrome_len, TarvexScratch* scratch, uint8_t* correction);

/*
 * The calling thread's last error as NUL-terminated UTF-8, or NULL when there is none.
 * Reading does not clear it and allocates nothing. The pointer stays valid until the next call
 * of this function on the same thread or the thread's end.
 */
TARVEX_API const char* tarvex_last_error_message(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_DECODER_V3_H_ */
