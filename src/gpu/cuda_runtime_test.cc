/*
 * Tests the run-time loader, the result texts, the hash and the PTX compile with its cache. Some
 * cases use the libraries installed on the machine: libc, a missing driver and an NVRTC that loads
 * as libnvrtc.so.13. Others fill a CudaDriver or Nvrtc table with the test's own functions, so
 * result texts and every compile failure path can be driven without a GPU. FakeCompiler's counters
 * are static and shared by all tests, and the PTX cache is process-wide. So each cache test calls
 * reset first and compiles a source text no other test uses, which keeps entries cached by earlier
 * tests from hiding a compile.
 */
#include "gpu/cuda_runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "gpu/nvrtc_test_support.h"

namespace tarvex {
namespace {

/// Whether this machine has a real driver (then the no-driver cases do not apply).
bool driver_installed() {
    // RTLD_LOCAL keeps the probe's symbols out of the global scope, and the handle is closed at
    // once so the loader's count is balanced again.
    void* h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

TEST(LoadFirstLibrary, TheLastFailureIsReported) {
    const char* none[] = {"libtarvex-missing-one.so.1", "libtarvex-missing-two.so.1"};
    Result<SharedLibrary> r = load_first_library(none);
    ASSERT_FALSE(r.ok());
    // Only the last name's failure reaches the message; the first missing name must not appear in
    // it.
    EXPECT_EQ(r.error().rfind("dlopen failed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("libtarvex-missing-two.so.1"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("libtarvex-missing-one"), std::string::npos) << r.error();

    // With no names nothing is opened, so there is no dlerror text and the fixed fallback message
    // is returned.
    Result<SharedLibrary> empty = load_first_library({});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "dlopen failed, but system did not report the error");
}

TEST(LoadFirstLibrary, FirstThatLoadsWinsAndSymbolsResolveByName) {
    // The missing first name is skipped and libc.so.6 is opened; its strlen must resolve while an
    // unknown name gives the dlsym message.
    const char* names[] = {"libtarvex-missing.so.1", "libc.so.6"};
    Result<SharedLibrary> r = load_first_library(names);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().symbol("strlen").ok());
    Result<void*> missing = r.value().symbol("tarvex_no_such_symbol");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("dlsym failed: ", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("tarvex_no_such_symbol"), std::string::npos);
}

TEST(LoadCudaDriver, WithoutADriverTheLibraryIsNotFound) {
    // On a machine with a driver the load would succeed, so the no-driver expectations cannot
    // hold.
    if (driver_installed()) GTEST_SKIP() << "this machine has a CUDA driver";
    Result<std::shared_ptr<const CudaDriver>> r = load_cuda_driver();
    ASSERT_FALSE(r.ok());
    // The tail of this text is the dynamic loader's own dlerror output for a missing file.
    EXPECT_EQ(r.error(),
              "CUDA driver library not found: dlopen failed: libcuda.so.1: cannot open shared object file: No such "
              "file or directory");
    // Calling the probe twice checks that it answers afresh each time and returns false rather
    // than failing.
    EXPECT_FALSE(cuda_available_probe());
    EXPECT_FALSE(cuda_available_probe());
}

TEST(LoadNvrtc, TheInstalledCompilerResolvesEveryEntryPoint) {
    Result<std::unique_ptr<Nvrtc>> r = load_nvrtc();
    ASSERT_TRUE(r.ok()) << r.error();
    const Nvrtc& nv = *r.value();
    EXPECT_TRUE(nv.library.is_open());
    // Expects the first name of kNvrtcLibraries to load here, which holds only where NVRTC 13 is
    // installed.
    EXPECT_EQ(nv.name, "libnvrtc.so.13");
    EXPECT_EQ(nv.major, 13);
    EXPECT_EQ(nvrtc_error_text(nv, 0), "NVRTC_SUCCESS");
    EXPECT_EQ(nvrtc_error_text(nv, 6), "NVRTC_ERROR_COMPILATION");
    EXPECT_TRUE(check_nvrtc(nv, 0, "nvrtcGetPTX").ok());
    EXPECT_EQ(check_nvrtc(nv, 6, "nvrtcGetPTX").error(), "nvrtcGetPTX failed: NVRTC_ERROR_COMPILATION");
}

// ---------------------------------------------------------------------------------------
// Result texts, with tables whose text lookups are the test's own

cuda::Result name_fails(cuda::Result, const char** text) {
    *text = nullptr;
    // A nonzero result means the lookup failed, so check_cu_result must use its fallback texts
    // whatever was written.
    return 1;
}
cuda::Result name_ok(cuda::Result code, const char** text) {
    *text = code == 2 ? "CUDA_ERROR_OUT_OF_MEMORY" : "CUDA_ERROR_\xff\xfeODD";
    return 0;
}
cuda::Result string_ok(cuda::Result, const char** text) {
    *text = "out of memory";
    return 0;
}
// Success with a null text, which must be treated the same as a failed lookup.
cuda::Result name_null(cuda::Result, const char** text) {
    *text = nullptr;
    return 0;
}

TEST(CheckCuResult, Texts) {
    CudaDriver d;
    d.cuGetErrorName = &name_ok;
    d.cuGetErrorString = &string_ok;
    EXPECT_TRUE(check_cu_result(d, 0, "cuInit").ok());
    EXPECT_EQ(check_cu_result(d, 2, "cuMemAlloc(syndromes)").error(),
              "cuMemAlloc(syndromes) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    // Invalid UTF-8 in the driver's text is replaced, one U+FFFD per invalid byte here.
    EXPECT_EQ(check_cu_result(d, 7, "cuInit").error(),
              "cuInit failed: CUDA_ERROR_\xEF\xBF\xBD\xEF\xBF\xBDODD (out of memory)");
    // With both lookups failing, the code is named by number and the description falls back to the
    // fixed text.
    d.cuGetErrorName = &name_fails;
    d.cuGetErrorString = &name_fails;
    EXPECT_EQ(check_cu_result(d, 999, "cuInit").error(), "cuInit failed: CUresult(999) (no driver error string)");
    d.cuGetErrorName = &name_null;  // success without a text counts as no text
    d.cuGetErrorString = &name_null;
    EXPECT_EQ(check_cu_result(d, -3, "cuInit").error(), "cuInit failed: CUresult(-3) (no driver error string)");
}

// A compiler text lookup that never has a text, forcing the numeric name.
const char* nvrtc_no_text(nvrtc::Result) { return nullptr; }

TEST(NvrtcErrorText, ACodeWithoutTextIsNamedByNumber) {
    Nvrtc nv;
    nv.nvrtcGetErrorString = &nvrtc_no_text;
    EXPECT_EQ(nvrtc_error_text(nv, 7), "nvrtcResult(7)");
    EXPECT_EQ(check_nvrtc(nv, 7, "nvrtcCreateProgram").error(), "nvrtcCreateProgram failed: nvrtcResult(7)");
}

TEST(Fnv1a64, PublishedValues) {
    // The empty text mixes in no byte, so the result is the FNV-1a 64-bit offset basis itself.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// ---------------------------------------------------------------------------------------
// Compiling the built-in kernels with the installed NVRTC

/// The parameter types of a PTX entry, in order (".u64", ".u32", ".f32", ...).
std::vector<std::string> entry_params(const std::string& ptx, const std::string& name) {
    // Finds the entry's declaration and returns nothing when it is absent, so the comparison fails
    // instead of reading past it.
    const std::size_t at = ptx.find(".entry " + name + "(");
    if (at == std::string::npos) return {};
    // The slice runs from the entry name to the first ')' after it; when there is none, substr
    // takes the rest of the text.
    const std::string list = ptx.substr(at, ptx.find(')', at) - at);
    std::vector<std::string> types;
    // Captures the type that follows each .param, in order of appearance.
    const std::regex param(R"(\.param\s+(\.\w+))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), param); it != std::sregex_iterator(); ++it) {
        types.push_back((*it)[1]);
    }
    return types;
}

TEST(CompileKernels, PtxForSeveralArchitectures) {
    Result<std::unique_ptr<Nvrtc>> nv = load_nvrtc();
    ASSERT_TRUE(nv.ok()) << nv.error();
    // The union-find kernel takes 14 parameters: 7 u64, 5 u32, then 2 u64.
    const std::vector<std::string> uf = {".u64", ".u64", ".u64", ".u64", ".u64", ".u64", ".u64",
                                         ".u32", ".u32", ".u32", ".u32", ".u32", ".u64", ".u64"};
    // The BP+OSD kernel takes 22 parameters: 7 u64, one f32, 5 u32, 8 u64 and a final u32.
    std::vector<std::string> bp(7, ".u64");
    bp.push_back(".f32");
    bp.insert(bp.end(), 5, ".u32");
    bp.insert(bp.end(), 8, ".u64");
    bp.push_back(".u32");
    for (const auto& [major, minor] :
         std::vector<std::pair<int, int>>{{7, 5}, {8, 0}, {8, 6}, {8, 9}, {9, 0}, {12, 0}}) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        // Each capability is a different cache key, so each of these is its own compile unless an
        // earlier test cached it.
        Result<std::vector<char>> ptx = compile_kernels_to_ptx(*nv.value(), major, minor);
        ASSERT_TRUE(ptx.ok()) << ptx.error();
        ASSERT_FALSE(ptx.value().empty());
        EXPECT_EQ(ptx.value().back(), '\0');
        // Constructing the string from data() stops at the first NUL; size + 1 matching the vector
        // proves the only NUL is the last byte.
        const std::string text(ptx.value().data());
        EXPECT_EQ(text.size() + 1, ptx.value().size());
        // The target is major × 10 + minor, so 8.6 gives sm_86 and 12.0 gives sm_120.
        EXPECT_NE(text.find(".target sm_" + std::to_string(major * 10 + minor)), std::string::npos);
        EXPECT_EQ(entry_params(text, "uf_decode_batch_cuda"), uf);
        EXPECT_EQ(entry_params(text, "bp_osd_decode_batch_cuda"), bp);
        // No 64-bit float arithmetic anywhere.
        EXPECT_EQ(text.find(".f64"), std::string::npos);
    }
}

TEST(CompileKernels, ACompileErrorCarriesTheLog) {
    Result<std::unique_ptr<Nvrtc>> nv = load_nvrtc();
    ASSERT_TRUE(nv.ok()) << nv.error();
    Result<std::vector<char>> ptx =
        compile_source_to_ptx(*nv.value(), "extern \"C\" __global__ void k() { nope; }", 8, 6);
    ASSERT_FALSE(ptx.ok());
    // The compiler's log follows the result text after a newline and names the bad token.
    EXPECT_EQ(ptx.error().rfind("nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\n", 0), 0u) << ptx.error();
    EXPECT_NE(ptx.error().find("nope"), std::string::npos) << ptx.error();
}

// ---------------------------------------------------------------------------------------
// The cache and the compile's failure paths, with a compiler table of the test's own

struct FakeCompiler {
    // Static so the plain function pointers in the table, which carry no object, can reach the
    // counters.
    static inline int created = 0, compiled = 0, destroyed = 0;
    static inline nvrtc::Result compile_result = 0, ptx_result = 0, destroy_result = 0;
    // The log size counts its trailing NUL; log writes log_size − 1 letters before it.
    static inline std::size_t log_size = 1;
    // Not cleared by reset; every compile overwrites it with the architecture option it received.
    static inline std::string last_arch;
    static void reset() {
        created = compiled = destroyed = 0;
        compile_result = ptx_result = destroy_result = 0;
        log_size = 1;
    }
    static nvrtc::Result create(nvrtc::Program* p, const char*, const char* name, int n, const char* const*,
                                const char* const*) {
        // The program is created under kCudaProgramName and with no headers.
        EXPECT_STREQ(name, "tarvex_cuda_kernels");
        EXPECT_EQ(n, 0);
        ++created;
        *p = reinterpret_cast<nvrtc::Program>(0x1234);
        return 0;
    }
    static nvrtc::Result compile(nvrtc::Program, int n, const char* const* options) {
        ++compiled;
        EXPECT_EQ(n, 2);
        last_arch = options[0];
        EXPECT_STREQ(options[1], "--std=c++17");
        return compile_result;
    }
    static nvrtc::Result ptx_size(nvrtc::Program, std::size_t* size) {
        *size = 4;
        return 0;
    }
    static nvrtc::Result ptx(nvrtc::Program, char* out) {
        if (ptx_result != 0) return ptx_result;
        std::memcpy(out, "PTX", 4);
        return 0;
    }
    static nvrtc::Result log_size_of(nvrtc::Program, std::size_t* size) {
        *size = log_size;
        return 0;
    }
    static nvrtc::Result log(nvrtc::Program, char* out) {
        std::memset(out, 'L', log_size - 1);
        return 0;
    }
    static nvrtc::Result destroy(nvrtc::Program* p) {
        ++destroyed;
        *p = nullptr;
        return destroy_result;
    }
    static const char* error(nvrtc::Result code) { return code == 6 ? "NVRTC_ERROR_COMPILATION" : nullptr; }
    static Nvrtc table() {
        Nvrtc nv;
        nv.nvrtcCreateProgram = &create;
        nv.nvrtcCompileProgram = &compile;
        nv.nvrtcGetPTXSize = &ptx_size;
        nv.nvrtcGetPTX = &ptx;
        nv.nvrtcGetProgramLogSize = &log_size_of;
        nv.nvrtcGetProgramLog = &log;
        nv.nvrtcDestroyProgram = &destroy;
        nv.nvrtcGetErrorString = &error;
        return nv;
    }
};

// Three compiles of one source for 8.6 reach the compiler once; the second and third come from the
// cache.
TEST(PtxCache, ASecondCompileOfTheSameSourceAndCapabilityIsServedFromTheCache) {
    FakeCompiler::reset();
    const Nvrtc nv = FakeCompiler::table();
    const std::string source = "cache test source 1";
    for (int i = 0; i < 3; ++i) {
        Result<std::vector<char>> ptx = compile_source_to_ptx(nv, source, 8, 6);
        ASSERT_TRUE(ptx.ok()) << ptx.error();
        EXPECT_STREQ(ptx.value().data(), "PTX");
    }
    EXPECT_EQ(FakeCompiler::compiled, 1);
    EXPECT_EQ(FakeCompiler::last_arch, "--gpu-architecture=compute_86");
    // Same source, other capability: a new key, so a second compile with compute_89.
    ASSERT_TRUE(compile_source_to_ptx(nv, source, 8, 9).ok());
    EXPECT_EQ(FakeCompiler::compiled, 2);
    EXPECT_EQ(FakeCompiler::last_arch, "--gpu-architecture=compute_89");
    // One extra byte changes the source hash, so the same capability compiles again.
    ASSERT_TRUE(compile_source_to_ptx(nv, source + " ", 8, 6).ok());  // other bytes, other key
    EXPECT_EQ(FakeCompiler::compiled, 3);
    // Every program that was created is destroyed, the cached paths creating none.
    EXPECT_EQ(FakeCompiler::destroyed, FakeCompiler::created);
}

TEST(PtxCache, FailuresCacheNothingAndDestroyTheProgram) {
    FakeCompiler::reset();
    const Nvrtc nv = FakeCompiler::table();
    const std::string source = "cache test source 2";
    FakeCompiler::compile_result = 6;
    // A log holding only its NUL adds nothing, not even the newline.
    FakeCompiler::log_size = 1;  // a log of its NUL alone
    Result<std::vector<char>> r = compile_source_to_ptx(nv, source, 8, 6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION");
    // With a log size of 4, three letters follow the newline.
    FakeCompiler::log_size = 4;
    r = compile_source_to_ptx(nv, source, 8, 6);
    EXPECT_EQ(r.error(), "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\nLLL");
    FakeCompiler::compile_result = 0;
    // The fake has no text for 5, so the message names the code by number.
    FakeCompiler::ptx_result = 5;
    r = compile_source_to_ptx(nv, source, 8, 6);
    EXPECT_EQ(r.error(), "nvrtcGetPTX failed: nvrtcResult(5)");
    FakeCompiler::ptx_result = 0;
    // A failed destroy fails the compile even though the PTX was already read, and nothing is
    // cached.
    FakeCompiler::destroy_result = 9;
    r = compile_source_to_ptx(nv, source, 8, 6);
    EXPECT_EQ(r.error(), "nvrtcDestroyProgram failed: nvrtcResult(9)");
    EXPECT_EQ(FakeCompiler::destroyed, FakeCompiler::created);
    FakeCompiler::destroy_result = 0;
    EXPECT_TRUE(compile_source_to_ptx(nv, source, 8, 6).ok());
    // Four failed attempts and this success make five compiles, showing that no failure left a
    // cache entry.
    EXPECT_EQ(FakeCompiler::compiled, 5);  // every failure compiled again the next time
}

}  // namespace
}  // namespace tarvex
