/*
 * Checks the environment parsers and setting readers against tables of cases. Each table row gives
 * an input text, or nullopt for an unset variable, and the result it must produce; a loop then
 * checks every row. The setting tests use ScopedEnv to set the variable for one loop iteration and
 * restore its earlier value when that iteration ends, so no case leaks into the next case or into
 * later tests. Doubles are compared with expect_same_double, so signed zeros and NaN are checked
 * exactly.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace tarvex {
namespace {

// kInf is the expected result both for an overflowing magnitude and for the inf and infinity
// words.
constexpr double kInf = std::numeric_limits<double>::infinity();

/// Sets (or, with nullopt, unsets) one variable for the life of the guard, then puts back
/// what was there before.
class ScopedEnv {
  public:
    // The old value is copied into a string before apply runs, because the pointer getenv returns
    // may be invalidated by a later setenv or unsetenv.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = std::string(old);
        apply(value);
    }
    // A copy would restore the same variable twice, and the second restore could overwrite a later
    // guard's value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // When the variable was unset at construction, saved_ is nullopt, so the destructor unsets it
    // again instead of leaving an empty value behind.
    ~ScopedEnv() { apply(saved_); }

  private:
    // A set but empty value differs from an unset variable, and the tables use both, so nullopt
    // must reach unsetenv rather than become an empty string.
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // name_ is borrowed rather than owned, so the caller's string must outlive the guard; every
    // caller here passes a literal.
    const char* name_;
    std::optional<std::string> saved_;
};

// Bitwise equality of doubles, so that -0.0 differs from +0.0 and NaN equals NaN of the same sign.
void expect_same_double(double got, double want) {
    // NaN compares unequal to itself, so a NaN expectation is checked with isnan instead of
    // EXPECT_EQ.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(got, want);
    }
    // This catches what == cannot: -0.0 == 0.0 holds, so the sign bit is checked separately, and
    // this also checks the sign of NaN.
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
}

TEST(EnvParseDecimalFloat, AcceptedTexts) {
    // Four hundred zeros shift the leading digit past both ends of the double range, whose
    // exponents run to about 308 upward and 324 downward. For example, "1" + zeros is 10^400,
    // which becomes inf, and "0." + zeros + "1" is 10^-401, which becomes 0.
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        double want;
    };
    // In the padded cases, leading zeros before the first nonzero digit do not move it, so "0" +
    // zeros + "1e400" is still 1e400, which becomes inf.
    const Case cases[] = {
        {"3", 3.0},
        {"+3", 3.0},
        {"-3", -3.0},
        {"0", 0.0},
        {"-0", -0.0},
        {"007", 7.0},
        {"-1.5e3", -1500.0},
        {"1.", 1.0},
        {"1.e2", 100.0},
        {".5", 0.5},
        {"-.5", -0.5},
        {"2.25", 2.25},
        {"1E3", 1000.0},
        {"1e+3", 1000.0},
        {"25e-2", 0.25},
        {"0.1", 0.1},
        // Correct rounding: 2^53 + 1 is halfway and goes to even; any trace beyond it goes up.
        {"9007199254740993", 9007199254740992.0},
        {"9007199254740993.00000000000000000000001", 9007199254740994.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-310", 1e-310},
        // Beyond the double range in either direction: infinity or zero with the sign kept.
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1.7976931348623159e308", kInf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"2.4e-324", 0.0},
        {"1e99999999999999999999999", kInf},
        {"-1e-99999999999999999999999", -0.0},
        {"0.00000000000000000000000000000000000000000000000001e360", kInf},
        {"100000000000000000000000000000000000000000000000000e-380", 0.0},
        // Where the leading digit sits decides the direction, not the sign of the exponent.
        {"1" + zeros, kInf},
        {"-1" + zeros + "e-50", -kInf},
        {"0." + zeros + "1", 0.0},
        {"." + zeros + "1e50", 0.0},
        {"0" + zeros + "1e-350", 0.0},
        {"0" + zeros + "1e400", kInf},
        {"0e99999999999999999999", 0.0},
        {"-0.0e-99999", -0.0},
        // The words, in any letter case.
        {"inf", kInf},
        {"+INF", kInf},
        {"-Infinity", -kInf},
        {"iNfInItY", kInf},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"-nan", -std::numeric_limits<double>::quiet_NaN()},
    };
    // SCOPED_TRACE adds the case text to any failure, and ASSERT_TRUE stops before *got is read
    // from an empty optional.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<double> got = parse_decimal_float(c.text);
        ASSERT_TRUE(got.has_value());
        expect_same_double(*got, c.want);
    }
}

// The refused texts cover empty or bare signs and points, a dangling exponent, white space on
// either side, hex and other radix forms, separators, truncated or parenthesised words, letter
// suffixes and non-ASCII bytes.
TEST(EnvParseDecimalFloat, RefusedTexts) {
    const char* const cases[] = {
        "",      ".",     "+",     "-",     "+-1",    "--1",      "1e",           "1e+", "e3",      "E3",
        ".e3",   "1.5.2", "1e3.5", "1e3e3", " 1",     "1 ",       "\t1",          "1\n", "1 e3",    "0x10",
        "0X1p3", "1p3",   "1,5",   "1_0",   "nan(1)", "nan()",    "infin",        "in",  "infinit", "+-inf",
        "inf ",  " nan",  "abc",   "1f",    "1d",     "\xD9\xA3", "\xEF\xBC\x91",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_decimal_float(text).has_value()) << '"' << text << '"';
    }
    // A NUL inside the text is not the end of it.
    EXPECT_FALSE(parse_decimal_float(std::string_view("1\0", 2)).has_value());
}

// Leading zeros and '+' do not count against the 64-bit limit: "+018446744073709551615" is still
// the maximum, while one more (…616) or one more digit is refused.
TEST(EnvParseUnsignedDecimal, AcceptedAndRefusedTexts) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"4", 4},
        {"+4", 4},
        {"0004", 4},
        {"65535", 65535},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"+018446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"184467440737095516150", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"++4", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4.", std::nullopt},
        {"4e0", std::nullopt},
        {"0x4", std::nullopt},
        {"\xD9\xA4", std::nullopt},
    };
    // Optionals compare directly, so a nullopt row passes only when the parser refuses the text.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_unsigned_decimal(c.text), c.want) << '"' << c.text << '"';
    }
}

// An empty value is set and valid, so it must come back as an empty string, unlike an unset
// variable.
TEST(EnvText, UnsetOrNotUtf8IsNothing) {
    struct Case {
        std::optional<std::string> value;
        bool valid;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},          // U+00E9
        {"\xE2\x82\xAC", true},      // U+20AC
        {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},      // U+E000, just above them
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\x80", false},             // a continuation byte alone
        {"a\xBF", false},
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xED\xBF\xBF", false},      // surrogate U+DFFF
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xE2\x82", false},  // cut short at the end
        {"\xE2\x82x", false},
        {"\xC3", false},
        {"\xF0\x9F\x98", false},
    };
    // One variable name serves every case, because each iteration's guard restores it before the
    // next iteration sets it.
    const char* const name = "TARVEX_TEST_ENV_TEXT";
    for (const Case& c : cases) {
        ScopedEnv env(name, c.value);
        std::optional<std::string> got = env_text(name);
        if (c.valid) {
            // A valid value must come back byte for byte, including its multi-byte sequences.
            EXPECT_EQ(got, c.value);
        } else {
            EXPECT_FALSE(got.has_value()) << (c.value ? *c.value : std::string("<unset>"));
        }
    }
}

// Only values above zero are kept: "0", "-0", "1e-400" (which rounds to zero), negatives, "-inf"
// and "nan" all give 2.0, while "1e400" gives +inf and is kept.
TEST(EnvBlossomKMult, PositiveDecimalOrDefault) {
    struct Case {
        std::optional<std::string> value;
        double want;
    };
    const Case cases[] = {
        {std::nullopt, 2.0}, {"3", 3.0},        {"+0.25", 0.25}, {"1e-300", 1e-300}, {"inf", kInf}, {"+Infinity", kInf},
        {"1e400", kInf},     {"0", 2.0},        {"-0", 2.0},     {"1e-400", 2.0},    {"-1", 2.0},   {"-inf", 2.0},
        {"nan", 2.0},        {"abc", 2.0},      {"", 2.0},       {" 3", 2.0},        {"3 ", 2.0},   {"0x3", 2.0},
        {"3\xFF", 2.0},      {"\xC0\xB3", 2.0},  // an overlong '3'
    };
    for (const Case& c : cases) {
        ScopedEnv env("TARVEX_BLOSSOM_K_MULT", c.value);
        // EXPECT_EQ is enough here because no expected value is NaN and inf equals inf.
        EXPECT_EQ(blossom_k_mult_setting(), c.want) << (c.value ? *c.value : std::string("<unset>"));
    }
}

// Only the exact texts "0" and "1" count, so "+1", "01" and padded forms give nothing.
TEST(EnvBlossomIntraPar, ExactlyZeroOrOne) {
    struct Case {
        std::optional<std::string> value;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"0", false},           {"1", true},
        {"", std::nullopt},           {"true", std::nullopt}, {"false", std::nullopt},
        {" 1", std::nullopt},         {"1 ", std::nullopt},   {"+1", std::nullopt},
        {"01", std::nullopt},         {"2", std::nullopt},    {"1\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_PAR", c.value);
        EXPECT_EQ(blossom_intra_par_setting(), c.want) << (c.value ? *c.value : std::string("<unset>"));
    }
}

// Values above kMaxIntraThreads are capped, so 65536 and 2^64-1 both give 65535; 2^64 fails to
// parse and gives 0.
TEST(EnvBlossomIntraThreads, UnsignedDecimalCappedOrZero) {
    struct Case {
        std::optional<std::string> value;
        std::size_t want;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {"4", 4},
        {"+4", 4},
        {"004", 4},
        {"1", 1},
        {"65535", 65535},
        {"65536", 65535},
        {"100000", 65535},
        {"18446744073709551615", 65535},
        {"18446744073709551616", 0},
        {"0", 0},
        {"-1", 0},
        {"4 ", 0},
        {" 4", 0},
        {"4.0", 0},
        {"", 0},
        {"four", 0},
        {"4\xFF", 0},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_THREADS", c.value);
        EXPECT_EQ(blossom_intra_threads_setting(), c.want) << (c.value ? *c.value : std::string("<unset>"));
    }
}

// The settings are read at every call, not once per process.
TEST(EnvBlossomSettings, ReadAgainAtEveryCall) {
    {
        // Each block's guard ends before the next block starts, so a reader that cached its first
        // value would return 5 and 3 for the second reads.
        ScopedEnv env("TARVEX_BLOSSOM_K_MULT", "5");
        EXPECT_EQ(blossom_k_mult_setting(), 5.0);
    }
    {
        ScopedEnv env("TARVEX_BLOSSOM_K_MULT", "7");
        EXPECT_EQ(blossom_k_mult_setting(), 7.0);
    }
    {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_THREADS", "3");
        EXPECT_EQ(blossom_intra_threads_setting(), 3u);
    }
    {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_THREADS", "6");
        EXPECT_EQ(blossom_intra_threads_setting(), 6u);
    }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// The device id has no cap: every value up to 2^64-1 is returned as given, and anything unparsable
// is 0.
TEST(EnvCudaDeviceId, UnsignedDecimalOrZero) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t want;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {"1", 1},
        {"+1", 1},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"-1", 0},
        {" 1", 0},
        {"1a", 0},
        {"", 0},
        {"+", 0},
        {"18446744073709551616", 0},
        {"1\xFF", 0},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TARVEX_CUDA_DEVICE_ID", c.value);
        // An unset case prints as "<unset>" so that it can be told apart from an empty value in
        // the failure message.
        EXPECT_EQ(cuda_device_id_setting(), c.want) << (c.value ? *c.value : std::string("<unset>"));
    }
}

}  // namespace
}  // namespace tarvex
