// What the Python faces of the multi-round decoders say of their engine in a MemoryError.
#pragma once

#include "multiround/space_time_decoder.h"
#include "python/builders.h"

namespace tarvex::py {

/// "5000 rounds of 4 checks held, 1058 detection events": the size of the decode of the held
/// rounds.
template <>
struct SizeInErrors<SpaceTimeDecoder> {
    static void write(const SpaceTimeDecoder& d, FixedText& out);
};

}  // namespace tarvex::py
