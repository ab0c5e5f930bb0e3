// Reader and writer of the safetensors tensor-file format: an 8-byte little-endian header
// length N, N bytes of JSON header (a map from tensor name to dtype, shape and the byte range
// of its data, plus an optional `__metadata__` map of strings), then the data of all tensors.
//
// A file is outside input, so the reader distrusts every number in it: the header length is
// checked against a fixed limit and the file before anything is allocated for it, the JSON is
// read by a strict schema that stops at the first value out of place (which also bounds its
// nesting), shape products and byte counts are overflow-checked, every tensor's byte range must
// match its shape and dtype, and the ranges must tile the data exactly. Files are read with
// ordinary reads, never mapped (a file truncated while mapped kills the reading process), and a
// tensor's bytes are read only when it is fetched, so memory follows what the caller asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace tarvex::safetensors {

/// Largest accepted header, in bytes.
inline constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

/// Element types of the format, with their names in files.
enum class Dtype : std::uint8_t {
    kBool,
    kF4,
    kF6E2M3,
    kF6E3M2,
    kU8,
    kI8,
    kF8E5M2,
    kF8E4M3,
    kF8E8M0,
    kF8E4M3Fnuz,
    kF8E5M2Fnuz,
    kI16,
    kU16,
    kF16,
    kBF16,
    kI32,
    kU32,
    kF32,
    kC64,
    kF64,
    kI64,
    kU64,
};

/// "F64", "BF16", "F8_E4M3", ...
std::string_view dtype_name(Dtype dtype);
/// The dtype of a name as written in files (compared byte for byte), if the format has it.
std::optional<Dtype> parse_dtype(std::string_view name);
/// Bits per element (4 for F4, 6 for the F6 kinds, 8 for BOOL).
unsigned dtype_bits(Dtype dtype);

/// One tensor as the header describes it; the offsets are relative to the start of the data.
struct TensorInfo {
    Dtype dtype = Dtype::kF64;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

/// A parsed and validated header.
struct Header {
    /// Tensors by name (ascending byte order).
    std::map<std::string, TensorInfo> tensors;
    /// The `__metadata__` map, when the header has one.
    std::optional<std::map<std::string, std::string>> metadata;
    /// Header length N as stored (padding included); the data start at file offset 8 + N.
    std::uint64_t header_bytes = 0;
    /// Length of the data that follow the header.
    std::uint64_t data_bytes = 0;
};

/// Why reading failed: the operating system (kIo, its own text) or the contents (kFormat).
struct ReadFailure {
    enum class Kind : std::uint8_t { kIo, kFormat };
    Kind kind = Kind::kFormat;
    std::string message;
};

/// Where the bytes of a file come from: a file read with ordinary reads, or memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    /// Total length in bytes.
    virtual std::uint64_t size() const = 0;
    /// Fills `out` with the bytes at `offset`; the range lies within size().
    virtual std::optional<ReadFailure> read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
};

/// Bytes held by the caller for as long as the source is used.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::optional<ReadFailure> read_at(std::uint64_t offset, std::span<std::byte> out) override;

  private:
    std::span<const std::byte> bytes_;
};

/// A tensor's bytes in a buffer whose first byte sits at the same offset from an 8-byte
/// boundary as it does in the file (whose first byte is taken as 8-byte aligned), so an
/// alignment check sees what a reader of the whole file in aligned memory would see.
class TensorBytes {
  public:
    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    friend class Reader;
    std::unique_ptr<std::uint64_t[]> storage_;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

/// An opened file: its validated header and the source of its data.
class Reader {
  public:
    /// Reads the length field and the header through `source` and validates them against its
    /// size; no tensor data are read yet.
    static std::optional<ReadFailure> open(std::unique_ptr<ByteSource> source, Reader& out);
    /// Opens the file at `path` for reading (kIo with the system's text when that fails).
    static std::optional<ReadFailure> open_file(const std::string& path, Reader& out);

    const Header& header() const { return header_; }
    /// The tensor named `name`, or null.
    const TensorInfo* find(std::string_view name) const;
    /// Reads the bytes of `tensor` (one of this reader's) into `out`.
    std::optional<ReadFailure> read(const TensorInfo& tensor, TensorBytes& out);

  private:
    std::unique_ptr<ByteSource> source_;
    Header header_;
};

/// Parses header text (the N bytes after the length field) for a file whose data part is
/// `data_bytes` long. Format failures only.
Result<Header> parse_header(std::span<const std::byte> text, std::uint64_t data_bytes);

/// One tensor handed to the writer: its bytes, little-endian, row-major.
struct TensorEntry {
    std::string name;
    Dtype dtype = Dtype::kF64;
    std::vector<std::uint64_t> shape;
    std::vector<std::byte> bytes;
};

/// The bytes of a file holding `tensors` and, when given, a `__metadata__` map. The header is
/// compact JSON: `__metadata__` first, then the tensors in the order of their data, each as
/// {"dtype", "shape", "data_offsets"}; it is padded with spaces to a multiple of 8 bytes. The
/// data are laid out by descending element width, then ascending byte order of the names.
/// Duplicate or reserved names, names that are not UTF-8, and bytes that do not match a
/// tensor's shape and dtype give a message.
Result<std::vector<std::byte>> serialize(std::vector<TensorEntry> tensors,
                                         const std::optional<std::map<std::string, std::string>>& metadata);

/// Writes `bytes` to `path` through a new file in the same folder that is renamed over the
/// target once complete, so a failed write leaves any earlier file as it was. An existing
/// target's permission bits are kept, and a symbolic link is written through. A failure gives
/// the operating system's text for it.
Status write_file_replacing(const std::string& path, std::span<const std::byte> bytes);

}  // namespace tarvex::safetensors
