/*
 * Tests the argument readers against their exact messages: accepted forms, the first faulty check
 * or entry that a message names, the inclusive limits, the defaults, decoder name normalisation,
 * the hyperedge and inferred-count helpers, the size caps, and that packed arrays read the same as
 * tree arrays.
 */
#include "server/tool_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_cursor.h"
#include "core/json_packed.h"

namespace tarvex::server {
namespace {

// The parse result is taken without checking it, so every test string must be valid JSON.
Json args(std::string_view text) { return read_json(text).take(); }

/// A check list of `checks` checks holding `entries` indices in all (index 0).
Json checks_json(std::size_t checks, std::size_t entries) {
    Json list = Json::array();
    for (std::size_t i = 0; i < checks; ++i) list.push_back(Json::array());
    // Entries go round robin: 10 checks with 10000000 entries hold 1000000 index-0 entries each.
    for (std::size_t e = 0; e < entries; ++e) list[e % checks].push_back(std::uint64_t{0});
    return Json{{"check_to_qubits", std::move(list)}};
}

TEST(ToolArgs, CheckListFormAndLimits) {
    // An empty check is kept, and 4294967295, the largest index, is accepted.
    EXPECT_EQ(parse_arg_check_to_qubits("t", args(R"({"check_to_qubits":[[0,1],[],[4294967295]]})")).value(),
              (CheckList{{0, 1}, {}, {4294967295u}}));
    // Each of these reads as missing: no member, a string, an object, arguments that are an array,
    // and arguments that are null.
    for (const char* absent :
         {R"({})", R"({"check_to_qubits":"x"})", R"({"check_to_qubits":{}})", R"([[[0]]])", "null"}) {
        EXPECT_EQ(parse_arg_check_to_qubits("decode_syndrome", args(absent)).error(),
                  "decode_syndrome: missing check_to_qubits")
            << absent;
    }
    // A list whose entries are out of form: the first of them in order is named.
    struct Case {
        const char* json;
        const char* want;
    };
    // One case per way a value can be out of form: 1.0 and 1e20 show the appended .0, -1E+999 is
    // named as written, and the last case shows that check 0's bad entry is named before check
    // 1's.
    const Case bad[] = {
        {R"([[0],5])", "check 1 is 5, not a list of qubit indices"},
        {R"([[0],[1],"ab"])", "check 2 is a string, not a list of qubit indices"},
        {R"([{"q":1}])", "check 0 is an object, not a list of qubit indices"},
        {R"([[0,1],[2,-1]])", "check 1 entry 1 is -1, not a qubit index from 0 to 4294967295"},
        {R"([[4294967296]])", "check 0 entry 0 is 4294967296, not a qubit index from 0 to 4294967295"},
        {R"([[0,1.5]])", "check 0 entry 1 is 1.5, not a qubit index from 0 to 4294967295"},
        {R"([[1.0]])", "check 0 entry 0 is 1.0, not a qubit index from 0 to 4294967295"},
        {R"([[1e20]])", "check 0 entry 0 is 100000000000000000000.0, not a qubit index from 0 to 4294967295"},
        {R"([[null]])", "check 0 entry 0 is null, not a qubit index from 0 to 4294967295"},
        {R"([[0,-1E+999]])", "check 0 entry 1 is -1E+999, not a qubit index from 0 to 4294967295"},
        {R"([[[0]]])", "check 0 entry 0 is a list, not a qubit index from 0 to 4294967295"},
        {R"([[true],[-2]])", "check 0 entry 0 is true, not a qubit index from 0 to 4294967295"},
    };
    // Each case wraps a check_to_qubits value in an arguments object, with decode_syndrome as the
    // tool name.
    for (const Case& c : bad) {
        EXPECT_EQ(
            parse_arg_check_to_qubits("decode_syndrome", args(std::string(R"({"check_to_qubits":)") + c.json + "}"))
                .error(),
            std::string("decode_syndrome: invalid check_to_qubits: ") + c.want)
            << c.json;
    }
    // Each limit is tested at its value and one past it: 1000001 empty checks fail on the check
    // count, and 10000001 entries fail on the edge count.
    EXPECT_TRUE(parse_arg_check_to_qubits("t", checks_json(1000000, 0)).ok());
    EXPECT_EQ(parse_arg_check_to_qubits("t", checks_json(1000001, 0)).error(),
              "t: too many checks (1000001 > 1000000)");
    EXPECT_TRUE(parse_arg_check_to_qubits("t", checks_json(10, 10000000)).ok());
    EXPECT_EQ(parse_arg_check_to_qubits("t", checks_json(10, 10000001)).error(),
              "t: too many edges (10000001 > 10000000)");
}

TEST(ToolArgs, QubitCountSyndromeAndBatchSize) {
    // 1000000 is kMaxQubits itself and passes.
    EXPECT_EQ(parse_arg_n_qubits("t", args(R"({"n_qubits":1000000})")).value(), std::optional<Count>(1000000));
    EXPECT_EQ(parse_arg_n_qubits("decode_syndrome", args(R"({"n_qubits":2000000})")).error(),
              "decode_syndrome: n_qubits too large (2000000 > 1000000)");
    // None of these is an error: a float, a negative, a number beyond double range, a string, no
    // member and non-object arguments all read as no n_qubits.
    for (const char* absent :
         {R"({"n_qubits":5.0})", R"({"n_qubits":-3})", R"({"n_qubits":1e400})", R"({"n_qubits":"5"})", R"({})", "7"})
        EXPECT_EQ(parse_arg_n_qubits("t", args(absent)).value(), std::nullopt) << absent;

    struct Case {
        const char* json;
        Count n_checks;
        const char* want;  // nullptr: accepted
    };
    // The per-case n_checks lets the length case differ from the others; values past 255 or not
    // held as unsigned fail as invalid before the length or binary tests.
    const Case syndromes[] = {
        {R"({"syndrome":[0,1,1]})", 3, nullptr},
        {R"({"syndrome":[0,256]})", 2, "s: missing or invalid syndrome"},
        {R"({"syndrome":[0,-1]})", 2, "s: missing or invalid syndrome"},
        {R"({"syndrome":[0,1.0]})", 2, "s: missing or invalid syndrome"},
        {R"({"syndrome":[0,1e400]})", 2, "s: missing or invalid syndrome"},
        {R"({"syndrome":"01"})", 2, "s: missing or invalid syndrome"},
        {R"({"syndrome":[0,2]})", 3, "Invalid params: syndrome length 2 != n_checks 3"},
        {R"({"syndrome":[2,0,0]})", 3, "Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 s: found value 2"},
        {R"({"syndrome":[2,7,1]})", 3, "Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 s: found value 7"},
    };
    for (const Case& c : syndromes) {
        auto r = parse_arg_syndrome("s", args(c.json), c.n_checks);
        if (c.want == nullptr) {
            EXPECT_TRUE(r.ok()) << c.json;
        } else {
            // A reader that accepts where an error was wanted yields "accepted", so the mismatch
            // shows in the failure output.
            EXPECT_EQ(r.ok() ? "accepted" : r.error(), c.want) << c.json;
        }
    }
    // syndromes_flat tests only the byte range, so 9 and 255 pass, and an empty array gives no
    // bytes.
    EXPECT_EQ(parse_arg_syndromes_flat(args(R"({"syndromes_flat":[0,1,9]})")).value(), (std::vector<Byte>{0, 1, 9}));
    EXPECT_EQ(parse_arg_syndromes_flat(args(R"({"syndromes_flat":[]})")).value(), std::vector<Byte>{});
    EXPECT_EQ(parse_arg_syndromes_flat(args(R"({"syndromes_flat":[255,0]})")).value(), (std::vector<Byte>{255, 0}));
    // Failures include a value past 255, nested lists, a number past 64 bits, -0, true, 1e400,
    // null and an object.
    for (const char* bad :
         {R"({"syndromes_flat":[300]})", R"({"syndromes_flat":[1,[1]]})", R"({"syndromes_flat":[[]]})",
          R"({"syndromes_flat":[1,18446744073709551616]})", R"({"syndromes_flat":[0,-0]})",
          R"({"syndromes_flat":[true]})", R"({"syndromes_flat":[1e400]})", R"({"syndromes_flat":[null]})",
          R"({"syndromes_flat":{}})"}) {
        EXPECT_EQ(parse_arg_syndromes_flat(args(bad)).error(), "Missing or invalid syndromes_flat") << bad;
    }

    EXPECT_EQ(parse_arg_batch_size("b", args(R"({"batch_size":1000000})")).value(), 1000000u);
    // Both values just outside 1..=1000000 give the range message.
    for (const char* range : {R"({"batch_size":0})", R"({"batch_size":1000001})"})
        EXPECT_EQ(parse_arg_batch_size("batch_decode", args(range)).error(),
                  "batch_decode: batch_size must be in 1..=1000000");
    // Non-integer forms and -1 give the missing message, not the range message.
    for (const char* missing :
         {R"({"batch_size":"4"})", R"({"batch_size":4.0})", R"({"batch_size":1e400})", R"({})", R"({"batch_size":-1})"})
        EXPECT_EQ(parse_arg_batch_size("batch_decode", args(missing)).error(), "batch_decode: missing batch_size");

    // Zero samples is accepted, and a string falls back to 1000.
    EXPECT_EQ(parse_arg_n_samples("b", args(R"({"n_samples":0})")).value(), 0u);
    EXPECT_EQ(parse_arg_n_samples("b", args(R"({"n_samples":"100"})")).value(), 1000u);
    EXPECT_EQ(parse_arg_n_samples("b", args(R"({"n_samples":1000001})")).error(),
              "b: n_samples too large (1000001 > 1000000)");
}

TEST(ToolArgs, BpOptions) {
    // Empty arguments take the default order 2 and the exact method.
    auto d = parse_arg_bp_options(args(R"({})"), 2).value();
    EXPECT_EQ(d.osd_order, 2u);
    EXPECT_TRUE(d.use_exact);
    auto m = parse_arg_bp_options(args(R"({"bp_method":"min_sum","osd_order":7})"), 0).value();
    EXPECT_EQ(m.osd_order, 7u);
    EXPECT_FALSE(m.use_exact);
    // Wrong types never fail here: a numeric bp_method and a string osd_order are both ignored.
    auto silent = parse_arg_bp_options(args(R"({"bp_method":3,"osd_order":"4"})"), 0).value();
    EXPECT_EQ(silent.osd_order, 0u);
    EXPECT_TRUE(silent.use_exact);
    // Method names are matched exactly, with no trimming or case folding.
    EXPECT_EQ(parse_arg_bp_options(args(R"({"bp_method":"EXACT"})"), 0).error(),
              "Invalid params: Unknown bp_method 'EXACT'. Valid: [\"exact\", \"min_sum\"]");
    EXPECT_FALSE(parse_arg_bp_options(args(R"({"bp_method":" exact"})"), 0).ok());
}

TEST(ToolArgs, DecoderTypeNormalisation) {
    const auto name = [](std::string_view text) -> std::string {
        auto family = normalize_decoder_type(text);
        return family.ok() ? std::string(family.value()->name) : family.error();
    };
    // Tabs and ASCII spaces are trimmed, and case is folded.
    EXPECT_EQ(name("  BPOSD\t"), "bposd");
    // Unicode spaces at both ends are trimmed as well.
    EXPECT_EQ(name("\xC2\xA0UnionFind\xE3\x80\x80"), "unionfind");
    EXPECT_EQ(name("LOO\xE2\x84\xAAUPTABLE"), "lookuptable");  // Kelvin sign
    // Text made only of white space is empty after trimming.
    EXPECT_EQ(name(" \t "), "Invalid params: decoder_type cannot be empty");
    // The full list, in family table order, that the unknown-name message gives.
    const std::string valid =
        R"(["unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "cascade", "hybrid", "lookuptable", )"
        R"("slidingwindow", "streaming", "auto", "batchdecoder", "cpubatchdecoder", "cudabatchdecoder", )"
        R"("openclbatchdecoder", "neuralpredecoder", "gnnpredecoder", "beliefmatching"])";
    // Inner spaces are kept, so this name is unknown; the message quotes the text with its leading
    // space.
    EXPECT_EQ(name(" Sparse Blossom"), "Invalid params: Unknown decoder_type ' Sparse Blossom'. Valid: " + valid);
    // The other readers' spellings are not the tool server's.
    for (const char* other : {"sparse-blossom", "sparse_blossom", "union_find", "uf", "relay", "hybridcascade"})
        EXPECT_FALSE(normalize_decoder_type(other).ok()) << other;
    // A non-string decoder_type falls back to the default family, and a string is normalised
    // before lookup.
    EXPECT_EQ(read_decoder_type(args(R"({"decoder_type":7})"), FamilyId::kBlossom).value()->name, "blossom");
    EXPECT_EQ(read_decoder_type(args(R"({"decoder_type":"Auto"})"), FamilyId::kBlossom).value()->name, "auto");
}

TEST(ToolArgs, HyperedgesAndInferredQubitCount) {
    // One id occurring three times within a single check counts.
    EXPECT_TRUE(has_hyperedge(CheckList{{0, 0, 0}}));
    // Each id here occurs exactly twice, so there is no hyperedge.
    EXPECT_FALSE(has_hyperedge(CheckList{{0, 1}, {1, 2}, {2, 0}}));
    // Id 1 occurs three times across three checks.
    EXPECT_TRUE(has_hyperedge(CheckList{{0, 1}, {1, 2}, {1}}));
    // Large ids, counted by the map.
    EXPECT_TRUE(has_hyperedge(CheckList{{4000000000u, 7}, {4000000000u}, {4000000000u}}));
    // Two occurrences of the large id are not enough.
    EXPECT_FALSE(has_hyperedge(CheckList{{4000000000u, 7}, {4000000000u, 7}}));
    // With no ids the count is 1, not 0.
    EXPECT_EQ(infer_n_qubits(CheckList{}), 1u);
    EXPECT_EQ(infer_n_qubits(CheckList{{}, {}}), 1u);
    EXPECT_EQ(infer_n_qubits(CheckList{{3, 9}, {1}}), 10u);
    // 4294967295 plus one needs the 64-bit result.
    EXPECT_EQ(infer_n_qubits(CheckList{{4294967295u}}), 4294967296u);
}

TEST(ToolArgs, RequestSizeCaps) {
    // The largest id of big, 999999, infers exactly 1000000 qubits; huge infers 1000001.
    const CheckList big{{999999}}, huge{{1000000}};
    EXPECT_TRUE(check_inferred_qubits("t", big, std::nullopt).ok());
    EXPECT_EQ(check_inferred_qubits("t", huge, std::nullopt).error(),
              "t: inferred n_qubits too large (1000001 > 1000000)");
    EXPECT_TRUE(check_inferred_qubits("t", huge, Count{5}).ok());  // the builders judge a given count

    // 10 times 1000000 = 10000000 is at the cap; 11 goes past it.
    EXPECT_TRUE(check_batch_correction_size("b", big, std::nullopt, 10).ok());
    EXPECT_EQ(check_batch_correction_size("b", big, std::nullopt, 11).error(),
              "b: batch_size * n_qubits too large (11000000 > 10000000)");
    // A given n_qubits is used instead of the inferred count of 1.
    EXPECT_EQ(check_batch_correction_size("b", CheckList{{0}}, Count{1000000}, 1000000).error(),
              "b: batch_size * n_qubits too large (1000000000000 > 10000000)");

    CheckList hundred;
    for (int i = 0; i < 100; ++i) hundred.add(std::vector<Index>{0});
    // 100 checks times 1000000 samples meet the 100000000 cap exactly.
    EXPECT_TRUE(check_sample_size("m", hundred, 1000000).ok());
    CheckList many;
    for (int i = 0; i < 101; ++i) many.add(std::vector<Index>{0});
    EXPECT_EQ(check_sample_size("m", many, 1000000).error(),
              "m: n_samples * n_checks too large (101000000 > 100000000)");
}

// The arrays of a request as its reader holds them (arrays of whole numbers packed, JsonPacked) read
// as the tree's arrays do: the same value or the same message from every reader of arrays.
TEST(ToolArgs, PackedArraysReadAsTheTreesArrays) {
    const std::vector<std::string> check_lists{
        "[[0,1],[],[4294967295]]", "[[0],5]",        "[5,[0]]",        "[7]",       "[300,1]",
        "[[0],[1],\"ab\"]",        "[[0,1],[2,-1]]", "[[4294967296]]", "[[0,1.5]]", "[[[0]]]",
        "[[0],[[1],[2]]]",         "[[1],[]]",       "[[]]",           "[]",        "[[0,1,256,70000]]"};
    const std::vector<std::string> byte_lists{"[0,1,0]",       "[1,0,255]", "[0,256,1]", "[1,2,3,4]",  "[]",
                                              "[[0],[1],[0]]", "[0,-1,1]",  "[1,1.0,0]", "[0,1e400,1]"};
    // Reduces a result to "ok" or to its message, so tree and packed outcomes compare as strings.
    const auto outcome = [](const auto& r) {
        if (!r.ok()) return "error: " + r.error();
        return std::string("ok");
    };
    for (const std::string& list : check_lists) {
        const std::string text = R"({"check_to_qubits":)" + list + "}";
        // The same text is read twice, once as a tree and once with JsonArrays::kPacked.
        const Json tree = read_json(text).take(), packed = read_json(text, JsonArrays::kPacked).take();
        const auto a = parse_arg_check_to_qubits("t", tree), b = parse_arg_check_to_qubits("t", packed);
        EXPECT_EQ(outcome(a), outcome(b)) << list;
        if (a.ok() && b.ok()) {
            EXPECT_EQ(a.value(), b.value()) << list;
        }
    }
    for (const std::string& list : byte_lists) {
        const std::string text = R"({"syndrome":)" + list + R"(,"syndromes_flat":)" + list + "}";
        const Json tree = read_json(text).take(), packed = read_json(text, JsonArrays::kPacked).take();
        // Counts of 3 and 4 let lists of three and four bytes pass the length test under one count
        // and fail it under the other.
        for (const Count n : {Count{3}, Count{4}}) {
            const auto a = parse_arg_syndrome("t", tree, n), b = parse_arg_syndrome("t", packed, n);
            EXPECT_EQ(outcome(a), outcome(b)) << list;
            if (a.ok() && b.ok()) {
                EXPECT_EQ(a.value(), b.value()) << list;
            }
        }
        const auto a = parse_arg_syndromes_flat(tree), b = parse_arg_syndromes_flat(packed);
        EXPECT_EQ(outcome(a), outcome(b)) << list;
        if (a.ok() && b.ok()) {
            EXPECT_EQ(a.value(), b.value()) << list;
        }
    }
    // What the readers make of them: a byte a number, a check list of rows.
    const Json packed =
        read_json(R"({"syndrome":[0,1,0],"check_to_qubits":[[0,1],[1,2]],"n":[1]})", JsonArrays::kPacked).take();
    // 3 syndrome bytes, 1 byte for n, 4 ids of 4 bytes, and 3 offsets of 8 bytes for the two
    // checks.
    EXPECT_EQ(argument_copy_bytes(packed), 3 + 1 + 4 * 4 + 8 * 3);
    // A tree read holds no packed arrays, so nothing is counted.
    EXPECT_EQ(argument_copy_bytes(args(R"({"syndrome":[0,1,0]})")), 0u);
}

}  // namespace
}  // namespace tarvex::server
