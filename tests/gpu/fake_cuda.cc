// A strict fake of the CUDA driver library for the tests of the GPU engines' host control flow
// (see fake_cuda_control.h). Built as libcuda.so.1 with every symbol hidden except the driver's
// entry points that the library looks up and the control functions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_cuda_control.h"
#include "gpu/cuda_api.h"
#include "host_kernels.h"

// Gives the driver's entry points and the control functions default visibility with C linkage, so
// they keep their plain names and stay visible when everything else in the library is hidden.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace tarvex::cuda;
using tarvex::host_kernels::LaunchShape;

// Result codes returned by the fake; kErrorTexts below names each of them, with kSuccess (0)
// coming from the included API header.
constexpr Result kInvalidValue = 1, kOutOfMemory = 2, kNotInitialized = 3, kNoDevice = 100, kInvalidDevice = 101,
                 kInvalidImage = 200, kInvalidContext = 201, kUnsupportedPtxVersion = 222, kInvalidHandle = 400,
                 kNotFound = 500, kNotReady = 600;

// A device allocation backed by host memory: the owning context's id, the requested byte count
// (which is subtracted from State::allocated on free), and the bytes that kernels and copies
// really read and write.
struct Allocation {
    std::uint64_t context;
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> host;
};

/// Page-locked host memory (cuMemHostAlloc).
struct PinnedAllocation {
    std::uint64_t context;
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> memory;
};

// A created stream: the context it was created in, checked against the current context on use, and
// its launches and async copies, queued as closures that run only when something synchronizes.
struct StreamState {
    std::uint64_t context;
    std::vector<std::function<void()>> pending;
};

// The whole fake driver. It holds configuration set by the control functions, the injected fault,
// the model of live objects keyed by ids, and records that tests read back. A single instance is
// shared by all threads and guarded by state_mutex().
struct State {
    // Configuration.
    int device_count = 1, major = 8, minor = 6;
    // Compared against 1000 * (ISA major + 4) + 10 * ISA minor in cuModuleLoadDataEx, so PTX of
    // ISA 9.0 (13000) or 8.4 (12040) loads under this default.
    int driver_version = 20000;  // newer than every compiler
    unsigned long long total_memory = 16ull << 30;
    // A negative value means cuMemGetInfo_v2 reports total_memory minus allocated; zero or more is
    // reported as free memory as it stands.
    long long reported_free = -1;
    // Faults.
    std::string fault_entry;
    // fault_skip matching calls pass before the fault hits. fault_times more calls then fail with
    // fault_code, and a negative count never runs down, so every later matching call fails.
    int fault_skip = 0, fault_times = 0, fault_code = 0;
    // Model.
    bool initialised = false;
    // One counter for contexts, modules, functions and streams, so no two live handles of any kind
    // share an id, and 0 is left free to mean none.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, int> contexts;               // id → device
    std::map<DevicePtr, Allocation> allocations;         // address → allocation
    std::map<std::uintptr_t, PinnedAllocation> pinned;   // host address → page-locked allocation
    std::map<std::uint64_t, std::uint64_t> modules;      // id → context
    // A function's entry records its module; cuLaunchKernel looks it up to refuse functions whose
    // module was unloaded or destroyed with its context.
    std::map<std::uint64_t, std::uint64_t> functions;    // id → module; kind in function_kind
    std::map<std::uint64_t, int> function_kind;          // 0 union-find, 1 BP-OSD
    std::map<std::uint64_t, StreamState> streams;        // id → stream
    std::vector<std::function<void()>> default_pending;  // default-stream launches not yet run
    // Address of the next device allocation. allocate() moves it past each allocation, rounded up
    // to 64 KiB, plus a 64 KiB gap.
    std::uint64_t next_address = 0x7e0000000000ull;
    unsigned long long allocated = 0;
    // Counts allocations and pinned blocks erased by cuCtxDestroy_v2 rather than freed one by one.
    int freed_by_destroy = 0;
    // Records.
    std::map<std::string, unsigned long long> calls;
    // Contract breaches found in the library's calls. They are recorded without aborting, so a
    // test can read them all with fake_cuda_violations.
    std::vector<std::string> violations;
    // One line per accepted launch, appended even when run_kernels is off.
    std::vector<std::string> launches;
    std::string last_fault;
    // When false, launches are checked and logged but not queued, so no kernel ever runs.
    bool run_kernels = true;

    // Assigning a fresh State frees every allocation and pending closure and restores the
    // configuration defaults.
    void reset() { *this = State(); }
};

// Created on first use and never destroyed, so the state outlives static destructors and entry
// points called late in process exit still find it.
State& state() {
    static State* s = new State();
    return *s;
}

/// Guards the state; every entry point and control holds it.
std::mutex& state_mutex() {
    // Also never destroyed, for the same reason as the state.
    static std::mutex* m = new std::mutex();
    return *m;
}

/// The calling thread's context stack; its top is the current context (0: none).
thread_local std::vector<std::uint64_t> context_stack;
// Each thread has its own stack, so a context made current on one thread is not current on
// another.
std::uint64_t current_context() { return context_stack.empty() ? 0 : context_stack.back(); }

// Handles are ids shifted left by 4, so they look aligned and are never null for a live object.
// For example, id 3 becomes handle 0x30, and 0x30 >> 4 gives 3 again. A null handle maps to id 0,
// meaning none.
std::uint64_t id_of(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle) >> 4; }
template <class H>
H handle_of(std::uint64_t id) {
    return reinterpret_cast<H>(static_cast<std::uintptr_t>(id << 4));
}

// Violations only record; the calling entry point decides whether to go on or fail.
void violation(State& s, std::string what) { s.violations.push_back(std::move(what)); }

/// Counts the call and applies an injected fault; returns the fault's code or 0.
Result enter(State& s, const char* entry) {
    // Counting comes first, so a call that is then faulted still counts.
    ++s.calls[entry];
    ++s.calls["*"];
    // No fault is armed, or it targets another entry; "*" targets every entry.
    if (s.fault_times == 0 || (s.fault_entry != "*" && s.fault_entry != entry)) return kSuccess;
    // With skip 1, times 2 on one entry, its first call passes, the next two return fault_code,
    // and from then on calls pass.
    if (s.fault_skip > 0) {
        --s.fault_skip;
        return kSuccess;
    }
    if (s.fault_times > 0) --s.fault_times;
    // Records which entry took the fault, which is useful when the target is "*".
    s.last_fault = entry;
    return s.fault_code;
}

/// The current context, or 0 with a violation when there is none (or it was destroyed).
std::uint64_t need_context(State& s, const char* entry) {
    const std::uint64_t current = current_context();
    // A context destroyed while still on a thread's stack is caught here, because its id is no
    // longer in contexts.
    if (current == 0 || s.contexts.count(current) == 0) {
        violation(s, std::string(entry) + " called without a current live context");
        return 0;
    }
    return current;
}

/// Host memory of [address, address + bytes) in an allocation of the current context, or null
/// with a violation.
std::uint8_t* host_range(State& s, DevicePtr address, std::size_t bytes, const std::string& what) {
    // upper_bound finds the first allocation starting after address, and stepping back gives the
    // one starting at or before it. No such allocation means address lies below every allocation.
    auto it = s.allocations.upper_bound(address);
    if (it == s.allocations.begin()) {
        violation(s, what + ": address is in no allocation");
        return nullptr;
    }
    --it;
    const std::size_t offset = address - it->first;
    // Example: for an allocation of 100 bytes at A, a range of 20 bytes at A + 90 is refused,
    // because 100 - 90 = 10 < 20. A range of 10 bytes at A + 90 is accepted.
    if (address < it->first || offset > it->second.size || it->second.size - offset < bytes) {
        violation(s, what + ": range of " + std::to_string(bytes) + " bytes passes the end of its allocation");
        return nullptr;
    }
    // A mismatched context is recorded but the pointer is still returned, so the operation goes
    // ahead.
    if (it->second.context != current_context()) violation(s, what + ": allocation of another context");
    return it->second.host.get() + offset;
}

// Runs closures in the order they were queued, then empties the queue so none runs twice.
void run_all(std::vector<std::function<void()>>& work) {
    for (auto& w : work) w();
    work.clear();
}

/// Runs the default stream's deferred work.
void flush_default(State& s) { run_all(s.default_pending); }

// Shared by cuMemAlloc_v2 and cuMemAllocManaged: the context is checked first, then the arguments,
// then the simulated memory limit, and only then is host memory taken.
Result allocate(State& s, DevicePtr* address, std::size_t bytes, const char* entry) {
    const std::uint64_t ctx = need_context(s, entry);
    if (ctx == 0) return kInvalidContext;
    if (address == nullptr || bytes == 0) {
        violation(s, std::string(entry) + " with no address or 0 bytes");
        return kInvalidValue;
    }
    // The limit is total_memory set through fake_cuda_configure, and not the host's memory.
    if (s.allocated + bytes > s.total_memory) return kOutOfMemory;
    Allocation a{ctx, bytes, std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes])};
    if (!a.host) return kOutOfMemory;
    // The fill is nonzero, so a kernel or copy that reads memory it never wrote sees it.
    std::memset(a.host.get(), 0xA5, bytes);  // device memory starts as junk
    const DevicePtr at = s.next_address;
    // Example: a 100-byte allocation moves the address by 0x10000 here and 0x10000 more below, so
    // the next allocation starts 0x20000 later.
    s.next_address += (bytes + 0xFFFF) & ~0xFFFFull;
    s.next_address += 0x10000;  // a gap: ranges of neighbours never touch
    s.allocated += bytes;
    s.allocations.emplace(at, std::move(a));
    *address = at;
    return kSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Driver entry points

#define ENTER(name)                                  \
    State& s = state();                              \
    std::lock_guard<std::mutex> lock(state_mutex()); \
    if (Result fault = enter(s, name)) return fault;
// Used after ENTER, so an injected fault is returned even before cuInit.
#define NEED_INIT \
    if (!s.initialised) return kNotInitialized;

// Only flags 0 initializes. Any other value returns kInvalidValue and leaves the fake
// uninitialized.
FAKE_EXPORT Result cuInit(unsigned int flags) {
    ENTER("cuInit");
    if (flags != 0) return kInvalidValue;
    s.initialised = true;
    return kSuccess;
}

FAKE_EXPORT Result cuDeviceGetCount(int* count) {
    ENTER("cuDeviceGetCount");
    NEED_INIT;
    *count = s.device_count;
    return kSuccess;
}

FAKE_EXPORT Result cuDeviceGet(Device* device, int ordinal) {
    ENTER("cuDeviceGet");
    NEED_INIT;
    // With no devices every ordinal fails as kNoDevice, which is checked before the ordinal's
    // range.
    if (s.device_count == 0) return kNoDevice;
    if (ordinal < 0 || ordinal >= s.device_count) return kInvalidDevice;
    *device = ordinal;
    return kSuccess;
}

FAKE_EXPORT Result cuDeviceGetName(char* name, int length, Device device) {
    ENTER("cuDeviceGetName");
    NEED_INIT;
    if (device < 0 || device >= s.device_count) return kInvalidDevice;
    // The buffer is expected to be 256 bytes; another length is only recorded, and snprintf still
    // honours length.
    if (length != 256) violation(s, "cuDeviceGetName with a buffer of " + std::to_string(length) + " bytes");
    std::snprintf(name, static_cast<std::size_t>(length), "Fake CUDA Device %d", device);
    return kSuccess;
}

FAKE_EXPORT Result cuDeviceComputeCapability(int* major, int* minor, Device device) {
    ENTER("cuDeviceComputeCapability");
    NEED_INIT;
    if (device < 0 || device >= s.device_count) return kInvalidDevice;
    *major = s.major;
    *minor = s.minor;
    return kSuccess;
}

// Flags are recorded as a violation but do not stop the context being created.
FAKE_EXPORT Result cuCtxCreate_v2(Context* context, unsigned int flags, Device device) {
    ENTER("cuCtxCreate_v2");
    NEED_INIT;
    if (flags != 0) violation(s, "cuCtxCreate_v2 with flags");
    if (device < 0 || device >= s.device_count) return kInvalidDevice;
    const std::uint64_t id = s.next_id++;
    s.contexts.emplace(id, device);
    // Like the driver, creation also makes the new context current on this thread, so a later
    // cuCtxPopCurrent_v2 or destroy is needed to leave it.
    context_stack.push_back(id);  // a new context is pushed onto the creating thread's stack
    *context = handle_of<Context>(id);
    return kSuccess;
}

// Destroying a context releases everything it owns: allocations, pinned blocks, modules and
// streams, plus default-stream work of any context.
FAKE_EXPORT Result cuCtxDestroy_v2(Context context) {
    ENTER("cuCtxDestroy_v2");
    NEED_INIT;
    const std::uint64_t id = id_of(context);
    if (s.contexts.erase(id) == 0) {
        violation(s, "cuCtxDestroy_v2 of a context that does not exist (destroyed twice?)");
        return kInvalidContext;
    }
    // The context's device and page-locked memory goes with it, counted as freed by the destroy.
    for (const auto& [address, a] : s.allocations) {
        if (a.context == id) s.allocated -= a.size;
    }
    const auto of_context = [id](const auto& entry) { return entry.second.context == id; };
    s.freed_by_destroy +=
        static_cast<int>(std::erase_if(s.allocations, of_context) + std::erase_if(s.pinned, of_context));
    // Functions of these modules stay in the maps; cuLaunchKernel refuses them because their
    // module is gone.
    for (auto it = s.modules.begin(); it != s.modules.end();) it = it->second == id ? s.modules.erase(it) : ++it;
    for (auto it = s.streams.begin(); it != s.streams.end();) {
        if (it->second.context == id) {
            if (!it->second.pending.empty()) violation(s, "context destroyed with stream work pending");
            it = s.streams.erase(it);
        } else {
            ++it;
        }
    }
    // The default stream is not per context here, so its pending work is dropped on any destroy,
    // after the violation is recorded.
    if (!s.default_pending.empty()) violation(s, "context destroyed with default-stream work pending");
    s.default_pending.clear();
    // Destroying the calling thread's current context pops it; one deeper in the stack would be
    // left there, destroyed, for a later pop to make current.
    if (current_context() == id) context_stack.pop_back();
    // Checked after the pop, so only a copy lower in the stack is flagged.
    if (std::find(context_stack.begin(), context_stack.end(), id) != context_stack.end()) {
        violation(s, "cuCtxDestroy_v2 of a context that stays on the calling thread's context stack");
    }
    return kSuccess;
}

FAKE_EXPORT Result cuCtxSetCurrent(Context context) {
    ENTER("cuCtxSetCurrent");
    NEED_INIT;
    const std::uint64_t id = id_of(context);
    // Null is accepted and clears the current context; a destroyed id is refused.
    if (id != 0 && s.contexts.count(id) == 0) {
        violation(s, "cuCtxSetCurrent of a destroyed context");
        return kInvalidContext;
    }
    // The top of the stack is replaced; no context pops it.
    if (id == 0) {
        if (!context_stack.empty()) context_stack.pop_back();
    } else if (context_stack.empty()) {
        context_stack.push_back(id);
    } else {
        context_stack.back() = id;
    }
    return kSuccess;
}

FAKE_EXPORT Result cuCtxGetCurrent(Context* context) {
    ENTER("cuCtxGetCurrent");
    NEED_INIT;
    *context = handle_of<Context>(current_context());
    return kSuccess;
}

FAKE_EXPORT Result cuCtxPushCurrent_v2(Context context) {
    ENTER("cuCtxPushCurrent_v2");
    NEED_INIT;
    const std::uint64_t id = id_of(context);
    if (s.contexts.count(id) == 0) {
        violation(s, "cuCtxPushCurrent_v2 of a context that does not exist");
        return kInvalidContext;
    }
    context_stack.push_back(id);
    return kSuccess;
}

FAKE_EXPORT Result cuCtxPopCurrent_v2(Context* context) {
    ENTER("cuCtxPopCurrent_v2");
    NEED_INIT;
    if (context_stack.empty()) {
        violation(s, "cuCtxPopCurrent_v2 with an empty context stack");
        return kInvalidContext;
    }
    // The popped context is written out only when the caller asks for it.
    if (context != nullptr) *context = handle_of<Context>(context_stack.back());
    context_stack.pop_back();
    return kSuccess;
}

FAKE_EXPORT Result cuDriverGetVersion(int* version) {
    // Needs no cuInit, matching the driver, where the version can be asked before initialization.
    ENTER("cuDriverGetVersion");
    *version = s.driver_version;
    return kSuccess;
}

// A failing wait still waits: the work has ended (with the error the call reports), so nothing
// of it stays pending.
FAKE_EXPORT Result cuCtxSynchronize() {
    // Unlike ENTER, the fault is held instead of returned, so the work below still runs and the
    // fault is reported only afterwards.
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    const Result fault = enter(s, "cuCtxSynchronize");
    NEED_INIT;
    const std::uint64_t ctx = need_context(s, "cuCtxSynchronize");
    if (ctx == 0) return kInvalidContext;
    // Runs the default queue of any context and then every stream of the current context. Streams
    // of other contexts stay pending.
    flush_default(s);
    for (auto& [id, stream] : s.streams) {
        if (stream.context == ctx) run_all(stream.pending);
    }
    return fault;
}

FAKE_EXPORT Result cuModuleLoadDataEx(Module* module, const void* image, unsigned int n_options, std::int32_t* options,
                                      void** values) {
    ENTER("cuModuleLoadDataEx");
    NEED_INIT;
    const std::uint64_t ctx = need_context(s, "cuModuleLoadDataEx");
    if (ctx == 0) return kInvalidContext;
    // Options are recorded as a violation; loading goes on.
    if (n_options != 0 || options != nullptr || values != nullptr) violation(s, "cuModuleLoadDataEx with options");
    // The image is read as a NUL-terminated string, since PTX is text.
    const std::string ptx(static_cast<const char*>(image));
    // The target must match the configured capability. For example, major 8 and minor 6 require
    // ".target sm_86".
    if (ptx.find(".entry uf_decode_batch_cuda(") == std::string::npos ||
        ptx.find(".entry bp_osd_decode_batch_cuda(") == std::string::npos ||
        ptx.find(".target sm_" + std::to_string(s.major * 10 + s.minor)) == std::string::npos) {
        violation(s, "cuModuleLoadDataEx of text that is not the kernels' PTX for this device");
        return kInvalidImage;
    }
    // PTX ISA X.Y comes from the compiler of CUDA (X + 4).Y (9.0 from CUDA 13.0, 8.4 from 12.4); an
    // older driver refuses it.
    const std::size_t at = ptx.find(".version ");
    int isa_major = 0, isa_minor = 0;
    if (at == std::string::npos || std::sscanf(ptx.c_str() + at, ".version %d.%d", &isa_major, &isa_minor) != 2) {
        violation(s, "cuModuleLoadDataEx of PTX without a .version line");
        return kInvalidImage;
    }
    // Example: PTX of ISA 8.4 needs driver_version of at least 1000 * 12 + 40 = 12040. A lower
    // version gets kUnsupportedPtxVersion without a violation, since the library may legitimately
    // meet such a driver.
    if (1000 * (isa_major + 4) + 10 * isa_minor > s.driver_version) return kUnsupportedPtxVersion;
    const std::uint64_t id = s.next_id++;
    s.modules.emplace(id, ctx);
    *module = handle_of<Module>(id);
    return kSuccess;
}

FAKE_EXPORT Result cuModuleUnload(Module module) {
    ENTER("cuModuleUnload");
    NEED_INIT;
    // Unloading leaves its functions in the maps; later launches of them fail the module check in
    // cuLaunchKernel.
    if (s.modules.erase(id_of(module)) == 0) {
        violation(s, "cuModuleUnload of a module that is not loaded");
        return kInvalidHandle;
    }
    return kSuccess;
}

FAKE_EXPORT Result cuModuleGetFunction(Function* function, Module module, const char* name) {
    ENTER("cuModuleGetFunction");
    NEED_INIT;
    if (s.modules.count(id_of(module)) == 0) {
        violation(s, "cuModuleGetFunction on a module that is not loaded");
        return kInvalidHandle;
    }
    const std::string n(name);
    // Only the two kernel names resolve. Any other name returns kNotFound without a violation, and
    // no id is consumed.
    if (n != "uf_decode_batch_cuda" && n != "bp_osd_decode_batch_cuda") return kNotFound;
    const std::uint64_t id = s.next_id++;
    s.functions.emplace(id, id_of(module));
    // The kind decides which parameter layout cuLaunchKernel decodes: 0 for union-find, 1 for
    // BP-OSD.
    s.function_kind.emplace(id, n == "uf_decode_batch_cuda" ? 0 : 1);
    *function = handle_of<Function>(id);
    return kSuccess;
}

FAKE_EXPORT Result cuMemAlloc_v2(DevicePtr* address, std::size_t bytes) {
    ENTER("cuMemAlloc_v2");
    NEED_INIT;
    return allocate(s, address, bytes, "cuMemAlloc_v2");
}

FAKE_EXPORT Result cuMemAllocManaged(DevicePtr* address, std::size_t bytes, unsigned int flags) {
    ENTER("cuMemAllocManaged");
    NEED_INIT;
    // Memory is otherwise treated like any device allocation; only the flag is checked.
    if (flags != kMemAttachGlobal) violation(s, "cuMemAllocManaged without CU_MEM_ATTACH_GLOBAL");
    return allocate(s, address, bytes, "cuMemAllocManaged");
}

FAKE_EXPORT Result cuMemFree_v2(DevicePtr address) {
    ENTER("cuMemFree_v2");
    NEED_INIT;
    if (need_context(s, "cuMemFree_v2") == 0) return kInvalidContext;
    auto it = s.allocations.find(address);
    if (it == s.allocations.end()) {
        violation(s, "cuMemFree_v2 of an address that is not allocated (freed twice?)");
        return kInvalidValue;
    }
    // Freeing in another context is recorded, but the memory is still released.
    if (it->second.context != current_context()) violation(s, "cuMemFree_v2 of another context's allocation");
    s.allocated -= it->second.size;
    s.allocations.erase(it);
    return kSuccess;
}

FAKE_EXPORT Result cuMemcpyHtoD_v2(DevicePtr device, const void* host, std::size_t bytes) {
    ENTER("cuMemcpyHtoD_v2");
    NEED_INIT;
    if (need_context(s, "cuMemcpyHtoD_v2") == 0) return kInvalidContext;
    // A synchronous copy first runs the default stream's queued work, so it sees launches made
    // before it. Work on created streams is not flushed.
    flush_default(s);
    std::uint8_t* to = host_range(s, device, bytes, "cuMemcpyHtoD_v2");
    // Both an unknown address and a range past the end of an allocation return kInvalidValue,
    // after host_range has recorded why.
    if (to == nullptr) return kInvalidValue;
    std::memcpy(to, host, bytes);
    return kSuccess;
}

FAKE_EXPORT Result cuMemcpyDtoH_v2(void* host, DevicePtr device, std::size_t bytes) {
    ENTER("cuMemcpyDtoH_v2");
    NEED_INIT;
    if (need_context(s, "cuMemcpyDtoH_v2") == 0) return kInvalidContext;
    // Flushing first lets the copy read results of default-stream kernels launched earlier.
    flush_default(s);
    const std::uint8_t* from = host_range(s, device, bytes, "cuMemcpyDtoH_v2");
    if (from == nullptr) return kInvalidValue;
    std::memcpy(host, from, bytes);
    return kSuccess;
}

namespace {

/// Copies on a stream from or into pageable memory make the host wait for them (the driver
/// stages them itself), so the library stages them through page-locked memory.
void require_pinned(State& s, const void* host, std::size_t bytes, const char* entry) {
    // The same range test as host_range, over pinned blocks keyed by their host address.
    const auto at = reinterpret_cast<std::uintptr_t>(host);
    auto it = s.pinned.upper_bound(at);
    if (it != s.pinned.begin()) {
        --it;
        // The whole range [host, host + bytes) must lie inside one pinned block; otherwise the
        // copy counts as pageable.
        if (at - it->first <= it->second.size && it->second.size - (at - it->first) >= bytes) return;
    }
    violation(s, std::string(entry) + " with pageable host memory: the host would wait for the copy");
}

/// Work queue of a stream handle (null: the default stream), or null with a violation.
std::vector<std::function<void()>>* queue_of(State& s, Stream stream, const char* entry) {
    // A null stream is the default stream, whose queue is flushed by synchronous copies and
    // cuCtxSynchronize.
    if (stream == nullptr) return &s.default_pending;
    auto it = s.streams.find(id_of(stream));
    if (it == s.streams.end()) {
        violation(s, std::string(entry) + " on a stream that does not exist");
        return nullptr;
    }
    // Recorded only; the other context's queue is still returned and used.
    if (it->second.context != current_context()) violation(s, std::string(entry) + " on another context's stream");
    return &it->second.pending;
}

// Each params[i] points at the argument's value. memcpy reads it without assuming the pointed-to
// storage is aligned for the type.
std::uint32_t u32_param(void** params, int i) {
    std::uint32_t v;
    std::memcpy(&v, params[i], 4);
    return v;
}
// Device pointers are read as 8 bytes.
DevicePtr ptr_param(void** params, int i) {
    DevicePtr v;
    std::memcpy(&v, params[i], 8);
    return v;
}

/// The union-find kernel's launch: every buffer checked against what the kernel touches.
std::function<void()> union_find_launch(State& s, void** p, LaunchShape shape) {
    // Scalars sit at indexes 7 to 11: qubits, checks, nodes, edges and batch. Buffers are at 0 to
    // 6, and the optional weights at 12 and 13.
    const std::uint64_t nq = u32_param(p, 7), nc = u32_param(p, 8), nn = u32_param(p, 9), ne = u32_param(p, 10),
                        batch = u32_param(p, 11);
    if (nn != nc + 1) violation(s, "uf launch: n_nodes is not n_checks + 1");
    // A null pointer at index 12 means unweighted, and index 13 must then be null too.
    const bool weighted = ptr_param(p, 12) != 0;
    if (weighted != (ptr_param(p, 13) != 0)) violation(s, "uf launch: edge_len and sf not both given or both null");
    auto at = [&](int i, std::uint64_t bytes, const char* what) {
        return host_range(s, ptr_param(p, i), bytes, std::string("uf launch ") + what);
    };
    auto* syn = at(0, batch * nc, "syndromes");
    auto* ea = at(1, ne * 4, "edge_a");
    auto* eb = at(2, ne * 4, "edge_b");
    auto* eq = at(3, ne * 4, "edge_q");
    auto* corr = at(4, batch * nq, "corrections");
    // Per-shot scratch of 6 words per node, one extra word, and 4 per edge. Example: 3 checks (4
    // nodes), 5 edges and 2 shots need 2 * (24 + 1 + 20) * 4 = 360 bytes.
    auto* s32 = at(5, batch * (6 * nn + 1 + 4 * ne) * 4, "s32");
    auto* s8 = at(6, batch * (5 * nn + ne), "s8");
    std::uint8_t* len = weighted ? at(12, ne * 4, "edge_len") : nullptr;
    std::uint8_t* sf = weighted ? at(13, batch * ne * 4, "sf") : nullptr;
    // Each missing range has already been recorded by host_range; no work is built, and the caller
    // returns kInvalidValue.
    if (!syn || !ea || !eb || !eq || !corr || !s32 || !s8 || (weighted && (!len || !sf))) return nullptr;
    // Captures pointers into the allocations' host memory, so the kernel runs when its queue is
    // flushed. Results appear only after a synchronize or a synchronous copy.
    return [=] {
        tarvex::host_kernels::uf_decode_batch(
            shape, syn, reinterpret_cast<const std::uint32_t*>(ea), reinterpret_cast<const std::uint32_t*>(eb),
            reinterpret_cast<const std::uint32_t*>(eq), corr, reinterpret_cast<std::uint32_t*>(s32), s8,
            static_cast<std::uint32_t>(nq), static_cast<std::uint32_t>(nc), static_cast<std::uint32_t>(nn),
            static_cast<std::uint32_t>(ne), static_cast<std::uint32_t>(batch), reinterpret_cast<const float*>(len),
            reinterpret_cast<float*>(sf));
    };
}

/// The BP-OSD kernel's launch, checked the same way.
std::function<void()> bp_osd_launch(State& s, void** p, LaunchShape shape) {
    // The prior is a float at index 7, read bitwise.
    float prior;
    std::memcpy(&prior, p[7], 4);
    // Scalars sit at indexes 7 to 12 and 21. words is (nq + 32) / 32: for example, 31 qubits give
    // 1 word and 32 give 2.
    const std::uint64_t nq = u32_param(p, 8), nc = u32_param(p, 9), dc = u32_param(p, 10), dq = u32_param(p, 11),
                        iterations = u32_param(p, 12), batch = u32_param(p, 21), words = (nq + 32) / 32;
    auto at = [&](int i, std::uint64_t bytes, const char* what) {
        return host_range(s, ptr_param(p, i), bytes, std::string("bp launch ") + what);
    };
    // Indexed by parameter position, so slots 7 to 12 and 21, which hold scalars, stay null and
    // the loop below skips them.
    std::uint8_t* b[22] = {};
    b[0] = at(0, batch * nc, "syndromes");
    b[1] = at(1, dc * 4, "c2q");
    b[2] = at(2, (nc + 1) * 4, "c2q_offsets");
    b[3] = at(3, dq * 4, "q2c");
    b[4] = at(4, (nq + 1) * 4, "q2c_offsets");
    b[5] = at(5, dc * 4, "c2q_pos");
    b[6] = at(6, dq * 4, "q2c_pos");
    b[13] = at(13, batch * nq, "corrections");
    b[14] = at(14, batch * nq * 4, "beliefs");
    b[15] = at(15, batch * dc * 4, "msg_c2q");
    b[16] = at(16, batch * dq * 4, "msg_q2c");
    b[17] = at(17, batch * nq * 4, "sorted_idx");
    b[18] = at(18, nc * nq, "h_col");
    b[19] = at(19, batch * nc, "residual");
    b[20] = at(20, batch * nc * words * 4, "osd_workspace");
    // All fifteen buffers are looked up before any check, so every bad range is recorded before
    // the launch is refused.
    for (int i : {0, 1, 2, 3, 4, 5, 6, 13, 14, 15, 16, 17, 18, 19, 20}) {
        if (b[i] == nullptr) return nullptr;
    }
    auto u32 = [&](int i) { return reinterpret_cast<std::uint32_t*>(b[i]); };
    auto f32 = [&](int i) { return reinterpret_cast<float*>(b[i]); };
    // Pointers are cast once here and captured by value, as in the union-find launch, for a kernel
    // that runs at flush time.
    return [=, syn = b[0], c2q = u32(1), c2q_off = u32(2), q2c = u32(3), q2c_off = u32(4), c2q_pos = u32(5),
            q2c_pos = u32(6), corr = b[13], beliefs = f32(14), m_c2q = f32(15), m_q2c = f32(16), sorted = u32(17),
            h_col = b[18], residual = b[19], osd = u32(20)] {
        tarvex::host_kernels::bp_osd_decode_batch(shape, syn, c2q, c2q_off, q2c, q2c_off, c2q_pos, q2c_pos, prior,
                                                  static_cast<std::uint32_t>(nq), static_cast<std::uint32_t>(nc),
                                                  static_cast<std::uint32_t>(dc), static_cast<std::uint32_t>(dq),
                                                  static_cast<std::uint32_t>(iterations), corr, beliefs, m_c2q, m_q2c,
                                                  sorted, h_col, residual, osd, static_cast<std::uint32_t>(batch));
    };
}

}  // namespace

// Checks a launch in order: context, function and module, launch shape, grid size for the batch,
// buffers, then stream. The first failure returns its code; the launch is then queued and logged.
FAKE_EXPORT Result cuLaunchKernel(Function function, unsigned int gx, unsigned int gy, unsigned int gz, unsigned int bx,
                                  unsigned int by, unsigned int bz, unsigned int shared, Stream stream, void** params,
                                  void** extra) {
    ENTER("cuLaunchKernel");
    NEED_INIT;
    if (need_context(s, "cuLaunchKernel") == 0) return kInvalidContext;
    auto kind = s.function_kind.find(id_of(function));
    // A found kind implies an entry in functions, so operator[] here finds the existing module id.
    if (kind == s.function_kind.end() || s.modules.count(s.functions[id_of(function)]) == 0) {
        violation(s, "cuLaunchKernel of a function whose module is not loaded");
        return kInvalidHandle;
    }
    // Only one shape is accepted: a one-dimensional grid of 128-thread blocks, no shared memory,
    // no extra, and a parameter array.
    if (gy != 1 || gz != 1 || by != 1 || bz != 1 || bx != 128 || shared != 0 || extra != nullptr || params == nullptr) {
        violation(s, "cuLaunchKernel with a launch shape other than (grid, 1, 1) x (128, 1, 1), no shared memory");
        return kInvalidValue;
    }
    // The shot count sits at index 11 for union-find and at index 21 for BP-OSD.
    const std::uint32_t batch = u32_param(params, kind->second == 0 ? 11 : 21);
    // The grid must be exactly ceil(batch / 128) blocks. Example: 300 shots need 3 blocks, and 0
    // shots are refused.
    if (gx != (batch + 127) / 128 || batch == 0) {
        violation(s,
                  "cuLaunchKernel: grid of " + std::to_string(gx) + " blocks for " + std::to_string(batch) + " shots");
        return kInvalidValue;
    }
    const LaunchShape shape{gx, bx};
    std::function<void()> work =
        kind->second == 0 ? union_find_launch(s, params, shape) : bp_osd_launch(s, params, shape);
    // A failed buffer check returns kInvalidValue before the stream is looked up, so such a launch
    // is neither queued nor logged.
    if (!work) return kInvalidValue;
    std::vector<std::function<void()>>* queue = queue_of(s, stream, "cuLaunchKernel");
    if (queue == nullptr) return kInvalidHandle;
    // With kernels off, the launch is still checked and logged, but nothing runs, and output
    // buffers keep what was there.
    if (s.run_kernels) queue->push_back(std::move(work));
    // The default stream is logged as stream=0, because a null handle maps to id 0.
    s.launches.push_back(std::string(kind->second == 0 ? "uf" : "bp") + " stream=" + std::to_string(id_of(stream)) +
                         " grid=" + std::to_string(gx) + " shots=" + std::to_string(batch));
    return kSuccess;
}

FAKE_EXPORT Result cuMemGetInfo_v2(std::size_t* free_bytes, std::size_t* total_bytes) {
    ENTER("cuMemGetInfo_v2");
    NEED_INIT;
    if (need_context(s, "cuMemGetInfo_v2") == 0) return kInvalidContext;
    *total_bytes = s.total_memory;
    *free_bytes = s.reported_free >= 0 ? static_cast<std::size_t>(s.reported_free) : s.total_memory - s.allocated;
    return kSuccess;
}

FAKE_EXPORT Result cuStreamCreate(Stream* stream, unsigned int flags) {
    ENTER("cuStreamCreate");
    NEED_INIT;
    const std::uint64_t ctx = need_context(s, "cuStreamCreate");
    if (ctx == 0) return kInvalidContext;
    // Flags are recorded as a violation; the stream is still created.
    if (flags != 0) violation(s, "cuStreamCreate with flags");
    const std::uint64_t id = s.next_id++;
    s.streams.emplace(id, StreamState{ctx, {}});
    *stream = handle_of<Stream>(id);
    return kSuccess;
}

FAKE_EXPORT Result cuStreamDestroy(Stream stream) {
    ENTER("cuStreamDestroy");
    NEED_INIT;
    auto it = s.streams.find(id_of(stream));
    if (it == s.streams.end()) {
        violation(s, "cuStreamDestroy of a stream that does not exist (destroyed twice?)");
        return kInvalidHandle;
    }
    if (!it->second.pending.empty()) {
        // The driver finishes such work after the call returns, into memory the caller may
        // already have reused.
        violation(s, "cuStreamDestroy with work still pending on the stream");
        // The pending work runs here so its writes happen before the call returns, and the
        // violation records that the library relied on it.
        run_all(it->second.pending);
    }
    s.streams.erase(it);
    return kSuccess;
}

FAKE_EXPORT Result cuStreamSynchronize(Stream stream) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    // As in cuCtxSynchronize, the queued work runs even when a fault is injected, and the fault is
    // returned after it.
    const Result fault = enter(s, "cuStreamSynchronize");
    NEED_INIT;
    std::vector<std::function<void()>>* queue = queue_of(s, stream, "cuStreamSynchronize");
    if (queue == nullptr) return kInvalidHandle;
    // Only this stream's queue runs; the default stream runs only if stream is null.
    run_all(*queue);
    return fault;
}

FAKE_EXPORT Result cuMemcpyHtoDAsync_v2(DevicePtr device, const void* host, std::size_t bytes, Stream stream) {
    ENTER("cuMemcpyHtoDAsync_v2");
    NEED_INIT;
    if (need_context(s, "cuMemcpyHtoDAsync_v2") == 0) return kInvalidContext;
    // Both lookups happen before the check, so a bad range and a bad stream are each recorded.
    std::uint8_t* to = host_range(s, device, bytes, "cuMemcpyHtoDAsync_v2");
    std::vector<std::function<void()>>* queue = queue_of(s, stream, "cuMemcpyHtoDAsync_v2");
    if (to == nullptr || queue == nullptr) return kInvalidValue;
    // Pageable host memory is recorded as a violation but the copy is still queued.
    require_pinned(s, host, bytes, "cuMemcpyHtoDAsync_v2");
    // The host bytes are read when the queue runs, not now, so the caller must keep them unchanged
    // until it synchronizes.
    queue->push_back([=] { std::memcpy(to, host, bytes); });
    return kSuccess;
}

FAKE_EXPORT Result cuMemcpyDtoHAsync_v2(void* host, DevicePtr device, std::size_t bytes, Stream stream) {
    ENTER("cuMemcpyDtoHAsync_v2");
    NEED_INIT;
    if (need_context(s, "cuMemcpyDtoHAsync_v2") == 0) return kInvalidContext;
    const std::uint8_t* from = host_range(s, device, bytes, "cuMemcpyDtoHAsync_v2");
    std::vector<std::function<void()>>* queue = queue_of(s, stream, "cuMemcpyDtoHAsync_v2");
    if (from == nullptr || queue == nullptr) return kInvalidValue;
    require_pinned(s, host, bytes, "cuMemcpyDtoHAsync_v2");
    // The host buffer is written only when the stream is synchronized.
    queue->push_back([=] { std::memcpy(host, from, bytes); });
    return kSuccess;
}

FAKE_EXPORT Result cuMemHostAlloc(void** host, std::size_t bytes, unsigned int flags) {
    ENTER("cuMemHostAlloc");
    NEED_INIT;
    const std::uint64_t ctx = need_context(s, "cuMemHostAlloc");
    if (ctx == 0) return kInvalidContext;
    // Flags must be 0, and no address or 0 bytes is refused, all under one violation.
    if (host == nullptr || bytes == 0 || flags != 0) {
        violation(s, "cuMemHostAlloc with no address, 0 bytes or flags");
        return kInvalidValue;
    }
    PinnedAllocation a{ctx, bytes, std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes])};
    if (!a.memory) return kOutOfMemory;
    // Filled with a value other than the device fill, so stale reads of each kind can be told
    // apart.
    std::memset(a.memory.get(), 0x5A, bytes);
    *host = a.memory.get();
    // The map is keyed by the block's host address, which require_pinned and cuMemFreeHost look
    // up.
    s.pinned.emplace(reinterpret_cast<std::uintptr_t>(a.memory.get()), std::move(a));
    return kSuccess;
}

#ifndef FAKE_CUDA_WITHOUT_MEM_FREE_HOST
// Only blocks from cuMemHostAlloc are accepted, found by their exact start address.
FAKE_EXPORT Result cuMemFreeHost(void* host) {
    ENTER("cuMemFreeHost");
    NEED_INIT;
    auto it = s.pinned.find(reinterpret_cast<std::uintptr_t>(host));
    if (it == s.pinned.end()) {
        violation(s, "cuMemFreeHost of memory that cuMemHostAlloc did not give (freed twice?)");
        return kInvalidValue;
    }
    // Freeing from another context is recorded; the block is still freed.
    if (it->second.context != current_context()) violation(s, "cuMemFreeHost of another context's memory");
    s.pinned.erase(it);
    return kSuccess;
}
#endif

namespace {
// One row per code the fake can report or look up: its code, its name, and its description.
struct ErrorText {
    Result code;
    const char* name;
    const char* description;
};
// Also lists codes the fake never returns itself, so injected faults with those codes still have
// names.
constexpr ErrorText kErrorTexts[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {kInvalidValue, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {kOutOfMemory, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {kNotInitialized, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {kNoDevice, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {kInvalidDevice, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {kInvalidImage, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {kInvalidContext, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {kUnsupportedPtxVersion, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION",
     "the provided PTX was compiled with an unsupported toolchain."},
    {kInvalidHandle, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {kNotFound, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {kNotReady, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};
// Linear search; a code not in the table gives null.
const ErrorText* error_text(Result code) {
    for (const ErrorText& t : kErrorTexts) {
        if (t.code == code) return &t;
    }
    return nullptr;
}
}  // namespace

// Takes no lock, counts no call and injects no fault, so it works even before cuInit and while a
// fault is armed. An unknown code yields null text and kInvalidValue.
FAKE_EXPORT Result cuGetErrorName(Result code, const char** text) {
    const ErrorText* t = error_text(code);
    *text = t ? t->name : nullptr;
    return t ? kSuccess : kInvalidValue;
}

// Same lookup as cuGetErrorName, returning the description instead of the name.
FAKE_EXPORT Result cuGetErrorString(Result code, const char** text) {
    const ErrorText* t = error_text(code);
    *text = t ? t->description : nullptr;
    return t ? kSuccess : kInvalidValue;
}

/// Not one of the library's entry points: NVRTC asks the driver for it when it finds one in the
/// process (the fake, by its soname). Answered as a driver without such tables.
FAKE_EXPORT Result cuGetExportTable(const void** table, const void*) {
    *table = nullptr;
    // Reports that there is no export table, and clears the out pointer first.
    return kNotFound;
}

// ---------------------------------------------------------------------------------------
// Control

namespace {
// Joins lines with a newline after each and copies up to cap - 1 bytes plus a NUL. It always
// returns the full length, so a caller can pass null to size its buffer. Example: "a" and "bc"
// give 5, and a 4-byte buffer receives "a\nb".
size_t copy_lines(const std::vector<std::string>& lines, char* buf, size_t cap) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (buf != nullptr && cap > 0) {
        const size_t n = std::min(cap - 1, text.size());
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}
}  // namespace

// Resets the shared state but clears only the calling thread's context stack; other threads keep
// theirs.
FAKE_EXPORT void fake_cuda_reset(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    s.reset();
    context_stack.clear();
}

// Changes only configuration; objects already created keep their ids and sizes.
FAKE_EXPORT void fake_cuda_configure(int device_count, int major, int minor, unsigned long long total_memory) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    s.device_count = device_count;
    s.major = major;
    s.minor = minor;
    s.total_memory = total_memory;
}

FAKE_EXPORT void fake_cuda_set_driver_version(int version) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    s.driver_version = version;
}

// Reads the calling thread's own stack, so it needs no lock.
FAKE_EXPORT int fake_cuda_context_depth(void) { return static_cast<int>(context_stack.size()); }

// A negative value goes back to reporting total minus allocated.
FAKE_EXPORT void fake_cuda_set_reported_free(long long bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    s.reported_free = bytes;
}

// Arms a fault on one entry, or on every entry with "*". Skip and times behave as described at
// State; times 0 disarms it.
FAKE_EXPORT void fake_cuda_fail(const char* entry, int skip, int times, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    s.fault_entry = entry;
    s.fault_skip = skip;
    s.fault_times = times;
    s.fault_code = code;
}

// Pass "*" for the total of all counted calls; an entry never called gives 0.
FAKE_EXPORT unsigned long long fake_cuda_calls(const char* entry) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    auto it = s.calls.find(entry);
    return it == s.calls.end() ? 0 : it->second;
}

// Kinds 0 to 3 count contexts, allocations, modules and streams; any other kind counts pinned
// blocks.
FAKE_EXPORT int fake_cuda_live(int kind) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    switch (kind) {
        case 0:
            return static_cast<int>(s.contexts.size());
        case 1:
            return static_cast<int>(s.allocations.size());
        case 2:
            return static_cast<int>(s.modules.size());
        case 3:
            return static_cast<int>(s.streams.size());
        default:
            return static_cast<int>(s.pinned.size());
    }
}

// Counts allocations and pinned blocks released by cuCtxDestroy_v2 since the last reset.
FAKE_EXPORT int fake_cuda_freed_by_context_destroy(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    return s.freed_by_destroy;
}

// Same buffer contract as copy_lines: the full length is returned even when the text is cut.
FAKE_EXPORT size_t fake_cuda_violations(char* buf, size_t cap) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    return copy_lines(s.violations, buf, cap);
}

// Launch lines in the order they were made, in the format written by cuLaunchKernel.
FAKE_EXPORT size_t fake_cuda_launch_log(char* buf, size_t cap) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    return copy_lines(s.launches, buf, cap);
}

// Holds the name of the last entry that took an injected fault, and is empty after a reset.
FAKE_EXPORT const char* fake_cuda_last_fault(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    return s.last_fault.c_str();
}

// Any nonzero value turns kernel running back on.
FAKE_EXPORT void fake_cuda_run_kernels(int run) {
    State& s = state();
    std::lock_guard<std::mutex> lock(state_mutex());
    s.run_kernels = run != 0;
}
