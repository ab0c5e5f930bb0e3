/* The C interface from a C program: a decoder for the repetition code on 5 qubits (checks of two
 * qubits each), one syndrome decoded, then a batch. Build and run against an installed prefix:
 *   cc decode_demo.c $(pkg-config --cflags --libs tarvex_decoder_v3) -o decode_demo && ./decode_demo */
#include <stdint.h>
#include <stdio.h>

#include "tarvex_decoder_v3.h"

int main(void) {
    const uint32_t checks[4 * 2] = {0, 1, 1, 2, 2, 3, 3, 4}; /* 4 checks of width 2, row-major */
    TarvexFastDecoder* decoder = tarvex_fast_decoder_create(checks, 4, 2, 5);
    if (decoder == NULL) return 1;

    const uint8_t syndrome[4] = {0, 1, 1, 0}; /* an error on qubit 2 */
    uint8_t correction[5];
    if (tarvex_decode_fast(decoder, syndrome, 4, correction, 5) != TARVEX_OK) {
        fprintf(stderr, "%s\n", tarvex_last_error_message());
        return 1;
    }
    printf("correction: %d %d %d %d %d\n", correction[0], correction[1], correction[2], correction[3], correction[4]);

    const uint8_t batch[3 * 4] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}; /* 3 shots, one row each */
    uint8_t corrections[3 * 5];
    if (tarvex_decode_fast_batch(decoder, batch, 3, corrections) != TARVEX_OK) {
        fprintf(stderr, "%s\n", tarvex_last_error_message());
        return 1;
    }
    for (int shot = 0; shot < 3; ++shot) {
        const uint8_t* c = corrections + 5 * shot;
        printf("shot %d: %d %d %d %d %d\n", shot, c[0], c[1], c[2], c[3], c[4]);
    }
    tarvex_fast_decoder_free(decoder);
    return 0;
}
