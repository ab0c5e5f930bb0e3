/*
 * Tests the strict JSON reader and the writers through read_json, json_float_text,
 * append_json_string and the compact, pretty and pretty-escaped writers. The tests check the exact
 * fault texts and positions, the depth limit, which kind each number token becomes, number texts
 * beyond the double range, string escapes and duplicate keys. They also check that float text
 * reads back bit for bit, and that written text matches a reference rule applied byte by byte. The
 * random inputs come from fixed seeds, so each run sees the same cases.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

// Reads with the default tree arrays and returns the fault text, or "no fault" so that a text that
// reads cleanly still fails the comparison visibly.
std::string fault_of(std::string_view text) {
    auto r = read_json(text);
    return r.ok() ? std::string("no fault") : r.error();
}

// Columns count the bytes of the line up to the stop; for "{\"a\":1" six bytes are taken before
// the end, giving column 6, and after a newline the column restarts at 0 on the next line.
TEST(JsonReader, FaultTextsAndPositions) {
    struct Case {
        std::string text, want;
    };
    // In the last two cases the outermost container is level 1. So 128 '[' fail at the 128th byte,
    // and after the 5 bytes of "{\"a\":" the 127th '[' is level 128 and fails at column 5 + 127 =
    // 132.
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

// 127 nested arrays fill the limit exactly. 126 objects plus the innermost empty array also make
// 127 levels.
TEST(JsonReader, DepthLimitAllowsExactly127Levels) {
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    ASSERT_TRUE(read_json(deep).ok());
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 126; ++i) s += "{\"k\":";
        s += "[]";
        for (int i = 0; i < 126; ++i) s += "}";
        return s;
    }();
    EXPECT_TRUE(read_json(objects).ok());
}

// 18446744073709551616 is 2^64, one past the unsigned range, so it becomes a float.
// -9223372036854775809 is one below the signed minimum and also becomes a float.
TEST(JsonReader, NumbersKeepTheirKind) {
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
    // Minus zero cannot be held as an integer, so it becomes the float -0.0 with its sign bit set.
    EXPECT_TRUE(v[6].is_number_float() && std::signbit(v[6].get<double>()));
    EXPECT_TRUE(v[7].is_number_float());
    EXPECT_TRUE(v[8].is_number_float());
    // 1e-400 underflows to zero; the next element keeps the minus sign as -0.0.
    EXPECT_EQ(v[9].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(v[10].get<double>()));
}

// A number too large for a double is kept as the text it was written in: no reader of numbers
// takes it, and the writers write it back as it stood.
TEST(JsonReader, NumbersBeyondTheDoubleRangeKeepTheirText) {
    const std::string nines(400, '9');
    // 1.8e308 lies just above the largest double (about 1.7976931348623157e308), so it is kept as
    // text like the others; 1e-400 instead underflows to a float zero.
    const std::string text = "[1e400, -1E+999, " + nines + ", 1.8e308, 1e-400, {\"k\": [2e308]}]";
    const Json v = read_json(text).take();
    for (const auto& [index, want] :
         std::vector<std::pair<int, std::string>>{{0, "1e400"}, {1, "-1E+999"}, {2, nines}, {3, "1.8e308"}}) {
        EXPECT_FALSE(v[index].is_number()) << want;
        EXPECT_EQ(json_number_text(v[index]), std::optional<std::string_view>(want));
    }
    EXPECT_TRUE(v[4].is_number_float());  // too small: zero
    EXPECT_FALSE(json_number_text(v[4]));
    EXPECT_FALSE(json_number_text(Json::binary({'1'})));  // a binary value of another kind
    std::string compact, pretty;
    write_json_compact(compact, v);
    // The underflowed element comes back as 0.0, not as its original text, because only numbers
    // too large keep their text.
    EXPECT_EQ(compact, "[1e400,-1E+999," + nines + ",1.8e308,0.0,{\"k\":[2e308]}]");
    write_json_pretty(pretty, v[5]);
    EXPECT_EQ(pretty, "{\n  \"k\": [\n    2e308\n  ]\n}");
    std::string escaped;
    write_json_pretty_escaped(escaped, v[5]);
    // Each newline, quote and backslash of the pretty text appears escaped here.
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
    // The expected kind is worked out separately with from_chars on the unsigned digits. whole
    // means every byte parsed as a digit and the value fit in 64 bits, so "1.0" (stops at '.') and
    // "99999999999999999999" (out of range) are not whole.
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        const Json v = read_json(token).take();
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
            // 0 - magnitude wraps in unsigned arithmetic, and the cast gives the negative value;
            // for magnitude 2^63 it gives the int64 minimum.
            EXPECT_EQ(v.get<std::int64_t>(), static_cast<std::int64_t>(0 - magnitude));
        } else {
            ASSERT_TRUE(v.is_number_float());
            // Floats are compared as bit patterns so that the sign of zero and the last bit of the
            // mantissa both count.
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
    // The length 16 is given explicitly because of the trailing NUL: nine one-byte characters, two
    // bytes for é, four for the emoji and one NUL.
    EXPECT_EQ(v["s"].get<std::string>(), std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
    // Of two equal keys the later member's value is kept.
    EXPECT_EQ(v["k"], 2);
}

TEST(JsonFloatText, ShortestRoundTripForms) {
    struct Case {
        double value;
        const char* want;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123456.7, "123456.7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {2.0 / 3.0, "0.6666666666666666"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_float_text(c.value), c.want) << c.want;
}

TEST(JsonFloatText, ReadsBackBitForBit) {
    // Random 64-bit patterns cover subnormals, extremes and ordinary values alike; non-finite ones
    // are skipped because they are written as "null".
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        const auto back = read_json(json_float_text(d));
        ASSERT_TRUE(back.ok()) << json_float_text(d);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value().get<double>()), std::bit_cast<std::uint64_t>(d))
            << json_float_text(d);
    }
}

TEST(JsonWriter, CompactAndPrettyForms) {
    const Json v = read_json(R"({"b":[1,{},-3,2.5,null,true],"a":[],"c":"x\"\\\u0001\u001f\n\u007f é"})").take();
    std::string compact;
    write_json_compact(compact, v);
    // The keys come out as a, b, c because Json trees keep members in ascending key order, not in
    // the order of the text. 0x7f and the UTF-8 bytes of é pass through unescaped.
    EXPECT_EQ(compact, "{\"a\":[],\"b\":[1,{},-3,2.5,null,true],\"c\":\"x\\\"\\\\\\u0001\\u001f\\n\x7f \xC3\xA9\"}");
    std::string pretty;
    write_json_pretty(pretty, v);
    EXPECT_EQ(pretty,
              "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {},\n    -3,\n    2.5,\n    null,\n    true\n  ],\n"
              "  \"c\": \"x\\\"\\\\\\u0001\\u001f\\n\x7f \xC3\xA9\"\n}");
    // Ordered trees keep their insertion order.
    OrderedJson ordered;
    ordered["z"] = 1;
    // A NaN in an ordered tree is written as null, like any non-finite double.
    ordered["a"] = std::numeric_limits<double>::quiet_NaN();
    std::string text;
    write_json_pretty(text, ordered);
    EXPECT_EQ(text, "{\n  \"z\": 1,\n  \"a\": null\n}");
}

/// The string writer's rule, byte by byte.
std::string escaped_reference(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The table is indexed by byte values 0..13 and holds the named escapes for 8, 9, 10, 12
        // and 13.
        static const char* const kNamed[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, "\\b",   "\\t",   "\\n",   nullptr, "\\f",   "\\r"};
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 14 && kNamed[c] != nullptr) {
            out += kNamed[c];
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

TEST(JsonWriter, StringsEscapeExactlyTheirSpecialBytes) {
    std::vector<std::string> texts{"", "plain text without escapes", "\"", "\\", "\n\n", std::string(1, '\0')};
    // Every byte value is placed between plain bytes so that each escape is checked in context.
    for (int c = 0; c < 256; ++c) texts.push_back("ab" + std::string(1, static_cast<char>(c)) + "cd");
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        std::string t(rng() % 40, ' ');
        // About a quarter of the bytes come from 0..0x23, a range that includes every control byte
        // and the double quote, so escapes appear often in the random strings.
        for (char& ch : t) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 0x24 + '\0' : rng() % 256);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        // The output starts with "prefix" to check that append_json_string appends without
        // clearing what is already there.
        std::string out = "prefix";
        append_json_string(out, t);
        EXPECT_EQ(out, "prefix" + escaped_reference(t));
    }
}

TEST(JsonWriter, PrettyIndentsDeepLevels) {
    // 45 levels reach an indent of 2 * 45 = 90 spaces before the innermost 1.
    constexpr int kDepth = 45;  // indents of up to 90 spaces
    Json v = 1;
    for (int d = 0; d < kDepth; ++d) v = Json::array({std::move(v)});
    std::string expected;
    for (int d = 0; d < kDepth; ++d) expected += std::string(2 * d, ' ') + "[\n";
    expected += std::string(2 * kDepth, ' ') + "1";
    for (int d = kDepth - 1; d >= 0; --d) {
        expected += '\n';
        expected.append(2 * d, ' ');
        expected += ']';
    }
    std::string text;
    write_json_pretty(text, v);
    EXPECT_EQ(text, expected);
}

TEST(JsonWriter, PrettyEscapedIsTheStringFormOfThePrettyText) {
    const char* const values[] = {"null",
                                  "[]",
                                  "{}",
                                  "-0.0",
                                  "[1,[2,[3,{}]]]",
                                  R"("a\"b\\c\n\u0001\u001f é")",
                                  R"({"k\"ey\n":{"":[true,false,1.5e-7,"\t"]},"plain":"text"})"};
    for (const char* value_text : values) {
        const Json v = read_json(value_text).take();
        // got starts with '[' to check that the escaped writer appends. Below, substr(1) drops
        // that byte, and want loses the quotes that append_json_string adds around the pretty
        // text.
        std::string pretty, want, got = "[";
        write_json_pretty(pretty, v);
        append_json_string(want, pretty);
        write_json_pretty_escaped(got, v);
        EXPECT_EQ(got.substr(1), want.substr(1, want.size() - 2)) << value_text;
    }
}

}  // namespace
}  // namespace tarvex
