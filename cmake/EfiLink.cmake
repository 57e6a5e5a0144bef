# Links one firmware image with lld-link (run as cmake -P). Inputs: LINKER, OUTPUT,
# RESPONSE (the object list), MACHINE (x86 or x64), SUBSYSTEM, ENTRY.
#
# While parts of the module are still being written, the module's objects may reference
# functions that no source defines yet. Such a link is completed with the missing symbols
# left unresolved, and their names are written to OUTPUT.unresolved: the image tests and
# the firmware runs look for that file and refuse to treat the image as complete. Any
# other link error fails the build.
set(options /nologo /nodefaultlib /subsystem:${SUBSYSTEM} /entry:${ENTRY} /machine:${MACHINE}
            /opt:ref /debug:none /errorlimit:0 /out:${OUTPUT} @${RESPONSE})
execute_process(COMMAND ${LINKER} ${options} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(unresolved_list ${OUTPUT}.unresolved)
if(result EQUAL 0)
  file(REMOVE ${unresolved_list})
  return()
endif()
set(text "${out}${err}")
string(REGEX MATCHALL "error: [^\n]*" errors "${text}")
set(missing)
foreach(line IN LISTS errors)
  if(line MATCHES "^error: undefined symbol: (.*)$")
    list(APPEND missing "${CMAKE_MATCH_1}")
  elseif(NOT line MATCHES "^error: too many errors")
    message(FATAL_ERROR "${text}")
  endif()
endforeach()
if(NOT missing)
  message(FATAL_ERROR "${text}")
endif()
execute_process(COMMAND ${LINKER} ${options} /force:unresolved RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${text}")
endif()
list(REMOVE_DUPLICATES missing)
list(LENGTH missing count)
string(REPLACE ";" "\n" missing_lines "${missing}")
file(WRITE ${unresolved_list} "${missing_lines}\n")
message(WARNING "${OUTPUT}: ${count} symbols not yet defined by any source (listed in ${unresolved_list})")
