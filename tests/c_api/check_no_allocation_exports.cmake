# Fails when the shared object LIBRARY defines a global allocation function in its dynamic symbol
# table (operator new, new[], delete or delete[] in any form, or a function of the C allocator):
# it would take the place of the host program's own. NM is the nm program.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES " (_Znwm|_Znam|_ZdlPv|_ZdaPv)" OR
     line MATCHES " (malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|valloc)(@.*)?$")
    string(APPEND found "\n  ${line}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${LIBRARY} exports allocation functions:${found}")
endif()
message(STATUS "${LIBRARY}: no allocation function exported")
