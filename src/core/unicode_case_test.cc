/*
 * Tests unicode_lower on mapped and unmapped characters, on ill-formed bytes, on output longer
 * than its input, and from several threads at once.
 */
#include "core/unicode_case.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

TEST(UnicodeLower, MapsLettersOfEveryScriptAndKeepsTheRest) {
    struct Case {
        std::string in, out;
    };
    // The embedded NUL is kept, since the length travels with the string instead of ending at a
    // terminator.
    const std::vector<Case> cases = {
        {"", ""},
        {"Sparse-Blossom", "sparse-blossom"},
        {"BPOSD:0.01:2", "bposd:0.01:2"},
        {"ÉCOLE", "école"},
        {"ΑΒΓ", "αβγ"},
        {"ОСД", "осд"},
        {"İ", "i\xCC\x87"},              // one character becomes two (full mapping)
        {"ΟΔΟΣ", "οδος"},                // final sigma
        {"ΣΑ", "σα"},                    // a sigma that does not end a word
        {"Ⅻ", "ⅻ"},                      // letter-like numerals map too
        {"\U0001F600x", "\U0001F600x"},  // emoji unchanged
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, CopiesIllFormedBytesThrough) {
    const std::string bad = "AB\xFF\xC3";
    const std::string got = unicode_lower(bad);
    EXPECT_EQ(got.substr(0, 2), "ab");
    EXPECT_NE(got.find('\xFF'), std::string::npos);
}

TEST(UnicodeLower, GrowsPastTheInputLength) {
    std::string in;
    // 100 of these make 200 bytes in and 300 out, so the first buffer, sized to the input, is too
    // small and the retry path runs.
    for (int i = 0; i < 100; ++i) in += "İ";  // 2 bytes each, 3 bytes lower-cased
    const std::string got = unicode_lower(in);
    EXPECT_EQ(got.size(), 300u);
}

TEST(UnicodeLower, ServesSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ok, t] {
            // Each thread writes only its own slot of ok, so the counts need no locking.
            for (int i = 0; i < 2000; ++i) ok[t] += unicode_lower("Union-Find") == "union-find";
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 2000);
}

}  // namespace
}  // namespace tarvex
