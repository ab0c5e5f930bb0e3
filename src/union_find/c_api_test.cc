// The last error of the C interface: a text handed out stays readable until the thread's next
// read, whatever is stored meanwhile, and the blocks a thread's messages were made in go with the
// thread (the leak check of the sanitizer build sees any left behind, and its address check any
// text read after it was freed).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tarvex_decoder_v3.h"

namespace {

std::string length_mismatch(std::size_t syndrome_len) {
    return "tarvex_decode_fast: length mismatch (syndrome_len=" + std::to_string(syndrome_len) +
           " != n_checks=2, or correction_len=3 != n_qubits=3)";
}

TEST(CApiLastError, HandedOutTextOutlivesTheNextFailureAndEndsWithItsThread) {
    const uint32_t chain[] = {0, 1, 1, 2};
    TarvexFastDecoder* decoder = tarvex_fast_decoder_create(chain, 2, 2, 3);
    ASSERT_NE(decoder, nullptr);
    const uint8_t syndrome[8] = {};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint8_t correction[3];
            EXPECT_EQ(tarvex_decode_fast(decoder, syndrome, 3 + t, correction, 3), TARVEX_ERR_LENGTH);
            const char* first = tarvex_last_error_message();
            EXPECT_EQ(tarvex_decode_fast(nullptr, syndrome, 2, correction, 3), TARVEX_ERR_NULL_POINTER);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(std::string(first), length_mismatch(3 + t));
            const char* second = tarvex_last_error_message();
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(std::string(second),
                      "tarvex_decode_fast: null pointer (decoder=true, syndrome=false, correction=false)");
            // A success clears the last error, a failure stores another: the thread ends holding two
            // made texts, the one handed out and the one stored.
            EXPECT_EQ(tarvex_decode_fast(decoder, syndrome, 2, correction, 3), TARVEX_OK);
            EXPECT_EQ(tarvex_decode_fast(decoder, syndrome, 4 + t, correction, 3), TARVEX_ERR_LENGTH);
            EXPECT_EQ(std::string(second),
                      "tarvex_decode_fast: null pointer (decoder=true, syndrome=false, correction=false)");
        });
    }
    for (std::thread& thread : threads) thread.join();
    tarvex_fast_decoder_free(decoder);
}

}  // namespace
