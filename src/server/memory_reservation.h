// The memory that the tool server's work may hold at once by reservation: decodes by their
// estimates, request lines and their reading by their bytes. Whatever is reserved fits within the
// decode memory limit together; a reservation that does not fit beside those under way is refused
// as busy.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

namespace tarvex::server {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
/// `bytes` in MB for messages, rounded up (what a run reached or asks for; limits are rounded down).
inline std::uint64_t whole_mib(double bytes) { return static_cast<std::uint64_t>(std::ceil(bytes / kMiB)); }

/// Bytes that the work under way may hold at once by its reservations: a quarter of the machine's
/// memory, at most 1 GiB.
std::uint64_t decode_memory_limit();
/// Sets the limit (for tests of what it refuses); 0 brings the machine's back.
void set_decode_memory_limit_for_test(std::uint64_t bytes);

/// Bytes reserved for work under way; they are given back when the ticket ends, on whatever
/// thread that happens.
class MemoryTicket {
  public:
    MemoryTicket() = default;
    explicit MemoryTicket(std::uint64_t bytes) : bytes_(bytes) {}
    MemoryTicket(MemoryTicket&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    MemoryTicket& operator=(MemoryTicket&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    MemoryTicket(const MemoryTicket&) = delete;
    MemoryTicket& operator=(const MemoryTicket&) = delete;
    ~MemoryTicket() { release(); }

    /// Bytes reserved.
    std::uint64_t bytes() const { return bytes_; }
    /// Holds `bytes` (rounded up, at least one byte) from now on: less gives the rest back; more is
    /// reserved as reserve_decode_memory reserves, ServerBusy (and the ticket unchanged) when it
    /// does not fit beside the reservations under way, or passes the limit alone.
    void resize(double bytes);

  private:
    void release() noexcept;
    std::uint64_t bytes_ = 0;
};

/// Reserves `bytes` (rounded up, at least one byte) for a decode: ServerBusy "Server is busy;
/// the decodes under way hold {} MB of the {} MB they may" when they do not fit beside the
/// reservations under way.
MemoryTicket reserve_decode_memory(double bytes);
/// Bytes reserved now.
std::uint64_t reserved_decode_memory();

}  // namespace tarvex::server
