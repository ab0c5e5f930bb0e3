// The program's global operator new and delete: the C allocator's, with every block counted into
// the meter of the calling thread's run, if it has one (core/memory_meter.h). Built on its own, out
// of the core library (CMakeLists.txt, tarvex_counting_new): a replacement reaches every allocation
// of the program that links it, so only the programs that own their process and want the count
// link it. The extension module does, for the tool server, and keeps the symbols inside (its
// version script exports none of them): they serve the module's own code only. The installed C
// library leaves them out, so a program that links it keeps its own allocator and new-handler.
// The benchmarks' counting replacements (bench/harness/alloc_counter.cc) include the same
// definitions.

namespace {
void on_allocation() noexcept {}
}  // namespace

#include "core/global_new_operators.inc"
