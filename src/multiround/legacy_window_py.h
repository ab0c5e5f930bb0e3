// What the Python faces of the two window decoders share: the choice of mode, with the
// deprecation warning of the accumulation modes.
#pragma once

#include <vector>

#include "core/types.h"
#include "multiround/legacy_window.h"
#include "python/ref.h"

namespace tarvex::py {

/// The mode given by which of check_types, p_data and p_meas a constructor was given: the
/// space-time mode when all three; with none, the accumulation mode once `deprecation` has gone
/// through Python's warning machinery as a DeprecationWarning (an exception from it, with
/// warnings turned into errors, is raised instead); any other mix raises ValueError `mixed`
/// without a warning.
/// A list of one bytes object per row (detector_history).
Ref rows_as_bytes_list(const std::vector<std::vector<Byte>>& rows);

WindowMode window_mode_or_raise(bool check_types_given, bool p_data_given, bool p_meas_given, const char* deprecation,
                                const char* mixed);

}  // namespace tarvex::py
