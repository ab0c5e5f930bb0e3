/*
 * Parses JSON text by walking a cursor position through it and reading one value recursively:
 * literals, strings with their escapes, numbers (as unsigned, signed, double, or number text
 * beyond the double range), arrays and objects. Any syntax error throws a JsonFault carrying a
 * line and column, which read_json turns into an Error. Array elements wait on a thread-local
 * stack so each array is allocated once at its final size. In packed mode an array of small whole
 * numbers, or of rows of them, is kept packed and falls back to a tree when another kind of
 * element appears. Nesting depth is bounded by kJsonMaxDepth, and a watch callback can run every
 * so many bytes inside arrays and objects.
 */
#include "core/json_cursor.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

#include "core/json_packed.h"
#include "core/text_format.h"

namespace tarvex {
namespace {

// Only the four JSON whitespace characters count; form feed or vertical tab ends the skip.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character, which read_hex4 checks for.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in 1 to 4 bytes, e.g. U+00E9 gives 0xC0|3 = 0xC3 and then 0x80|0x29 =
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/// Elements of the arrays being read on this thread, innermost array last.
struct ElementStack {
    // Nested arrays share one vector: each array owns the entries from the size it found when it
    // started, and inner arrays sit above it.
    std::vector<Json> items;

    /// Drops the elements from `base` on when an array's reading ends, read or failed; an
    /// emptied stack that grew large gives its memory back.
    struct Release {
        ElementStack& stack;
        std::size_t base;
        // Runs both on a normal return and when a fault unwinds the read, so a failed array leaves
        // no entries behind. Memory is only given back when the outermost array (base 0) ends.
        ~Release() {
            stack.items.resize(base);
            if (base == 0 && stack.items.capacity() > (std::size_t{1} << 16)) std::vector<Json>().swap(stack.items);
        }
    };
};

// thread_local, so reads on different threads never share a stack.
ElementStack& element_stack() {
    thread_local ElementStack stack;
    return stack;
}

/// Numbers of the packed arrays being read on this thread, innermost array last: those of an array
/// of bytes, and those of an array of words or of rows, with the ends of the rows.
struct PackStack {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> ends;

    /// Drops what an array read from the given bases, read or failed; emptied stacks that grew
    /// large give their memory back.
    struct Release {
        PackStack& stack;
        std::size_t bytes, words, ends;
        ~Release() {
            stack.bytes.resize(bytes);
            stack.words.resize(words);
            stack.ends.resize(ends);
            constexpr std::size_t kKeep = std::size_t{1} << 16;
            // Bytes may keep four times as many entries as words or ends, the same 256 KiB in
            // memory either way.
            if (bytes == 0 && stack.bytes.capacity() > 4 * kKeep) std::vector<std::uint8_t>().swap(stack.bytes);
            if (words == 0 && stack.words.capacity() > kKeep) std::vector<std::uint32_t>().swap(stack.words);
            if (ends == 0 && stack.ends.capacity() > kKeep) std::vector<std::uint32_t>().swap(stack.ends);
        }
    };
};

PackStack& pack_stack() {
    thread_local PackStack stack;
    return stack;
}

/// The double of a decimal token that from_chars found outside the double range: infinity
/// (nothing) when the magnitude is too large, a signed zero when it is too small.
std::optional<double> out_of_range_value(std::string_view token) {
    // Example: "1e400" gives point_shift 1 and exponent 400, a sum above 0, so it is too large.
    // "0.0001e-400" gives point_shift -3 and exponent -400, so it becomes a zero with the token's
    // sign.
    const bool negative = !token.empty() && token[0] == '-';
    // Decimal exponent of the first non-zero digit: digits before the point minus leading
    // zeros, plus the written exponent.
    std::int64_t point_shift = 0;
    bool seen_nonzero = false, after_point = false;
    std::size_t i = negative ? 1 : 0;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        const char c = token[i];
        if (c == '.') {
            after_point = true;
        } else if (!seen_nonzero) {
            if (c != '0') {
                seen_nonzero = true;
                // The value is read as 0.d1d2… times 10^(point_shift + exponent), so a positive
                // sum means a magnitude of at least 1, which from_chars can only have rejected as
                // too large.
                if (!after_point) point_shift = 1;
            } else if (after_point) {
                --point_shift;
            }
        } else if (!after_point) {
            ++point_shift;
        }
    }
    std::int64_t exponent = 0;
    if (i < token.size()) {
        ++i;
        bool exp_negative = false;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) exp_negative = token[i++] == '-';
        // The exponent is clamped at 2^30 so a long run of exponent digits cannot overflow the
        // accumulator.
        for (; i < token.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1 << 30);
        if (exp_negative) exponent = -exponent;
    }
    if (point_shift + exponent > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
}

}  // namespace

std::string JsonFault::text() const { return format_message("{} at line {} column {}", description, line, column); }

// The column is the byte offset from the line start; fail_at_peek's stop of pos_ + 1 makes it the
// 1-based column of the peeked character. The text is rescanned from the start, which happens only
// once, on failure.
JsonFault JsonCursor::fault_at(std::size_t stop, std::string_view description) const {
    // The line holding the stop: everything after the last newline before it.
    std::size_t line_start = 0, line = 1;
    for (std::size_t i = 0; i < stop; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonFault{std::string(description), line, stop - line_start};
}

void JsonCursor::fail_at_peek(std::string_view description) const {
    // Clamped at the end of the text, so a fault at EOF points just past the last character.
    throw fault_at(std::min(pos_ + 1, text_.size()), description);
}

// Used after a character has been consumed, so the column names that character.
void JsonCursor::fail_here(std::string_view description) const { throw fault_at(pos_, description); }

// Leaves pos_ on the character returned, without consuming it.
std::optional<unsigned char> JsonCursor::peek_after_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[pos_]);
}

void JsonCursor::enter_container() {
    // Checked before the increment, so depth_ never exceeds kJsonMaxDepth; each successful call is
    // paired with leave_container after the closing bracket.
    if (depth_ >= kJsonMaxDepth) fail_at_peek("recursion limit exceeded");
    ++depth_;
}

// The caller has already consumed the first letter; e.g. "nul" at the end of the text fails as
// EOF, and "nulx" fails as an expected ident.
void JsonCursor::read_ident(std::string_view rest) {
    for (const char want : rest) {
        if (pos_ == text_.size()) fail_here("EOF while parsing a value");
        const char got = text_[pos_++];
        if (got != want) fail_here("expected ident");
    }
}

// Called with pos_ on '-' or a digit. It checks the JSON number grammar itself, so from_chars
// later only sees well-formed tokens.
Json JsonCursor::read_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ == text_.size()) fail_here("invalid number");
    const unsigned char lead = static_cast<unsigned char>(text_[pos_++]);
    // The integer part's value while it has at most 19 digits (below 2^64 whatever they are).
    std::uint64_t integer_part = lead - '0';
    // A leading zero may not be followed by another digit, so "01" is rejected.
    if (lead == '0') {
        if (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) fail_at_peek("invalid number");
    } else if (is_digit(lead)) {
        while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
            integer_part = integer_part * 10 + static_cast<unsigned char>(text_[pos_] - '0');
            ++pos_;
        }
    } else {
        fail_here("invalid number");
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (pos_ == text_.size()) fail_at_peek("EOF while parsing a value");
        if (!is_digit(static_cast<unsigned char>(text_[pos_]))) fail_at_peek("invalid number");
        while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ == text_.size()) fail_here("EOF while parsing a value");
        if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) fail_here("invalid number");
        while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        is_float = true;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!is_float) {
        // Example: "-9223372036854775808" is 2^63 and becomes int64 min. "-0" becomes the double
        // -0.0, keeping its sign. A 20-digit value such as 18446744073709551616 makes from_chars
        // fail with out-of-range and drops to the double path.
        const std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t magnitude = integer_part;
        std::from_chars_result parsed{digits.data() + digits.size(), std::errc()};
        if (digits.size() > 19) parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) {
            if (!negative) return Json(magnitude);
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                return Json(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude));
            }
            if (magnitude == 0) return Json(-0.0);
        }
        // Beyond 64 bits: held as a float, like a number with a fraction.
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // A too-small token becomes a signed zero; a too-large one is kept as its own text.
    if (ec == std::errc::result_out_of_range) {
        const auto tiny = out_of_range_value(token);
        if (!tiny) return json_number_text_value(token);
        value = *tiny;
    } else if (ec != std::errc() || end != token.data() + token.size()) {
        // The grammar has already been checked, so any other conversion failure is a fault of this
        // reader, not of the input.
        throw InternalError("JSON reader: a checked number token did not convert");
    }
    // A non-finite result is also kept as text rather than stored as infinity.
    if (!std::isfinite(value)) return json_number_text_value(token);
    return Json(value);
}

std::uint32_t JsonCursor::read_hex4() {
    // With fewer than four characters left, the fault is reported at the end of the text as EOF.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
        ok = ok && h >= 0;
        v = v << 4 | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    // All four characters are consumed before a bad digit is reported, so the column points past
    // the escape.
    pos_ += 4;
    if (!ok) fail_here("invalid escape");
    return v;
}

void JsonCursor::read_unicode_escape(std::string& out) {
    const std::uint32_t first = read_hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (const char want : {'\\', 'u'}) {
        if (pos_ == text_.size()) fail_here("EOF while parsing a string");
        if (text_[pos_++] != want) fail_here("unexpected end of hex escape");
    }
    const std::uint32_t second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10 | (second - 0xDC00)));
}

// Called after the opening quote. Runs of plain characters are copied with one append, and bytes
// of 0x80 and above pass through as they stand. Returns with pos_ just past the closing quote.
std::string JsonCursor::read_string_body() {
    std::string out;
    while (true) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(text_.substr(run, pos_ - run));
        if (pos_ == text_.size()) fail_here("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '"') return out;
        if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ == text_.size()) fail_here("EOF while parsing a string");
        switch (text_[pos_++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                read_unicode_escape(out);
                break;
            default:
                fail_here("invalid escape");
        }
    }
}

// An empty check disables watching by pushing watch_at_ to the largest size_t.
void JsonCursor::watch(std::size_t every, std::function<void()> check) {
    watch_every_ = every;
    watch_ = std::move(check);
    watch_at_ = watch_ ? pos_ + every : static_cast<std::size_t>(-1);
}

void JsonCursor::at_watch() {
    // The next point is set from the current position before the check runs, so it is already set
    // if the check throws.
    watch_at_ = pos_ + watch_every_;
    watch_();
}

// first must be true before the first element. Returns true with pos_ on the element's first
// character, or false with ']' still unread for finish_array. The watch is tested once per
// element.
bool JsonCursor::next_array_element(bool& first) {
    if (pos_ >= watch_at_) [[unlikely]] {
        at_watch();
    }
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing a list");
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') fail_at_peek("expected `,` or `]`");
    bump();
    const auto d = peek_after_ws();
    if (!d) fail_at_peek("EOF while parsing a value");
    if (*d == ']') fail_at_peek("trailing comma");
    return true;
}

// Consumes ']'; anything else fails, and a comma followed by ']' fails as a trailing comma.
void JsonCursor::finish_array() {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing a list");
    if (*c == ']') {
        bump();
        return;
    }
    if (*c == ',') {
        bump();
        const auto d = peek_after_ws();
        if (d && *d == ']') fail_at_peek("trailing comma");
    }
    fail_at_peek("trailing characters");
}

// Returns true with pos_ on the key's opening quote, which the caller consumes; on false, '}' is
// left for finish_object.
bool JsonCursor::next_object_key(bool& first) {
    if (pos_ >= watch_at_) [[unlikely]] {
        at_watch();
    }
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing an object");
    if (*c == '}') return false;
    if (first) {
        first = false;
        if (*c != '"') fail_at_peek("key must be a string");
        return true;
    }
    if (*c != ',') fail_at_peek("expected `,` or `}`");
    bump();
    const auto d = peek_after_ws();
    if (!d) fail_at_peek("EOF while parsing a value");
    if (*d == '"') return true;
    if (*d == '}') fail_at_peek("trailing comma");
    fail_at_peek("key must be a string");
}

void JsonCursor::expect_colon() {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing an object");
    if (*c != ':') fail_at_peek("expected `:`");
    bump();
}

void JsonCursor::finish_object() {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing an object");
    if (*c == '}') {
        bump();
        return;
    }
    fail_at_peek(*c == ',' ? "trailing comma" : "trailing characters");
}

Json JsonCursor::read_value() {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing a value");
    switch (*c) {
        case 'n':
            bump();
            read_ident("ull");
            return Json(nullptr);
        case 't':
            bump();
            read_ident("rue");
            return Json(true);
        case 'f':
            bump();
            read_ident("alse");
            return Json(false);
        case '"':
            bump();
            return Json(read_string_body());
        case '[': {
            // In packed mode every array, nested ones included, is read by read_packed_array.
            if (pack_) return read_packed_array();
            enter_container();
            bump();
            // The elements wait on the thread's stack of read elements, so that the array is
            // allocated once at its final size.
            ElementStack& stack = element_stack();
            const std::size_t base = stack.items.size();
            const ElementStack::Release release{stack, base};
            bool first = true;
            while (next_array_element(first)) stack.items.push_back(read_value());
            finish_array();
            leave_container();
            Json array(Json::value_t::array);
            Json::array_t& elements = *array.get_ptr<Json::array_t*>();
            elements.reserve(stack.items.size() - base);
            // The moved-from entries are dropped by release when this scope ends.
            for (std::size_t i = base; i < stack.items.size(); ++i) elements.push_back(std::move(stack.items[i]));
            return array;
        }
        case '{': {
            enter_container();
            bump();
            Json object = Json::object();
            bool first = true;
            while (next_object_key(first)) {
                bump();
                std::string key = read_string_body();
                expect_colon();
                Json member = read_value();
                // A key given twice keeps its last value.
                object.get_ptr<Json::object_t*>()->insert_or_assign(std::move(key), std::move(member));
            }
            finish_object();
            leave_container();
            return object;
        }
        default:
            if (*c == '-' || is_digit(*c)) return read_number();
            fail_at_peek("expected value");
    }
}

// Reads a non-negative integer of at most 10 digits and at most 2^32 - 1. Example: "4294967296"
// exceeds the bound, and an 11th digit stops at once. In every declining case pos_ stays put, so
// read_value can read the number or report its own fault.
std::optional<std::uint32_t> JsonCursor::read_small_whole() {
    std::size_t p = pos_;
    std::uint64_t v = 0;
    while (p < text_.size() && is_digit(static_cast<unsigned char>(text_[p]))) {
        if (p - pos_ == 10) return std::nullopt;  // beyond 32 bits
        v = v * 10 + static_cast<unsigned char>(text_[p] - '0');
        ++p;
    }
    if (p == pos_ || v > 0xFFFFFFFFu) return std::nullopt;
    // A leading zero is declined rather than reported, so read_number gives the usual fault.
    if (text_[pos_] == '0' && p - pos_ > 1) return std::nullopt;  // a leading zero: the number's fault
    // A fraction or exponent makes it a float, which the caller reads as a tree value.
    if (p < text_.size() && (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E')) return std::nullopt;
    pos_ = p;
    return static_cast<std::uint32_t>(v);
}

// Appends one array of small whole numbers to numbers. On any other element it rolls back numbers,
// pos_ and depth_ and returns false, so the same array can be read again as a tree.
bool JsonCursor::read_row(std::vector<std::uint32_t>& numbers) {
    const std::size_t start = pos_, depth = depth_, size = numbers.size();
    enter_container();
    bump();
    bool first = true;
    while (next_array_element(first)) {
        const auto v = read_small_whole();
        if (!v) {
            numbers.resize(size);
            pos_ = start;
            depth_ = depth;
            return false;
        }
        numbers.push_back(*v);
    }
    finish_array();
    leave_container();
    return true;
}

// Example: [1, 300, 2] starts as bytes, turns into words at 300, and returns packed numbers.
// [[1,2],[],[3]] gives words 1,2,3 with ends 2,2,3. [1,"a"] turns into a tree holding 1 and "a".
Json JsonCursor::read_packed_array() {
    enter_container();
    bump();
    PackStack& stack = pack_stack();
    const PackStack::Release release{stack, stack.bytes.size(), stack.words.size(), stack.ends.size()};
    ElementStack& elements = element_stack();
    const ElementStack::Release release_elements{elements, elements.items.size()};
    // What the elements read so far are: none yet, numbers held as bytes or as words, rows, or
    // anything (the tree's elements).
    enum class Form { kEmpty, kBytes, kWords, kRows, kTree } form = Form::kEmpty;
    // Spans are rebuilt on each call because push_back may reallocate the vectors they view.
    const auto words = [&] { return std::span<const std::uint32_t>(stack.words).subspan(release.words); };
    const auto ends = [&] { return std::span<const std::uint32_t>(stack.ends).subspan(release.ends); };
    bool first = true;
    while (next_array_element(first)) {
        if (form != Form::kTree) {
            // Safe to index, since next_array_element returned true only with a character at pos_.
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            // A '-' never takes this path, so any negative number turns the array into a tree.
            if (is_digit(c) && (form == Form::kEmpty || form == Form::kBytes || form == Form::kWords)) {
                if (const auto v = read_small_whole()) {
                    if (form != Form::kWords && *v > 255) {
                        // The bytes so far become words.
                        for (std::size_t i = release.bytes; i < stack.bytes.size(); ++i) {
                            stack.words.push_back(stack.bytes[i]);
                        }
                        stack.bytes.resize(release.bytes);
                        form = Form::kWords;
                    }
                    if (form == Form::kWords) {
                        stack.words.push_back(*v);
                    } else {
                        stack.bytes.push_back(static_cast<std::uint8_t>(*v));
                        form = Form::kBytes;
                    }
                    continue;
                }
            } else if (c == '[' && (form == Form::kEmpty || form == Form::kRows)) {
                if (read_row(stack.words)) {
                    // Ends are cumulative offsets into this array's words, counted from
                    // release.words.
                    stack.ends.push_back(static_cast<std::uint32_t>(stack.words.size() - release.words));
                    form = Form::kRows;
                    continue;
                }
            }
            // An element of another kind: the elements so far become the tree's.
            if (form == Form::kBytes) {
                for (std::size_t i = release.bytes; i < stack.bytes.size(); ++i) {
                    elements.items.emplace_back(std::uint64_t{stack.bytes[i]});
                }
            } else if (form == Form::kWords) {
                for (const std::uint32_t v : words()) elements.items.emplace_back(std::uint64_t{v});
            } else if (form == Form::kRows) {
                std::uint32_t begin = 0;
                for (const std::uint32_t end : ends()) {
                    // An empty row becomes an empty tree array; any other row becomes packed
                    // numbers.
                    elements.items.push_back(end == begin ? Json(Json::value_t::array)
                                                          : JsonPacked::numbers(words().subspan(begin, end - begin)));
                    begin = end;
                }
            }
            form = Form::kTree;
        }
        // In tree form each element goes through read_value, which still packs the nested arrays.
        elements.items.push_back(read_value());
    }
    finish_array();
    leave_container();
    switch (form) {
        case Form::kEmpty:
            return Json(Json::value_t::array);
        case Form::kBytes:
            return JsonPacked::bytes(std::vector<std::uint8_t>(
                stack.bytes.begin() + static_cast<std::ptrdiff_t>(release.bytes), stack.bytes.end()));
        case Form::kWords:
            return JsonPacked::numbers(words());
        case Form::kRows:
            return JsonPacked::rows(ends(), words());
        case Form::kTree:
            break;
    }
    Json array(Json::value_t::array);
    Json::array_t& out = *array.get_ptr<Json::array_t*>();
    out.reserve(elements.items.size() - release_elements.base);
    for (std::size_t i = release_elements.base; i < elements.items.size(); ++i)
        out.push_back(std::move(elements.items[i]));
    return array;
}

// A container is named without being read, so the cursor stays before it. A scalar is consumed.
std::string JsonCursor::describe_value_at_cursor() {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek("EOF while parsing a value");
    if (*c == '[') return "sequence";
    if (*c == '{') return "map";
    const Json v = read_value();
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return format_message("boolean `{}`", v.get<bool>());
        case Json::value_t::number_unsigned:
            return format_message("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return format_message("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float:
            return format_message("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return "string \"" + v.get_ref<const std::string&>() + "\"";
        default:
            // Number text values are binary values, so they reach this default branch, not
            // number_float.
            if (const auto text = json_number_text(v)) return "floating point `" + std::string(*text) + "`";
            throw InternalError("JSON reader: a scalar read as a container");
    }
}

// The whole text must be one value with only whitespace after it. Only JsonFault is turned into an
// Error; an InternalError propagates to the caller.
Result<Json> read_json(std::string_view text, JsonArrays arrays) {
    JsonCursor cursor(text);
    if (arrays == JsonArrays::kPacked) cursor.pack_arrays();
    try {
        Json value = cursor.read_value();
        if (cursor.peek_after_ws()) cursor.fail_at_peek("trailing characters");
        return value;
    } catch (const JsonFault& fault) {
        return Error{fault.text()};
    }
}

}  // namespace tarvex
