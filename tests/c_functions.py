"""The C interface's nine functions in a shared library, typed for ctypes.

Used by the tests of the module's C functions (tests/test_c_api.py) and by the program that loads
the module beside a copy of the functions of its own (tests/c_api/module_beside_host.cc).
"""
import ctypes


def c_functions(path):
    """The library at `path`, with the argument and result types of its C functions set."""
    lib = ctypes.CDLL(path)
    p, sz, u32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32
    lib.tarvex_fast_decoder_create.restype = p
    lib.tarvex_fast_decoder_create.argtypes = [p, sz, sz, sz]
    lib.tarvex_fast_decoder_create_ex.restype = p
    lib.tarvex_fast_decoder_create_ex.argtypes = [p, sz, sz, sz, u32]
    lib.tarvex_fast_decoder_free.argtypes = [p]
    lib.tarvex_create_scratch.restype = p
    lib.tarvex_free_scratch.argtypes = [p]
    lib.tarvex_decode_fast.restype = ctypes.c_int32
    lib.tarvex_decode_fast.argtypes = [p, p, sz, p, sz]
    lib.tarvex_decode_fast_batch.restype = ctypes.c_int32
    lib.tarvex_decode_fast_batch.argtypes = [p, p, sz, p]
    lib.tarvex_decode_fast_handle.restype = ctypes.c_int32
    lib.tarvex_decode_fast_handle.argtypes = [p, p, sz, p, p]
    lib.tarvex_last_error_message.restype = ctypes.c_char_p
    return lib
