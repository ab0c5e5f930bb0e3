/*
 * Reads a tool's arguments object into checked values: each parse_arg_ reader finds its member
 * through arg_member, converts it, and returns either the value or the message text that ends the
 * tool. Arrays reach the readers either as ordinary JSON trees or as JsonPacked arrays, and each
 * reader that takes arrays handles both forms so that they yield the same value or the same
 * message. Check lists are built into a CheckList of flat ids and end offsets, and a tree's list
 * is validated in full before anything is built. The check_ functions run after the readers and
 * cap the sizes of what a request would make.
 */
#include "server/tool_args.h"

#include <unordered_map>

#include "core/json_packed.h"
#include "core/text_format.h"
#include "core/unicode_case.h"
#include "core/utf8.h"

namespace tarvex::server {
namespace {

/// A byte array member: every element an integer argument no greater than 255.
std::optional<std::vector<Byte>> byte_array(const Json* member) {
    // An absent member yields nothing, which the callers report as missing or invalid.
    if (member == nullptr) return std::nullopt;
    if (const auto packed = JsonPacked::of(*member)) {
        // Numbers are packed a byte each unless one of them is past 255 (and rows are no bytes).
        const auto block = packed->as_bytes();
        if (!block) return std::nullopt;
        return std::vector<Byte>(block->begin(), block->end());
    }
    // Strings, objects and scalars are rejected here, so a syndrome of "01" is invalid rather than
    // read character by character.
    if (!member->is_array()) return std::nullopt;
    const Json::array_t& elements = *member->get_ptr<const Json::array_t*>();
    std::vector<Byte> out(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // Only values held as unsigned numbers pass, so -1, 1.0 and 1e400 fail, as does anything
        // past 255; a single bad element rejects the whole array.
        const auto* v = elements[i].get_ptr<const Json::number_unsigned_t*>();
        if (v == nullptr || *v > 255) return std::nullopt;
        out[i] = static_cast<Byte>(*v);
    }
    return out;
}

/// What a misplaced argument value is, for messages: a number as it reads (one beyond the
/// double range as it was written), a string, a list, an object, true, false or null.
std::string json_kind_text(const Json& v) {
    // Describes the value rather than naming its JSON type, so messages read "check 1 is 5" or
    // "entry 0 is true".
    switch (v.type()) {
        case Json::value_t::number_unsigned:
            return format_message("{}", v.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return format_message("{}", v.get<std::int64_t>());
        case Json::value_t::number_float: {
            // A float that holds a whole number says so: 1.0 is no qubit index although 1 is.
            std::string text = format_float(v.get<double>());
            // Example: 1.0 formats as "1", which has only digits, and becomes "1.0"; 1.5 keeps its
            // point and is left as it is.
            if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
            return text;
        }
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "a list";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        default:
            // Values of no listed type land here: first a number kept as its written text (the
            // tests' -1E+999 is named that way), then a packed array, which reads as a list like a
            // tree's array; anything else is named null.
            if (const auto text = json_number_text(v)) return std::string(*text);
            if (JsonPacked::of(v)) return "a list";
            return "null";
    }
}

// Wraps each name in double quotes and joins them with ", " inside brackets: {a, b} gives ["a",
// "b"], and no names give [].
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace

const Json* arg_member(const Json& arguments, std::string_view key) {
    // Arguments that are not an object, such as null or an array, make every member read as
    // absent.
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> integer_argument(const Json& arguments, std::string_view key) {
    const Json* m = arg_member(arguments, key);
    // Only an unsigned number counts, so 5.0, -3, "5" and an absent member all give nothing; each
    // caller decides whether that means a default or an error.
    const auto* v = m == nullptr ? nullptr : m->get_ptr<const Json::number_unsigned_t*>();
    if (v == nullptr) return std::nullopt;
    return *v;
}

namespace {

/// Appends a check held as a packed array of numbers.
void append_packed_check(CheckList& checks, const JsonPacked& check) {
    // Each packed number becomes an id; then the end of the check, which is the running id count,
    // is recorded as its offset.
    for (std::size_t k = 0; k < check.size(); ++k) checks.ids.push_back(check.number(k));
    checks.offsets.push_back(checks.ids.size());
}

/// Appends the checks of a packed array of rows.
void append_packed_checks(CheckList& checks, const JsonPacked& rows) {
    // Reserving from the row count and from the total of numbers over all rows (row_numbers) means
    // the loop below never grows either vector.
    checks.offsets.reserve(checks.offsets.size() + rows.size());
    checks.ids.reserve(checks.ids.size() + rows.row_numbers());
    for (std::size_t c = 0; c < rows.size(); ++c) append_packed_check(checks, rows.row(c));
}

/// The messages of a check out of form, and of a check's entry out of form; `what` says what it is.
Error not_a_check(std::string_view tool, std::size_t c, std::string_view what) {
    return Error{
        format_message("{}: invalid check_to_qubits: check {} is {}, not a list of qubit indices", tool, c, what)};
}
Error not_a_qubit(std::string_view tool, std::size_t c, std::size_t k, std::string_view what) {
    return Error{
        format_message("{}: invalid check_to_qubits: check {} entry {} is {}, not a qubit index from 0 to 4294967295",
                       tool, c, k, what)};
}

/// The checks of a tree's array (each check a tree's array of integer arguments, or packed), or the
/// message that names the first check or entry out of form.
Result<CheckList> checks_of_tree(std::string_view tool, const Json::array_t& rows) {
    // First pass: validate every check and entry in order while counting entries, so that the
    // first fault is the one named and nothing is built for a bad list.
    std::size_t entries = 0;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        if (const auto packed = JsonPacked::of(rows[c])) {
            // A packed check holds qubit indices only, unless its entries are lists.
            if (packed->has_rows()) return not_a_qubit(tool, c, 0, "a list");
            entries += packed->size();
            continue;
        }
        const Json::array_t* check = rows[c].get_ptr<const Json::array_t*>();
        // A check that is neither packed nor an array, e.g. 5, "ab" or an object, is named by
        // json_kind_text.
        if (check == nullptr) return not_a_check(tool, c, json_kind_text(rows[c]));
        for (std::size_t k = 0; k < check->size(); ++k) {
            const auto* v = (*check)[k].get_ptr<const Json::number_unsigned_t*>();
            // Entries must be unsigned and at most 4294967295, so -1, 1.5, 1.0, null, true and
            // 4294967296 are each named when they are the first bad entry.
            if (v == nullptr || *v > 0xFFFFFFFFull) return not_a_qubit(tool, c, k, json_kind_text((*check)[k]));
        }
        entries += check->size();
    }
    // Second pass: the first pass proved every element a packed check or an array of in-range
    // unsigned numbers, so the entries are copied here without further tests, into exactly
    // reserved storage.
    CheckList checks;
    checks.offsets.reserve(rows.size() + 1);
    checks.ids.reserve(entries);
    for (const Json& check : rows) {
        if (const auto packed = JsonPacked::of(check)) {
            append_packed_check(checks, *packed);
            continue;
        }
        // The cast takes only values that the first pass bounded by 4294967295.
        for (const Json& q : *check.get_ptr<const Json::array_t*>()) {
            checks.ids.push_back(static_cast<Index>(*q.get_ptr<const Json::number_unsigned_t*>()));
        }
        // The offset after each check is the id count so far, so an empty check repeats the
        // previous offset.
        checks.offsets.push_back(checks.ids.size());
    }
    return checks;
}

}  // namespace

Result<CheckList> parse_arg_check_to_qubits(std::string_view tool, const Json& arguments) {
    const Json* m = arg_member(arguments, "check_to_qubits");
    const auto packed = m == nullptr ? std::nullopt : JsonPacked::of(*m);
    // A member that is neither packed nor a tree's array, e.g. "x" or {}, reads as missing rather
    // than invalid.
    if (m == nullptr || (!packed && !m->is_array())) return Error{format_message("{}: missing check_to_qubits", tool)};
    CheckList checks;
    // Packed rows are appended directly; a tree's array goes through the two passes of
    // checks_of_tree.
    if (packed && packed->has_rows()) {
        append_packed_checks(checks, *packed);
    } else if (packed) {
        // An array of numbers: its first element is no check.
        return not_a_check(tool, 0, format_message("{}", packed->number(0)));
    } else {
        auto read = checks_of_tree(tool, *m->get_ptr<const Json::array_t*>());
        if (!read.ok()) return Error{read.error()};
        checks = read.take();
    }
    // The limits are inclusive and tested on the built list: exactly 1000000 checks or 10000000
    // ids pass and one more fails; the check count is tested first.
    if (checks.size() > kMaxChecks) {
        return Error{format_message("{}: too many checks ({} > {})", tool, checks.size(), kMaxChecks)};
    }
    if (checks.ids.size() > kMaxCheckEntries) {
        return Error{format_message("{}: too many edges ({} > {})", tool, checks.ids.size(), kMaxCheckEntries)};
    }
    return checks;
}

std::uint64_t argument_copy_bytes(const Json& arguments) {
    if (!arguments.is_object()) return 0;
    std::uint64_t bytes = 0;
    for (const Json& member : arguments) {
        const auto packed = JsonPacked::of(member);
        if (!packed) continue;
        // Example: rows [[0,1],[1,2]] cost 4 ids of sizeof(Index) plus 3 offsets of sizeof(Count),
        // one more than the 2 rows; the numbers [0,1,0] cost 3 bytes. Tree arrays add nothing.
        bytes += packed->has_rows() ? sizeof(Index) * packed->row_numbers() + sizeof(Count) * (packed->size() + 1)
                                    : packed->size();
    }
    return bytes;
}

Result<std::optional<Count>> parse_arg_n_qubits(std::string_view tool, const Json& arguments) {
    const auto v = integer_argument(arguments, "n_qubits");
    // An absent or non-integer n_qubits is no error: the result holds an empty optional, and later
    // steps infer the count from the checks.
    if (!v) return std::optional<Count>{};
    if (*v > kMaxQubits) return Error{format_message("{}: n_qubits too large ({} > {})", tool, *v, kMaxQubits)};
    return std::optional<Count>{*v};
}

Result<std::vector<Byte>> parse_arg_syndrome(std::string_view tool, const Json& arguments, Count n_checks) {
    auto bytes = byte_array(arg_member(arguments, "syndrome"));
    if (!bytes) return Error{format_message("{}: missing or invalid syndrome", tool)};
    // The length is tested before the values, so [0,2] against 3 checks reports the length even
    // though 2 is not binary.
    if (bytes->size() != n_checks) {
        return Error{format_message("Invalid params: syndrome length {} != n_checks {}", bytes->size(), n_checks)};
    }
    // The message reports the largest value, not the first bad one: [2,7,1] reports 7.
    Byte largest = 0;
    for (const Byte b : *bytes) largest = std::max(largest, b);
    if (largest > 1) {
        return Error{format_message("Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 {}: found value {}",
                                    tool, static_cast<unsigned>(largest))};
    }
    return std::move(*bytes);
}

Result<std::vector<Byte>> parse_arg_syndromes_flat(const Json& arguments) {
    auto bytes = byte_array(arg_member(arguments, "syndromes_flat"));
    if (!bytes) return Error{"Missing or invalid syndromes_flat"};
    return std::move(*bytes);
}

Result<Count> parse_arg_batch_size(std::string_view tool, const Json& arguments) {
    const auto v = integer_argument(arguments, "batch_size");
    if (!v) return Error{format_message("{}: missing batch_size", tool)};
    // The bounds are inclusive, so 0 and 1000001 fail; a non-integer such as "4" or 4.0 has
    // already been reported as missing.
    if (*v < 1 || *v > kMaxBatchSize) {
        return Error{format_message("{}: batch_size must be in 1..={}", tool, kMaxBatchSize)};
    }
    return Count{*v};
}

Result<Count> parse_arg_n_samples(std::string_view tool, const Json& arguments) {
    const auto v = integer_argument(arguments, "n_samples");
    // An absent or non-integer n_samples, even "100", falls back to 1000; 0 is accepted.
    if (!v) return Count{1000};
    if (*v > kMaxSamples) return Error{format_message("{}: n_samples too large ({} > {})", tool, *v, kMaxSamples)};
    return Count{*v};
}

Result<BpOptions> parse_arg_bp_options(const Json& arguments, std::uint64_t default_order) {
    BpOptions options;
    // A non-integer osd_order silently takes default_order rather than failing.
    options.osd_order = integer_argument(arguments, "osd_order").value_or(default_order);
    const Json* method = arg_member(arguments, "bp_method");
    // A bp_method that is not a string is ignored and leaves the exact method in place.
    if (method != nullptr && method->is_string()) {
        const std::string& text = method->get_ref<const std::string&>();
        // Matching is exact, so "EXACT" and " exact" are both errors.
        if (text == "min_sum") {
            options.use_exact = false;
        } else if (text != "exact") {
            return Error{"Invalid params: Unknown bp_method '" + text + "'. Valid: [\"exact\", \"min_sum\"]"};
        }
    }
    return options;
}

Result<const DecoderFamily*> normalize_decoder_type(std::string_view text) {
    // Trimming comes before lowering, so Unicode spaces at either end are removed; the error
    // message still quotes the text as it was given.
    const std::string lowered = unicode_lower(trim_unicode_white_space(text));
    if (lowered.empty()) return Error{"Invalid params: decoder_type cannot be empty"};
    if (const DecoderFamily* family = find_decoder_family(lowered, kToolServerNames)) return family;
    // The valid names are those of families readable under kToolServerNames, in decoder_families()
    // order.
    std::vector<std::string_view> names;
    for (const DecoderFamily& f : decoder_families())
        if (f.name_readers & kToolServerNames) names.push_back(f.name);
    return Error{format_message("Invalid params: Unknown decoder_type '{}'. Valid: {}", text, quoted_list(names))};
}

Result<const DecoderFamily*> read_decoder_type(const Json& arguments, FamilyId default_family) {
    const Json* m = arg_member(arguments, "decoder_type");
    // A missing or non-string decoder_type takes the default family's name, which is normalised
    // and looked up like a given one.
    return normalize_decoder_type(m != nullptr && m->is_string() ? std::string_view(m->get_ref<const std::string&>())
                                                                 : decoder_family(default_family).name);
}

std::string comma_separated(const std::vector<std::string_view>& names) {
    std::string out;
    for (const std::string_view name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

bool has_hyperedge(const CheckList& checks) {
    // Indices that are few beside the number of entries are counted in a table; others (a
    // few large ids) by a map.
    if (implied_n_qubits(checks) <= 4 * checks.ids.size() + 64) {
        // Every id is below implied_n_qubits (the largest id plus one), so it always indexes the
        // table; a count never passes 3 because the loop returns at 3, so the uint8_t cannot
        // overflow.
        std::vector<std::uint8_t> seen(implied_n_qubits(checks), 0);
        for (const Index q : checks.ids)
            if (++seen[q] == 3) return true;
        return false;
    }
    // Example: ids 4000000000, 7, 4000000000, 4000000000 imply 4000000001 qubits, far above 4 * 4
    // + 64 = 80, so a map of the two distinct ids is used instead of a table with billions of
    // entries.
    std::unordered_map<Index, std::uint8_t> seen;
    seen.reserve(checks.ids.size());
    for (const Index q : checks.ids)
        if (++seen[q] == 3) return true;
    return false;
}

// The result is 64-bit because the largest id, 4294967295, implies 4294967296 qubits.
std::uint64_t infer_n_qubits(const CheckList& checks) { return implied_n_qubits(checks); }

Status check_inferred_qubits(std::string_view tool, const CheckList& checks, std::optional<Count> n_qubits) {
    // A given n_qubits is left for the builders to judge, so only an inferred count is capped
    // here; for example, an id of 1000000 infers 1000001 and fails.
    if (n_qubits) return Status::success();
    const std::uint64_t inferred = infer_n_qubits(checks);
    if (inferred <= kMaxQubits) return Status::success();
    return Error{format_message("{}: inferred n_qubits too large ({} > {})", tool, inferred, kMaxQubits)};
}

Status check_batch_correction_size(std::string_view tool, const CheckList& checks, std::optional<Count> n_qubits,
                                   Count batch_size) {
    // Example: a largest id of 999999 gives a width of 1000000, so a batch of 10 makes 10000000
    // bytes and passes, while a batch of 11 fails.
    const std::uint64_t width = n_qubits ? *n_qubits : infer_n_qubits(checks);
    // Both factors are capped at 10^6, so the product fits.
    const std::uint64_t bytes = batch_size * width;
    if (bytes <= kMaxBatchCorrectionBytes) return Status::success();
    return Error{
        format_message("{}: batch_size * n_qubits too large ({} > {})", tool, bytes, kMaxBatchCorrectionBytes)};
}

Status check_sample_size(std::string_view tool, const CheckList& checks, Count n_samples) {
    const std::uint64_t bytes = n_samples * checks.size();  // both at most 10^6
    // Example: 100 checks times 1000000 samples is exactly 100000000 and passes; 101 checks fail.
    if (bytes <= kMaxSampleSyndromeBytes) return Status::success();
    return Error{format_message("{}: n_samples * n_checks too large ({} > {})", tool, bytes, kMaxSampleSyndromeBytes)};
}

}  // namespace tarvex::server
