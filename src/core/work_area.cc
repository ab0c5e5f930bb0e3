#include "core/work_area.h"

#include <vector>

namespace tarvex::detail {
namespace {

/// The releases of the thread's work areas. Constructed at the thread's first registration,
/// so destroyed at that point of its exit; trivially destructible `t_releasing` tells later
/// callers that it is gone.
struct ReleaseList {
    std::vector<void (*)()> releases;
    ~ReleaseList();
};

thread_local bool t_releasing = false;
thread_local ReleaseList t_release_list;

ReleaseList::~ReleaseList() {
    t_releasing = true;
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
}

}  // namespace

bool release_at_thread_exit(void (*release)()) {
    if (t_releasing) return false;
    t_release_list.releases.push_back(release);
    return true;
}

}  // namespace tarvex::detail
