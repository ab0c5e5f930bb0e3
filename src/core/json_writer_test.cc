/*
 * Tests for the JSON writers. They check the float text at the edges of its plain range and that
 * it reads back bit for bit through read_json. They compare the compact and indented forms with
 * literal text and string escaping with a byte-by-byte reference. They also check that the escaped
 * indented form equals the indented text put through append_json_string, and that packed arrays
 * are written exactly as the trees they stand for.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json_cursor.h"

namespace tarvex {
namespace {

TEST(JsonFloatText, ShortestRoundTripForms) {
    struct Case {
        double value;
        const char* want;
    };
    // The cases sit on both edges of the plain range: 1e15 has exponent 15, so point is 16, which
    // is at least its one digit, giving "1", fifteen zeros and ".0"; 1e16 has exponent 16 and
    // takes the exponent form; 0.00001 (exponent -5) stays plain while 1e-6 does not.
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
    // The fixed seed makes failures repeatable; raw bit patterns reach subnormals and extreme
    // exponents, and non-finite patterns are skipped because their text "null" does not read back
    // as a double.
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
    EXPECT_EQ(compact, "{\"a\":[],\"b\":[1,{},-3,2.5,null,true],\"c\":\"x\\\"\\\\\\u0001\\u001f\\n\x7f \xC3\xA9\"}");
    std::string pretty;
    write_json_pretty(pretty, v);
    EXPECT_EQ(pretty,
              "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {},\n    -3,\n    2.5,\n    null,\n    true\n  ],\n"
              "  \"c\": \"x\\\"\\\\\\u0001\\u001f\\n\x7f \xC3\xA9\"\n}");
    // Ordered trees keep their insertion order.
    OrderedJson ordered;
    ordered["z"] = 1;
    // A NaN member goes through json_float_text and comes out as null.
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
        // Indexed by byte up to 13: only 8, 9, 10, 12 and 13 have two-character escapes.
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
    // Every byte value between ordinary bytes, so each escape is also checked against its
    // neighbours.
    for (int c = 0; c < 256; ++c) texts.push_back("ab" + std::string(1, static_cast<char>(c)) + "cd");
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        std::string t(rng() % 40, ' ');
        // About a quarter of the bytes come from 0..0x23, which holds every control character and
        // the double quote.
        for (char& ch : t) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 0x24 + '\0' : rng() % 256);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        // The prefix checks that the writer only appends, since append_json_escaped resizes from
        // the current end.
        std::string out = "prefix";
        append_json_string(out, t);
        EXPECT_EQ(out, "prefix" + escaped_reference(t));
    }
}

TEST(JsonWriter, PrettyIndentsDeepLevels) {
    constexpr int kDepth = 45;  // indents of up to 90 spaces
    Json v = 1;
    // Wraps 1 in 45 single-element arrays, giving indents of up to 90 spaces.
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
        // got starts with "[" so the escaped writer must append after existing text; substr(1)
        // drops it, and want loses its two quotes.
        std::string pretty, want, got = "[";
        write_json_pretty(pretty, v);
        append_json_string(want, pretty);
        write_json_pretty_escaped(got, v);
        EXPECT_EQ(got.substr(1), want.substr(1, want.size() - 2)) << value_text;
    }
}

// The writers write a packed array as the array it stands for, in every form.
TEST(JsonPackedWriter, WritesAsTheTreeIsWritten) {
    std::mt19937 rng(5);
    std::vector<std::string> texts{"[0]",  "[255,0,1,10,100]", "[4294967295,256,0]",
                                   "[[]]", "[[],[1],[0,2]]",   R"({"a":[1,2],"b":[[3,300],[]],"c":[{"d":[5]}]})"};
    for (int n = 0; n < 50; ++n) {
        std::string t = "{\"v\":[";
        // One in three arrays holds values below 100000 and the rest only 0 and 1, so one-digit
        // and wider numbers are both sized.
        const unsigned count = 1 + rng() % 300, scale = rng() % 3 == 0 ? 100000 : 2;
        for (unsigned i = 0; i < count; ++i) t += std::to_string(rng() % scale) + ",";
        // count is at least 1, so a trailing comma always exists to become ']'.
        t.back() = ']';
        t += "}";
        texts.push_back(t);
    }
    for (const std::string& text : texts) {
        // The same text read as packed arrays and as a plain tree must give identical output in
        // all three forms.
        const Json packed = read_json(text, JsonArrays::kPacked).take(), tree = read_json(text).take();
        for (int form = 0; form < 3; ++form) {
            std::string got = "head", want = "head";
            const auto write = [&](std::string& out, const Json& v) {
                if (form == 0) write_json_compact(out, v);
                if (form == 1) write_json_pretty(out, v);
                if (form == 2) write_json_pretty_escaped(out, v);
            };
            write(got, packed);
            write(want, tree);
            EXPECT_EQ(got, want) << form << " " << text;
        }
    }
}

}  // namespace
}  // namespace tarvex
