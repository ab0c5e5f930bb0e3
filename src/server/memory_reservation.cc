#include "server/memory_reservation.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include "core/text_format.h"
#include "server/tools.h"

namespace tarvex::server {
namespace {

/// The reservations under way, under one lock.
struct Reservations {
    std::mutex mutex;
    std::uint64_t bytes = 0;
};

Reservations& reservations() {
    static Reservations* r = new Reservations();  // never destroyed: tickets may end at exit
    return *r;
}

std::uint64_t machine_memory_limit() {
    static const std::uint64_t limit = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
        const std::uint64_t gib = std::uint64_t{1} << 30;
        if (pages <= 0 || page <= 0) return gib;
        return std::min(gib, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
    }();
    return limit;
}

std::atomic<std::uint64_t> test_limit{0};

/// `bytes` in whole bytes: rounded up, at least one (for no, negative or NaN bytes too), at most `cap`.
std::uint64_t whole_bytes(double bytes, std::uint64_t cap) {
    if (!(bytes > 1)) return 1;
    return bytes >= static_cast<double>(cap) ? cap : static_cast<std::uint64_t>(std::ceil(bytes));
}

/// Adds `more` bytes to the reservations (under the lock), or throws ServerBusy when they do not fit.
void add_reserved(Reservations& r, std::uint64_t more, std::uint64_t limit) {
    if (r.bytes + more > limit) {
        throw ServerBusy(format_message("Server is busy; the decodes under way hold {} MB of the {} MB they may",
                                        whole_mib(r.bytes), limit / kMiB));
    }
    r.bytes += more;
}

}  // namespace

std::uint64_t decode_memory_limit() {
    const std::uint64_t set = test_limit.load(std::memory_order_relaxed);
    return set != 0 ? set : machine_memory_limit();
}

void set_decode_memory_limit_for_test(std::uint64_t bytes) { test_limit.store(bytes, std::memory_order_relaxed); }

void MemoryTicket::release() noexcept {
    if (bytes_ == 0) return;
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.bytes -= bytes_;
    bytes_ = 0;
}

void MemoryTicket::resize(double bytes) {
    const std::uint64_t limit = decode_memory_limit();
    // Not cut down to the limit, as a reservation is: a ticket that would hold more does not fit.
    const std::uint64_t want = whole_bytes(bytes, limit + 1);
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (want > bytes_) {
        add_reserved(r, want - bytes_, limit);
    } else {
        r.bytes -= bytes_ - want;
    }
    bytes_ = want;
}

MemoryTicket reserve_decode_memory(double bytes) {
    const std::uint64_t limit = decode_memory_limit();
    const std::uint64_t want = whole_bytes(bytes, limit);
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    add_reserved(r, want, limit);
    return MemoryTicket(want);
}

std::uint64_t reserved_decode_memory() {
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.bytes;
}

}  // namespace tarvex::server
