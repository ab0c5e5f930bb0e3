#include "core/unicode_case.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <memory>
#include <new>

#include "core/errors.h"

namespace tarvex {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

/// The root locale's case map, opened on first use and kept for the process. Mapping reads it
/// only (a const UCaseMap), so every thread shares it.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status) || !m) throw InternalError(std::string("ucasemap_open failed: ") + u_errorName(status));
        return m;
    }();
    return map.get();
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    if (utf8.empty()) return {};
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    const UCaseMap* map = root_case_map();
    const auto length = static_cast<int32_t>(utf8.size());
    // Lower-casing rarely changes the length; one retry with the exact size covers the rest.
    std::string out(utf8.size(), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t needed =
            ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(), length, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(needed), '\0');
            continue;
        }
        if (status == U_MEMORY_ALLOCATION_ERROR || status == U_INDEX_OUTOFBOUNDS_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status)) throw InternalError(std::string("ucasemap_utf8ToLower failed: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(needed));
        return out;
    }
    throw InternalError("ucasemap_utf8ToLower asked twice for a larger buffer");
}

}  // namespace tarvex
