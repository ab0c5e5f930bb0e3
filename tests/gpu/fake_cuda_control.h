// Control of the test tree's fake CUDA driver (libcuda.so.1 built from fake_cuda.cc). The fake
// stands for the driver library in tests of the library's host control flow: it keeps a strict
// model of contexts (a context stack per thread, its top current), device allocations at opaque
// addresses with their own host memory, page-locked host memory, modules (PTX refused when it
// is newer than the driver's CUDA version), streams with deferred work, and runs launched kernels
// through their host C++ build. Every misuse is recorded as a violation, a copy on a stream from
// or into pageable memory among them; every entry point can be made to fail. Besides the entry
// points the library looks up it exports cuCtxGetCurrent, for tests that play a caller with a
// context of its own.
//
// Tests load it by path before the library asks the dynamic loader for "libcuda.so.1", which
// then finds it by its soname. It is never a GPU: nothing that passes against it ran on one.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Forgets everything (contexts, the calling thread's context stack, allocations, modules,
/// streams, faults, counts, logs) and restores the defaults: one device "Fake CUDA Device" of
/// capability 8.6 with 16 GiB, on a driver for CUDA 20.0 (newer than every compiler).
void fake_cuda_reset(void);
/// What cuDriverGetVersion reports (1000 × major + 10 × minor).
void fake_cuda_set_driver_version(int version);
/// Contexts on the calling thread's stack.
int fake_cuda_context_depth(void);
/// Devices, their capability and memory.
void fake_cuda_configure(int device_count, int major, int minor, unsigned long long total_memory);
/// What cuMemGetInfo reports as free; a negative value reports what is left of the total.
void fake_cuda_set_reported_free(long long bytes);
/// Makes calls of `entry` (its exported name, or "*" for any entry point but the two error-text
/// lookups) fail with `code`: after `skip` more calls succeed, the next `times` calls fail (a
/// negative `times`: every call from then on). A later call replaces the earlier fault.
void fake_cuda_fail(const char* entry, int skip, int times, int code);
/// Calls made of `entry` ("*": all but the error-text lookups) since the last reset.
unsigned long long fake_cuda_calls(const char* entry);
/// Live objects: 0 contexts, 1 allocations, 2 modules, 3 streams, 4 page-locked host allocations.
int fake_cuda_live(int kind);
/// Allocations that were still live when their context was destroyed (freed by the destroy).
int fake_cuda_freed_by_context_destroy(void);
/// The recorded violations, one per line, into buf (at most cap bytes with the NUL); returns the
/// full length. A clean run has none.
size_t fake_cuda_violations(char* buf, size_t cap);
/// The entry point whose call last failed by an injected fault ("" when none did).
const char* fake_cuda_last_fault(void);
/// Whether launches run their kernel (1, the default) or only pass every check (0: for measuring
/// the host's own cost per batch).
void fake_cuda_run_kernels(int run);
/// The launches run so far, one line each: "<kernel> stream=<id> grid=<blocks> shots=<batch>".
size_t fake_cuda_launch_log(char* buf, size_t cap);

#ifdef __cplusplus
}
#endif
