// A fake NVRTC of an older CUDA version for the tests of the compiler's choice (which NVRTC can
// serve a device): built as libnvrtc.so.12 in a folder of its own and loaded by path, it reports
// the version FAKE_NVRTC_MAJOR.FAKE_NVRTC_MINOR, compiles for the architectures of
// FAKE_NVRTC_ARCHS and answers every compile with a small PTX text naming both kernels, the
// target and the PTX ISA version of that CUDA version (the ISA version X.Y of CUDA (X + 4).Y, as
// the fake driver reads it). It compiles nothing: the fake driver runs the kernels' host build.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/cuda_api.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tarvex::nvrtc::Program;
using tarvex::nvrtc::Result;

constexpr Result kSuccess = 0, kInvalidInput = 3, kInvalidProgram = 4, kInvalidOption = 5;
constexpr int kArchs[] = {FAKE_NVRTC_ARCHS};

struct FakeProgram {
    std::string ptx;
    std::string log;
};

FakeProgram* program_of(Program p) { return reinterpret_cast<FakeProgram*>(p); }

/// A text's size with its NUL, and the text with its NUL copied out, as NVRTC hands out PTX and logs.
Result size_of(const std::string& text, std::size_t* size) {
    *size = text.size() + 1;
    return kSuccess;
}
Result copy_of(const std::string& text, char* out) {
    std::memcpy(out, text.c_str(), text.size() + 1);
    return kSuccess;
}

}  // namespace

FAKE_EXPORT Result nvrtcVersion(int* major, int* minor) {
    *major = FAKE_NVRTC_MAJOR;
    *minor = FAKE_NVRTC_MINOR;
    return kSuccess;
}

FAKE_EXPORT Result nvrtcGetNumSupportedArchs(int* count) {
    *count = static_cast<int>(sizeof(kArchs) / sizeof(kArchs[0]));
    return kSuccess;
}

FAKE_EXPORT Result nvrtcGetSupportedArchs(int* archs) {
    std::memcpy(archs, kArchs, sizeof(kArchs));
    return kSuccess;
}

FAKE_EXPORT Result nvrtcCreateProgram(Program* program, const char* source, const char*, int, const char* const*,
                                      const char* const*) {
    if (program == nullptr || source == nullptr) return kInvalidInput;
    *program = reinterpret_cast<Program>(new FakeProgram());
    return kSuccess;
}

FAKE_EXPORT Result nvrtcCompileProgram(Program program, int n_options, const char* const* options) {
    FakeProgram* p = program_of(program);
    if (p == nullptr) return kInvalidProgram;
    int arch = 0;
    for (int i = 0; i < n_options; ++i) std::sscanf(options[i], "--gpu-architecture=compute_%d", &arch);
    bool known = false;
    for (const int a : kArchs) known = known || a == arch;
    if (!known) {
        p->log = "nvrtc: error: invalid value for --gpu-architecture (-arch)\n";
        return kInvalidOption;
    }
    p->ptx = "// fake NVRTC\n.version " + std::to_string(FAKE_NVRTC_MAJOR - 4) + "." +
             std::to_string(FAKE_NVRTC_MINOR) + "\n.target sm_" + std::to_string(arch) +
             "\n.address_size 64\n.visible .entry uf_decode_batch_cuda(\n)\n{\n}\n"
             ".visible .entry bp_osd_decode_batch_cuda(\n)\n{\n}\n";
    return kSuccess;
}

FAKE_EXPORT Result nvrtcGetPTXSize(Program program, std::size_t* size) {
    return size_of(program_of(program)->ptx, size);
}

FAKE_EXPORT Result nvrtcGetPTX(Program program, char* ptx) { return copy_of(program_of(program)->ptx, ptx); }

FAKE_EXPORT Result nvrtcGetProgramLogSize(Program program, std::size_t* size) {
    return size_of(program_of(program)->log, size);
}

FAKE_EXPORT Result nvrtcGetProgramLog(Program program, char* log) { return copy_of(program_of(program)->log, log); }

FAKE_EXPORT Result nvrtcDestroyProgram(Program* program) {
    if (program == nullptr || *program == nullptr) return kInvalidProgram;
    delete program_of(*program);
    *program = nullptr;
    return kSuccess;
}

FAKE_EXPORT const char* nvrtcGetErrorString(Result code) {
    switch (code) {
        case kSuccess:
            return "NVRTC_SUCCESS";
        case kInvalidInput:
            return "NVRTC_ERROR_INVALID_INPUT";
        case kInvalidProgram:
            return "NVRTC_ERROR_INVALID_PROGRAM";
        case kInvalidOption:
            return "NVRTC_ERROR_INVALID_OPTION";
        default:
            return nullptr;
    }
}
