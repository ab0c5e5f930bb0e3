/*
 * Drives the safetensors reader and writer through files held in memory. file_with builds a file
 * from header text, a little-endian length and zero data bytes, and open_error opens it through a
 * MemorySource, giving the failure text or "" on success. The tests cover the dtype name table,
 * the writer's layout read back through a Reader, the writer's refusals, a table of malformed
 * files that must each be refused, edge cases the format allows, limits checked from the length
 * field alone, and failures from the operating system.
 */
#include "neural/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarvex::safetensors {
namespace {

std::vector<std::byte> bytes_of(const std::string& s) {
    std::vector<std::byte> out(s.size());
    // memcpy is skipped for an empty string, since the data pointer of an empty vector may be
    // null.
    if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
    return out;
}

/// A file: the 8-byte length of `header`, the header, then `data_bytes` zero bytes.
std::vector<std::byte> file_with(const std::string& header, std::size_t data_bytes) {
    std::vector<std::byte> out(8);
    const std::uint64_t n = header.size();
    // Byte i holds bits 8i to 8i+7 of the length, so a header "{}" gives the bytes
    // 2,0,0,0,0,0,0,0.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((n >> (8 * i)) & 0xFF);
    const std::vector<std::byte> h = bytes_of(header);
    out.insert(out.end(), h.begin(), h.end());
    // resize appends zero bytes, which become the data part.
    out.resize(out.size() + data_bytes);
    return out;
}

/// Opens an in-memory file; the failure text, or "" when it opened.
std::string open_error(const std::vector<std::byte>& file, Reader* reader = nullptr) {
    Reader local;
    // A caller's reader keeps the opened header for later checks; without one the result is
    // dropped.
    Reader& r = reader ? *reader : local;
    auto failure = Reader::open(std::make_unique<MemorySource>(file), r);
    if (!failure) return "";
    // An in-memory source can only fail on its contents, so every failure here must be kFormat.
    EXPECT_EQ(failure->kind, ReadFailure::Kind::kFormat);
    // An empty message is replaced so that a failed open can never look like success, which is "".
    return failure->message.empty() ? "(empty message)" : failure->message;
}

TEST(SafeTensors, EveryDtypeNameOfTheFormat) {
    // The names follow the enum's order, and each must parse and print back byte for byte.
    const char* names[] = {"BOOL",    "F4",          "F6_E2M3",     "F6_E3M2", "U8",  "I8",  "F8_E5M2", "F8_E4M3",
                           "F8_E8M0", "F8_E4M3FNUZ", "F8_E5M2FNUZ", "I16",     "U16", "F16", "BF16",    "I32",
                           "U32",     "F32",         "C64",         "F64",     "I64", "U64"};
    for (const char* n : names) {
        const auto d = parse_dtype(n);
        ASSERT_TRUE(d) << n;
        EXPECT_EQ(dtype_name(*d), n);
    }
    // Lowercase and a trailing space are refused, which shows the comparison is exact.
    EXPECT_FALSE(parse_dtype("f64"));
    EXPECT_FALSE(parse_dtype("F64 "));
    EXPECT_EQ(dtype_bits(*parse_dtype("F4")), 4u);
    EXPECT_EQ(dtype_bits(*parse_dtype("C64")), 64u);
}

TEST(SafeTensors, WriterLayoutAndReadBack) {
    std::vector<TensorEntry> tensors = {
        {"b", Dtype::kF64, {2}, std::vector<std::byte>(16, std::byte{1})},
        {"a", Dtype::kU8, {3}, std::vector<std::byte>(3, std::byte{2})},
        {"c", Dtype::kF32, {1, 1}, std::vector<std::byte>(4, std::byte{3})},
    };
    // The quote in the metadata value checks that the writer escapes strings in the JSON.
    const auto file = serialize(tensors, std::map<std::string, std::string>{{"k", "v\"q"}});
    ASSERT_TRUE(file.ok()) << file.error();
    const std::vector<std::byte>& f = file.value();
    std::uint64_t n = 0;
    // The length is read little-endian, from byte 7 down to byte 0.
    for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(f[i]);
    EXPECT_EQ(n % 8, 0u);
    const std::string header(reinterpret_cast<const char*>(f.data()) + 8, n);
    // Wider elements first, then names in byte order.
    const std::string want =
        "{\"__metadata__\":{\"k\":\"v\\\"q\"},"
        "\"b\":{\"dtype\":\"F64\",\"shape\":[2],\"data_offsets\":[0,16]},"
        "\"c\":{\"dtype\":\"F32\",\"shape\":[1,1],\"data_offsets\":[16,20]},"
        "\"a\":{\"dtype\":\"U8\",\"shape\":[3],\"data_offsets\":[20,23]}}";
    // Only the prefix is compared, because padding spaces follow it up to n.
    EXPECT_EQ(header.substr(0, want.size()), want);
    EXPECT_EQ(f.size(), 8 + n + 23);

    Reader r;
    ASSERT_EQ(open_error(f, &r), "");
    ASSERT_TRUE(r.header().metadata);
    EXPECT_EQ(r.header().metadata->at("k"), "v\"q");
    const TensorInfo* c = r.find("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dtype, Dtype::kF32);
    EXPECT_EQ(c->shape, (std::vector<std::uint64_t>{1, 1}));
    TensorBytes data;
    // read returns an empty optional on success.
    ASSERT_FALSE(r.read(*c, data));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data.data()[0], std::byte{3});
    // The copy sits where it would in an 8-byte aligned image of the file.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.data()) % 8, (8 + n + 16) % 8);
    EXPECT_EQ(r.find("d"), nullptr);
}

TEST(SafeTensors, WriterRefusals) {
    // The lambda is true when serialize fails.
    auto refuse = [](std::vector<TensorEntry> t) { return !serialize(std::move(t), std::nullopt).ok(); };
    // F64 with shape [2] needs 16 bytes, but only 8 are given.
    EXPECT_TRUE(refuse({{"x", Dtype::kF64, {2}, std::vector<std::byte>(8)}}));
    EXPECT_TRUE(refuse({{"x", Dtype::kU8, {1}, {std::byte{0}}}, {"x", Dtype::kU8, {1}, {std::byte{0}}}}));
    EXPECT_TRUE(refuse({{"__metadata__", Dtype::kU8, {1}, {std::byte{0}}}}));
    EXPECT_TRUE(refuse({{"\xff", Dtype::kU8, {1}, {std::byte{0}}}}));
    // Three F4 elements take 12 bits, which is not a whole number of bytes. Four take 16 bits,
    // exactly the 2 bytes given, so that case is accepted.
    EXPECT_TRUE(refuse({{"x", Dtype::kF4, {3}, std::vector<std::byte>(2)}}));  // 12 bits
    EXPECT_FALSE(refuse({{"x", Dtype::kF4, {4}, std::vector<std::byte>(2)}}));
    // A tensor with no elements and no bytes is accepted.
    const auto no_metadata = serialize({{"x", Dtype::kU8, {0}, {}}}, std::nullopt);
    ASSERT_TRUE(no_metadata.ok());
    const std::string text(reinterpret_cast<const char*>(no_metadata.value().data()) + 8, 8);
    // Without metadata, the header opens directly with the first tensor's name.
    EXPECT_EQ(text.substr(0, 5), "{\"x\":");
}

TEST(SafeTensors, MalformedFilesAreRefusedWithAMessage) {
    // A valid U8 tensor of 2 elements at bytes 0..2, reused to build duplicate, overlap and length
    // cases.
    const std::string ok_entry = "\"t\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[0,2]}";
    struct Case {
        const char* what;
        std::vector<std::byte> file;
    };
    std::vector<Case> cases = {
        {"empty file", {}},
        {"shorter than the length", std::vector<std::byte>(7)},
        {"header past the end", file_with("{}", 0)},
        {"empty header", file_with("", 0)},
        {"not an object", file_with("[]", 0)},
        {"leading space", file_with(" {}", 0)},
        {"not JSON", file_with("{,}", 0)},
        {"truncated JSON", file_with("{\"t\":{\"dtype\"", 0)},
        {"trailing garbage", file_with("{}x", 0)},
        {"trailing NUL", file_with(std::string("{}\0", 3), 0)},
        {"bad UTF-8", file_with("{\"\xff\":1}", 0)},
        {"unknown dtype", file_with("{\"t\":{\"dtype\":\"F65\",\"shape\":[2],\"data_offsets\":[0,2]}}", 2)},
        {"missing field", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[2]}}", 2)},
        {"unknown field", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[0,2],\"x\":1}}", 2)},
        {"duplicate field",
         file_with("{\"t\":{\"dtype\":\"U8\",\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[0,2]}}", 2)},
        {"duplicate tensor", file_with("{" + ok_entry + "," + ok_entry + "}", 2)},
        {"duplicate metadata", file_with("{\"__metadata__\":{},\"__metadata__\":{}}", 0)},
        {"metadata not strings", file_with("{\"__metadata__\":{\"a\":1}}", 0)},
        {"metadata null", file_with("{\"__metadata__\":null}", 0)},
        {"negative size", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[-2],\"data_offsets\":[0,2]}}", 2)},
        {"float size", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[2.0],\"data_offsets\":[0,2]}}", 2)},
        {"size beyond 64 bits",
         file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[18446744073709551616],\"data_offsets\":[0,2]}}", 2)},
        {"shape product overflows",
         file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[4294967296,4294967296],\"data_offsets\":[0,0]}}", 0)},
        {"byte count overflows",
         file_with("{\"t\":{\"dtype\":\"F64\",\"shape\":[4611686018427387904],\"data_offsets\":[0,0]}}", 0)},
        {"nested shape", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[[2]],\"data_offsets\":[0,2]}}", 2)},
        {"three offsets", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[0,2,2]}}", 2)},
        {"one offset", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[0]}}", 2)},
        {"offsets backwards", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[2,0]}}", 2)},
        {"range does not match shape", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[3],\"data_offsets\":[0,2]}}", 2)},
        {"hole at the start", file_with("{\"t\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[1,3]}}", 3)},
        {"data past the last tensor", file_with("{" + ok_entry + "}", 3)},
        {"data missing", file_with("{" + ok_entry + "}", 1)},
        {"overlap", file_with("{" + ok_entry + ",\"u\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[1,3]}}", 3)},
        {"sub-byte tensor", file_with("{\"t\":{\"dtype\":\"F4\",\"shape\":[3],\"data_offsets\":[0,1]}}", 1)},
        {"deep nesting", file_with(std::string(100000, '[') + std::string(100000, ']'), 0)},
        {"deep nesting in a value", file_with("{\"t\":" + std::string(5000, '[') + std::string(5000, ']') + "}", 0)},
        {"huge header length", file_with("{}", 0)},
    };
    // The last case claims a header of 2^64 − 1 bytes.
    for (int i = 0; i < 8; ++i) cases.back().file[i] = std::byte{0xFF};
    // "header past the end" claims 3 bytes more than it has.
    cases[2].file[0] = std::byte{5};
    // Each case must give a non-empty message, and open_error also checks that it is a format
    // failure.
    for (const Case& c : cases) EXPECT_NE(open_error(c.file), "") << c.what;

    // What the format allows: an empty header object, empty tensors sharing an offset, a
    // rank-0 tensor, trailing spaces, metadata strings, escapes in names.
    const std::vector<std::string> fine = {
        "{}",
        "{}       ",
        "{\"a\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[0,0]},"
        "\"b\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[0,2]},"
        "\"c\":{\"dtype\":\"U8\",\"shape\":[2,0],\"data_offsets\":[2,2]}}",
        "{\"s\":{\"shape\":[],\"data_offsets\":[0,8],\"dtype\":\"F64\"},\"__metadata__\":{\"x\":\"y\"}}",
        "{\"\\u00e9\\n\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1]}}",
    };
    // Data lengths that match each header above: 2 for b's range, 8 for the rank-0 F64, 1 for the
    // single U8.
    const std::size_t data[] = {0, 0, 2, 8, 1};
    for (std::size_t i = 0; i < fine.size(); ++i) EXPECT_EQ(open_error(file_with(fine[i], data[i])), "") << fine[i];
}

TEST(SafeTensors, LimitsAreCheckedBeforeAnythingIsRead) {
    // A length above the limit is refused from the first 8 bytes, whatever follows.
    std::vector<std::byte> file(8);
    // One past the limit, 100000001, stored in a file that is only the 8-byte length field.
    const std::uint64_t n = kMaxHeaderBytes + 1;
    for (int i = 0; i < 8; ++i) file[i] = static_cast<std::byte>((n >> (8 * i)) & 0xFF);
    // The exact message shows the length is refused before the missing header is noticed.
    EXPECT_EQ(open_error(file), "header length 100000001 is above the limit of 100000000 bytes");
    // Three bytes cannot hold the 8-byte length field.
    EXPECT_EQ(open_error(std::vector<std::byte>(3)), "file of 3 bytes is shorter than its header length field");
}

TEST(SafeTensors, MissingFilesAreSystemErrors) {
    Reader r;
    auto failure = Reader::open_file("/nonexistent/tarvex/file", r);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ReadFailure::Kind::kIo);
    // A missing path is a kIo failure carrying the system's text for the error.
    EXPECT_EQ(failure->message, "No such file or directory");
    // A device has no size to read: it is refused as too short, without blocking.
    failure = Reader::open_file("/dev/zero", r);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ReadFailure::Kind::kFormat);
}

}  // namespace
}  // namespace tarvex::safetensors
