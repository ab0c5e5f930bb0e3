/*
 * Tests the strict JSON reader: fault texts with their line and column, the nesting limit, which
 * kind each number is held as, numbers beyond the double range kept as text, escapes and duplicate
 * keys. The packing reader is checked against the tree reader by turning both outcomes into one
 * string, either a fault's text or the compact writing of the value after json_unpacked has turned
 * packed blocks back into arrays. The texts compared are a fixed list, the fault table's texts and
 * thousands of seeded random texts. Further tests check which block kind each array becomes, the
 * memory a huge packed read holds, and that a watcher runs between elements and can stop a read by
 * throwing.
 */
#include "core/json_cursor.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json_packed.h"
#include "core/json_writer.h"
#include "core/memory_meter.h"
#include "core/memory_meter_test_support.h"

namespace tarvex {
namespace {

std::string fault_of(std::string_view text) {
    auto r = read_json(text);
    // A text that reads without error yields "no fault", so a case that wrongly succeeds shows up
    // in the failure as that string rather than as an empty one.
    return r.ok() ? std::string("no fault") : r.error();
}

TEST(JsonReader, FaultTextsAndPositions) {
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1\n", "EOF while parsing an object at line 2 column 0"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"-", "invalid number at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
    };
    for (const Case& c : cases) EXPECT_EQ(fault_of(c.text), c.want) << c.text;
}

TEST(JsonReader, DepthLimitAllowsExactly127Levels) {
    // 127 nested arrays is exactly kJsonMaxDepth, since the outermost counts as the first level;
    // the fault table shows that 128 are rejected.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    ASSERT_TRUE(read_json(deep).ok());
    const std::string objects = [] {
        std::string s;
        // 126 objects plus the innermost [] make 127 levels, so the limit counts objects and
        // arrays alike.
        for (int i = 0; i < 126; ++i) s += "{\"k\":";
        s += "[]";
        for (int i = 0; i < 126; ++i) s += "}";
        return s;
    }();
    EXPECT_TRUE(read_json(objects).ok());
}

TEST(JsonReader, NumbersKeepTheirKind) {
    // 18446744073709551616 is one past the largest 64-bit unsigned value and -9223372036854775809
    // is one below the smallest signed one, so both fall back to float. 1e-400 underflows to zero
    // and keeps its sign, so the last element is -0.0.
    auto v = read_json(
                 "[0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,"
                 " -9223372036854775809, -0, 5.0, 1e3, 1e-400, -1e-400]")
                 .take();
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_EQ(v[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(v[2].is_number_float());
    EXPECT_EQ(v[2].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(v[3].is_number_integer() && !v[3].is_number_unsigned());
    EXPECT_EQ(v[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(v[5].is_number_float());
    EXPECT_TRUE(v[6].is_number_float() && std::signbit(v[6].get<double>()));
    EXPECT_TRUE(v[7].is_number_float());
    EXPECT_TRUE(v[8].is_number_float());
    EXPECT_EQ(v[9].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(v[10].get<double>()));
}

// A number too large for a double is kept as the text it was written in: no reader of numbers
// takes it, and the writers write it back as it stood.
TEST(JsonReader, NumbersBeyondTheDoubleRangeKeepTheirText) {
    const std::string nines(400, '9');
    // 1.8e308 lies just above the largest finite double, so it is kept as text like 1e400. 2e308
    // sits inside an object inside the array, to check that the writers also keep nested text
    // numbers.
    const std::string text = "[1e400, -1E+999, " + nines + ", 1.8e308, 1e-400, {\"k\": [2e308]}]";
    const Json v = read_json(text).take();
    for (const auto& [index, want] :
         std::vector<std::pair<int, std::string>>{{0, "1e400"}, {1, "-1E+999"}, {2, nines}, {3, "1.8e308"}}) {
        EXPECT_FALSE(v[index].is_number()) << want;
        EXPECT_EQ(json_number_text(v[index]), std::optional<std::string_view>(want));
    }
    EXPECT_TRUE(v[4].is_number_float());  // too small: zero
    EXPECT_FALSE(json_number_text(v[4]));
    // json_number_text answers only for its own text form; a binary value of another kind gives
    // nothing.
    EXPECT_FALSE(json_number_text(Json::binary({'1'})));  // a binary value of another kind
    std::string compact, pretty;
    write_json_compact(compact, v);
    // The number that underflowed comes back as 0.0, while each number too large for a double is
    // written exactly as it was read.
    EXPECT_EQ(compact, "[1e400,-1E+999," + nines + ",1.8e308,0.0,{\"k\":[2e308]}]");
    write_json_pretty(pretty, v[5]);
    EXPECT_EQ(pretty, "{\n  \"k\": [\n    2e308\n  ]\n}");
    std::string escaped;
    write_json_pretty_escaped(escaped, v[5]);
    // The escaped writer gives the pretty text with its newlines and quotes escaped.
    EXPECT_EQ(escaped, "{\\n  \\\"k\\\": [\\n    2e308\\n  ]\\n}");
}

// Integers of up to 19 digits are converted while they are scanned; longer ones and every other
// number take the general conversion. Both must agree with it on every kind of token.
TEST(JsonReader, IntegerTokensMatchTheGeneralConversion) {
    const std::vector<std::string> tokens{"0",
                                          "7",
                                          "10",
                                          "255",
                                          "256",
                                          "4294967295",
                                          "4294967296",
                                          "999999999999999999",
                                          "1000000000000000000",
                                          "9999999999999999999",
                                          "10000000000000000000",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "99999999999999999999",
                                          "123456789012345678901234567890",
                                          "-0",
                                          "-1",
                                          "-9223372036854775807",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "-9999999999999999999",
                                          "-18446744073709551616",
                                          "1.0",
                                          "1e0",
                                          "-1.5",
                                          "12E2",
                                          "0.5e-3"};
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        const Json v = read_json(token).take();
        // The expected kind is computed independently with std::from_chars on the digits after any
        // minus sign. A token is whole only when from_chars consumes every byte without overflow,
        // so "1.0" (stops at '.') and "18446744073709551616" (out of range) are not whole.
        const bool negative = token[0] == '-';
        const std::string digits = negative ? token.substr(1) : token;
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        const bool whole = ec == std::errc() && end == digits.data() + digits.size();
        if (whole && !negative) {
            ASSERT_TRUE(v.is_number_unsigned());
            EXPECT_EQ(v.get<std::uint64_t>(), magnitude);
        } else if (whole && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
            ASSERT_TRUE(v.is_number_integer() && !v.is_number_unsigned());
            EXPECT_EQ(v.get<std::int64_t>(), static_cast<std::int64_t>(0 - magnitude));
        } else {
            ASSERT_TRUE(v.is_number_float());
            // Comparing bit patterns rather than doubles tells -0.0 from 0.0 and checks that the
            // reader rounds exactly as std::stod does.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v.get<double>()), std::bit_cast<std::uint64_t>(std::stod(token)));
        }
    }
    // Inside arrays, nested and empty ones, the same values come back.
    const Json nested = read_json("[[], [0, [18446744073709551615, -3]], [1.0, []]]").take();
    std::string text;
    write_json_compact(text, nested);
    EXPECT_EQ(text, "[[],[0,[18446744073709551615,-3]],[1.0,[]]]");
}

TEST(JsonReader, StringsEscapesAndDuplicateKeys) {
    auto v = read_json(R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000","k":1,"k":2})").take();
    EXPECT_EQ(v["s"].get<std::string>(), std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
    EXPECT_EQ(v["k"], 2);
}

/// `value` with every packed array in it as the tree's array it stands for.
Json json_unpacked(const Json& value) {
    // A packed block either holds rows, each turned back into an array of unsigned numbers, or
    // holds numbers directly. Both become the unsigned integers the tree reader would have
    // produced for the same text, so the two readers' outcomes can be compared by their written
    // text.
    if (const auto packed = JsonPacked::of(value)) {
        Json out(Json::value_t::array);
        for (std::size_t i = 0; i < packed->size(); ++i) {
            if (packed->has_rows()) {
                Json row(Json::value_t::array);
                const JsonPacked r = packed->row(i);
                for (std::size_t k = 0; k < r.size(); ++k) row.push_back(std::uint64_t{r.number(k)});
                out.push_back(std::move(row));
            } else {
                out.push_back(std::uint64_t{packed->number(i)});
            }
        }
        return out;
    }
    if (value.is_array()) {
        Json out(Json::value_t::array);
        // Tree arrays and objects are rebuilt member by member, so packed blocks nested at any
        // depth are unpacked; scalars are returned unchanged.
        for (const Json& e : value) out.push_back(json_unpacked(e));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items()) out[key] = json_unpacked(member);
        return out;
    }
    return value;
}

// The packing reader (arrays of whole numbers a block each) reads every text as the tree reader
// does: the same faults at the same places, and the same value once its packed arrays are
// unpacked.
std::string packed_outcome(std::string_view text, JsonArrays arrays) {
    auto r = read_json(text, arrays);
    // The "fault: " prefix keeps a fault's text from matching a value whose compact writing
    // happens to read the same.
    if (!r.ok()) return "fault: " + r.error();
    std::string out;
    // Only the packed outcome is unpacked; the tree reader's value is written as it is.
    write_json_compact(out, arrays == JsonArrays::kPacked ? json_unpacked(r.value()) : r.value());
    return out;
}

TEST(JsonPackedReader, ReadsAsTheTreeReaderDoes) {
    // The list covers numbers either side of the byte and 32-bit limits, rows mixed with numbers
    // or deeper arrays, negatives, fractions, exponents, text numbers, malformed numbers inside
    // rows, cut-off rows and the depth limit reached through a packed row.
    std::vector<std::string> texts{
        "[0,1,255]",
        "[256,0]",
        "[0,256]",
        "[4294967295]",
        "[4294967296]",
        "[1,4294967296,2]",
        "[0, 1 ,\n 2 ]",
        "[]",
        "[[]]",
        "[[],[]]",
        "[[0,1],[1,2],[],[4294967295]]",
        "[[0,1],2]",
        "[[0,1],[2,-1]]",
        "[[0,1],[2,[3]]]",
        "[[[1]],[2]]",
        "[1,[2]]",
        "[1,\"x\"]",
        "[1,2.5]",
        "[1,2e3]",
        "[1,2E3]",
        "[1,-0]",
        "[-1,1]",
        "[1,1e400]",
        "[1,null,true,false,{}]",
        R"({"a":[1,2],"b":{"c":[[3],[4,5]]},"d":[]})",
        "[" + std::string(300, '7') + "]",
        "[00]",
        "[1,01]",
        "[[1,01]]",
        "[1,2",
        "[[1,2]",
        "[[1,2],",
        "[1,]",
        "[[1,]]",
        "[[1],]",
        "[1 2]",
        "[[1 2]]",
        "[12x]",
        "[[12x]]",
        "[1.]",
        "[[1.]]",
        "[1e]",
        "[-]",
        std::string(127, '[') + std::string(127, ']'),
        std::string(128, '['),
        std::string(126, '[') + "[1,2]" + std::string(126, ']'),
        std::string(127, '[') + "1" + std::string(127, ']'),
        "[" + std::string(126, '[') + "]",
    };
    // The fault table's texts too, each alone and inside an array of numbers and of rows.
    for (const char* text : {"{\"a\":1 \"b\":2}", "[tru]", "\"abc", "\"\\uD800\"", "@", "[,1]"}) {
        texts.push_back(text);
        // Each fault text is also placed after packed numbers and after packed rows, so that a
        // fault met partway through an array that was being packed is reported at the same place
        // as in the tree reader.
        texts.push_back(std::string("[1,2,") + text + "]");
        texts.push_back(std::string("[[1],[2],") + text + "]");
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(packed_outcome(text, JsonArrays::kPacked), packed_outcome(text, JsonArrays::kTree)) << text;
    }
}

TEST(JsonPackedReader, HoldsArraysOfWholeNumbersAsBlocks) {
    struct Case {
        const char* text;
        std::uint8_t subtype;  // 0: the tree's array
    };
    const Case cases[] = {
        {"[0,1,255]", kJsonPackedBytesSubtype},
        {"[0,256]", kJsonPackedWordsSubtype},
        {"[4294967295,0]", kJsonPackedWordsSubtype},
        {"[[0,1],[],[7]]", kJsonPackedRowsSubtype},
        {"[[]]", kJsonPackedRowsSubtype},
        {"[]", 0},
        {"[4294967296]", 0},
        {"[1,2.0]", 0},
        {"[[1],2]", 0},
        {"[[[1]]]", 0},
    };
    for (const Case& c : cases) {
        const Json v = read_json(c.text, JsonArrays::kPacked).take();
        EXPECT_EQ(v.is_binary() ? v.get_binary().subtype() : 0, c.subtype) << c.text;
        // An array that is expected to be packed must not come back as a tree array.
        EXPECT_FALSE(v.is_array() && c.subtype != 0) << c.text;
    }
    // Inside a tree's array each array that can be is packed on its own.
    const Json mixed = read_json("[[1,2],[[3]],7]", JsonArrays::kPacked).take();
    ASSERT_TRUE(mixed.is_array());
    EXPECT_TRUE(JsonPacked::of(mixed[0]));
    EXPECT_TRUE(JsonPacked::of(mixed[1])->has_rows());
    EXPECT_EQ(mixed[2], 7);
}

// Random texts of nested arrays of numbers (of every kind), objects, strings and literals, many
// cut short or with a byte changed: both readers agree on every one.
TEST(JsonPackedReader, AgreesWithTheTreeReaderOnRandomTexts) {
    // The fixed seed makes every run generate the same 4000 texts, so a failure can be reproduced.
    std::mt19937 rng(11);
    const char* const numbers[] = {"0",  "1",   "9",   "255", "256", "65535", "4294967295",          "4294967296",
                                   "-1", "1.5", "1e3", "01",  "-0",  "1e400", "18446744073709551616"};
    const std::function<std::string(int)> value = [&](int depth) -> std::string {
        // Past depth 4 only scalars are chosen (kinds 0 to 2), which bounds the nesting. Kind 0
        // picks among the first three small numbers so that packable arrays come up often; kind 1
        // picks from the whole list; kinds 3 to 5 make arrays and 6 makes objects.
        const unsigned kind = rng() % (depth > 4 ? 3 : 7);
        if (kind <= 1) return numbers[rng() % (kind == 0 ? 3 : std::size(numbers))];
        if (kind == 2) return std::string(rng() % 2 ? "\"s\"" : rng() % 2 ? "null" : "true");
        std::string out = kind == 6 ? "{" : "[";
        const unsigned n = rng() % 6;
        for (unsigned i = 0; i < n; ++i) {
            // About one separator in twenty is a space instead of a comma, which makes an
            // "expected `,`" fault.
            if (i) out += rng() % 20 ? "," : " ";
            if (kind == 6) out += "\"k" + std::to_string(i) + "\":";
            out += value(depth + 1);
        }
        return out + (kind == 6 ? "}" : "]");
    };
    for (int n = 0; n < 4000; ++n) {
        std::string text = value(0);
        if (rng() % 3 == 0) text.resize(rng() % (text.size() + 1));
        // The replacement byte is one of the 13 bytes of the literal, counting its terminating
        // zero byte, so a zero byte can also be put into the text.
        if (rng() % 3 == 0 && !text.empty()) text[rng() % text.size()] = "[],0x \"-9.e{"[rng() % 13];
        ASSERT_EQ(packed_outcome(text, JsonArrays::kPacked), packed_outcome(text, JsonArrays::kTree)) << text;
    }
}

// A large array of small numbers, as a batch's syndromes are written, is held in about a byte a
// value, where the tree holds 16 bytes a value; what the reading held at its peak is a small
// multiple of that, not of the tree.
TEST(JsonPackedReader, HugeArraysHoldAboutTheirBytes) {
    // The test is skipped in builds where allocations are not counted, since the meter could then
    // report nothing.
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    constexpr std::size_t kValues = 4000000;
    std::string text = "{\"flat\":[";
    // Every fourth value is 1 and the rest are 0, so all fit a byte; value 5 has 5 % 4 == 1, which
    // is why number(5) is 1.
    for (std::size_t i = 0; i < kValues; ++i) text += i % 4 == 1 ? "1," : "0,";
    text.back() = ']';
    text += ",\"rows\":[";
    for (std::size_t i = 0; i < kValues / 4; ++i) {
        text += '[';
        text += std::to_string(i);
        text += ',';
        text += std::to_string(i + 1);
        text += "],";
    }
    text.back() = ']';
    text += '}';
    std::optional<Result<Json>> read;
    MemoryMeter meter;
    {
        const CancelFlag flag(&meter);
        const CancelScope scope(flag);
        // The scope covers only the read_json call, so building the 4 MB-plus text is outside the
        // bracket it opens.
        read.emplace(read_json(text, JsonArrays::kPacked));
    }
    ASSERT_TRUE(read->ok());
    const Json& v = read->value();
    ASSERT_EQ(JsonPacked::of(v["flat"])->size(), kValues);
    EXPECT_EQ(JsonPacked::of(v["flat"])->number(5), 1u);
    ASSERT_EQ(JsonPacked::of(v["rows"])->size(), kValues / 4);
    // The last row, i = 999999, is [999999, 1000000], and its second number equals kValues / 4.
    EXPECT_EQ(JsonPacked::of(v["rows"])->row(kValues / 4 - 1).number(1), kValues / 4);
    // Held: 4 MB of bytes and 12 MB of rows (two words each and the end of each row).
    const double held_mb = static_cast<double>(meter.held()) / 1e6, peak_mb = static_cast<double>(meter.peak()) / 1e6;
    EXPECT_LT(held_mb, 16.5) << held_mb;
    // The peak may reach twice what is finally held, which allows for temporary growth of the
    // blocks during the read but stays far below the tree's 16 bytes per value.
    EXPECT_LT(peak_mb, 2 * 16.5) << peak_mb;
}

TEST(JsonPackedReader, AWatcherIsCalledAsTheReadingGoesAndMayStopIt) {
    std::string text = "[";
    // The text is 1 + 200000 bytes once the last comma becomes ']'.
    for (int i = 0; i < 100000; ++i) text += "1,";
    text.back() = ']';
    for (const bool packed : {false, true}) {
        JsonCursor cursor(text);
        if (packed) cursor.pack_arrays();
        std::vector<std::size_t> seen;
        cursor.watch(10000, [&] { seen.push_back(cursor.pos()); });
        (void)cursor.read_value();
        ASSERT_EQ(seen.size(), 20u) << packed;  // at 10,000 bytes and every 10,000 after, of 200,001
        // Calls happen only between elements, after at least another `every` bytes, so successive
        // positions are at least 10000 apart.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 10000u);
        JsonCursor stopped(text);
        if (packed) stopped.pack_arrays();
        // An exception thrown by the watcher is not caught by the reader: it leaves read_value,
        // which stops the read, and this holds for both the packed and the tree path.
        stopped.watch(50000, [] { throw std::runtime_error("stop"); });
        EXPECT_THROW((void)stopped.read_value(), std::runtime_error);
    }
}

}  // namespace
}  // namespace tarvex
