// The warm-up run when the tool server starts: the decoders of the families the family table
// marks for it built and run once on a tiny fixed code, so that their one-time start-up work is
// done before the first request, with the time each took kept in one process-wide record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/poison_mutex.h"
#include "server/channel.h"

namespace tarvex::server {

/// (backend name, microseconds of its construction and one decode), in warm-up order.
using WarmupLatencies = std::vector<std::pair<std::string, double>>;

struct WarmupSnapshot {
    bool prewarmed = false;
    WarmupLatencies latencies;
};

/// Whether a warm-up has finished, and what the last finished one measured, behind one lock.
/// A poisoned lock reads as not warmed up with no latencies, and takes no new list.
class WarmupState {
  public:
    /// Sets the flag and replaces the list, unless the lock is poisoned.
    void store(WarmupLatencies latencies);
    bool prewarmed();
    WarmupSnapshot snapshot();
    /// Marks the lock poisoned, as a thread failing inside it would (for tests of the readers).
    void poison_for_test();

  private:
    PoisonMutex mutex_;
    bool prewarmed_ = false;
    WarmupLatencies latencies_;
};

/// The process-wide record, created on first use and never destroyed.
WarmupState& warmup_state();

/// Builds and runs the decoder of every family marked `warmed_up`, in table order, on the checks
/// [[0, 1], [1, 2]] with 3 qubits and the syndrome [1, 0], each timed under its health name; a
/// family whose build fails gets no entry.
WarmupLatencies run_warmup_backends();

/// The warm-up thread's body: runs the backends, stores the list in warmup_state(), probes the GPU
/// for get_backend_health (refresh_gpu_probe), then sends one signal (dropped when nobody waits
/// any more).
void mcp_warmup_thread(Channel<bool>::Sender done);

}  // namespace tarvex::server
