# Checks the shared object LIBRARY built from the whole library; fails when
#  - its dynamic symbol table defines a global allocation function (operator new, new[], delete or
#    delete[] in any form, or a function of the C allocator): it would take the place of the host
#    program's own;
#  - it has a dynamic relocation against a function of the C interface: an exported function that
#    called another through the dynamic linker would run whichever copy of that name the process
#    found first (a program's that exports its own, say).
# NM and READELF are the nm and readelf programs.

# matching_lines(OUT REGEX COMMAND...): the lines of the command's output that match, one per line.
function(matching_lines out regex)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${regex}")
      string(APPEND found "\n  ${line}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

matching_lines(allocators " (_Znwm|_Znam|_ZdlPv|_ZdaPv)| (malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|valloc)(@.*)?$"
               ${NM} -D --defined-only ${LIBRARY})
if(allocators)
  message(FATAL_ERROR "${LIBRARY} exports allocation functions:${allocators}")
endif()
matching_lines(calls " tarvex_[a-z_]+" ${READELF} --relocs --wide ${LIBRARY})
if(calls)
  message(FATAL_ERROR "${LIBRARY} reaches C interface functions through the dynamic linker:${calls}")
endif()
message(STATUS "${LIBRARY}: no allocation function exported; every C interface function called directly")
