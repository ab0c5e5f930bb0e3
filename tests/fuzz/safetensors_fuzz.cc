// libFuzzer target for the weights-file reader: every input is a whole file held in memory.
// It must open or be refused with a message, every tensor of a file that opens must read back,
// loading it into networks of a few shapes must succeed or fail with a message, and what the
// writer makes of the tensors read must open again with the same header. Any crash, sanitizer
// report, unbounded allocation or broken property is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "neural/gnn_predecoder.h"
#include "neural/safetensors.h"

using namespace tarvex;

namespace {

const std::vector<GNNPredecoder>& networks() {
    static const std::vector<GNNPredecoder> nets = {
        gnn_predecoder_new(2, 1, 2, 1),
        gnn_predecoder_new(3, 2, 0, 1),
        gnn_predecoder_new(1, 0, 1, 0),
        gnn_predecoder_new(10, 8, 4, 2),
    };
    return nets;
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    safetensors::Reader reader;
    if (auto failure = safetensors::Reader::open(std::make_unique<safetensors::MemorySource>(file), reader)) {
        if (failure->message.empty()) broken("a refusal without a message");
        return 0;
    }
    std::vector<safetensors::TensorEntry> entries;
    for (const auto& [name, info] : reader.header().tensors) {
        safetensors::TensorBytes bytes;
        if (reader.read(info, bytes)) broken("an in-memory tensor that does not read");
        if (bytes.size() != info.end - info.begin) broken("a tensor read at another length");
        entries.push_back(
            {name, info.dtype, info.shape, std::vector<std::byte>(bytes.data(), bytes.data() + bytes.size())});
    }
    for (const GNNPredecoder& net : networks()) {
        GNNPredecoder copy = net;
        if (auto message = gnn_load_weights_from(copy, reader); message && message->empty()) {
            broken("a load failure without a message");
        }
    }
    // What the writer makes of the tensors opens again, with the same tensors and metadata.
    auto rewritten = safetensors::serialize(entries, reader.header().metadata);
    if (!rewritten.ok()) return 0;  // names the writer refuses (not UTF-8) are possible in a file
    safetensors::Reader again;
    if (safetensors::Reader::open(std::make_unique<safetensors::MemorySource>(rewritten.value()), again)) {
        broken("the writer's output does not open");
    }
    if (again.header().tensors.size() != reader.header().tensors.size() ||
        again.header().metadata != reader.header().metadata) {
        broken("the writer's output holds other tensors");
    }
    return 0;
}
