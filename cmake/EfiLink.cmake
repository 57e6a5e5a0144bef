# Links one firmware image with lld-link (run as cmake -P). Inputs: LINKER, OUTPUT,
# RESPONSE (the inputs), MACHINE (x86 or x64), SUBSYSTEM, ENTRY, and optionally
# FALLBACK_RESPONSE (the inputs of a reduced image).
#
# While parts of the module are still being written, the module's objects may reference
# functions that no source defines yet. Then the reduced image is linked when one is
# given and links completely (the missing names go to OUTPUT.degraded); otherwise the
# link is completed with the missing symbols left unresolved and their names are written
# to OUTPUT.unresolved. The image tests and the firmware runs look for these files and
# treat the image as incomplete. Any other link error fails the build.
set(options /nologo /nodefaultlib /subsystem:${SUBSYSTEM} /entry:${ENTRY} /machine:${MACHINE}
            /opt:ref /debug:none /errorlimit:0 /out:${OUTPUT} @${RESPONSE})
execute_process(COMMAND ${LINKER} ${options} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(unresolved_list ${OUTPUT}.unresolved)
set(degraded_list ${OUTPUT}.degraded)
file(REMOVE ${unresolved_list} ${degraded_list})
if(result EQUAL 0)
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
list(REMOVE_DUPLICATES missing)
string(REPLACE ";" "\n" missing_lines "${missing}")
if(FALLBACK_RESPONSE)
  list(TRANSFORM options REPLACE "^@.*" "@${FALLBACK_RESPONSE}")
  execute_process(COMMAND ${LINKER} ${options} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    file(WRITE ${degraded_list} "${missing_lines}\n")
    message(WARNING "${OUTPUT}: reduced image linked; missing for the full one: ${missing_lines}")
    return()
  endif()
endif()
execute_process(COMMAND ${LINKER} ${options} /force:unresolved RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH missing count)
file(WRITE ${unresolved_list} "${missing_lines}\n")
message(WARNING "${OUTPUT}: ${count} symbols not yet defined by any source (listed in ${unresolved_list})")
