/*
 * Builds the automatic decoder: the hints pick a family from the family table, that family's
 * backend is built, and if the build fails, the one alternative its record names may be built
 * instead. After construction, every decode goes straight to the held backend.
 */
#include "composite/auto_decoder.h"

#include <cmath>
#include <utility>

namespace tarvex {

std::string_view auto_backend_name(const AutoDecoder& decoder) {
    return decoder_family(decoder.chosen).auto_choice.name;
}

namespace {

struct Chosen {
    FamilyId family;
    StageDecoder backend;
};

Result<Chosen> choose(const CheckList& checks, std::optional<Count> n_qubits, const AutoHints& hints) {
    FamilyParameters parameters;
    // fmax returns its other argument when one is NaN, so a NaN noise rate gives 1e-6. Any rate
    // below 1e-6, zero included, also gives 1e-6.
    parameters.error_rate = std::fmax(hints.noise_rate, 1e-6);
    const DecoderFamily& first = auto_chosen_family(hints);
    Result<StageDecoder> built = decoding_family(first).build(checks, n_qubits, parameters);
    if (built.ok()) return Chosen{first.id, built.take()};
    const AutoChoice& choice = first.auto_choice;
    // The alternative is tried only when the record names one and its condition is absent or holds
    // for these hints. Otherwise the first build's message is the failure.
    if (!choice.instead || (choice.instead_when != nullptr && !choice.instead_when(hints))) return Error{built.error()};
    const DecoderFamily& instead = decoder_family(*choice.instead);
    Result<StageDecoder> second = decoding_family(instead).build(checks, n_qubits, parameters);
    if (!second.ok()) return Error{second.error()};
    return Chosen{instead.id, second.take()};
}

}  // namespace

Result<AutoDecoder> auto_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits, Count distance,
                                     double noise_rate, Count batch_size, bool is_qldpc) {
    // The matching backends cannot be built without a check; every other backend refuses such a
    // list with this message, so it is refused here whichever backend the hints would pick.
    if (check_to_qubits.empty()) return Error{std::string(kNoChecksMessage)};
    // Only the hints get the implied count. choose still passes n_qubits as given, so each builder
    // works out its own count when it is absent.
    const Count qubits = n_qubits.value_or(implied_n_qubits(check_to_qubits));
    Result<Chosen> chosen =
        choose(check_to_qubits, n_qubits, AutoHints{distance, qubits, noise_rate, batch_size, is_qldpc});
    if (!chosen.ok()) return Error{chosen.error()};
    Chosen c = chosen.take();
    return AutoDecoder{std::move(c.backend), c.family, distance, check_to_qubits.size(), qubits, is_qldpc};
}

std::vector<Byte> auto_decode(const AutoDecoder& d, std::span<const Byte> syndrome) {
    return d.backend.decode(syndrome);
}

std::vector<Byte> auto_batch_decode(const AutoDecoder& d, std::span<const Byte> syndromes, Count batch) {
    return d.backend.decode_batch(syndromes, batch);
}

}  // namespace tarvex
