// Python class LookupTableDecoder.
#include "composite/lookup_table.h"
#include "core/check_list_py.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// Builds the native decoder from the Python arguments. n_qubits is passed on as an optional. A
// failed Result is raised as a Python ValueError carrying its message, so the unique_ptr is only
// made from a successful build.
std::unique_ptr<LookupTableDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                              Arg<"n_qubits", std::optional<Count>> n_qubits) {
    Result<LookupTableDecoder> built = lookup_table_decoder_new(check_to_qubits.take(), *n_qubits);
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<LookupTableDecoder>(built.take());
}

// Descriptors that face::method turns into the Python decode and batch_decode methods. Both set
// writes_every_byte, and the single decode runs the generic decode_single over this decoder type.
struct LookupFace {
    static constexpr face::Shot<LookupTableDecoder> decode{
        .signature = "decode($self, syndrome)",
        .doc = "Decode a single syndrome (NumPy array).",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length mismatch: {} != {}",
        .run = &decode_single<LookupTableDecoder>,
        .writes_every_byte = true,
    };
    static constexpr face::Rows<LookupTableDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .doc = "Batch decode (NumPy 2D array, shape (batch, n_checks)).",
        .syndromes_invalid = "Invalid syndromes",
        .run = &lookup_batch_decode_into,
        .writes_every_byte = true,
    };
};

// Forwards the unwrapped max_entries to build_table, which enumerates error patterns into the
// table.
void build(LookupTableDecoder& d, Arg<"max_entries", Count> max_entries) { build_table(d, *max_entries); }

// Reports lookup_table_size, the number of entries the table holds, as a Python int.
Ref table_size_getter(const LookupTableDecoder& d) { return to_py_int(lookup_table_size(d)); }

}  // namespace

ClassSpec& lookup_table_decoder_class() {
    // The function-local static builds the spec on the first call, and each later call returns
    // that same object.
    static ClassSpec spec =
        class_spec<&construct>("LookupTableDecoder", "LookupTableDecoder(check_to_qubits, n_qubits)", "",
                               {
                                   method<&build>("build_table($self, max_entries)",
                                                  "Build the lookup table by enumerating errors up to `max_entries`."),
                                   face::method<&LookupFace::decode>(),
                                   face::method<&LookupFace::batch_decode>(),
                               },
                               {
                                   getter<&face::n_checks_getter<LookupTableDecoder>>("n_checks"),
                                   getter<&face::n_qubits_getter<LookupTableDecoder>>("n_qubits"),
                                   getter<&table_size_getter>("table_size"),
                               });
    return spec;
}

}  // namespace tarvex::py
