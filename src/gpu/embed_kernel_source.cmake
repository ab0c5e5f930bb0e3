# Writes OUT, a C++ unit whose cuda_kernel_source() returns the bytes of IN (the kernel source
# compiled at run time), as one raw string literal. Run by the build whenever IN changes.
file(READ "${IN}" text)
string(FIND "${text}" ")tvxkernels\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter of its embedding")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from src/gpu/tarvex_cuda_kernels.cu by src/gpu/embed_kernel_source.cmake.\n"
  "#include <string_view>\n\n"
  "#include \"gpu/cuda_runtime.h\"\n\n"
  "namespace tarvex {\n"
  "namespace {\n"
  "constexpr char kSource[] = R\"tvxkernels(${text})tvxkernels\";\n"
  "}  // namespace\n"
  "std::string_view cuda_kernel_source() { return std::string_view(kSource, sizeof(kSource) - 1); }\n"
  "}  // namespace tarvex\n")
file(RENAME "${OUT}.tmp" "${OUT}")
