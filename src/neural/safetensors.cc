/*
 * Reads and writes the safetensors layout: an 8-byte little-endian header length, a JSON header,
 * then the raw tensor data. Reader::open reads the length and header from a ByteSource.
 * parse_header then runs HeaderSax, which enforces the schema one event at a time, and after that
 * checks each tensor's data_offsets against its shape and dtype and checks that the ranges exactly
 * tile the data. Reader::read copies one tensor into 8-byte-aligned storage. serialize builds the
 * same layout in reverse, and write_file_replacing puts it on disk through a temporary file
 * renamed over the target. kDtypes is the one table linking each Dtype, its name and its bit
 * width.
 */
#include "neural/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/text_format.h"

namespace tarvex::safetensors {

namespace {

struct DtypeInfo {
    Dtype dtype;
    std::string_view name;
    unsigned bits;
};

// Lookups scan this table from start to end, so its order does not matter. The 4- and 6-bit types
// are why byte_length must check that a size ends on a byte boundary.
constexpr std::array<DtypeInfo, 22> kDtypes{{
    {Dtype::kBool, "BOOL", 8},
    {Dtype::kF4, "F4", 4},
    {Dtype::kF6E2M3, "F6_E2M3", 6},
    {Dtype::kF6E3M2, "F6_E3M2", 6},
    {Dtype::kU8, "U8", 8},
    {Dtype::kI8, "I8", 8},
    {Dtype::kF8E5M2, "F8_E5M2", 8},
    {Dtype::kF8E4M3, "F8_E4M3", 8},
    {Dtype::kF8E8M0, "F8_E8M0", 8},
    {Dtype::kF8E4M3Fnuz, "F8_E4M3FNUZ", 8},
    {Dtype::kF8E5M2Fnuz, "F8_E5M2FNUZ", 8},
    {Dtype::kI16, "I16", 16},
    {Dtype::kU16, "U16", 16},
    {Dtype::kF16, "F16", 16},
    {Dtype::kBF16, "BF16", 16},
    {Dtype::kI32, "I32", 32},
    {Dtype::kU32, "U32", 32},
    {Dtype::kF32, "F32", 32},
    {Dtype::kC64, "C64", 64},
    {Dtype::kF64, "F64", 64},
    {Dtype::kI64, "I64", 64},
    {Dtype::kU64, "U64", 64},
}};

// Throws InternalError for a Dtype value that is not in kDtypes.
const DtypeInfo& info_of(Dtype dtype) {
    for (const DtypeInfo& d : kDtypes)
        if (d.dtype == dtype) return d;
    throw InternalError("unknown safetensors dtype");
}

// A top-level key with this name holds string metadata, not a tensor. serialize refuses it as a
// tensor name.
constexpr std::string_view kMetadataKey = "__metadata__";

std::uint64_t read_le64(const std::byte* p) {
    std::uint64_t v = 0;
    // Works from byte 7 down to byte 0, so p[0] ends up as the lowest byte. For example, 10 00 00
    // 00 00 00 00 00 gives 16.
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
    return v;
}

// Marks a message as a kFormat failure, which callers can tell apart from kIo failures of the
// source itself.
ReadFailure format_failure(std::string message) { return {ReadFailure::Kind::kFormat, std::move(message)}; }

/// The bytes a tensor of `shape` and `dtype` takes, or a message when the count does not fit
/// in 64 bits or does not end on a byte boundary.
Result<std::uint64_t> byte_length(std::string_view name, const std::vector<std::uint64_t>& shape, Dtype dtype) {
    // The count starts at 1, so a scalar with shape [] has one element, and any zero dimension
    // gives 0 bytes. For example, F32 of shape [2, 3] is 6 × 32 = 192 bits, which is 24 bytes.
    std::uint64_t elements = 1;
    for (std::uint64_t d : shape) {
        if (__builtin_mul_overflow(elements, d, &elements)) {
            return Error{format_message("element count of tensor '{}' with shape {} does not fit in 64 bits", name,
                                        format_shape(std::span<const std::uint64_t>(shape)))};
        }
    }
    std::uint64_t bits = 0;
    if (__builtin_mul_overflow(elements, std::uint64_t{dtype_bits(dtype)}, &bits)) {
        return Error{format_message("size of tensor '{}' with shape {} does not fit in 64 bits", name,
                                    format_shape(std::span<const std::uint64_t>(shape)))};
    }
    // Only the 4- and 6-bit dtypes can fail here. F4 of shape [3] is 12 bits and is refused, while
    // shape [4] gives 16 bits, which is 2 bytes.
    if (bits % 8 != 0) {
        return Error{format_message("tensor '{}' of {} {} elements does not end on a byte boundary", name, elements,
                                    dtype_name(dtype))};
    }
    return bits / 8;
}

// ---------------------------------------------------------------------------------------
// Header schema, read event by event. The header is one object of tensor entries (objects
// with "dtype", "shape" and "data_offsets") and at most one "__metadata__" object of strings;
// any other value, or any deeper nesting, stops the parse at once.

class HeaderSax {
  public:
    using json = nlohmann::json;

    // Holds the first schema or parse message. Later failures do not overwrite it.
    std::string error;
    std::map<std::string, TensorInfo> tensors;
    // Stays nullopt when the header has no __metadata__ key. When the key is present, even as an
    // empty object, it becomes a map.
    std::optional<std::map<std::string, std::string>> metadata;

    bool null() { return unexpected("null"); }
    bool boolean(bool) { return unexpected("a boolean"); }
    bool number_integer(json::number_integer_t v) {
        // Only a negative integer (or -0) arrives here: positive ones are unsigned.
        if (v == 0) return number_unsigned(0);
        return unexpected("a negative number");
    }
    bool number_unsigned(json::number_unsigned_t v) {
        // A shape may hold any number of entries, none included. Each one is appended in order.
        if (state_ == State::kShape) {
            current_.shape.push_back(v);
            return true;
        }
        if (state_ == State::kOffsets) {
            // The first entry becomes begin and the second becomes end. A third fails at once, and
            // end_array refuses fewer than two.
            if (offsets_seen_ >= 2)
                return fail(format_message("data_offsets of tensor '{}' has more than 2 entries", name_));
            (offsets_seen_ == 0 ? current_.begin : current_.end) = v;
            ++offsets_seen_;
            return true;
        }
        return unexpected("a number");
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        return unexpected("a number that is not an unsigned 64-bit integer");
    }
    bool binary(json::binary_t&) { return unexpected("binary data"); }
    bool string(json::string_t& v) {
        // key_ was set by key() just before this value arrived.
        if (state_ == State::kMetadata) {
            (*metadata)[key_] = v;
            return true;
        }
        // The dtype name must match a table entry exactly. Only here is have_dtype_ set, once the
        // value has been accepted.
        if (state_ == State::kTensor && field_ == Field::kDtype) {
            const std::optional<Dtype> d = parse_dtype(v);
            if (!d) return fail(format_message("unknown dtype '{}' of tensor '{}'", v, name_));
            current_.dtype = *d;
            have_dtype_ = true;
            return true;
        }
        return unexpected("a string");
    }
    // The first object is the header itself. An object directly under it is the metadata if the
    // key just read was __metadata__, and a tensor entry otherwise, which resets current_ and the
    // three field flags. An object at any deeper level is refused.
    bool start_object(std::size_t) {
        switch (state_) {
            case State::kStart:
                state_ = State::kTop;
                return true;
            case State::kTop:
                if (name_ == kMetadataKey) {
                    metadata.emplace();
                    state_ = State::kMetadata;
                    return true;
                }
                current_ = TensorInfo{};
                have_dtype_ = have_shape_ = have_offsets_ = false;
                state_ = State::kTensor;
                return true;
            default:
                return unexpected("an object");
        }
    }
    bool key(json::string_t& k) {
        if (state_ == State::kTop) {
            // The metadata key is a duplicate once a metadata map exists. A tensor name is a
            // duplicate once a tensor with that name has been stored. Each tensor is stored when
            // its object closes, which happens before the next top-level key arrives.
            if (k == kMetadataKey ? metadata.has_value() : tensors.count(k) != 0) {
                return fail(format_message("duplicate key '{}' in header", k));
            }
            name_ = k;
            return true;
        }
        if (state_ == State::kMetadata) {
            if (metadata->count(k) != 0) return fail(format_message("duplicate key '{}' in __metadata__", k));
            key_ = k;
            return true;
        }
        // state_ == kTensor
        bool* seen = nullptr;
        // field_ remembers which field the next value belongs to. string(), start_array() and
        // unexpected() rely on it.
        if (k == "dtype") {
            field_ = Field::kDtype;
            seen = &have_dtype_;
        } else if (k == "shape") {
            field_ = Field::kShape;
            seen = &have_shape_;
        } else if (k == "data_offsets") {
            field_ = Field::kOffsets;
            seen = &have_offsets_;
        } else {
            return fail(format_message("unknown field '{}' in tensor '{}'", k, name_));
        }
        if (*seen) return fail(format_message("duplicate field '{}' in tensor '{}'", k, name_));
        // A field is marked when its value completes (dtype in string(), arrays in end_array()).
        return true;
    }
    // Closing the metadata or a tensor returns to the top level. A tensor missing fields reports
    // the first one absent, checked in the order dtype, shape, data_offsets.
    bool end_object() {
        if (state_ == State::kMetadata) {
            state_ = State::kTop;
            return true;
        }
        if (state_ == State::kTensor) {
            if (!have_dtype_ || !have_shape_ || !have_offsets_) {
                const char* missing = !have_dtype_ ? "dtype" : !have_shape_ ? "shape" : "data_offsets";
                return fail(format_message("missing field '{}' in tensor '{}'", missing, name_));
            }
            tensors.emplace(name_, std::move(current_));
            state_ = State::kTop;
            return true;
        }
        // state_ == kTop: the header object is complete.
        state_ = State::kDone;
        return true;
    }
    // An array is accepted only as the value of shape or data_offsets. Since kShape and kOffsets
    // themselves refuse arrays, nesting can never reach end_array.
    bool start_array(std::size_t) {
        if (state_ == State::kTensor && field_ == Field::kShape) {
            state_ = State::kShape;
            return true;
        }
        if (state_ == State::kTensor && field_ == Field::kOffsets) {
            offsets_seen_ = 0;
            state_ = State::kOffsets;
            return true;
        }
        return unexpected("an array");
    }
    bool end_array() {
        if (state_ == State::kShape) {
            have_shape_ = true;
        } else {  // kOffsets
            if (offsets_seen_ != 2) return fail(format_message("data_offsets of tensor '{}' needs 2 entries", name_));
            have_offsets_ = true;
        }
        state_ = State::kTensor;
        return true;
    }
    // Keeps any earlier schema message, so the first fault is the one reported.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error.empty()) error = std::string("invalid JSON in header: ") + ex.what();
        return false;
    }

    // kDone is reached only when the outer object closes. Strict parsing rejects any content after
    // it other than whitespace, which allows the space padding that serialize adds.
    bool complete() const { return state_ == State::kDone; }

  private:
    enum class State : std::uint8_t { kStart, kTop, kMetadata, kTensor, kShape, kOffsets, kDone };
    enum class Field : std::uint8_t { kNone, kDtype, kShape, kOffsets };

    bool fail(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }
    // Builds the message for the current state. Inside a tensor, field_ names the field whose
    // value had the wrong kind.
    bool unexpected(const char* what) {
        switch (state_) {
            case State::kStart:
                return fail(format_message("header is {}, not a JSON object", what));
            case State::kTop:
                return fail(format_message("value of '{}' is {}, not an object", name_, what));
            case State::kMetadata:
                return fail(format_message("__metadata__ value of '{}' is {}, not a string", key_, what));
            case State::kShape:
                return fail(format_message("shape of tensor '{}' holds {}, not an unsigned integer", name_, what));
            case State::kOffsets:
                return fail(
                    format_message("data_offsets of tensor '{}' holds {}, not an unsigned integer", name_, what));
            default:
                break;
        }
        const char* field = field_ == Field::kDtype ? "dtype" : field_ == Field::kShape ? "shape" : "data_offsets";
        return fail(format_message("field '{}' of tensor '{}' is {}", field, name_, what));
    }

    State state_ = State::kStart;
    Field field_ = Field::kNone;
    // name_ is the last top-level key, and key_ is the last metadata key. Both appear in error
    // messages.
    std::string name_;
    std::string key_;
    TensorInfo current_;
    bool have_dtype_ = false, have_shape_ = false, have_offsets_ = false;
    int offsets_seen_ = 0;
};

// ---------------------------------------------------------------------------------------
// Files

std::string system_text(int error) { return std::strerror(error); }

// Owns the descriptor and closes it once, in the destructor. Copying is deleted so it cannot be
// closed twice. The size is fixed when the file is opened.
class FileSource final : public ByteSource {
  public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override { ::close(fd_); }

    std::uint64_t size() const override { return size_; }

    // pread leaves the file position alone and reads at the given offset. Each request is capped
    // at 1 GiB, a short read just continues the loop, and EINTR retries the call. A return of 0
    // means the file ended before the length taken at open, so it was shortened.
    std::optional<ReadFailure> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::size_t want = std::min<std::size_t>(out.size() - done, std::size_t{1} << 30);
            const ssize_t n = ::pread(fd_, out.data() + done, want, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return ReadFailure{ReadFailure::Kind::kIo, system_text(errno)};
            }
            if (n == 0) return ReadFailure{ReadFailure::Kind::kIo, "the file ended early: it was shortened while read"};
            done += static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

  private:
    int fd_;
    std::uint64_t size_;
};

/// The folder part of `path` ("." when it has none) and whether its last part names a file.
std::pair<std::string, bool> folder_of(const std::string& path) {
    // For example, "a/b.st" gives ("a", true), "b.st" gives (".", true), "/x" gives ("/", true),
    // "dir/" gives ("dir", false), and "" gives (".", false).
    const std::size_t slash = path.rfind('/');
    const bool names_file = !path.empty() && path.back() != '/';
    if (slash == std::string::npos) return {".", names_file};
    if (slash == 0) return {"/", names_file};
    return {path.substr(0, slash), names_file};
}

// Loops until every byte is written, carrying on after short writes, retrying on EINTR, and
// stopping at the first other error.
Status write_all(int fd, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t want = std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30);
        const ssize_t n = ::write(fd, bytes.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{system_text(errno)};
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::success();
}

}  // namespace

std::string_view dtype_name(Dtype dtype) { return info_of(dtype).name; }

unsigned dtype_bits(Dtype dtype) { return info_of(dtype).bits; }

// The match is exact and case-sensitive. An unknown name gives nullopt.
std::optional<Dtype> parse_dtype(std::string_view name) {
    for (const DtypeInfo& d : kDtypes)
        if (d.name == name) return d.dtype;
    return std::nullopt;
}

std::optional<ReadFailure> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out) {
    // offset is compared with the size before the subtraction, so neither test can wrap. A read
    // out of range throws instead of returning a ReadFailure.
    if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
        throw InternalError("index out of range: read past the end of an in-memory file");
    }
    std::copy_n(bytes_.data() + offset, out.size(), out.data());
    return std::nullopt;
}

Result<Header> parse_header(std::span<const std::byte> text, std::uint64_t data_bytes) {
    // The first byte must be '{' itself, so leading whitespace is refused.
    if (text.empty() || text[0] != std::byte{'{'}) return Error{"header does not start with '{'"};
    // Valid JSON never holds a raw NUL byte, and the parser would take one for the end of input.
    if (std::find(text.begin(), text.end(), std::byte{0}) != text.end()) return Error{"header holds a NUL byte"};
    HeaderSax sax;
    const auto* first = reinterpret_cast<const unsigned char*>(text.data());
    const bool ok = nlohmann::json::sax_parse(first, first + text.size(), &sax, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !sax.complete()) return Error{sax.error.empty() ? "invalid JSON in header" : sax.error};

    Header header;
    header.tensors = std::move(sax.tensors);
    header.metadata = std::move(sax.metadata);
    header.header_bytes = text.size();
    header.data_bytes = data_bytes;

    // Every range must match its tensor's size, and the ranges, taken in order of their
    // offsets, must cover the data from 0 to its end without a gap or an overlap.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, const std::string*>> ranges;
    ranges.reserve(header.tensors.size());
    for (const auto& [name, t] : header.tensors) {
        // This check comes before t.end − t.begin is computed, so the subtraction cannot wrap.
        if (t.end < t.begin) {
            return Error{
                format_message("data_offsets [{}, {}] of tensor '{}' end before they begin", t.begin, t.end, name)};
        }
        Result<std::uint64_t> length = byte_length(name, t.shape, t.dtype);
        if (!length.ok()) return Error{length.error()};
        if (t.end - t.begin != length.value()) {
            return Error{format_message("tensor '{}' spans {} bytes, but shape {} of {} needs {}", name,
                                        t.end - t.begin, format_shape(std::span<const std::uint64_t>(t.shape)),
                                        dtype_name(t.dtype), length.value())};
        }
        ranges.push_back({{t.begin, t.end}, &name});
    }
    // Pairs sort by begin, then by end. For example, ranges [0, 8], [8, 8] and [8, 20] over 20
    // bytes pass, zero-length tensor included. Ranges [0, 8] and [4, 12] fail at 4 against 8.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t covered = 0;
    for (const auto& [range, name] : ranges) {
        if (range.first != covered) {
            return Error{format_message("data_offsets of tensor '{}' start at {} where the previous tensor ends at {}",
                                        *name, range.first, covered)};
        }
        covered = range.second;
    }
    // A header with no tensors needs exactly 0 bytes of data.
    if (covered != data_bytes) {
        return Error{format_message("tensors cover {} bytes of data, but the file holds {}", covered, data_bytes)};
    }
    return header;
}

// out and the source are only taken on success. On failure the unique_ptr destroys the source,
// which closes a FileSource's descriptor. size − 8 is computed only after size ≥ 8 is known, and n
// must stay below kMaxHeaderBytes before the buffer is allocated.
std::optional<ReadFailure> Reader::open(std::unique_ptr<ByteSource> source, Reader& out) {
    const std::uint64_t size = source->size();
    if (size < 8)
        return format_failure(format_message("file of {} bytes is shorter than its header length field", size));
    std::array<std::byte, 8> prefix{};
    if (auto failure = source->read_at(0, prefix)) return failure;
    const std::uint64_t n = read_le64(prefix.data());
    if (n > kMaxHeaderBytes) {
        return format_failure(format_message("header length {} is above the limit of {} bytes", n, kMaxHeaderBytes));
    }
    if (n > size - 8) {
        return format_failure(format_message(
            "header length {} reaches past the end of the file ({} bytes follow the length field)", n, size - 8));
    }
    std::vector<std::byte> text(static_cast<std::size_t>(n));
    if (auto failure = source->read_at(8, text)) return failure;
    // Everything after the header is data, so its length is size − 8 − n.
    Result<Header> header = parse_header(text, size - 8 - n);
    if (!header.ok()) return format_failure(header.error());
    out.header_ = header.take();
    out.source_ = std::move(source);
    return std::nullopt;
}

std::optional<ReadFailure> Reader::open_file(const std::string& path, Reader& out) {
    // Non-blocking, so that a FIFO without a writer does not hold the call; a regular file
    // reads the same either way, and anything else has no size to read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ReadFailure{ReadFailure::Kind::kIo, system_text(errno)};
    // Opening a directory read-only can succeed, so fstat is what catches it. The descriptor is
    // closed by hand on each failure until FileSource takes it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return ReadFailure{ReadFailure::Kind::kIo, system_text(e)};
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return ReadFailure{ReadFailure::Kind::kIo, system_text(EISDIR)};
    }
    // A file that is not regular gets size 0. open then refuses it as shorter than the 8-byte
    // length field.
    const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return open(std::make_unique<FileSource>(fd, size), out);
}

const TensorInfo* Reader::find(std::string_view name) const {
    // The map's keys are std::string, so the view is copied for each lookup. The pointer returned
    // points into header_ and is valid as long as the Reader keeps that header.
    auto it = header_.tensors.find(std::string(name));
    return it == header_.tensors.end() ? nullptr : &it->second;
}

std::optional<ReadFailure> Reader::read(const TensorInfo& tensor, TensorBytes& out) {
    // The header validated begin <= end <= data_bytes, so none of these sums overflow.
    const std::uint64_t offset = 8 + header_.header_bytes + tensor.begin;
    const std::uint64_t length = tensor.end - tensor.begin;
    if (tensor.end > header_.data_bytes) throw InternalError("index out of range: tensor outside the file's data");
    // The storage is an array of uint64_t, so it starts 8-aligned. Placing data residue bytes in
    // makes its address agree with the file offset modulo 8. For example, offset 21 and length 10
    // give residue 5 and (5 + 10 + 7) / 8 = 2 words.
    const std::size_t residue = static_cast<std::size_t>(offset % 8);
    const std::size_t words = static_cast<std::size_t>((residue + length + 7) / 8);
    // Allocates at least one word, so a zero-length tensor still gets a valid pointer.
    out.storage_ = std::make_unique<std::uint64_t[]>(std::max<std::size_t>(words, 1));
    std::byte* data = reinterpret_cast<std::byte*>(out.storage_.get()) + residue;
    out.data_ = data;
    out.size_ = static_cast<std::size_t>(length);
    return source_->read_at(offset, {data, out.size_});
}

Result<std::vector<std::byte>> serialize(std::vector<TensorEntry> tensors,
                                         const std::optional<std::map<std::string, std::string>>& metadata) {
    // Wider elements come first, then names in byte order. Since each tensor's length is a
    // multiple of its element size, every 8-, 16-, 32- or 64-bit tensor starts at a data offset
    // that is a multiple of that size. For example, a 24-byte F64 tensor comes first, then an F32
    // tensor at 24, then U8 data.
    std::stable_sort(tensors.begin(), tensors.end(), [](const TensorEntry& a, const TensorEntry& b) {
        const unsigned wa = dtype_bits(a.dtype), wb = dtype_bits(b.dtype);
        if (wa != wb) return wa > wb;
        return a.name < b.name;  // std::string compares bytes as unsigned char
    });
    // nlohmann's dump escapes the string and throws on bytes that are not valid UTF-8. That
    // exception becomes an error here.
    auto quoted = [](const std::string& s) -> Result<std::string> {
        try {
            return nlohmann::json(s).dump();
        } catch (const nlohmann::json::exception& e) {
            return Error{std::string("name is not valid UTF-8: ") + e.what()};
        }
    };
    std::string header = "{";
    // Metadata is written first, in the map's sorted key order.
    if (metadata) {
        header += "\"__metadata__\":{";
        bool first = true;
        for (const auto& [k, v] : *metadata) {
            Result<std::string> qk = quoted(k), qv = quoted(v);
            if (!qk.ok()) return Error{qk.error()};
            if (!qv.ok()) return Error{qv.error()};
            if (!first) header += ',';
            header += qk.value();
            header += ':';
            header += qv.value();
            first = false;
        }
        header += "}";
    }
    std::uint64_t offset = 0;
    std::set<std::string> seen;
    for (const TensorEntry& t : tensors) {
        // The name is refused even when no metadata is written, since reading the file back would
        // take it for metadata.
        if (t.name == kMetadataKey) return Error{"the tensor name __metadata__ is reserved"};
        if (!seen.insert(t.name).second) return Error{format_message("duplicate tensor name '{}'", t.name)};
        Result<std::uint64_t> length = byte_length(t.name, t.shape, t.dtype);
        if (!length.ok()) return Error{length.error()};
        if (length.value() != t.bytes.size()) {
            return Error{format_message("tensor '{}' has {} bytes, but shape {} of {} needs {}", t.name, t.bytes.size(),
                                        format_shape(std::span<const std::uint64_t>(t.shape)), dtype_name(t.dtype),
                                        length.value())};
        }
        Result<std::string> name = quoted(t.name);
        if (!name.ok()) return Error{name.error()};
        // More than the opening '{' means metadata or an earlier tensor is already written, so a
        // comma must separate them.
        if (header.size() > 1) header += ",";
        header += name.value() + ":{\"dtype\":\"" + std::string(dtype_name(t.dtype)) + "\",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            if (i > 0) header += ',';
            header += std::to_string(t.shape[i]);
        }
        header +=
            "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + length.value()) + "]}";
        // Offsets grow in the same sorted order that the data is appended below, so each range
        // matches its bytes.
        offset += length.value();
    }
    header += "}";
    // Pads with spaces up to a multiple of 8. For example, 45 bytes get (8 − 5) % 8 = 3 spaces,
    // making 48, while a length that is already a multiple gets (8 − 0) % 8 = 0.
    header.append((8 - header.size() % 8) % 8, ' ');

    std::vector<std::byte> out;
    out.reserve(8 + header.size() + offset);
    std::uint64_t n = header.size();
    // Writes the padded header length low byte first, which is the order read_le64 expects.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((n >> (8 * i)) & 0xFF));
    for (char c : header) out.push_back(static_cast<std::byte>(c));
    for (const TensorEntry& t : tensors) out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    return out;
}

// A path that names a file goes through symbolic links to its target. A directory is refused, and
// so is a file that cannot be written. Devices and pipes are written in place. A regular file, or
// a new one, is written to a temporary file in the same folder, given the old mode, synced, closed
// and then renamed over the target.
Status write_file_replacing(const std::string& path, std::span<const std::byte> bytes) {
    auto [folder, names_file] = folder_of(path);
    if (!names_file) {
        // An empty path or one ending in '/' names no file: opening it for writing fails
        // without creating anything, with the system's own text.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return Error{system_text(EISDIR)};
        }
        return Error{system_text(errno)};
    }
    // Write through a symbolic link to the file it names, as opening the path would.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // realpath allocates when given nullptr, so its result is freed. The folder follows the
        // resolved target, so the rename replaces the linked file and not the link. A link that
        // does not resolve keeps the path as it was.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
            folder = folder_of(target).first;
        }
    }
    mode_t keep_mode = 0;
    bool existed = false;
    struct stat st {};
    // When stat fails, no file exists yet. The new file then gets open's mode 0666 under the
    // process umask.
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error{system_text(EISDIR)};
        // A file that may not be written stays refused, as opening it for writing would be.
        if (::access(target.c_str(), W_OK) != 0) return Error{system_text(errno)};
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe is written in place: there is no file to replace.
            const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return Error{system_text(errno)};
            Status written = write_all(fd, bytes);
            ::close(fd);
            return written;
        }
        existed = true;
        keep_mode = st.st_mode & 07777;
    }

    // The counter is shared by every call and thread. Together with the process id, it keeps
    // temporary names apart. O_EXCL never reuses an existing file: EEXIST moves on to a new name,
    // up to 100 tries, and any other error stops at once.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/.tarvex-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return Error{system_text(errno)};
    }
    if (fd < 0) return Error{system_text(EEXIST)};

    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Status(Error{system_text(error)});
    };
    // The old permission bits, 07777 included, are copied before the data is written.
    if (existed && ::fchmod(fd, keep_mode) != 0) return abandon(errno);
    if (Status written = write_all(fd, bytes); !written.ok()) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    // fsync makes the data durable before the rename makes it visible under the target's name.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return Error{system_text(e)};
    }
    // rename replaces the target in one step. On failure the temporary file is removed and the
    // target is left as it was.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return Error{system_text(e)};
    }
    return Status::success();
}

}  // namespace tarvex::safetensors
