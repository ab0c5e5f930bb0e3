#include "server/decoder_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "core/json_cursor.h"
#include "core/memory_meter.h"
#include "core/memory_meter_test_support.h"
#include "core/siphash.h"
#include "server/decode_admission.h"
#include "server/decoder_cache.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"
#include "union_find/uf_verified.h"

namespace tarvex::server {
namespace {

/// A repetition chain of `n` qubits: its distance estimate is n.
CheckList chain(Index n) {
    CheckList checks;
    for (Index q = 0; q + 1 < n; ++q) checks.add(std::array<Index, 2>{q, q + 1});
    return checks;
}

Json args(std::string_view text) { return read_json(text).take(); }

/// Clears the cache before and waits for budget threads after each test.
class Factory : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(decoder_cache_clear().ok()); }
    void TearDown() override { wait_for_budget_threads(); }

    /// The request of decode_syndrome with these arguments, decoded.
    static Result<FamilyDecode> decode(std::string_view family, const CheckList& checks, std::vector<Byte> syndrome,
                                       std::string_view arguments = "{}", std::optional<Count> n_qubits = {}) {
        auto parameters = read_build_parameters(named(family), checks, n_qubits, args(arguments));
        if (!parameters.ok()) return Error{parameters.error()};
        return mcp_decode_with_family(FamilyDecodeRequest{
            "decode_syndrome", checks, n_qubits, std::move(syndrome), &named(family), parameters.value(), {}});
    }
    static const DecoderFamily& named(std::string_view family) { return *normalize_decoder_type(family).value(); }
    static std::string_view display(const Result<FamilyDecode>& r) { return r.value().decoded_by->display_name; }
};

TEST_F(Factory, BuildParametersFromTheArguments) {
    const CheckList c7 = chain(7);
    struct Case {
        const char* family;
        const char* arguments;
        std::uint64_t distance;
        double noise;
        bool qldpc;
        std::uint64_t osd;
        bool exact;
    };
    const Case cases[] = {
        {"unionfind", "null", 7, 0.01, false, 0, true},  // distance raised to the estimate
        {"unionfind", R"({"distance":3,"noise_rate":1,"osd_order":4,"bp_method":"nope"})", 7, 1.0, false, 0, true},
        {"unionfind", R"({"distance":9,"noise_rate":"0.2","is_qldpc":1})", 9, 0.01, false, 0, true},
        {"unionfind", R"({"distance":9.0,"noise_rate":-0.5,"is_qldpc":true})", 7, -0.5, true, 0, true},
        {"bposd", R"({"is_qldpc":true})", 7, 0.01, true, 2, true},
        {"beliefmatching", R"({"osd_order":1,"bp_method":"min_sum"})", 7, 0.01, false, 1, false},
        {"bposd", R"({"osd_order":"3"})", 7, 0.01, false, 0, true},
    };
    for (const Case& c : cases) {
        auto p = read_build_parameters(named(c.family), c7, std::nullopt, args(c.arguments));
        ASSERT_TRUE(p.ok()) << c.arguments;
        EXPECT_EQ(p.value().distance, c.distance) << c.arguments;
        EXPECT_EQ(p.value().noise_rate, c.noise) << c.arguments;
        EXPECT_EQ(p.value().is_qldpc, c.qldpc) << c.arguments;
        EXPECT_EQ(p.value().osd_order, c.osd) << c.arguments;
        EXPECT_EQ(p.value().use_exact, c.exact) << c.arguments;
    }
    // A hyperedge makes the default qLDPC; an explicit false holds.
    const CheckList hyper{{0, 1}, {0, 2}, {0, 3}};
    EXPECT_TRUE(read_build_parameters(named("bposd"), hyper, std::nullopt, args("{}")).value().is_qldpc);
    EXPECT_EQ(read_build_parameters(named("bposd"), hyper, std::nullopt, args("{}")).value().osd_order, 2u);
    EXPECT_FALSE(
        read_build_parameters(named("bposd"), hyper, std::nullopt, args(R"({"is_qldpc":false})")).value().is_qldpc);
    EXPECT_EQ(read_build_parameters(named("bposd"), c7, std::nullopt, args(R"({"bp_method":"EXACT"})")).error(),
              "Invalid params: Unknown bp_method 'EXACT'. Valid: [\"exact\", \"min_sum\"]");
}

/// A family named "ab" that decodes as `decodes_as`.
DecoderFamily ab_family(FamilyId decodes_as) { return DecoderFamily{.name = "ab", .decodes_as = decodes_as}; }

TEST_F(Factory, RequestKeyBytes) {
    ::unsetenv("TARVEX_BLOSSOM_K_MULT");
    ::setenv("TARVEX_BLOSSOM_INTRA_PAR", "1", 1);
    ::setenv("TARVEX_BLOSSOM_INTRA_THREADS", "\xff", 1);  // not valid text: no bytes
    BuildParameters p;
    p.distance = 0x0102;
    p.is_qldpc = true;
    p.osd_order = 3;
    p.use_exact = false;
    const std::vector<std::uint8_t> head{
        1,   0,   0,    0, 0, 0, 0, 0,  // one check
        2,   0,   0,    0, 0, 0, 0, 0,  // of two indices
        7,   0,   0,    0, 4, 3, 2, 1,  // 7 and 0x01020304
        1,   0,   0,    0, 0, 0, 0, 0,  // n_qubits given
        9,   0,   0,    0, 0, 0, 0, 0,  // as 9
        'a', 'b', 0xFF,                 // the family
        2,   1,   0,    0, 0, 0, 0, 0,  // distance
        1,                              // is_qldpc
        3,   0,   0,    0, 0, 0, 0, 0,  // osd_order
        0,                              // min-sum
    };
    const std::vector<std::uint8_t> settings{0xFF, '1', 0xFF, 0xFF};  // the three settings
    // The noise rate as the builder gets it, for the families whose builder reads it.
    struct Case {
        FamilyId decodes_as;
        double noise_rate;
        std::vector<std::uint8_t> rate;
    };
    const Case cases[] = {
        {FamilyId::kUnionFind, 0.3, {}},
        {FamilyId::kBlossom, 0.3, {}},
        {FamilyId::kBposd, 0.3, {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0xd3, 0x3f}},
        {FamilyId::kBposd, 1e-9, {0x8d, 0xed, 0xb5, 0xa0, 0xf7, 0xc6, 0xb0, 0x3e}},  // raised to 1e-6
        {FamilyId::kAuto, 1e-9, {0x95, 0xd6, 0x26, 0xe8, 0x0b, 0x2e, 0x11, 0x3e}},   // as given
        {FamilyId::kAuto, -0.0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        p.noise_rate = c.noise_rate;
        const std::vector<std::uint8_t> key =
            decoder_request_key(ab_family(c.decodes_as), CheckList{{7, 0x01020304}}, 9, p);
        std::vector<std::uint8_t> want = head;
        want.insert(want.end(), c.rate.begin(), c.rate.end());
        want.insert(want.end(), settings.begin(), settings.end());
        EXPECT_EQ(key, want) << static_cast<int>(c.decodes_as) << " at " << c.noise_rate;
        EXPECT_EQ(decoder_request_digest(key), siphash13(SipKey{0, 0}, key));
    }
    ::unsetenv("TARVEX_BLOSSOM_INTRA_PAR");
    ::unsetenv("TARVEX_BLOSSOM_INTRA_THREADS");
    const std::vector<std::uint8_t> absent =
        decoder_request_key(ab_family(FamilyId::kUnionFind), CheckList{}, std::nullopt, BuildParameters{});
    EXPECT_EQ(std::vector<std::uint8_t>(absent.begin(), absent.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Factory, RepeatedRequestsHitTheCache) {
    const CheckList c{{0, 1}, {1, 2}};
    auto first = decode("unionfind", c, {1, 0});
    auto second = decode("unionfind", c, {1, 0});
    EXPECT_EQ(display(first), "UnionFind");
    EXPECT_FALSE(first.value().cache_hit);
    EXPECT_TRUE(second.value().cache_hit);
    EXPECT_EQ(first.value().correction, second.value().correction);
    // The distance only through the raised value.
    const CheckList c7 = chain(7);
    EXPECT_FALSE(decode("auto", c7, {1, 0, 0, 0, 0, 0}, R"({"distance":3})").value().cache_hit);
    EXPECT_TRUE(decode("auto", c7, {1, 0, 0, 0, 0, 0}, R"({"distance":5})").value().cache_hit);
    EXPECT_FALSE(decode("auto", c7, {1, 0, 0, 0, 0, 0}, R"({"distance":8})").value().cache_hit);
    // n_qubits, the family and the matching settings separate entries.
    EXPECT_FALSE(decode("unionfind", c, {1, 0}, "{}", 3).value().cache_hit);
    EXPECT_FALSE(decode("batchdecoder", c, {1, 0}).value().cache_hit);
    ::setenv("TARVEX_BLOSSOM_K_MULT", "3.5", 1);
    const bool hit_under_other_setting = decode("unionfind", c, {1, 0}).value().cache_hit;
    ::unsetenv("TARVEX_BLOSSOM_K_MULT");
    EXPECT_FALSE(hit_under_other_setting);
    EXPECT_EQ(decoder_cache().size(), 6u);
    EXPECT_EQ(decoder_cache_clear().value(), 6u);
    EXPECT_FALSE(decode("unionfind", c, {1, 0}).value().cache_hit);
}

// BP-OSD on a chain of five qubits corrects [0, 1, 1, 0] by one flip at the default noise rate
// and by four at 0.9: each request gets the answer of its own rate, whichever came first.
TEST_F(Factory, EachNoiseRateIsAnsweredByADecoderBuiltAtThatRate) {
    const CheckList c5 = chain(5);
    const std::vector<Byte> syndrome{0, 1, 1, 0};
    const std::vector<Byte> one_flip{0, 0, 1, 0, 0};
    const std::vector<Byte> four_flips{1, 1, 0, 1, 1};
    const char* low = "{}";
    const char* high = R"({"noise_rate":0.9})";
    for (const char* family : {"bposd", "beliefmatching"}) {
        for (const bool low_first : {true, false}) {
            SCOPED_TRACE(std::string(family) + (low_first ? ", low rate first" : ", high rate first"));
            ASSERT_TRUE(decoder_cache_clear().ok());
            const std::pair<const char*, const std::vector<Byte>*> first{low_first ? low : high,
                                                                         low_first ? &one_flip : &four_flips};
            const std::pair<const char*, const std::vector<Byte>*> second{low_first ? high : low,
                                                                          low_first ? &four_flips : &one_flip};
            for (const bool again : {false, true}) {
                for (const auto& [arguments, want] : {first, second}) {
                    const Result<FamilyDecode> r = decode(family, c5, syndrome, arguments);
                    ASSERT_TRUE(r.ok()) << r.error();
                    EXPECT_EQ(r.value().correction, *want) << arguments;
                    EXPECT_EQ(r.value().cache_hit, again) << arguments;
                }
            }
            EXPECT_EQ(decoder_cache().size(), 2u);
        }
    }
}

// Two rates share an entry exactly when the builder gets the same rate: BP-OSD's is the noise
// rate raised to 1e-6, and a rate that is no number is the default.
TEST_F(Factory, RatesThatBuildTheSameDecoderShareItsEntry) {
    const CheckList c5 = chain(5);
    struct Case {
        const char* first;
        const char* second;
        bool shared;
    };
    const Case cases[] = {
        {"{}", R"({"noise_rate":0.01})", true},
        {"{}", R"({"noise_rate":"0.9"})", true},
        {R"({"noise_rate":0})", R"({"noise_rate":1e-9})", true},
        {R"({"noise_rate":1e-6})", R"({"noise_rate":-2})", true},
        {R"({"noise_rate":1e-6})", R"({"noise_rate":2e-6})", false},
        {R"({"noise_rate":0.25})", R"({"noise_rate":0.2500001})", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(decoder_cache_clear().ok());
        EXPECT_FALSE(decode("bposd", c5, {0, 1, 1, 0}, c.first).value().cache_hit) << c.first;
        EXPECT_EQ(decode("bposd", c5, {0, 1, 1, 0}, c.second).value().cache_hit, c.shared)
            << c.first << " then " << c.second;
    }
}

// Every family with a cached decoder: a second noise rate builds a decoder of its own where the
// family's builder reads the rate (BP-OSD's, and the automatic decoder's, which chooses its
// backend by it), and finds the first one's decoder everywhere else.
TEST_F(Factory, TheNoiseRateSeparatesEntriesOfTheFamiliesThatBuildWithIt) {
    const CheckList c5 = chain(5);
    const std::pair<const char*, bool> families[] = {
        {"unionfind", false},
        {"fastunionfind", false},
        {"blossom", false},
        {"sparseblossom", false},
        {"bposd", true},
        {"cascade", false},
        {"hybrid", false},
        {"lookuptable", false},
        {"auto", true},
        {"batchdecoder", false},
        {"cpubatchdecoder", false},
        {"cudabatchdecoder", false},
        {"openclbatchdecoder", false},
        {"neuralpredecoder", false},
        {"gnnpredecoder", false},
        {"beliefmatching", true},
    };
    std::size_t cached = 0;
    for (const DecoderFamily& f : decoder_families()) cached += decoding_family(f).build != nullptr ? 1 : 0;
    ASSERT_EQ(std::size(families), cached);  // every family whose decoder the cache holds
    for (const auto& [family, separate] : families) {
        ASSERT_TRUE(decoder_cache_clear().ok());
        const Result<FamilyDecode> low = decode(family, c5, {0, 1, 1, 0}, R"({"noise_rate":0.01})");
        ASSERT_TRUE(low.ok()) << family << ": " << low.error();
        EXPECT_FALSE(low.value().cache_hit) << family;
        EXPECT_EQ(decode(family, c5, {0, 1, 1, 0}, R"({"noise_rate":0.3})").value().cache_hit, !separate) << family;
        EXPECT_TRUE(decode(family, c5, {0, 1, 1, 0}, R"({"noise_rate":0.01})").value().cache_hit) << family;
        EXPECT_EQ(decoder_cache().size(), separate ? 2u : 1u) << family;
    }
}

TEST_F(Factory, EveryFamilyDecodesUnderItsDisplayName) {
    const CheckList c{{0, 1}, {1, 2}};
    const std::vector<Byte> want{1, 0, 0};
    const std::pair<const char*, const char*> families[] = {
        {"unionfind", "UnionFind"},
        {"fastunionfind", "FastUnionFind"},
        {"blossom", "Blossom"},
        {"sparseblossom", "SparseBlossom"},
        {"bposd", "BPOSD"},
        {"beliefmatching", "BPOSD"},
        {"cascade", "Cascade"},
        {"hybrid", "Hybrid"},
        {"lookuptable", "LookupTable"},
        {"auto", "Auto"},
        {"streaming", "Streaming"},
        {"slidingwindow", "SlidingWindow"},
        {"batchdecoder", "UnionFind"},
        {"cpubatchdecoder", "UnionFind"},
        {"cudabatchdecoder", "UnionFind"},
        {"openclbatchdecoder", "UnionFind"},
        {"neuralpredecoder", "UnionFind"},
        {"gnnpredecoder", "UnionFind"},
    };
    ASSERT_EQ(std::size(families), decoder_families().size());  // every family of the table
    for (const auto& [family, shown] : families) {
        auto r = decode(family, c, {1, 0});
        ASSERT_TRUE(r.ok()) << family << ": " << r.error();
        EXPECT_EQ(display(r), shown) << family;
        EXPECT_EQ(r.value().correction, want) << family;
    }
    // The lookup table is never filled: every decode is its union-find fallback's.
    const CheckList c7 = chain(7);
    const std::vector<Byte> syndrome{1, 0, 0, 1, 0, 1};
    const UnionFindDecoder graph = union_find_decoder_new(c7, std::nullopt).take();
    EXPECT_EQ(decode("lookuptable", c7, syndrome).value().correction,
              decode_to_vec(graph, syndrome.data(), syndrome.size()));
}

TEST_F(Factory, FreshFamiliesBypassTheCacheAndTheBpOptions) {
    const CheckList c{{0, 1}, {1, 2}};
    auto r = decode("streaming", c, {1, 0}, R"({"bp_method":"nope"})");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().cache_hit);
    EXPECT_FALSE(decode("streaming", c, {1, 0}).value().cache_hit);
    EXPECT_EQ(decoder_cache().size(), 0u);
    (void)decode("unionfind", c, {1, 0});
    EXPECT_EQ(decode("bposd", c, {1, 0}, R"({"bp_method":"nope"})").error(),
              "Invalid params: Unknown bp_method 'nope'. Valid: [\"exact\", \"min_sum\"]");
    EXPECT_EQ(decoder_cache().size(), 1u);
}

TEST_F(Factory, RefusalsAndBuilderMessages) {
    const CheckList hyper{{0, 1}, {0, 2}, {0, 3}};
    const CheckList c{{0, 1}, {1, 2}};
    const std::string uf =
        "Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 checks). "
        "Use Blossom, BeliefMatching, or BPOSD instead.";
    const std::string fast =
        "Invalid params: FastUnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 checks). "
        "Use Blossom, BeliefMatching, or BPOSD instead.";
    EXPECT_EQ(decode("fastunionfind", c, {1, 0}, R"({"is_qldpc":true})").error(), fast);
    EXPECT_EQ(decode("unionfind", hyper, {1, 0, 0}, R"({"is_qldpc":false})").error(), uf);
    EXPECT_EQ(decode("gnnpredecoder", hyper, {1, 0, 0}).error(), uf);
    EXPECT_TRUE(decode("bposd", hyper, {1, 0, 0}).ok());
    EXPECT_EQ(decode("unionfind", c, {1, 0}, "{}", 2).error(), "Qubit index 2 >= n_qubits 2");
    EXPECT_EQ(decoder_cache().size(), 1u);  // only the BP-OSD decoder was built
}

TEST_F(Factory, CodesWithoutChecksOrQubitsAreAnswered) {
    // No check: every family refuses it, the matching ones before their builders divide by it.
    for (const char* family : {"unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "cascade", "hybrid",
                               "lookuptable", "auto", "streaming", "slidingwindow"}) {
        auto r = decode(family, CheckList{}, {});
        ASSERT_FALSE(r.ok()) << family;
        EXPECT_EQ(r.error(), "check_to_qubits must be non-empty") << family;
    }
    // n_qubits 0: the matching families build a decoder of no qubit and answer with nothing.
    const CheckList c{{0, 1}, {1, 2}};
    for (const char* family : {"blossom", "sparseblossom", "cascade", "hybrid"}) {
        auto r = decode(family, c, {1, 0}, "{}", 0);
        ASSERT_TRUE(r.ok()) << family << ": " << r.error();
        EXPECT_TRUE(r.value().correction.empty()) << family;
    }
    for (const char* family : {"unionfind", "bposd", "lookuptable"})
        EXPECT_FALSE(decode(family, c, {1, 0}, "{}", 0).ok()) << family;
}

TEST_F(Factory, CachedDecodeJobChecksLengthAndPoison) {
    DecoderCacheEntry entry(1, {}, StageDecoder(union_find_decoder_new(CheckList{{0, 1}, {1, 2}}, 3).take()));
    EXPECT_EQ(mcp_cached_decode_job(entry, std::vector<Byte>{1, 0}).value(), (std::vector<Byte>{1, 0, 0}));
    EXPECT_EQ(mcp_cached_decode_job(entry, std::vector<Byte>{1, 0, 0}).error(),
              "Syndrome length 3 must match n_checks 2");
    try {
        auto guard = entry.lock.lock();
        throw std::runtime_error("a decode failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(mcp_cached_decode_job(entry, std::vector<Byte>{1, 0}).error(),
              "decoder cache entry lock poisoned: poisoned lock: another task failed inside");
}

// A decode told to stop leaves its cached decoder usable: the entry's lock is not poisoned and
// the next decode answers as before.
TEST_F(Factory, ACancelledCachedDecodeLeavesItsEntryUsable) {
    const CheckList c7 = chain(7);
    const std::vector<Byte> syndrome{1, 0, 0, 1, 0, 1};
    for (const char* family : {"bposd", "blossom"}) {
        const DecoderFamily& f = named(family);
        DecoderCacheEntry entry(1, {}, f.build(c7, std::nullopt, FamilyParameters{}).take());
        const std::vector<Byte> want = entry.decoder.decode(syndrome);
        CancelFlag flag;
        flag.raise();
        {
            CancelScope scope(flag);
            EXPECT_THROW((void)mcp_cached_decode_job(entry, syndrome), DecodeCancelled) << family;
        }
        EXPECT_FALSE(entry.lock.poisoned()) << family;
        EXPECT_EQ(mcp_cached_decode_job(entry, syndrome).value(), want) << family;
    }
}

// A union-find decode stops for its memory at its next growth round once it holds more than its
// reservation; the work area a thread's first decode grows to the code's size stays within it, on
// the largest codes too.
TEST_F(Factory, AUnionFindDecodeOfTheLargestCodesFitsItsReservation) {
    CheckList hub;  // a check of every qubit, and a check of each qubit alone
    std::vector<Index> all(300000);
    for (Index q = 0; q < all.size(); ++q) all[q] = q;
    hub.add(all);
    for (const Index q : all) hub.add(std::array<Index, 1>{q});
    for (const CheckList& checks : {hub, chain(1000000)}) {
        std::vector<Byte> syndrome(checks.size(), 0);
        for (std::size_t c = 0; c < syndrome.size(); c += 7) syndrome[c] = 1;
        for (const char* family : {"unionfind", "lookuptable"}) {
            const DecoderFamily& f = named(family);
            FamilyDecodeRequest request{"decode_syndrome", checks, {}, syndrome, &f, {}, {}};
            request.parameters = read_build_parameters(f, checks, {}, args("{}")).value();
            request.cost =
                single_decode_cost("decode_syndrome", f, checks, {}, family_parameters(f, request.parameters), syndrome)
                    .value();
            const Result<FamilyDecode> decoded = mcp_decode_with_family(request);
            EXPECT_TRUE(decoded.ok()) << family << " " << checks.size() << ": " << decoded.error();
        }
    }
}

// What a cached decode leaves in its decoder (the graph-network decoder's buffers, grown at its
// first decode) is counted into what the cache holds, once: a second decode adds nothing.
TEST_F(Factory, WhatACachedDecodeLeavesInItsDecoderIsCountedOnce) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    ASSERT_TRUE(decoder_cache().clear().ok());
    const CheckList c = chain(2000);
    const DecoderFamily& f = named("hybrid");
    auto looked =
        decoder_cache().get_or_build(77, {7, 7}, [&] { return f.build(c, std::nullopt, FamilyParameters{}); });
    ASSERT_TRUE(looked.ok());
    const std::uint64_t built = decoder_cache().bytes();
    std::vector<Byte> syndrome(c.size(), 0);
    syndrome[5] = syndrome[900] = 1;
    const auto decode_counted = [&] {
        MemoryMeter meter;
        const CancelFlag flag(&meter);
        const CancelScope scope(flag);
        ASSERT_TRUE(mcp_cached_decode_job(*looked.value().entry, syndrome).ok());
    };
    decode_counted();
    const std::uint64_t after_one = decoder_cache().bytes();
    EXPECT_GT(after_one, built + (1u << 20));
    EXPECT_EQ(looked.value().entry->bytes, after_one);
    decode_counted();
    EXPECT_EQ(decoder_cache().bytes(), after_one);
    EXPECT_EQ(decoder_cache().clear().value(), 1u);
    EXPECT_EQ(decoder_cache().bytes(), 0u);
}

}  // namespace
}  // namespace tarvex::server
