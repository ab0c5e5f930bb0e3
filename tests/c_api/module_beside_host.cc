// A C++ program that links the C interface's library with its functions exported to the objects it
// loads (-rdynamic), brings an operator new and delete of its own (host_blocks.h), and loads the
// extension module into an embedded interpreter, which calls the module's C functions through
// ctypes. The process then holds two copies of every C function: the program's and the module's.
// Each of the module's functions must run the module's own code, so that its decoders are made and
// released by one allocator, the module's own; a module function that reached the program's copy
// through the dynamic linker would hand the module's delete a block of the program's operator new.
//
//   module_beside_host PYTHON TESTS_FOLDER [MODULE_FOLDER]
//
// PYTHON is the interpreter whose environment holds the module and NumPy (the program takes that
// environment's search path); TESTS_FOLDER, the repository's tests/, and MODULE_FOLDER, when given,
// go first on the search path. Exits 0 once both copies have decoded; non-zero, or an end by a
// signal, otherwise.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

#include "host_blocks.h"
#include "tarvex_decoder_v3.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsized-deallocation"
void* operator new(std::size_t n) { return host_blocks::host_allocate(n); }
void operator delete(void* p) noexcept { host_blocks::host_free(p); }
#pragma GCC diagnostic pop

namespace {

/// Run in the interpreter: the module's functions, found through ctypes, beside the program's.
constexpr const char* kScript = R"(
import sys
sys.path[:0] = sys.argv[1:]
import ctypes
import numpy as np
import tarvex_decoder_v3 as tv
from c_functions import c_functions

module = c_functions(tv.__file__)
program = ctypes.CDLL(None)
name = "tarvex_fast_decoder_create"
assert ctypes.cast(getattr(module, name), ctypes.c_void_p).value != \
    ctypes.cast(getattr(program, name), ctypes.c_void_p).value, "the program does not export its copy"

checks = np.array([0, 1, 1, 2, 2, 3, 3, 4], dtype=np.uint32)
syndrome = np.array([0, 1, 1, 0], dtype=np.uint8)
for decoder in (module.tarvex_fast_decoder_create(checks.ctypes.data, 4, 2, 5),
                module.tarvex_fast_decoder_create_ex(checks.ctypes.data, 4, 2, 5, 1)):
    assert decoder
    correction = np.zeros(5, dtype=np.uint8)
    assert module.tarvex_decode_fast(decoder, syndrome.ctypes.data, 4, correction.ctypes.data, 5) == 0
    assert correction.tolist() == [0, 0, 1, 0, 0], correction
    assert module.tarvex_decode_fast(decoder, None, 4, correction.ctypes.data, 5) == -1
    assert module.tarvex_last_error_message().startswith(b"tarvex_decode_fast: null pointer")
    syndromes = np.tile(syndrome, (256, 1))
    corrections = np.zeros((256, 5), dtype=np.uint8)
    assert module.tarvex_decode_fast_batch(decoder, syndromes.ctypes.data, 256, corrections.ctypes.data) == 0
    assert (corrections == correction).all()
    scratch = module.tarvex_create_scratch()
    assert module.tarvex_decode_fast_handle(decoder, syndrome.ctypes.data, 4, scratch, correction.ctypes.data) == 0
    module.tarvex_free_scratch(scratch)
    module.tarvex_fast_decoder_free(decoder)
)";

int fail(const char* what) {
    std::fprintf(stderr, "module_beside_host: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return fail("usage: module_beside_host PYTHON TESTS_FOLDER [MODULE_FOLDER]");

    // The program's own copy: made by its own operator new, and exported.
    const uint32_t checks[] = {0, 1, 1, 2, 2, 3, 3, 4};
    const uint8_t syndrome[] = {0, 1, 1, 0};
    uint8_t correction[5] = {};
    const std::size_t blocks_before = host_blocks::g_made;
    TarvexFastDecoder* decoder = tarvex_fast_decoder_create(checks, 4, 2, 5);
    if (decoder == nullptr) return fail("the program's copy made no decoder");
    if (host_blocks::g_made == blocks_before) return fail("the program's decoder is not of its operator new");
    if (tarvex_decode_fast(decoder, syndrome, 4, correction, 5) != TARVEX_OK || correction[2] != 1) {
        return fail("the program's copy did not decode");
    }

    // The interpreter of PYTHON's environment, with sys.argv = [PYTHON, TESTS_FOLDER, MODULE_FOLDER].
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv[1]);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc - 1, argv + 1);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) return fail("the interpreter did not start");
    const int ran = PyRun_SimpleString(kScript);
    if (Py_FinalizeEx() != 0 || ran != 0) return fail("the module's functions failed (above)");

    tarvex_fast_decoder_free(decoder);
    std::puts("module beside a program with its own copy: both decoded");
    return 0;
}
