/* Checks the exported C interface from plain C. Exits non-zero on the first failure. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvex_decoder_v3.h"

/* CHECK only counts a failure and lets the test go on, so every failing check in a run is printed;
   main turns a non-zero count into exit status 1. */
static int failures = 0;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static const uint32_t kChain[] = {0, 1, 1, 2}; /* checks [[0,1],[1,2]], 3 qubits */

static void test_create(void) {
    uint32_t hyper[] = {0, 1, 0, 2, 0, 3}; /* qubit 0 in three checks */
    uint32_t bad_index[] = {0, 3};
    /* Each of these inputs must be refused with NULL. {0, 3} names qubit 3 of a 3-qubit code
       (valid indices 0..2), and SIZE_MAX checks of width 2 cannot be multiplied within size_t. */
    CHECK(tarvex_fast_decoder_create_ex(kChain, 2, 2, 3, 2) == NULL);
    CHECK(tarvex_fast_decoder_create_ex(NULL, 2, 2, 3, 0) == NULL);
    CHECK(tarvex_fast_decoder_create(kChain, 0, 2, 3) == NULL);
    CHECK(tarvex_fast_decoder_create(bad_index, 1, 2, 3) == NULL);
    CHECK(tarvex_fast_decoder_create(kChain, 2, 0, 3) == NULL);        /* width 0 */
    CHECK(tarvex_fast_decoder_create(kChain, SIZE_MAX, 2, 3) == NULL); /* width product overflows */
    /* The same code, with qubit 0 in three checks, is refused under mode 0 and accepted under mode
       1. */
    CHECK(tarvex_fast_decoder_create_ex(hyper, 3, 2, 4, 0) == NULL);
    TarvexFastDecoder* v = tarvex_fast_decoder_create_ex(hyper, 3, 2, 4, 1);
    CHECK(v != NULL);
    uint8_t s[3] = {1, 1, 0}, c[4] = {9, 9, 9, 9};
    /* Checks 0 and 1 fire. Flipping qubits 1 and 2 meets {0,1} and {0,2} and leaves {0,3} even.
       The 9s show that every entry was written. */
    CHECK(tarvex_decode_fast(v, s, 3, c, 4) == 0);
    /* verified: the GF(2) answer replaces the union-find one */
    CHECK(c[0] == 0 && c[1] == 1 && c[2] == 1 && c[3] == 0);
    tarvex_fast_decoder_free(v);
    tarvex_fast_decoder_free(NULL);
    tarvex_free_scratch(NULL);
    CHECK(tarvex_last_error_message() == NULL); /* create/free never set it */
}

static void test_decode_and_last_error(void) {
    TarvexFastDecoder* d = tarvex_fast_decoder_create(kChain, 2, 2, 3);
    uint8_t s[2] = {1, 0}, c[3] = {7, 7, 7};
    /* The message names which of the three pointers were null, and reading it a second time
       returns the same text. */
    CHECK(tarvex_decode_fast(d, NULL, 2, c, 3) == -1);
    const char* msg = tarvex_last_error_message();
    CHECK(msg && strcmp(msg, "tarvex_decode_fast: null pointer (decoder=false, syndrome=true, correction=false)") == 0);
    const char* again = tarvex_last_error_message();
    CHECK(again &&
          strcmp(again, "tarvex_decode_fast: null pointer (decoder=false, syndrome=true, correction=false)") == 0);

    /* create failure and the handle call leave the message in place */
    CHECK(tarvex_fast_decoder_create(kChain, 2, 2, 1) == NULL);
    TarvexScratch* scratch = tarvex_create_scratch();
    CHECK(tarvex_decode_fast_handle(d, s, 2, NULL, c) == -1);
    CHECK(tarvex_last_error_message() != NULL);

    /* A syndrome length of 3 against 2 checks answers -2 before anything is written, so c keeps
       its 7s. */
    CHECK(tarvex_decode_fast(d, s, 3, c, 3) == -2);
    CHECK(c[0] == 7 && c[1] == 7 && c[2] == 7);
    CHECK(
        strcmp(
            tarvex_last_error_message(),
            "tarvex_decode_fast: length mismatch (syndrome_len=3 != n_checks=2, or correction_len=3 != n_qubits=3)") ==
        0);

    /* Only check {0,1} fires, so flipping qubit 0 alone satisfies both checks. A successful decode
       also clears the earlier message. */
    CHECK(tarvex_decode_fast(d, s, 2, c, 3) == 0);
    CHECK(c[0] == 1 && c[1] == 0 && c[2] == 0);
    CHECK(tarvex_last_error_message() == NULL);

    /* the handle call: same answer, length checked, last error untouched */
    uint8_t h[3] = {5, 5, 5};
    CHECK(tarvex_decode_fast_handle(d, s, 2, scratch, h) == 0);
    CHECK(memcmp(h, c, 3) == 0);
    /* The handle call refuses the wrong length but leaves the last error as it was, still NULL. */
    CHECK(tarvex_decode_fast_handle(d, s, 3, scratch, h) != 0);
    CHECK(tarvex_last_error_message() == NULL);
    tarvex_free_scratch(scratch);
    tarvex_fast_decoder_free(d);
}

static void test_batch(void) {
    TarvexFastDecoder* d = tarvex_fast_decoder_create(kChain, 2, 2, 3);
    enum { kRows = 1000 };
    uint8_t* s = malloc(kRows * 2);
    uint8_t* c = malloc(kRows * 3);
    /* Row r reads s[2r], s[2r+1] and writes c[3r..3r+2]; the loop below requires each batch row to
       equal a single decode of the same syndrome. */
    for (int i = 0; i < kRows * 2; ++i) s[i] = (uint8_t)((i * 7 + i / 3) & 1);
    CHECK(tarvex_decode_fast_batch(d, s, kRows, c) == 0);
    for (int r = 0; r < kRows; ++r) {
        uint8_t one[3];
        CHECK(tarvex_decode_fast(d, s + 2 * r, 2, one, 3) == 0);
        CHECK(memcmp(one, c + 3 * r, 3) == 0);
    }
    CHECK(tarvex_decode_fast_batch(d, NULL, 1, c) == -1);
    CHECK(strcmp(tarvex_last_error_message(),
                 "tarvex_decode_fast_batch: null pointer (decoder=false, syndromes=true, corrections_out=false)") == 0);
    /* A batch of zero rows succeeds and clears the message set by the null-pointer call. */
    CHECK(tarvex_decode_fast_batch(d, s, 0, c) == 0);
    CHECK(tarvex_last_error_message() == NULL);
    /* 2^63 rows of 2 checks exceeds a 64-bit size_t, so the batch answers -3; only a prefix of the
       message is compared. */
    CHECK(tarvex_decode_fast_batch(d, s, (size_t)1 << 63, c) == -3);
    CHECK(strncmp(tarvex_last_error_message(),
                  "tarvex_decode_fast_batch: batch_size 9223372036854775808 * n_checks 2 overflows", 78) == 0);
    free(s);
    free(c);
    tarvex_fast_decoder_free(d);
}

/* The thread answers 1 when its own last error is empty. */
static void* other_thread(void* arg) {
    (void)arg;
    /* a message set on the main thread is never seen here */
    return (void*)(tarvex_last_error_message() == NULL ? (intptr_t)1 : (intptr_t)0);
}

static void test_last_error_is_per_thread(void) {
    TarvexFastDecoder* d = tarvex_fast_decoder_create(kChain, 2, 2, 3);
    uint8_t c[3];
    /* The error is set on the main thread before the other thread starts; after the join it must
       still be present here. */
    CHECK(tarvex_decode_fast(d, NULL, 2, c, 3) == -1);
    pthread_t t;
    void* result = NULL;
    pthread_create(&t, NULL, other_thread, NULL);
    pthread_join(t, &result);
    CHECK((intptr_t)result == 1);
    CHECK(tarvex_last_error_message() != NULL);
    tarvex_fast_decoder_free(d);
}

/* The groups run in order, and each one frees the decoders it made. */
int main(void) {
    test_create();
    test_decode_and_last_error();
    test_batch();
    test_last_error_is_per_thread();
    if (failures) {
        fprintf(stderr, "%d C interface checks failed\n", failures);
        return 1;
    }
    printf("C interface checks passed\n");
    return 0;
}
