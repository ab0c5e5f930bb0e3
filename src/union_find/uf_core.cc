#include "union_find/uf_core.h"

#include <cstddef>

#include "union_find/uf_decode.h"
#include "union_find/uf_defects.h"
#include "union_find/uf_growth.h"
#include "union_find/uf_isolated.h"
#include "union_find/uf_peeling.h"
#include "union_find/uf_weighted_growth.h"

namespace tarvex {

namespace {

/// Restores the scratch invariants when the decode ends, normally or by an exception.
class RestoreOnExit {
  public:
    explicit RestoreOnExit(uf::Decode& d) : d_(d) {}
    RestoreOnExit(const RestoreOnExit&) = delete;
    RestoreOnExit& operator=(const RestoreOnExit&) = delete;
    ~RestoreOnExit() { uf::restore_scratch(d_); }

  private:
    uf::Decode& d_;
};

/// Everything of a decode after the defect scan: growth and peeling in the work area.
void decode_general(const UnionFindDecoder& g, Count syndrome_len, const Byte* syndrome, UnionFindScratch& s,
                    Byte* correction, Count correction_len, Index n_defects, detail::GrowthForm form) {
    detail::ensure_capacity(s, static_cast<std::size_t>(g.n_nodes), g.edges.size());
    uf::Decode d(g, s, n_defects);
    uf::begin_decode(d);
    RestoreOnExit restore(d);
    if (g.growth) {
        uf::grow_weighted(d);
        uf::peel_weighted(d, syndrome, syndrome_len, correction, correction_len);
        return;
    }
    uf::grow_unweighted(d, form != detail::GrowthForm::Dense);
    uf::peel_unweighted(d, syndrome_len, correction, correction_len);
}

/// A shot with defects: decode_isolated when it applies (the automatic form only, so that the
/// two growth forms of the tests run the general decode on every shot), else decode_general.
[[gnu::noinline]] void decode_defects(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len,
                                      UnionFindScratch& s, Byte* correction, Count correction_len, Index n_defects,
                                      detail::GrowthForm form) {
    // Like every decode with a defect, the shortcut takes the decode's stamp (so the counter
    // still counts such decodes); at the counter's end it leaves the refill to decode_general.
    if (form == detail::GrowthForm::Automatic && !g.growth && syndrome_len >= g.n_checks &&
        s.defects[n_defects - 1] < g.n_checks && s.round_stamp < UnionFindScratch::kLastStamp &&
        uf::decode_isolated(g, syndrome, s.defects.data(), n_defects, correction, correction_len)) {
        ++s.round_stamp;
        return;
    }
    decode_general(g, syndrome_len, syndrome, s, correction, correction_len, n_defects, form);
}

/// Zeroes the correction and scans the defects; a shot without any ends here, on a short path
/// that needs only the scratch's defect list. Inlined into both entry points.
[[gnu::always_inline]] inline void decode_impl(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len,
                                               UnionFindScratch& s, Byte* correction, Count correction_len,
                                               detail::GrowthForm form) {
    const std::size_t room = static_cast<std::size_t>(g.n_nodes) + detail::kListSlack;
    if (s.defects.size() < room) s.defects.resize(room);
    uf::zero_bytes(correction, correction_len);
    const Index n_defects = uf::scan_defects(syndrome, syndrome_len, g.n_nodes, s.defects.data());
    if (n_defects != 0) decode_defects(g, syndrome, syndrome_len, s, correction, correction_len, n_defects, form);
}

}  // namespace

void decode_into(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                 Byte* correction, Count correction_len) {
    decode_impl(g, syndrome, syndrome_len, s, correction, correction_len, detail::GrowthForm::Automatic);
}

namespace detail {
void decode_into_with_form(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                           Byte* correction, Count correction_len, GrowthForm form) {
    decode_impl(g, syndrome, syndrome_len, s, correction, correction_len, form);
}
}  // namespace detail

}  // namespace tarvex
